// The BPF thread source's user side: the records' parser, which every build
// has (its tests need no kernel), and where the build holds the programs,
// their load through the skeleton that the build generates, the passes of
// the task iterator and the drain of the exits' ring buffer.
#include "counters/linux/bpftasks.h"

#include <linux/types.h>

#include <cstring>

#include "counters/linux/bpf/taskrecord.h"

#ifdef KVT_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <unordered_map>

#include "internal/errors.h"
#include "tasks.skel.h"
#endif

namespace host::perf::lnx {

static_assert(sizeof(kvt_task) == kTaskRecordBytes, "kvt_task");
static_assert(sizeof(kvt_task_exit) == kTaskExitRecordBytes, "kvt_task_exit");
static_assert(sizeof(kvt_task_exec) == kTaskExecRecordBytes, "kvt_task_exec");
static_assert(sizeof(kvt_task_event) == kTaskEventRecordBytes, "kvt_task_event");

namespace {

void FromRecord(const kvt_task &r, TaskFigures *pf) {
  TaskFigures f;
  f.tid = static_cast<pid_t>(r.tid);
  f.tgid = static_cast<pid_t>(r.tgid);
  static_assert(sizeof f.szComm > sizeof r.comm, "room for the name's NUL");
  memcpy(f.szComm, r.comm, sizeof r.comm);
  f.szComm[sizeof r.comm] = '\0';
  f.ullRunNs = r.run_ns;
  // The tick samples only give the ratio that splits the run time; TASKSTATS
  // gives them in microseconds, and so do these.
  f.ullRawUserUs = r.utime_ns / 1000;
  f.ullRawSysUs = r.stime_ns / 1000;
  f.ullSlices = r.slices;
  f.ullMinflt = r.min_flt;
  f.ullMajflt = r.maj_flt;
  f.ullVcsw = r.nvcsw;
  f.ullIvcsw = r.nivcsw;
  f.lNice = r.nice;
  f.uPolicy = static_cast<uint8_t>(r.policy);
  f.bGroupDead = (r.flags & KVT_TASK_GROUP_DEAD) != 0;
  f.io.ullRchar = r.rchar;
  f.io.ullWchar = r.wchar;
  f.io.ullSyscr = r.syscr;
  f.io.ullSyscw = r.syscw;
  f.io.ullReadBytes = r.read_bytes;
  f.io.ullWriteBytes = r.write_bytes;
  *pf = f;
}

// The whole process's I/O an end's or an exec's record carries.
ProcIo WholeIo(const kvt_task_exit &r) {
  ProcIo io;
  io.ullRchar = r.proc_rchar;
  io.ullWchar = r.proc_wchar;
  io.ullSyscr = r.proc_syscr;
  io.ullSyscw = r.proc_syscw;
  io.ullReadBytes = r.proc_read_bytes;
  io.ullWriteBytes = r.proc_write_bytes;
  return io;
}

}  // namespace

bool ParseTaskRecord(const uint8_t *pb, size_t cb, TaskFigures *pFig) {
  if (cb < sizeof(kvt_task)) return false;
  kvt_task r;
  memcpy(&r, pb, sizeof r);
  FromRecord(r, pFig);
  return true;
}

bool ParseTaskExecRecord(const uint8_t *pb, size_t cb, ExecFigures *pExec) {
  if (cb < sizeof(kvt_task_exec)) return false;
  kvt_task_exec r;
  memcpy(&r, pb, sizeof r);
  if ((r.end.task.flags & KVT_TASK_EXEC) == 0) return false;
  ExecFigures x;
  FromRecord(r.end.task, &x.fig);
  x.bFig = true;
  x.bIo = (r.end.task.flags & KVT_TASK_HAS_IO) != 0;
  if (x.bIo) x.io = WholeIo(r.end);
  x.exe.assign(r.path, strnlen(r.path, sizeof r.path));
  *pExec = std::move(x);
  return true;
}

bool ParseTaskEventRecord(const uint8_t *pb, size_t cb, ProcEvent *pEvent) {
  if (cb < sizeof(kvt_task_event)) return false;
  kvt_task_event r;
  memcpy(&r, pb, sizeof r);
  if (r.kind != KVT_EVENT_FORK && r.kind != KVT_EVENT_RENAME) return false;
  ProcEvent e{};
  e.kind = r.kind == KVT_EVENT_FORK ? ProcEvent::kFork : ProcEvent::kComm;
  e.tid = static_cast<pid_t>(r.tid);
  e.tgid = static_cast<pid_t>(r.tgid);
  e.parentTid = static_cast<pid_t>(r.parent_tid);
  e.parentTgid = static_cast<pid_t>(r.parent_tgid);
  e.ullNs = r.ns;
  static_assert(sizeof e.szComm == sizeof r.comm, "a task's name");
  memcpy(e.szComm, r.comm, sizeof e.szComm);
  e.szComm[sizeof e.szComm - 1] = '\0';
  e.iExec = -1;
  *pEvent = e;
  return true;
}

bool ParseTaskExitRecord(const uint8_t *pb, size_t cb, ExitStats *pExit) {
  if (cb < sizeof(kvt_task_exit)) return false;
  kvt_task_exit r;
  memcpy(&r, pb, sizeof r);
  if ((r.task.flags & KVT_TASK_EXEC) != 0) return false;
  ExitStats x;
  FromRecord(r.task, &x.fig);
  // The whole process's I/O, where the kernel keeps it, for its last thread.
  x.bProcIo = (r.task.flags & KVT_TASK_GROUP_DEAD) != 0 && (r.task.flags & KVT_TASK_HAS_IO) != 0;
  if (x.bProcIo) x.procIo = WholeIo(r);
  *pExit = x;
  return true;
}

#ifndef KVT_HAVE_BPF

struct BpfTasks::Impl {};

std::unique_ptr<BpfTasks> BpfTasks::Open(std::string *pWhy, uint32_t) {
  *pWhy = "this build has no BPF programs (configured with KVT_BPF=OFF, or without clang, bpftool or libbpf)";
  return nullptr;
}
BpfTasks::~BpfTasks() = default;
bool BpfTasks::Pass(std::vector<TaskFigures> *pOut) {
  pOut->clear();
  return false;
}
bool BpfTasks::Pass(const TaskVisitor &) { return false; }
bool BpfTasks::FollowExits(bool, std::string *pWhy) {
  *pWhy = "no BPF programs";
  return false;
}
void BpfTasks::DrainExits(std::vector<ExitStats> *) {}
bool BpfTasks::FollowEvents(bool bOn, std::string *pWhy) {
  *pWhy = "no BPF programs";
  return !bOn;
}
void BpfTasks::DrainEvents(Taken *) {}
uint64_t BpfTasks::Lost() const { return 0; }
uint64_t BpfTasks::LostRecords() const { return 0; }

#else

namespace {

constexpr char kVmlinuxBtf[] = "/sys/kernel/btf/vmlinux";
constexpr size_t kReadBytes = 256 << 10;  // one read of a pass: the kernel gives up to its buffer's worth

// libbpf's messages: its warnings kept as the reason of a failed load, the
// rest dropped (the daemon's standard error is no place for them).
std::mutex g_mLibbpf;
std::string g_lastWarning;

int KeepWarning(enum libbpf_print_level level, const char *pszFormat, va_list ap) {
  if (level != LIBBPF_WARN) return 0;
  char sz[512];
  int n = vsnprintf(sz, sizeof sz, pszFormat, ap);
  if (n <= 0) return 0;
  std::string s(sz, std::min(static_cast<size_t>(n), sizeof sz - 1));
  while (!s.empty() && s.back() == '\n') s.pop_back();
  std::lock_guard<std::mutex> g(g_mLibbpf);
  g_lastWarning = s;
  return 0;
}

std::string LastWarning() {
  std::lock_guard<std::mutex> g(g_mLibbpf);
  return g_lastWarning;
}

std::string Errno(const char *pszWhat, int iErr) { return std::string(pszWhat) + ": " + strerror(iErr); }

// Whether the kernel's exit tracepoint passes group_dead, as newer kernels
// do: its BTF prototype then has three parameters, the first the
// tracepoint's own.
bool ExitHasGroupDead(const btf *pBtf) {
  int id = btf__find_by_name_kind(pBtf, "btf_trace_sched_process_exit", BTF_KIND_TYPEDEF);
  if (id < 0) return false;
  const btf_type *t = btf__type_by_id(pBtf, static_cast<__u32>(id));
  for (int i = 0; t != nullptr && i < 4 && (btf_is_typedef(t) || btf_is_ptr(t)); ++i) t = btf__type_by_id(pBtf, t->type);
  return t != nullptr && btf_is_func_proto(t) && btf_vlen(t) >= 3;
}

}  // namespace

struct BpfTasks::Impl {
  kvt_tasks_bpf *skel = nullptr;
  bpf_link *iterLink = nullptr;
  bpf_link *exitLink = nullptr;
  // While events are followed: execs, births, new names.
  std::vector<bpf_link *> eventLinks;
  ring_buffer *ring = nullptr;
  std::vector<uint8_t> buf;  // a pass's reads, kept
  // Where a drain's records go: ends alone, or every event.
  std::vector<ExitStats> *pExits = nullptr;
  Taken *pTaken = nullptr;
  std::unordered_map<pid_t, size_t> lastEvent;  // this drain's, by thread

  ~Impl() {
    if (ring != nullptr) ring_buffer__free(ring);
    DetachEvents();
    if (exitLink != nullptr) bpf_link__destroy(exitLink);
    if (iterLink != nullptr) bpf_link__destroy(iterLink);
    if (skel != nullptr) kvt_tasks_bpf__destroy(skel);
  }

  void DetachEvents() {
    for (bpf_link *p : eventLinks) bpf_link__destroy(p);
    eventLinks.clear();
  }

  static int OnRecord(void *pv, void *pData, size_t cb) {
    auto *p = static_cast<Impl *>(pv);
    const auto *pb = static_cast<const uint8_t *>(pData);
    if (p->pTaken != nullptr)
      p->AddEvent(pb, cb);
    else if (ExitStats x; p->pExits != nullptr && ParseTaskExitRecord(pb, cb, &x))
      p->pExits->push_back(x);
    return 0;
  }

  void AddEvent(const uint8_t *pb, size_t cb) {
    ProcEvent e{};
    e.iExec = -1;
    if (ExitStats x; ParseTaskExitRecord(pb, cb, &x)) {
      e.kind = ProcEvent::kExit;
      e.tid = x.fig.tid;
      e.tgid = x.fig.tgid;
      pTaken->exits.push_back(x);
    } else if (ExecFigures fx; ParseTaskExecRecord(pb, cb, &fx)) {
      e.kind = ProcEvent::kExec;
      e.tid = fx.fig.tid;
      e.tgid = fx.fig.tgid;
      DropExecsRename(e.tid, fx.fig.szComm);
      e.iExec = static_cast<int32_t>(pTaken->execs.size());
      pTaken->execs.push_back(std::move(fx));
    } else if (!ParseTaskEventRecord(pb, cb, &e)) {
      return;
    }
    lastEvent[e.tid] = pTaken->events.size();
    pTaken->events.push_back(e);
  }

  // An exec names its thread after the new program just before it ends the
  // old one; the process events tell no such renaming, and the old
  // program's instance keeps its name. The renaming stays in its place as
  // one of thread 0, which no task of a process is.
  void DropExecsRename(pid_t tid, const char *pszComm) {
    auto it = lastEvent.find(tid);
    if (it == lastEvent.end()) return;
    ProcEvent &prior = pTaken->events[it->second];
    if (prior.kind != ProcEvent::kComm || strncmp(prior.szComm, pszComm, sizeof prior.szComm - 1) != 0) return;
    prior.tid = prior.tgid = 0;
  }
};

std::unique_ptr<BpfTasks> BpfTasks::Open(std::string *pWhy, uint32_t cbRing) {
  if (access(kVmlinuxBtf, R_OK) != 0) {
    *pWhy = std::string("the kernel gives no BTF of itself (") + kVmlinuxBtf + ": " + strerror(errno) +
            "), which the programs are fitted to at load";
    return nullptr;
  }
  libbpf_set_print(KeepWarning);
  btf *pBtf = btf__load_vmlinux_btf();
  if (pBtf == nullptr) {
    *pWhy = Errno("the kernel's BTF does not load", errno);
    return nullptr;
  }
  const bool bIter = btf__find_by_name_kind(pBtf, "bpf_iter_task", BTF_KIND_FUNC) >= 0;
  const bool bGroupDead = ExitHasGroupDead(pBtf);
  btf__free(pBtf);
  if (!bIter) {
    *pWhy = "the kernel has no task iterator (Linux 5.8 on)";
    return nullptr;
  }
  std::unique_ptr<BpfTasks> p(new BpfTasks);
  p->impl_ = std::make_unique<Impl>();
  Impl &m = *p->impl_;
  m.skel = kvt_tasks_bpf__open();
  if (m.skel == nullptr) {
    *pWhy = Errno("the programs do not open", errno);
    return nullptr;
  }
  m.skel->rodata->kvt_group_dead_arg = bGroupDead;
  if (cbRing != 0) {
    if (int iErr = bpf_map__set_max_entries(m.skel->maps.kvt_exits, cbRing); iErr != 0) {
      *pWhy = Errno("the exits' ring buffer cannot take that size", -iErr);
      return nullptr;
    }
  }
  // Loaded, not attached: the exit program runs only while exits are followed.
  if (int iErr = kvt_tasks_bpf__load(m.skel); iErr != 0) {
    iErr = -iErr;
    if (iErr == EPERM || iErr == EACCES)
      *pWhy = "not permitted to load BPF programs (they need root, or CAP_BPF and CAP_PERFMON; kernels before 5.11 "
              "also count their maps against RLIMIT_MEMLOCK)";
    else
      *pWhy = Errno("the kernel refused the programs", iErr) + (LastWarning().empty() ? "" : " (" + LastWarning() + ")");
    return nullptr;
  }
  m.iterLink = bpf_program__attach_iter(m.skel->progs.kvt_task_pass, nullptr);
  if (m.iterLink == nullptr) {
    *pWhy = Errno("the task iterator does not attach", errno);
    return nullptr;
  }
  m.ring = ring_buffer__new(bpf_map__fd(m.skel->maps.kvt_exits), Impl::OnRecord, &m, nullptr);
  if (m.ring == nullptr) {
    *pWhy = Errno("the exits' ring buffer does not map", errno);
    return nullptr;
  }
  m.buf.resize(kReadBytes);
  // A first pass shows that it reads, and sees this process's ids: this
  // thread is in it.
  std::vector<TaskFigures> figs;
  if (!p->Pass(&figs)) {
    *pWhy = Errno("a pass of the task iterator failed", errno);
    return nullptr;
  }
  const pid_t tid = static_cast<pid_t>(gettid());
  bool bSelf = false;
  for (const TaskFigures &f : figs)
    if (f.tid == tid) bSelf = true;
  if (!bSelf) {
    *pWhy = "a pass of the task iterator does not show this thread (another PID namespace?)";
    return nullptr;
  }
  return p;
}

BpfTasks::~BpfTasks() = default;

bool BpfTasks::Pass(std::vector<TaskFigures> *pOut) {
  pOut->clear();
  if (Pass([pOut](const TaskFigures &f) { pOut->push_back(f); })) return true;
  pOut->clear();
  return false;
}

bool BpfTasks::Pass(const TaskVisitor &visit) {
  Impl &m = *impl_;
  int fd = bpf_iter_create(bpf_link__fd(m.iterLink));
  if (fd < 0) return false;
  // Records are whole in each read but for the last bytes of a full
  // buffer: those move to its front and the next read goes after them.
  size_t cbHeld = 0;
  bool bOk = true;
  for (;;) {
    ssize_t n = RetryEintr([&] { return read(fd, m.buf.data() + cbHeld, m.buf.size() - cbHeld); });
    if (n < 0) {
      bOk = false;
      break;
    }
    if (n == 0) break;
    size_t cb = cbHeld + static_cast<size_t>(n), at = 0;
    for (; cb - at >= kTaskRecordBytes; at += kTaskRecordBytes) {
      TaskFigures f;
      ParseTaskRecord(m.buf.data() + at, kTaskRecordBytes, &f);
      visit(f);
    }
    cbHeld = cb - at;
    if (cbHeld != 0) memmove(m.buf.data(), m.buf.data() + at, cbHeld);
  }
  int iErr = errno;
  close(fd);
  if (!bOk) errno = iErr;
  return bOk;
}

bool BpfTasks::FollowExits(bool bOn, std::string *pWhy) {
  Impl &m = *impl_;
  if (!bOn) {
    m.DetachEvents();
    if (m.exitLink != nullptr) bpf_link__destroy(m.exitLink);
    m.exitLink = nullptr;
    return true;
  }
  if (m.exitLink != nullptr) return true;
  // What the ring still holds is of an earlier following.
  m.pExits = nullptr;
  m.pTaken = nullptr;
  (void)ring_buffer__consume(m.ring);
  m.exitLink = bpf_program__attach(m.skel->progs.kvt_task_exit);
  if (m.exitLink == nullptr) {
    *pWhy = Errno("the exit program does not attach", errno);
    return false;
  }
  return true;
}

bool BpfTasks::FollowEvents(bool bOn, std::string *pWhy) {
  Impl &m = *impl_;
  if (!bOn || m.exitLink == nullptr) {
    m.DetachEvents();
    if (bOn) *pWhy = "the ends are not followed";
    return !bOn;
  }
  if (!m.eventLinks.empty()) return true;
  struct Program {
    bpf_program *p;
    const char *pszWhat;
  } const programs[] = {{m.skel->progs.kvt_task_exec, "exec"},
                        {m.skel->progs.kvt_task_fork, "fork"},
                        {m.skel->progs.kvt_task_rename, "rename"}};
  for (const Program &prog : programs) {
    bpf_link *p = bpf_program__attach(prog.p);
    if (p == nullptr) {
      *pWhy = Errno((std::string("the ") + prog.pszWhat + " program does not attach").c_str(), errno);
      m.DetachEvents();
      return false;
    }
    m.eventLinks.push_back(p);
  }
  return true;
}

void BpfTasks::DrainExits(std::vector<ExitStats> *pOut) {
  Impl &m = *impl_;
  m.pExits = pOut;
  (void)ring_buffer__consume(m.ring);
  m.pExits = nullptr;
}

void BpfTasks::DrainEvents(Taken *pOut) {
  Impl &m = *impl_;
  m.pTaken = pOut;
  m.lastEvent.clear();
  (void)ring_buffer__consume(m.ring);
  m.pTaken = nullptr;
}

namespace {

uint64_t LostOf(kvt_tasks_bpf *skel, __u32 key) {
  __u64 ull = 0;
  if (bpf_map__lookup_elem(skel->maps.kvt_exits_lost, &key, sizeof key, &ull, sizeof ull, 0) != 0) return 0;
  return ull;
}

}  // namespace

uint64_t BpfTasks::Lost() const { return LostOf(impl_->skel, 0); }
uint64_t BpfTasks::LostRecords() const {
  return LostOf(impl_->skel, 0) + LostOf(impl_->skel, 1) + LostOf(impl_->skel, 2);
}

#endif

}  // namespace host::perf::lnx
