// The BPF source of the threads' counters: its records parsed field by
// field, and on this machine's kernel (where the programs load) a pass of
// its task iterator against TASKSTATS and /proc on the same threads, and
// the final figures of a thread and a process that end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/types.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "counters/linux/bpf/taskrecord.h"
#include "counters/linux/bpftasks.h"
#include "counters/linux/provider.h"
#include "counters/linux/taskcounts.h"
#include "counters/linux/taskparse.h"
#include "counters/linux/taskstats.h"
#include "support.h"

namespace {

using namespace host::perf::lnx;

// A child process that writes nWrites blocks of cbWrite bytes to
// /dev/null, then execs pszExec (without arguments but its name) or ends;
// its pid, or -1.
pid_t ChildWriting(int nWrites, size_t cbWrite, const char *pszExec) {
  const int fdNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fdNull < 0) return -1;
  std::vector<char> buf(cbWrite);
  const pid_t child = fork();
  if (child == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    for (int i = 0; i < nWrites; ++i)
      if (write(fdNull, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) _exit(2);
    if (pszExec != nullptr) {
      const char *pszName = strrchr(pszExec, '/');
      execl(pszExec, pszName != nullptr ? pszName + 1 : pszExec, static_cast<char *>(nullptr));
      _exit(3);
    }
    _exit(0);
  }
  close(fdNull);
  return child;
}

// ---- The records ------------------------------------------------------------------

kvt_task_exit SampleRecord(__u32 ulFlags) {
  kvt_task_exit e{};
  kvt_task &r = e.task;
  r.tid = 4242;
  r.tgid = 4200;
  memcpy(r.comm, "sixteen chars ok", KVT_TASK_COMM_LEN);  // no NUL of its own
  r.run_ns = 123456789;
  r.utime_ns = 2500000;
  r.stime_ns = 7500999;
  r.slices = 31;
  r.min_flt = 1001;
  r.maj_flt = 3;
  r.nvcsw = 77;
  r.nivcsw = 9;
  r.nice = -5;
  r.policy = 3;
  r.rchar = 10;
  r.wchar = 20;
  r.syscr = 30;
  r.syscw = 40;
  r.read_bytes = 4096;
  r.write_bytes = 8192;
  r.flags = ulFlags;
  e.proc_rchar = 110;
  e.proc_wchar = 220;
  e.proc_syscr = 330;
  e.proc_syscw = 440;
  e.proc_read_bytes = 12288;
  e.proc_write_bytes = 16384;
  return e;
}

// Every field lands where TaskFigures keeps it; the process's I/O only for
// the last thread of a process where the kernel keeps per-task I/O.
TEST(BpfTaskRecords, ParseAsTheProgramsWriteThem) {
  struct Case {
    const char *pszWhat;
    __u32 ulFlags;
    bool bGroupDead, bProcIo;
  } const cases[] = {
      {"a thread of a pass", KVT_TASK_HAS_IO | KVT_TASK_HAS_SLICES, false, false},
      {"the last thread of a process", KVT_TASK_HAS_IO | KVT_TASK_GROUP_DEAD, true, true},
      {"the last thread, where the kernel keeps no I/O", KVT_TASK_GROUP_DEAD, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    const kvt_task_exit e = SampleRecord(c.ulFlags);
    ExitStats x;
    ASSERT_TRUE(ParseTaskExitRecord(reinterpret_cast<const uint8_t *>(&e), sizeof e, &x));
    TaskFigures f;
    ASSERT_TRUE(ParseTaskRecord(reinterpret_cast<const uint8_t *>(&e.task), sizeof e.task, &f));
    for (const TaskFigures *p : {&x.fig, &f}) {
      EXPECT_EQ(p->tid, 4242);
      EXPECT_EQ(p->tgid, 4200);
      EXPECT_STREQ(p->szComm, "sixteen chars ok");
      EXPECT_EQ(p->ullRunNs, 123456789u);
      EXPECT_EQ(p->ullRawUserUs, 2500u);
      EXPECT_EQ(p->ullRawSysUs, 7500u);
      EXPECT_EQ(p->ullSlices, 31u);
      EXPECT_EQ(p->ullMinflt, 1001u);
      EXPECT_EQ(p->ullMajflt, 3u);
      EXPECT_EQ(p->ullVcsw, 77u);
      EXPECT_EQ(p->ullIvcsw, 9u);
      EXPECT_EQ(p->lNice, -5);
      EXPECT_EQ(p->uPolicy, 3);
      EXPECT_EQ(p->bGroupDead, c.bGroupDead);
      const ProcIo own{10, 20, 30, 40, 4096, 8192};
      EXPECT_TRUE(p->io == own);
    }
    EXPECT_EQ(x.bProcIo, c.bProcIo);
    const ProcIo whole{110, 220, 330, 440, 12288, 16384};
    EXPECT_TRUE(x.procIo == (c.bProcIo ? whole : ProcIo()));
  }
}

TEST(BpfTaskRecords, AShortRecordIsRefused) {
  const kvt_task_exit e = SampleRecord(0);
  const auto *pb = reinterpret_cast<const uint8_t *>(&e);
  TaskFigures f;
  ExitStats x;
  EXPECT_FALSE(ParseTaskRecord(pb, kTaskRecordBytes - 1, &f));
  EXPECT_FALSE(ParseTaskExitRecord(pb, kTaskExitRecordBytes - 1, &x));
  EXPECT_FALSE(ParseTaskExitRecord(pb, kTaskRecordBytes, &x)) << "a pass's record is no end's";
}

// An exec's record: the thread's figures and the whole process's I/O where
// the old program ends, and the new program's path; a birth's and a new
// name's record as the kernel's process events tell them. No record is
// taken for another kind.
TEST(BpfTaskRecords, ExecsBirthsAndNamesParseAsTheProgramsWriteThem) {
  kvt_task_exec r{};
  r.end = SampleRecord(KVT_TASK_HAS_IO | KVT_TASK_EXEC);
  const char szPath[] = "/usr/bin/true";
  memcpy(r.path, szPath, sizeof szPath);
  const auto *pb = reinterpret_cast<const uint8_t *>(&r);
  ExecFigures x;
  ASSERT_TRUE(ParseTaskExecRecord(pb, sizeof r, &x));
  ASSERT_TRUE(x.bFig);
  EXPECT_EQ(x.fig.tid, 4242);
  EXPECT_EQ(x.fig.ullRunNs, 123456789u);
  EXPECT_EQ(x.exe, szPath);
  ASSERT_TRUE(x.bIo);
  EXPECT_TRUE((x.io == ProcIo{110, 220, 330, 440, 12288, 16384}));
  ExitStats end;
  EXPECT_FALSE(ParseTaskExitRecord(pb, sizeof r, &end)) << "an exec is no end";
  EXPECT_FALSE(ParseTaskExecRecord(pb, kTaskExitRecordBytes, &x)) << "an end's size";
  const kvt_task_exit e = SampleRecord(KVT_TASK_GROUP_DEAD);
  EXPECT_FALSE(ParseTaskExecRecord(reinterpret_cast<const uint8_t *>(&e), sizeof e, &x));
  // A path that fills its field has no NUL: it ends with the field.
  memset(r.path, 'a', sizeof r.path);
  ASSERT_TRUE(ParseTaskExecRecord(pb, sizeof r, &x));
  EXPECT_EQ(x.exe.size(), sizeof r.path);

  struct Case {
    __u32 ulKind;
    bool bOk;
    ProcEvent::Kind kind;
  } const cases[] = {{KVT_EVENT_FORK, true, ProcEvent::kFork}, {KVT_EVENT_RENAME, true, ProcEvent::kComm},
                     {0, false, ProcEvent::kFork}, {7, false, ProcEvent::kFork}};
  for (const Case &c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.ulKind));
    kvt_task_event v{c.ulKind, 4243, 4200, 4000, 3999, 0, 987654321, {}};
    memcpy(v.comm, "sixteen chars ok", KVT_TASK_COMM_LEN);  // no NUL of its own
    ProcEvent pe{};
    ASSERT_EQ(ParseTaskEventRecord(reinterpret_cast<const uint8_t *>(&v), sizeof v, &pe), c.bOk);
    if (!c.bOk) continue;
    EXPECT_EQ(pe.kind, c.kind);
    EXPECT_EQ(pe.tid, 4243);
    EXPECT_EQ(pe.tgid, 4200);
    EXPECT_EQ(pe.parentTid, 4000);
    EXPECT_EQ(pe.parentTgid, 3999);
    EXPECT_EQ(pe.ullNs, 987654321u);
    EXPECT_STREQ(pe.szComm, "sixteen chars o") << "cut to the events' names, NUL-terminated";
    EXPECT_EQ(pe.iExec, -1);
    EXPECT_FALSE(ParseTaskEventRecord(reinterpret_cast<const uint8_t *>(&v), sizeof v - 1, &pe));
  }
}

// KVT_BPF=0 alone turns the BPF source off.
TEST(BpfTaskSettings, OnlyKvtBpf0TurnsItOff) {
  struct Case {
    const char *pszValue;  // nullptr: unset
    bool bBpf;
  } const cases[] = {{nullptr, true}, {"", true}, {"1", true}, {"0", false}, {"00", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszValue != nullptr ? c.pszValue : "(unset)");
    if (c.pszValue != nullptr)
      setenv("KVT_BPF", c.pszValue, 1);
    else
      unsetenv("KVT_BPF");
    EXPECT_EQ(ReadSettings().bBpf, c.bBpf);
  }
  unsetenv("KVT_BPF");
}

// ---- On this machine's kernel ----------------------------------------------------------

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

uint64_t TickNs() { return 1000000000u / static_cast<uint64_t>(sysconf(_SC_CLK_TCK)); }

// A thread that burns the CPU time it is given, then waits, doing nothing,
// until it is told to end; its own clock's last reading is kept.
class Burner {
 public:
  Burner(const char *pszName, double dSeconds) {
    thread_ = std::thread([this, pszName, dSeconds] {
      pthread_setname_np(pthread_self(), pszName);
      double dUntil = ThreadCpuSeconds() + dSeconds;
      volatile uint64_t x = 0;
      while (ThreadCpuSeconds() < dUntil) x = x + 1;
      std::unique_lock<std::mutex> lk(m_);
      tid_ = static_cast<pid_t>(gettid());
      cv_.notify_all();
      cv_.wait(lk, [this] { return bEnd_; });
      dFinal_ = ThreadCpuSeconds();
    });
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return tid_ != 0; });
  }
  ~Burner() { End(); }
  void End() {
    {
      std::lock_guard<std::mutex> g(m_);
      bEnd_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  pid_t Tid() const { return tid_; }
  double FinalSeconds() const { return dFinal_; }

 private:
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  pid_t tid_ = 0;
  bool bEnd_ = false;
  double dFinal_ = 0;
};

std::unique_ptr<BpfTasks> OpenOrWhy(std::string *pWhy) {
  std::unique_ptr<BpfTasks> bpf = BpfTasks::Open(pWhy);
  if (bpf == nullptr) *pWhy = "the BPF source cannot load here: " + *pWhy;
  return bpf;
}

const TaskFigures *Find(const std::vector<TaskFigures> &figs, pid_t tid) {
  for (const TaskFigures &f : figs)
    if (f.tid == tid) return &f;
  return nullptr;
}

// Threads that burnt different times and now wait read the same through
// one pass of the iterator as through TASKSTATS and their /proc files: the
// run time within a clock tick, the other counts exactly.
TEST(BpfTasksOnThisKernel, APassReadsWhatTaskstatsAndProcRead) {
  std::string why;
  std::unique_ptr<BpfTasks> bpf = OpenOrWhy(&why);
  if (bpf == nullptr) GTEST_SKIP() << why;
  std::unique_ptr<TaskStatsQuery> stats = TaskStatsQuery::Open(&why);
  const double adBurn[] = {0.0, 0.02, 0.05, 0.1};
  std::vector<std::unique_ptr<Burner>> burners;
  for (double d : adBurn) burners.push_back(std::make_unique<Burner>("kvt bpf burn", d));
  std::vector<TaskFigures> pass;
  ASSERT_TRUE(bpf->Pass(&pass)) << strerror(errno);
  for (size_t i = 0; i < burners.size(); ++i) {
    const pid_t tid = burners[i]->Tid();
    SCOPED_TRACE("thread " + std::to_string(tid) + ", " + std::to_string(adBurn[i]) + " s burnt");
    const TaskFigures *pf = Find(pass, tid);
    ASSERT_NE(pf, nullptr);
    EXPECT_EQ(pf->tgid, getpid());
    EXPECT_STREQ(pf->szComm, "kvt bpf burn");
    EXPECT_GE(pf->ullRunNs, static_cast<uint64_t>(adBurn[i] * 1e9));
    TaskSched sched;
    ASSERT_TRUE(ParseTaskSched(
        kvttest::ReadFile("/proc/self/task/" + std::to_string(tid) + "/schedstat"), &sched));
    EXPECT_NEAR(double(pf->ullRunNs), double(sched.ullRunNs), double(TickNs())) << "/proc schedstat";
    EXPECT_EQ(pf->ullSlices, sched.ullSlices) << "/proc schedstat";
    TaskStat st;
    ASSERT_TRUE(ParseTaskStat(kvttest::ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat"), &st));
    EXPECT_EQ(pf->ullMinflt, st.ullMinflt) << "/proc stat";
    EXPECT_EQ(pf->lNice, st.llNice) << "/proc stat";
    if (stats == nullptr) continue;  // no TASKSTATS here: /proc alone
    TaskFigures t;
    ASSERT_EQ(stats->Query(&tid, 1, false, &t), 1u);
    EXPECT_NEAR(double(pf->ullRunNs), double(t.ullRunNs), double(TickNs())) << "TASKSTATS";
    EXPECT_EQ(pf->ullMinflt, t.ullMinflt) << "TASKSTATS";
    EXPECT_EQ(pf->ullMajflt, t.ullMajflt) << "TASKSTATS";
    EXPECT_EQ(pf->ullVcsw, t.ullVcsw) << "TASKSTATS";
    EXPECT_EQ(pf->ullIvcsw, t.ullIvcsw) << "TASKSTATS";
    EXPECT_EQ(pf->lNice, t.lNice) << "TASKSTATS";
    EXPECT_EQ(pf->uPolicy, t.uPolicy) << "TASKSTATS";
  }
  // The pass holds every thread of the machine: all of this process's
  // that lived through it, the burners kept alive.
  size_t nOwn = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = static_cast<pid_t>(ParseId(entry.path().filename().c_str()));
    ++nOwn;
    EXPECT_NE(Find(pass, tid), nullptr) << "thread " << tid << " of this process";
  }
  EXPECT_GE(nOwn, burners.size() + 1);
}

// A thread that ends, and a process whose only thread writes known bytes
// and ends: their final figures come through the ring, the thread's run
// time within a tick of its own clock's last reading, and the process's
// I/O whole with its last thread.
TEST(BpfTasksOnThisKernel, EndsComeThroughTheRingWithTheirFinalFigures) {
  std::string why;
  std::unique_ptr<BpfTasks> bpf = OpenOrWhy(&why);
  if (bpf == nullptr) GTEST_SKIP() << why;
  ASSERT_TRUE(bpf->FollowExits(true, &why)) << why;
  std::vector<ExitStats> ends;
  // The first end that pred takes, once it came.
  auto endWhere = [&](auto pred) -> const ExitStats * {
    kvttest::WaitUntil([&] {
      bpf->DrainExits(&ends);
      return std::any_of(ends.begin(), ends.end(), pred);
    });
    auto it = std::find_if(ends.begin(), ends.end(), pred);
    return it == ends.end() ? nullptr : &*it;
  };
  auto endOf = [&](pid_t tid) { return endWhere([tid](const ExitStats &x) { return x.fig.tid == tid; }); };

  Burner burner("kvt bpf end", 0.05);
  const pid_t tidBurner = burner.Tid();
  burner.End();
  const ExitStats *px = endOf(tidBurner);
  ASSERT_NE(px, nullptr) << "no end of thread " << tidBurner;
  EXPECT_EQ(px->fig.tgid, getpid());
  EXPECT_STREQ(px->fig.szComm, "kvt bpf end");
  EXPECT_FALSE(px->fig.bGroupDead) << "the test's process lives on";
  EXPECT_FALSE(px->bProcIo);
  EXPECT_NEAR(double(px->fig.ullRunNs), burner.FinalSeconds() * 1e9, double(TickNs()));

  constexpr int kWrites = 3;
  constexpr size_t kBytes = 4096;
  const pid_t child = ChildWriting(kWrites, kBytes, nullptr);
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  // Its only thread's own I/O; the process's whole I/O comes with the end
  // of its last thread (a sanitizer's runtime may end a thread of its own
  // after the first, whose counts then come from the waiting first thread).
  px = endOf(child);
  ASSERT_NE(px, nullptr) << "no end of process " << child << "'s first thread";
  EXPECT_EQ(px->fig.io.ullWchar, kWrites * kBytes);
  EXPECT_EQ(px->fig.io.ullSyscw, static_cast<uint64_t>(kWrites));
  px = endWhere([child](const ExitStats &x) { return x.fig.tgid == child && x.fig.bGroupDead; });
  ASSERT_NE(px, nullptr) << "no end of process " << child << "'s last thread";
  ASSERT_TRUE(px->bProcIo);
  EXPECT_EQ(px->procIo.ullWchar, kWrites * kBytes);
  EXPECT_EQ(px->procIo.ullSyscw, static_cast<uint64_t>(kWrites));
  EXPECT_EQ(bpf->Lost(), 0u);
  EXPECT_TRUE(bpf->FollowExits(false, &why)) << why;
}

// A process's life through the ring, in the order it happened: its birth
// with its parent, the exec with its figures and path (and no renaming of
// its own), its end; and a thread's birth, new name and end. Ends alone are
// drained without the events.
TEST(BpfTasksOnThisKernel, EventsComeThroughTheRingInTheirOrder) {
  std::string why;
  std::unique_ptr<BpfTasks> bpf = OpenOrWhy(&why);
  if (bpf == nullptr) GTEST_SKIP() << why;
  ASSERT_TRUE(bpf->FollowExits(true, &why)) << why;
  ASSERT_TRUE(bpf->FollowEvents(true, &why)) << why;
  constexpr size_t kBytes = 8192;
  const pid_t child = ChildWriting(1, kBytes, "/bin/true");
  ASSERT_GT(child, 0);
  // And a thread of this process that renames itself and ends.
  pid_t tidNamed = 0;
  std::thread([&tidNamed] {
    tidNamed = static_cast<pid_t>(gettid());
    pthread_setname_np(pthread_self(), "kvt bpf named");
  }).join();
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  Taken taken;
  auto find = [&](ProcEvent::Kind kind, pid_t tid) {
    return std::find_if(taken.events.begin(), taken.events.end(),
                        [&](const ProcEvent &e) { return e.kind == kind && e.tid == tid; });
  };
  ASSERT_TRUE(kvttest::WaitUntil([&] {
    bpf->DrainEvents(&taken);
    return find(ProcEvent::kExit, child) != taken.events.end() && find(ProcEvent::kExit, tidNamed) != taken.events.end();
  })) << "no end of process " << child << " or thread " << tidNamed;
  auto fork = find(ProcEvent::kFork, child), exec = find(ProcEvent::kExec, child), end = find(ProcEvent::kExit, child);
  ASSERT_NE(fork, taken.events.end());
  ASSERT_NE(exec, taken.events.end());
  EXPECT_LT(fork, exec);
  EXPECT_LT(exec, end);
  EXPECT_EQ(fork->tgid, child);
  EXPECT_EQ(fork->parentTgid, getpid());
  EXPECT_EQ(find(ProcEvent::kComm, child), taken.events.end()) << "an exec's naming is no renaming";
  ASSERT_GE(exec->iExec, 0);
  ASSERT_LT(static_cast<size_t>(exec->iExec), taken.execs.size());
  const ExecFigures &fx = taken.execs[exec->iExec];
  EXPECT_EQ(fx.fig.tid, child);
  EXPECT_STREQ(fx.fig.szComm, "true");
  EXPECT_EQ(fx.exe, "/bin/true");
  ASSERT_TRUE(fx.bIo);
  EXPECT_GE(fx.io.ullWchar, kBytes);
  auto born = find(ProcEvent::kFork, tidNamed), named = find(ProcEvent::kComm, tidNamed);
  ASSERT_NE(born, taken.events.end());
  ASSERT_NE(named, taken.events.end());
  EXPECT_EQ(born->tgid, getpid());
  EXPECT_STREQ(named->szComm, "kvt bpf named");
  EXPECT_LT(born, named);
  EXPECT_LT(named, find(ProcEvent::kExit, tidNamed));
  // Every end has its figures beside it.
  auto ends = std::count_if(taken.events.begin(), taken.events.end(),
                            [](const ProcEvent &e) { return e.kind == ProcEvent::kExit; });
  EXPECT_EQ(static_cast<size_t>(ends), taken.exits.size());
  EXPECT_EQ(bpf->LostRecords(), 0u);
  // Events no longer followed, the ends come alone.
  ASSERT_TRUE(bpf->FollowEvents(false, &why));
  std::thread([] {}).join();
  std::vector<ExitStats> alone;
  EXPECT_TRUE(kvttest::WaitUntil([&] {
    bpf->DrainExits(&alone);
    return !alone.empty();
  }));
}

// A ring of one page holds a few ends: a burst of threads that end while
// nobody drains it loses the rest, and every end of them either comes
// through it or is counted lost.
TEST(BpfTasksOnThisKernel, EndsTheRingHasNoRoomForAreCounted) {
  std::string why;
  const uint32_t cbPage = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  std::unique_ptr<BpfTasks> bpf = BpfTasks::Open(&why, cbPage);
  if (bpf == nullptr) GTEST_SKIP() << "the BPF source cannot load here: " << why;
  ASSERT_TRUE(bpf->FollowExits(true, &why)) << why;
  constexpr int kThreads = 100;
  std::vector<pid_t> tids(kThreads);
  for (int i = 0; i < kThreads; ++i) std::thread([&tids, i] { tids[i] = static_cast<pid_t>(gettid()); }).join();
  std::vector<ExitStats> ends;
  bpf->DrainExits(&ends);
  size_t nOurs = 0;
  for (const ExitStats &x : ends) nOurs += std::find(tids.begin(), tids.end(), x.fig.tid) != tids.end();
  EXPECT_LE(ends.size() * kTaskExitRecordBytes, cbPage) << "more ends than the ring holds";
  EXPECT_GT(bpf->Lost(), 0u);
  EXPECT_GE(nOurs + bpf->Lost(), static_cast<uint64_t>(kThreads))
      << nOurs << " ends came, " << bpf->Lost() << " were lost";
  // Drained, it takes ends again.
  std::thread([] {}).join();
  std::vector<ExitStats> more;
  EXPECT_TRUE(kvttest::WaitUntil([&] {
    bpf->DrainExits(&more);
    return !more.empty();
  }));
}

}  // namespace
