// The thread and process groups on recorded /proc files: the parsers field
// by field, and the task part replaying a recorded process of this machine
// (a thread named "w) (x y", a negative nice) through a store that records
// what it is given.
#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kvtcoding.h"
#include "counters/linux/provider.h"
#include "counters/linux/taskcounts.h"
#include "counters/linux/taskparse.h"
#include "counters/linux/taskstats.h"
#include "support.h"

namespace {

using namespace host::perf;
using namespace host::perf::lnx;
namespace fs = std::filesystem;

// ---- Parsers ----------------------------------------------------------------

struct StatCase {
  const char *pszLine;
  bool bOk;
  const char *pszComm;
  uint64_t ullMinflt, ullMajflt, ullUtime, ullStime;
  int64_t llPriority, llNice;
};

TEST(TaskParse, StatFieldsAndNamesWithSpacesAndParentheses) {
  const StatCase cases[] = {
      {"11817 (w) (x y) S 1 11806 5395 0 -1 4194368 1 0 0 0 6 0 0 0 25 5 2 0 915365 10928128 339", true,
       "w) (x y", 1, 0, 6, 0, 25, 5},
      {"11815 (fix prog) S 1 11806 5395 0 -1 4194304 120 7 3 9 0 2 0 0 17 -3 2 0 915365 1 2", true, "fix prog", 120,
       3, 0, 2, 17, -3},
      {"7 () R 1 1 1 0 -1 0 10 0 11 0 12 13 0 0 -2 0 1 0 5 0", true, "", 10, 11, 12, 13, -2, 0},
      {"8 ()) x) R 1 1 1 0 -1 0 1 0 2 0 3 4 0 0 39 19 1 0 5 0", true, ")) x", 1, 2, 3, 4, 39, 19},
      {"9 (cut) S 1 1 1 0 -1 0 1 0 2 0 3 4 0 0 20", false, "", 0, 0, 0, 0, 0, 0},
      {"10 no parentheses S 1", false, "", 0, 0, 0, 0, 0, 0},
      {"11 (bad) S 1 1 1 0 -1 0 x 0 2 0 3 4 0 0 20 0 1 0 5 0", false, "", 0, 0, 0, 0, 0, 0},
  };
  for (const StatCase &c : cases) {
    SCOPED_TRACE(c.pszLine);
    TaskStat st;
    ASSERT_EQ(ParseTaskStat(c.pszLine, &st), c.bOk);
    if (!c.bOk) continue;
    EXPECT_EQ(st.comm, c.pszComm);
    EXPECT_EQ(st.ullMinflt, c.ullMinflt);
    EXPECT_EQ(st.ullMajflt, c.ullMajflt);
    EXPECT_EQ(st.ullUtime, c.ullUtime);
    EXPECT_EQ(st.ullStime, c.ullStime);
    EXPECT_EQ(st.llPriority, c.llPriority);
    EXPECT_EQ(st.llNice, c.llNice);
  }
}

TEST(TaskParse, SchedstatStatusAndIo) {
  TaskSched sched;
  ASSERT_TRUE(ParseTaskSched("65570590 12 3\n", &sched));
  EXPECT_EQ(sched.ullRunNs, 65570590u);
  EXPECT_EQ(sched.ullWaitNs, 12u);
  EXPECT_EQ(sched.ullSlices, 3u);
  EXPECT_FALSE(ParseTaskSched("65570590 12\n", &sched));

  TaskSwitches sw;
  ASSERT_TRUE(ParseTaskSwitches("Name:\tx\nvoluntary_ctxt_switches:\t41\nnonvoluntary_ctxt_switches:\t7\n", &sw));
  EXPECT_EQ(sw.ullVoluntary, 41u);
  EXPECT_EQ(sw.ullInvoluntary, 7u);
  EXPECT_FALSE(ParseTaskSwitches("Name:\tx\nvoluntary_ctxt_switches:\t41\n", &sw));

  ProcIo io;
  ASSERT_TRUE(ParseProcIo("rchar: 3980\nwchar: 7013\nsyscr: 8\nsyscw: 9\nread_bytes: 1\nwrite_bytes: 4096\n"
                          "cancelled_write_bytes: 5\n",
                          &io));
  EXPECT_EQ(io.ullRchar, 3980u);
  EXPECT_EQ(io.ullWchar, 7013u);
  EXPECT_EQ(io.ullSyscr, 8u);
  EXPECT_EQ(io.ullSyscw, 9u);
  EXPECT_EQ(io.ullReadBytes, 1u);
  EXPECT_EQ(io.ullWriteBytes, 4096u);
  EXPECT_FALSE(ParseProcIo("rchar: 3980\nwchar: 7013\n", &io));

  EXPECT_EQ(ParseId("11815"), 11815);
  EXPECT_EQ(ParseId("self"), -1);
  EXPECT_EQ(ParseId(""), -1);
}

// ---- The kernel's task statistics -----------------------------------------------

// The kernel's own split of a run time, cputime_adjust: shared in the ratio
// of the tick samples, and neither part going down.
TEST(TaskStats, RunTimeSplitsAsTheKernelSplitsIt) {
  struct Case {
    const char *pszWhat;
    uint64_t ullPrevUser, ullPrevSys, ullRun, ullRawUser, ullRawSys, ullUser, ullSys;
  } const cases[] = {
      {"in the samples' ratio", 0, 0, 8000, 3000, 1000, 6000, 2000},
      {"no system samples: all user", 0, 0, 8000, 4000, 0, 8000, 0},
      {"no user samples: all system", 0, 0, 8000, 0, 4000, 0, 8000},
      {"no samples at all: all user", 0, 0, 2500, 0, 0, 2500, 0},
      {"a run time that did not grow changes nothing", 5000, 3000, 8000, 1, 1, 5000, 3000},
      {"system time never goes down", 1000, 5000, 8000, 3000, 1000, 3000, 5000},
      {"user time never goes down", 7000, 0, 8000, 1000, 3000, 7000, 1000},
      {"days of run time do not overflow", 0, 0, 2000000000000, 1000000000000, 1000000000000, 1000000000000,
       1000000000000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    CpuSplit split{c.ullPrevUser, c.ullPrevSys};
    SplitRunTime(c.ullRun, c.ullRawUser, c.ullRawSys, &split);
    EXPECT_EQ(split.ullUserUs, c.ullUser);
    EXPECT_EQ(split.ullSysUs, c.ullSys);
  }
}

// What an instance did since it was first observed: its totals from the
// base on, never below what was written (a reading that goes back, or a
// base above it, leaves the count where it stood), levels as they are.
TEST(TaskCounts, CountsRunFromTheBaseAndNeverGoBack) {
  struct Case {
    const char *pszWhat;
    uint64_t ullNow, ullBase, ullWritten, ullSince;
  } const cases[] = {
      {"from the base", 900, 600, 0, 300},
      {"on from what was written", 900, 600, 200, 300},
      {"a reading below the last stays", 700, 600, 300, 300},
      {"a base above the reading", 500, 600, 40, 40},
      {"the low 32 bits are the stream's, the count is whole", 0x100000005, 1, 0, 0x100000004},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    ThdCounts now, base, written;
    now.ullUserUs = now.ullMinflt = c.ullNow;
    base.ullUserUs = base.ullMinflt = c.ullBase;
    written.ullUserUs = written.ullMinflt = c.ullWritten;
    now.lPriority = 25;
    now.lNice = -3;
    written.lPriority = 20;
    ThdCounts v = ThdSince(now, base, written);
    EXPECT_EQ(v.ullUserUs, c.ullSince);
    EXPECT_EQ(v.ullMinflt, c.ullSince);
    EXPECT_EQ(v.lPriority, 25);
    EXPECT_EQ(v.lNice, -3);
    ProcIo ioNow, ioBase, ioWritten;
    ioNow.ullWchar = ioNow.ullSyscw = c.ullNow;
    ioBase.ullWchar = ioBase.ullSyscw = c.ullBase;
    ioWritten.ullWchar = ioWritten.ullSyscw = c.ullWritten;
    ProcIo io = IoSince(ioNow, ioBase, ioWritten);
    EXPECT_EQ(io.ullWchar, c.ullSince);
    EXPECT_EQ(io.ullSyscw, c.ullSince);
  }
  // The kernel's exit counts, rounded down, raise a last reading only where they are above it.
  ProcIo last, exits;
  last.ullRchar = 5000;
  last.ullSyscr = 30;
  exits.ullRchar = 4096;
  exits.ullWchar = 20u << 20;
  EXPECT_TRUE(RaiseTo(&last, exits));
  EXPECT_EQ(last.ullRchar, 5000u);
  EXPECT_EQ(last.ullWchar, 20u << 20);
  EXPECT_EQ(last.ullSyscr, 30u);
  EXPECT_FALSE(RaiseTo(&last, exits));
  EXPECT_TRUE(AnyIo(last));
  EXPECT_FALSE(AnyIo(ProcIo()));
}

// A TASKSTATS message built as the kernel builds one.
struct NlMessage {
  std::vector<uint8_t> b;
  void Align() { b.resize(NLA_ALIGN(b.size()), 0); }
  size_t OpenAttr(uint16_t usType) {
    Align();
    size_t at = b.size();
    nlattr a{0, usType};
    b.insert(b.end(), reinterpret_cast<uint8_t *>(&a), reinterpret_cast<uint8_t *>(&a) + sizeof a);
    return at;
  }
  void CloseAttr(size_t at) {
    uint16_t us = static_cast<uint16_t>(b.size() - at);
    memcpy(b.data() + at, &us, sizeof us);
    Align();
  }
  void Attr(uint16_t usType, const void *pv, size_t cb) {
    size_t at = OpenAttr(usType);
    b.insert(b.end(), static_cast<const uint8_t *>(pv), static_cast<const uint8_t *>(pv) + cb);
    CloseAttr(at);
  }
  void Aggregate(uint16_t usAggr, uint16_t usId, uint32_t ulId, const taskstats &t) {
    size_t at = OpenAttr(usAggr);
    Attr(usId, &ulId, sizeof ulId);
    Attr(TASKSTATS_TYPE_STATS, &t, sizeof t);
    CloseAttr(at);
  }
  // The headers in front, with the length of it all.
  std::vector<uint8_t> Whole(uint16_t usType, uint32_t ulSeq) const {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + GENL_HDRLEN + b.size());
    h.nlmsg_type = usType;
    h.nlmsg_seq = ulSeq;
    genlmsghdr g{};
    g.cmd = TASKSTATS_CMD_NEW;
    // Sized at once: GCC 12 misreads an insert after the headers as out of bounds.
    std::vector<uint8_t> out(NLMSG_HDRLEN + GENL_HDRLEN + b.size(), 0);
    memcpy(out.data(), &h, sizeof h);
    memcpy(out.data() + NLMSG_HDRLEN, &g, sizeof g);
    if (!b.empty()) memcpy(out.data() + NLMSG_HDRLEN + GENL_HDRLEN, b.data(), b.size());
    return out;
  }
};

taskstats Stats(uint32_t ulPid, uint64_t ullRunNs) {
  taskstats t{};
  t.ac_pid = ulPid;
  t.ac_tgid = 7;
  strcpy(t.ac_comm, "worker");
  t.cpu_run_virtual_total = ullRunNs;
  t.ac_utime = 3000;
  t.ac_stime = 1000;
  t.cpu_count = 12;
  t.ac_minflt = 5;
  t.nvcsw = 9;
  t.nivcsw = 2;
  t.ac_nice = static_cast<uint8_t>(-4);
  t.ac_flag = 0x20;  // AGROUP: the last thread of its process
  t.write_char = 4096;
  t.write_syscalls = 1024;
  return t;
}

// A thread's processor time over what was written is held to the time
// elapsed, in the proportion of user and system time; the rest waits.
TEST(TaskCounts, ProcessorTimeIsHeldToTheTimeElapsed) {
  struct Case {
    const char *pszWhat;
    uint64_t ullUser, ullSys, ullElapsed, ullUserShown, ullSysShown;
  };
  const Case cases[] = {
      {"within the time", 600, 300, 1000, 1600, 800},
      {"exactly the time", 700, 300, 1000, 1700, 800},
      {"over it, in proportion", 900, 300, 1000, 1750, 750},
      {"all user time", 1500, 0, 1000, 2000, 500},
      {"no time elapsed", 40, 10, 0, 1000, 500},
      {"no bound", 5000000, 1, UINT64_MAX, 5001000, 501},
  };
  ThdCounts written;
  written.ullUserUs = 1000;
  written.ullSysUs = 500;
  written.ullMinflt = 7;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    ThdCounts v = written;
    v.ullUserUs += c.ullUser;
    v.ullSysUs += c.ullSys;
    v.ullMinflt = 9;
    HoldToElapsed(&v, written, c.ullElapsed);
    EXPECT_EQ(v.ullUserUs, c.ullUserShown);
    EXPECT_EQ(v.ullSysUs, c.ullSysShown);
    EXPECT_EQ(v.ullMinflt, 9u) << "the other counts are as read";
  }
}

TEST(TaskStats, MessagesParseWholeAndDamagedOnesAreRefused) {
  NlMessage one;
  one.Aggregate(TASKSTATS_TYPE_AGGR_PID, TASKSTATS_TYPE_PID, 8, Stats(8, 7000000));
  std::vector<uint8_t> task = one.Whole(30, 41);
  TaskMessage m;
  ASSERT_TRUE(ParseTaskMessage(task.data(), task.size(), &m));
  EXPECT_EQ(m.ulSeq, 41u);
  EXPECT_EQ(m.iError, 0);
  ASSERT_TRUE(m.bTask);
  EXPECT_FALSE(m.bGroup);
  EXPECT_EQ(m.task.tid, 8);
  EXPECT_EQ(m.task.tgid, 7);
  EXPECT_STREQ(m.task.szComm, "worker");
  EXPECT_EQ(m.task.ullRunNs, 7000000u);
  EXPECT_EQ(m.task.ullRawUserUs, 3000u);
  EXPECT_EQ(m.task.ullRawSysUs, 1000u);
  EXPECT_EQ(m.task.ullSlices, 12u);
  EXPECT_EQ(m.task.ullMinflt, 5u);
  EXPECT_EQ(m.task.ullVcsw, 9u);
  EXPECT_EQ(m.task.ullIvcsw, 2u);
  EXPECT_EQ(m.task.lNice, -4);
  EXPECT_TRUE(m.task.bGroupDead);
  EXPECT_EQ(m.task.io.ullWchar, 4096u);
  EXPECT_EQ(m.task.io.ullSyscw, 1024u);

  // An exit notice of a process's last thread carries the process too.
  NlMessage both;
  both.Aggregate(TASKSTATS_TYPE_AGGR_PID, TASKSTATS_TYPE_PID, 8, Stats(8, 7000000));
  both.Aggregate(TASKSTATS_TYPE_AGGR_TGID, TASKSTATS_TYPE_TGID, 7, Stats(0, 9000000));
  std::vector<uint8_t> whole = both.Whole(30, 0);
  ASSERT_TRUE(ParseTaskMessage(whole.data(), whole.size(), &m));
  ASSERT_TRUE(m.bTask && m.bGroup);
  EXPECT_EQ(m.group.ullRunNs, 9000000u);

  // The kernel's refusal of a request.
  std::vector<uint8_t> err(NLMSG_LENGTH(sizeof(nlmsgerr)), 0);
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(err.size());
  h.nlmsg_type = NLMSG_ERROR;
  h.nlmsg_seq = 5;
  nlmsgerr e{};
  e.error = -ESRCH;
  memcpy(err.data(), &h, sizeof h);
  memcpy(err.data() + NLMSG_HDRLEN, &e, sizeof e);
  ASSERT_TRUE(ParseTaskMessage(err.data(), err.size(), &m));
  EXPECT_EQ(m.iError, ESRCH);
  EXPECT_EQ(m.ulSeq, 5u);
  EXPECT_FALSE(m.bTask);

  // Damaged: cut short, a length beyond the bytes, an attribute running past
  // its message, a statistics block shorter than the kernel's.
  EXPECT_FALSE(ParseTaskMessage(task.data(), NLMSG_HDRLEN - 1, &m));
  EXPECT_FALSE(ParseTaskMessage(task.data(), task.size() - 1, &m));
  EXPECT_FALSE(ParseTaskMessage(err.data(), NLMSG_HDRLEN + 2, &m));
  std::vector<uint8_t> past = task;
  uint16_t usHuge = 0xFFF0;
  memcpy(past.data() + NLMSG_HDRLEN + GENL_HDRLEN, &usHuge, sizeof usHuge);
  ASSERT_TRUE(ParseTaskMessage(past.data(), past.size(), &m));
  EXPECT_FALSE(m.bTask);
  NlMessage shortStats;
  size_t at = shortStats.OpenAttr(TASKSTATS_TYPE_AGGR_PID);
  taskstats t = Stats(8, 7000000);
  shortStats.Attr(TASKSTATS_TYPE_STATS, &t, offsetof(taskstats, cpu_run_virtual_total));  // an older kernel's
  shortStats.CloseAttr(at);
  std::vector<uint8_t> older = shortStats.Whole(30, 0);
  ASSERT_TRUE(ParseTaskMessage(older.data(), older.size(), &m));
  ASSERT_TRUE(m.bTask);
  EXPECT_EQ(m.task.ullRunNs, 0u);  // a kernel that keeps no exact run time says 0
  EXPECT_EQ(m.task.tid, 0);
}

// ---- The part on a replayed /proc ---------------------------------------------

// Records what the part gives the store: groups, births, deaths and counters.
class RecordingStore final : public Store {
 public:
  struct Inst {
    InstanceDef def;
    std::vector<BYTE> counters;
    bool bDead = false;
  };
  APIRET DefineGroup(const GroupDef &def) override {
    groups[def.usGroup] = def;
    return NO_ERROR;
  }
  APIRET Birth(const InstanceDef &def) override {
    if (live.count(def.bid) != 0) return ERROR_INVALID_PARAMETER;
    ULONG cb = 0;
    for (const CounterDef &c : groups.at(BidGroup(def.bid)).counters) cb += c.usSize;
    live[def.bid] = Inst{def, std::vector<BYTE>(cb, 0), false};
    births.push_back(def);
    return NO_ERROR;
  }
  APIRET GroupBirth(USHORT) override { return NO_ERROR; }
  APIRET Death(ULONG bid) override {
    auto it = live.find(bid);
    if (it == live.end()) return ERROR_INVALID_PARAMETER;
    it->second.bDead = true;
    deaths.push_back(it->second);
    live.erase(it);
    return NO_ERROR;
  }
  void QueueRecord(ULONG, ULONG) override {}
  APIRET SetCounters(ULONG bid, ULONG off, const BYTE *pb, ULONG cb) override {
    auto it = live.find(bid);
    if (it == live.end() || off + cb > it->second.counters.size()) return ERROR_INVALID_PARAMETER;
    std::copy(pb, pb + cb, it->second.counters.begin() + off);
    return NO_ERROR;
  }
  bool Attached() override { return true; }

  // The live instance whose text entry 3 holds tid.
  const Inst *ByTid(USHORT usGroup, ULONG tid) const {
    for (const auto &[bid, inst] : live)
      if (BidGroup(bid) == usGroup && inst.def.text.size() >= 3 && inst.def.text[2].ulFlags == tid) return &inst;
    return nullptr;
  }

  std::map<USHORT, GroupDef> groups;
  std::map<ULONG, Inst> live;
  std::vector<InstanceDef> births;
  std::vector<Inst> deaths;
};

struct Thd {
  uint64_t ullUser, ullSys;
  uint32_t ulMinflt, ulMajflt, ulVcsw, ulIvcsw, ulPriority, ulNice;
};

Thd DecodeThd(const std::vector<BYTE> &b) {
  return {GetLe64(&b[0]),  GetLe64(&b[8]),  GetLe32(&b[16]), GetLe32(&b[20]),
          GetLe32(&b[24]), GetLe32(&b[28]), GetLe32(&b[32]), GetLe32(&b[36])};
}

uint64_t TicksToUs(uint64_t ullTicks) { return ullTicks * 1000000u / static_cast<uint64_t>(sysconf(_SC_CLK_TCK)); }

// The recorded process copied to a fresh root, so a test may change it.
std::string CopyFixture() {
  std::string root = kvttest::TempDir();
  fs::copy(kvttest::SourcePath("tests/counters/fixtures/tasks"), root,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  return root;
}

std::unique_ptr<Part> Replay(const std::string &root) {
  Settings settings;
  settings.root = root + "/";
  settings.bProcEvents = false;
  return MakeTaskPart(settings);
}

TEST(TaskReplay, LoadNamesEveryThreadAndProcessWithItsCounters) {
  RecordingStore store;
  auto part = Replay(CopyFixture());
  part->Load(store);

  ASSERT_EQ(store.groups.count(4), 1u);
  ASSERT_EQ(store.groups.count(6), 1u);
  EXPECT_EQ(store.groups[4].name, "THD");
  EXPECT_EQ(store.groups[6].name, "FIL");
  const std::vector<CounterDef> &thd = store.groups[4].counters;
  ASSERT_EQ(thd.size(), 8u);
  EXPECT_EQ(thd[0].name, "user time");
  EXPECT_EQ(thd[0].ulKind, 1u);
  EXPECT_EQ(thd[0].usSize, 8);
  EXPECT_EQ(thd[5].name, "involuntary switches");
  EXPECT_EQ(thd[7].name, "nice");
  EXPECT_EQ(thd[7].ulKind, 6u);

  ASSERT_EQ(store.births.size(), 3u);  // two threads, one process
  const RecordingStore::Inst *pMain = store.ByTid(4, 11815);
  const RecordingStore::Inst *pWorker = store.ByTid(4, 11817);
  ASSERT_NE(pMain, nullptr);
  ASSERT_NE(pWorker, nullptr);
  EXPECT_EQ(pMain->def.text[0].name, "fix prog");
  EXPECT_EQ(pWorker->def.text[0].name, "w) (x y");
  EXPECT_EQ(pWorker->def.text[1].ulFlags, 11815u);
  EXPECT_EQ(pWorker->def.text[2].ulFlags, 11817u);

  // Threads alive before collection count from their first reading: their
  // counts start at zero (a record of them never carries their life
  // before), their levels as they stand.
  Thd w = DecodeThd(pWorker->counters);
  EXPECT_EQ(w.ullUser, 0u);
  EXPECT_EQ(w.ullSys, 0u);
  EXPECT_EQ(w.ulMinflt, 0u);
  EXPECT_EQ(w.ulMajflt, 0u);
  EXPECT_EQ(w.ulVcsw, 0u);
  EXPECT_EQ(w.ulIvcsw, 0u);
  EXPECT_EQ(w.ulPriority, 25u);
  EXPECT_EQ(w.ulNice, 5u);
  Thd m = DecodeThd(pMain->counters);
  EXPECT_EQ(m.ulMinflt, 0u);
  EXPECT_EQ(m.ulIvcsw, 0u);
  EXPECT_EQ(m.ulPriority, 17u);
  EXPECT_EQ(m.ulNice, 0xFFFFFFFDu);  // nice -3, two's complement

  const RecordingStore::Inst *pFil = store.ByTid(6, 11815);
  ASSERT_NE(pFil, nullptr);
  ASSERT_EQ(pFil->def.text.size(), 5u);
  EXPECT_EQ(pFil->def.text[0].name, "fix prog");
  EXPECT_EQ(pFil->def.text[1].ulFlags, 11815u);
  EXPECT_EQ(pFil->def.text[3].ulFlags, 1u);  // parent
  EXPECT_EQ(pFil->def.text[4].name, "/usr/libexec/kvt/fix prog");
  // A process that has done I/O is born, and counts from here too.
  EXPECT_EQ(pFil->counters, std::vector<BYTE>(24, 0));
}

// A scan at each interval: a thread that is gone dies with its last
// counters, a new one is born at zero and then read, a process whose last
// thread is gone dies.
TEST(TaskReplay, ScansFindDeathsAndBirths) {
  std::string root = CopyFixture();
  std::string proc = root + "/proc/11815";
  RecordingStore store;
  auto part = Replay(root);
  part->Load(store);
  part->Refresh(store);
  ASSERT_EQ(store.live.size(), 3u);

  // The worker ran: its new stat is read at the refresh.
  std::string worker = proc + "/task/11817";
  kvttest::WriteFile(worker, "schedstat", "75570590 0 2\n");
  kvttest::WriteFile(worker, "stat",
                     "11817 (w) (x y) R 1 11806 5395 0 -1 4194368 4 1 0 0 9 2 0 0 25 5 2 0 915365 10928128 339\n");
  part->OnIntervalSleep(store);
  part->Refresh(store);
  Thd w = DecodeThd(store.ByTid(4, 11817)->counters);  // since the load's reading: 6 ticks, 0 ticks, 1 fault
  EXPECT_EQ(w.ullUser, TicksToUs(3));
  EXPECT_EQ(w.ullSys, TicksToUs(2));
  EXPECT_EQ(w.ulMinflt, 3u);

  // A new thread appears and the worker goes.
  fs::copy(worker, proc + "/task/11820", fs::copy_options::recursive);
  kvttest::WriteFile(proc + "/task/11820", "stat",
                     "11820 (new one) R 1 11806 5395 0 -1 0 3 0 0 0 1 1 0 0 20 0 3 0 915999 1 1\n");
  fs::remove_all(worker);
  part->OnIntervalSleep(store);
  ASSERT_EQ(store.deaths.size(), 1u);
  EXPECT_EQ(store.deaths[0].def.text[2].ulFlags, 11817u);
  EXPECT_EQ(DecodeThd(store.deaths[0].counters).ullUser, TicksToUs(3));  // its last counters
  const RecordingStore::Inst *pNew = store.ByTid(4, 11820);
  ASSERT_NE(pNew, nullptr);
  EXPECT_EQ(pNew->def.text[0].name, "new one");
  EXPECT_EQ(DecodeThd(pNew->counters).ulMinflt, 0u);  // born at zero: its first difference is all it did
  part->Refresh(store);
  EXPECT_EQ(DecodeThd(store.ByTid(4, 11820)->counters).ulMinflt, 3u);

  // The whole process goes: its threads and its FIL instance die.
  fs::remove_all(proc);
  part->OnIntervalSleep(store);
  EXPECT_EQ(store.live.size(), 0u);
  EXPECT_EQ(store.deaths.size(), 4u);
}

// A process whose io it may not read is skipped: threads still count.
TEST(TaskReplay, UnreadableIoIsSkipped) {
  // Root reads a file whatever its mode: an io file that cannot be opened stands in.
  std::string root = CopyFixture();
  fs::remove(root + "/proc/11815/io");
  RecordingStore store;
  auto part = Replay(root);
  part->Load(store);
  EXPECT_EQ(store.births.size(), 2u);
  EXPECT_EQ(store.ByTid(6, 11815), nullptr);
  EXPECT_NE(store.ByTid(4, 11817), nullptr);
}

// A zombie has ended: a scan that finds one never gives it a birth, and a
// first thread that turns into one (waiting for its parent while its
// process's other threads run on) dies, and stays dead in later scans.
TEST(TaskReplay, AZombieIsNeverBornAndAThreadTurningZombieDies) {
  std::string root = CopyFixture();
  std::string proc = root + "/proc/11815";
  const char *const zombie = "11815 (fix prog) Z 1 11806 5395 0 -1 4194304 120 0 0 0 0 0 0 0 17 -3 2 0 915365 0 0\n";
  // A second process that is a zombie already when the part loads.
  fs::copy(proc, root + "/proc/11900", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(root + "/proc/11900/task/11817");
  fs::rename(root + "/proc/11900/task/11815", root + "/proc/11900/task/11900");
  kvttest::WriteFile(root + "/proc/11900/task/11900", "stat", zombie);
  RecordingStore store;
  auto part = Replay(root);
  part->Load(store);
  EXPECT_EQ(store.births.size(), 3u) << "the zombie 11900 was born";
  EXPECT_EQ(store.ByTid(4, 11900), nullptr);
  EXPECT_EQ(store.ByTid(6, 11900), nullptr);

  kvttest::WriteFile(proc + "/task/11815", "stat", zombie);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("scan " + std::to_string(i + 1));
    part->OnIntervalSleep(store);
    part->Refresh(store);
    EXPECT_EQ(store.births.size(), 3u);
    ASSERT_EQ(store.deaths.size(), 1u);
    EXPECT_EQ(store.deaths[0].def.text[2].ulFlags, 11815u);
    EXPECT_NE(store.ByTid(6, 11815), nullptr) << "its process lives on in its other thread";
  }
  fs::remove_all(proc);
  part->OnIntervalSleep(store);
  EXPECT_EQ(store.births.size(), 3u);
  EXPECT_EQ(store.deaths.size(), 3u);
  EXPECT_EQ(store.live.size(), 0u);
}

// A collection's set-up is where instances alive at its start begin to
// count: what they did under an earlier collection is not in its records.
TEST(TaskReplay, ACollectionsSetUpCountsFromItsOwnReading) {
  std::string root = CopyFixture();
  std::string worker = root + "/proc/11815/task/11817";
  RecordingStore store;
  auto part = Replay(root);
  part->Load(store);
  part->OnCollectionSetUp(store);
  kvttest::WriteFile(worker, "schedstat", "75570590 0 2\n");
  kvttest::WriteFile(worker, "stat",
                     "11817 (w) (x y) R 1 11806 5395 0 -1 4194368 4 1 0 0 9 2 0 0 25 5 2 0 915365 10928128 339\n");
  kvttest::WriteFile(root + "/proc/11815", "io",
                     "rchar: 4980\nwchar: 7013\nsyscr: 9\nsyscw: 9\nread_bytes: 0\nwrite_bytes: 4096\n"
                     "cancelled_write_bytes: 0\n");
  part->OnIntervalSleep(store);
  part->Refresh(store);
  EXPECT_EQ(DecodeThd(store.ByTid(4, 11817)->counters).ullUser, TicksToUs(3));
  EXPECT_EQ(GetLe32(&store.ByTid(6, 11815)->counters[0]), 1000u);
  EXPECT_EQ(GetLe32(&store.ByTid(6, 11815)->counters[8]), 1u);

  // The next collection begins from where things stand at its set-up.
  part->OnCollectionSetUp(store);
  Thd w = DecodeThd(store.ByTid(4, 11817)->counters);
  EXPECT_EQ(w.ullUser, 0u);
  EXPECT_EQ(w.ullSys, 0u);
  EXPECT_EQ(w.ulMinflt, 0u);
  EXPECT_EQ(w.ulPriority, 25u);
  EXPECT_EQ(store.ByTid(6, 11815)->counters, std::vector<BYTE>(24, 0));
  kvttest::WriteFile(worker, "schedstat", "85570590 0 3\n");
  kvttest::WriteFile(worker, "stat",
                     "11817 (w) (x y) R 1 11806 5395 0 -1 4194368 6 1 0 0 10 2 0 0 25 5 2 0 915365 10928128 339\n");
  part->OnIntervalSleep(store);
  part->Refresh(store);
  w = DecodeThd(store.ByTid(4, 11817)->counters);
  EXPECT_EQ(w.ullUser, TicksToUs(1));
  EXPECT_EQ(w.ulMinflt, 2u);
  EXPECT_TRUE(store.deaths.empty());
}

// KVT_PROC_EVENTS_RCVBUF: a byte count, or the listener's own after a message.
TEST(TaskSettings, TheEventsReceiveBufferIsABytecountOrTheListenersOwn) {
  struct Case {
    const char *pszValue;
    int cb;
  } const cases[] = {{"65536", 65536}, {"1", 1}, {"0", 0}, {"-5", 0}, {"64k", 0}, {"", 0}, {"99999999999", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszValue);
    setenv("KVT_PROC_EVENTS_RCVBUF", c.pszValue, 1);
    EXPECT_EQ(ReadSettings().cbEventsRcvBuf, c.cb);
  }
  unsetenv("KVT_PROC_EVENTS_RCVBUF");
  EXPECT_EQ(ReadSettings().cbEventsRcvBuf, 0);
}

}  // namespace
