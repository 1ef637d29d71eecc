// The groups "THD" (one instance per thread of the machine) and "FIL" (one
// per process with file I/O). Births and deaths come from the kernel's
// process events where this process may listen, else from comparing scans
// of /proc at each interval; counters are read at the stream's time stamp,
// from one pass of a BPF task iterator over every task of the machine where
// the programs load, else from the kernel's per-task statistics where it
// answers (one request per thread, no descriptor), else from /proc; a
// thread's final counts come from a BPF program at its exit, else from the
// kernel's exit statistics. Every instance counts from the
// moment it was first observed: its birth (or exec) for a new one, the
// collection's start for one alive before it.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "counters/health.h"
#include "counters/linux/bpftasks.h"
#include "counters/linux/procevents.h"
#include "counters/linux/provider.h"
#include "counters/linux/taskcounts.h"
#include "counters/linux/taskfiles.h"
#include "counters/linux/taskparse.h"
#include "counters/linux/taskstats.h"
#include "internal/diag.h"
#include "internal/monotonic.h"
#include "internal/reportpace.h"
#include "kvthealth.h"
#include "pvw2.h"

namespace host::perf::lnx {
namespace {

// A thread younger than this at the end of an interval waits for the next
// one: it is usually named (by itself or its creator) just after it starts,
// and its birth record should carry that name.
constexpr uint64_t kHoldbackNs = 50'000'000;
// Threads read in one batch whose room is kept for the next (the births
// of an interval, mostly).
constexpr size_t kKeptBatch = 1024;
// From this many threads on, a process is first asked as a whole whether
// any of its threads ran: one request that can spare all the others.
constexpr int kGroupCheckThreads = 2;

// The inode of the kernel's first PID namespace, fixed since Linux 3.8
// (PROC_PID_INIT_INO).
constexpr ino_t kInitPidNamespaceInode = 0xEFFFFFFCu;

// Whether this process is in a PID namespace other than the kernel's first,
// and the sign of it. NSpid (its ids from the namespace of /proc's mount
// inwards) has more than one when /proc is the host's; with a /proc of the
// container's own it has one, and only the namespace's inode tells.
bool InOtherPidNamespace(std::string *pSign) {
  const std::string status = ReadSmallFile("/proc/self/status");
  const std::string key = "\nNSpid:";
  const size_t at = status.find(key);
  if (at != std::string::npos) {
    const size_t eol = status.find('\n', at + key.size());
    std::string ids = status.substr(at + key.size(), eol == std::string::npos ? std::string::npos : eol - at - key.size());
    ids.erase(0, ids.find_first_not_of(" \t"));
    if (ids.find_first_of(" \t") != std::string::npos) {
      *pSign = "NSpid " + ids;
      return true;
    }
  }
  struct stat st {};
  if (stat("/proc/self/ns/pid", &st) == 0 && st.st_ino != kInitPidNamespaceInode) {
    *pSign = "pid:[" + std::to_string(st.st_ino) + "]";
    return true;
  }
  return false;
}

// The tail of a paced report's line: that more are counted, or since when.
std::string Since(const host::ReportLine &line) {
  if (line.bFirst) return "; more are counted and told at most once a minute";
  return " in the last " + std::to_string(line.ullAgeNs / 1000000000u) + " s";
}

// Policies whose priority is 20 + nice; the others' is read from stat.
bool NiceSetsPriority(uint8_t uPolicy) { return uPolicy != 1 && uPolicy != 2 && uPolicy != 6; }

// The ring of the BPF programs' events for a receive buffer asked of the
// process events (0: the programs' own): the next power of 2 of whole pages.
uint32_t RingBytes(int cbAsked) {
  if (cbAsked <= 0) return 0;
  uint32_t cb = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  while (cb < static_cast<uint32_t>(cbAsked)) cb <<= 1;
  return cb;
}

// The name of a process's THD instance that sums its threads without a
// number of their own; tid 0, which no thread has, tells it from theirs.
constexpr char kMoreThreads[] = "(more threads)";
// THD numbers kept for those instances, at the top of the group's: one per
// process that needs it, so a few hundred processes past the end of the
// numbers still have their whole work in the stream.
constexpr ULONG kKeptThdNumbers = 256;

// Instance numbers ulFirst to ulLast of one group (1 to 65535: all of
// them), reused oldest-freed first, so that a number freed by a death is
// not born again in the same queue read.
class Numbers {
 public:
  explicit Numbers(ULONG ulFirst = 1, ULONG ulLast = 0xFFFF) {
    for (ULONG ul = ulFirst; ul <= ulLast; ++ul) free_.push_back(static_cast<USHORT>(ul));
  }
  USHORT Take() {
    if (free_.empty()) return 0;
    USHORT us = free_.front();
    free_.pop_front();
    return us;
  }
  void Give(USHORT us) {
    if (us != 0) free_.push_back(us);
  }

 private:
  std::deque<USHORT> free_;
};

// A thread's files, kept open, where its counters come from /proc.
struct ThreadFiles {
  KeptFile fSched, fStat, fStatus;
};

struct Thread {
  pid_t tid = 0;
  pid_t tgid = 0;
  std::string name;
  USHORT usInst = 0;        // its THD instance; 0 before its birth or without a number
  bool bMore = false;       // without a number, it is counted in its process's "(more threads)"
  bool bAnnounced = false;  // its birth went to the store (or it has no number: counted)
  bool bDead = false;
  bool bFromScan = false;  // found by a scan: a late fork event for it is no new thread
  bool bNeedName = false;  // the name it has is not its own (it exec'd, or a scan found it)
  bool bBased = true;      // false: it counts from its next reading (it was alive before the collection)
  uint64_t ullBornNs = 0;  // when its fork event was sent; 0: no hold-back
  uint64_t ullPass = 0;    // the last pass of the task iterator that showed it
  uint64_t ullIoSum = 0;   // its own I/O counts summed, at the last pass
  // Its final figures once they came; null before. Kept apart: most
  // threads of a machine are alive, and the figures are large.
  std::unique_ptr<ExitStats> pExit;
  std::unique_ptr<ThreadFiles> files;  // /proc readings only
  uint64_t ullRunNs = UINT64_MAX;      // its run time at the last reading
  uint8_t uPolicy = 0;
  bool bRead = false;  // counters read at least once
  CpuSplit split;      // its run time so far as user and system time
  ThdCounts base;      // its totals when first observed
  ThdCounts last;      // as last written to the store, or added to its process's "(more threads)"
  // Whether its counts go to a stream: in its own instance or in its process's "(more threads)".
  bool Shown() const { return usInst != 0 || bMore; }
};

struct Process {
  pid_t tgid = 0;
  pid_t ppid = 0;
  int nThreads = 0;
  int nOwn = 0;       // its threads with a THD number of their own
  USHORT usMore = 0;  // its "(more threads)" THD instance, once one of its threads found no number
  // What that instance shows: the sum of its members' counts as each was
  // last added, the ended ones' to their ends, so that it never goes back.
  ThdCounts more;
  USHORT usInst = 0;
  std::string name;            // its main thread's, kept for a birth after that thread is gone
  std::string path;            // its program where /proc may no longer show it: from its exec, or its parent's
  bool bForked = false;        // born under our eyes: its program is its parent's until it execs
  bool bExeced = false;        // it exec'd since
  bool bSkip = false;          // its io is not ours to read
  bool bLoaded = false;        // alive before the collection: an instance once it has done any I/O at all
  bool bBased = true;          // false: it counts from its next reading
  bool bRan = true;            // one of its threads ran (or did I/O, as the pass tells) since its I/O was last read
  bool bRanSinceCheck = true;  // the same, since ProcessBirths last looked at it
  uint64_t ullActivity = 0;    // the group query's figure at the last refresh
  bool bActivity = false;      // whether it holds one
  bool bQuiet = false;         // this refresh: none of its threads ran
  bool bBusy = false;          // most of its threads ran at the last refresh: the group query would not spare any
  int nRan = 0;                // its threads that ran, this refresh
  KeptFile fIo;
  ProcIo base;            // its I/O when first observed
  ProcIo last;            // as last written to the store
  ProcIo ended;           // its ended threads' own I/O summed (the kernel's rounded counts): a floor of its total
  bool bFinalIo = false;  // finalIo was read while it was ending
  ProcIo finalIo;
};

class TaskPart final : public Part {
 public:
  explicit TaskPart(const Settings &settings) : settings_(settings), procDir_(UnderRoot(settings, "/proc")) {
    ullTck_ = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
    if (ullTck_ == 0) ullTck_ = 100;
    if (settings.ulThdNumbers != 0) {
      // A test's end of the numbers (KVT_THD_NUMBERS): the group's own, or
      // one process's alone.
      const ULONG ulKept = std::max<ULONG>(1, settings.ulThdNumbers / 8);
      if (settings.thdNumbersPid == 0) {
        ulThdLast_ = settings.ulThdNumbers;
        ulThdKept_ = ulKept;
      } else {
        cappedPid_ = settings.thdNumbersPid;
        nCappedOwn_ = static_cast<int>(settings.ulThdNumbers - ulKept);
      }
    }
    ResetThdNumbers();
  }

  void Load(Store &store) override;
  void OnIntervalSleep(Store &store) override;
  void Refresh(Store &store) override;
  void OnCollectionSetUp(Store &store) override;
  void OnQueueAttach(Store &store) override;

 private:
  std::string TaskPath(pid_t tgid, pid_t tid, const char *pszFile) const {
    return procDir_ + "/" + std::to_string(tgid) + "/task/" + std::to_string(tid) + "/" + pszFile;
  }
  std::string ProcPath(pid_t tgid, const char *pszFile) const {
    return procDir_ + "/" + std::to_string(tgid) + "/" + pszFile;
  }

  void Start(Store &store);
  void StartListener();
  void Stop(Store &store);
  Thread &NewThread(pid_t tgid, pid_t tid, uint64_t ullBornNs, bool bFromScan);
  void Retire(Store &store, pid_t tid);
  void TakeEvents();
  void ApplyEvents(Store &store);
  void ApplyEvent(Store &store, const ProcEvent &e);
  void Rename(const ProcEvent &e);
  void Exit(Store &store, const ProcEvent &e);
  void DropStrayExitStats();
  void TakeExitStats();
  void Fork(Store &store, const ProcEvent &e);
  void Exec(Store &store, const ProcEvent &e);
  pid_t Execer(const ProcEvent &e);
  // The threads of process tgid known here, but one where bOneKnown.
  int OtherThreads(pid_t tgid, bool bOneKnown) const {
    auto pit = procs_.find(tgid);
    return pit == procs_.end() ? 0 : pit->second.nThreads - (bOneKnown ? 1 : 0);
  }
  void ExecProcess(Store &store, Process &p, const ExecFigures *pFx);
  void Rescan(Store &store, bool bInitial);
  bool Zombie(pid_t tgid, pid_t tid) const;
  void AnnounceBirths(Store &store);
  void ReadForBirths(Store &store, const std::vector<Thread *> &ready);
  void Announce(Store &store, Thread &t);
  bool JoinMore(Store &store, Process &p);
  void ResetThdNumbers() {
    thdNumbers_ = Numbers(1, ulThdLast_ - ulThdKept_);
    thdKept_ = Numbers(ulThdLast_ - ulThdKept_ + 1, ulThdLast_);
  }
  bool TakeExit(Thread &t);
  bool HasExit(const Thread &t) const;
  void ThreadDies(Store &store, pid_t tid, const TaskFigures *pFinal = nullptr, bool bKeepProcess = false);
  void ProcessDies(Store &store, Process &p);
  void ProcessBirths(Store &store);
  void FilBirth(Store &store, Process &p, const ProcIo &io, bool bOldProgram = false);
  void WriteFil(Store &store, Process &p, const ProcIo &io);
  bool ReadThread(Thread &t, ThdCounts *pTotals, bool bForce);
  void FromFigures(Thread &t, const TaskFigures &f, ThdCounts *pTotals);
  void Counted(Store &store, Thread &t, const ThdCounts &totals, uint64_t ullElapsedUs = UINT64_MAX);
  uint64_t SinceLastRefreshUs() const;
  void WriteThd(Store &store, Thread &t, const ThdCounts &v);
  void AddToMore(Store &store, Thread &t, const ThdCounts &v);
  void RefreshFromPass(Store &store);
  void RefreshFromKernel(Store &store);
  void RefreshFromProc(Store &store);
  void RefreshFil(Store &store);
  void ReportLosses();
  void OpenCounterSource();
  void KeepFiles(Thread &t);
  // The thread's process when the thread ran since its last reading, else null.
  Process *CountFigures(Store &store, Thread &t, const TaskFigures &f, uint64_t ullElapsedUs, bool bExactIo = false);
  void ReadMissed(Store &store, uint64_t ullElapsedUs);
  void DrainBpfExits();
  // Whether threads' final figures come at their ends: from the exits' ring
  // buffer, or with the kernel's exit statistics.
  bool FinalFigures() const { return bBpfExits_ || bExitStats_; }
  // Whether births and deaths are told as they happen, rather than found by scans.
  bool EventsFollowed() const { return listener_ != nullptr || bBpfEvents_; }

  Settings settings_;
  std::string procDir_;
  uint64_t ullTck_ = 100;
  bool bDefined_ = false;  // THD and FIL are in the store
  bool bActive_ = false;   // following the threads: until a collection samples neither group
  FdBudget budget_;
  std::unique_ptr<ProcEventListener> listener_;
  bool bExitStats_ = false;                // the listener gets the kernel's exit statistics
  std::unique_ptr<BpfTasks> bpf_;          // the readings and the ends, where the BPF programs load
  bool bBpfExits_ = false;                 // the exit program is attached
  bool bBpfEvents_ = false;                // and births, execs and names come from the programs too
  uint64_t ullRingLostSeen_ = 0;           // the ring's losses at the last drain
  uint64_t ullRingLost_ = 0;               // its records lost while events came through it
  std::unique_ptr<TaskStatsQuery> stats_;  // else the readings, where the kernel gives exact run times
  std::unordered_map<pid_t, size_t> wanted_;  // threads whose birth a pass reads, by id: their place in batch_
  uint64_t ullPass_ = 0;                   // passes so far
  std::vector<Thread *> missed_;           // threads the last pass did not show
  std::vector<pid_t> missIds_;             // and their queries
  std::vector<size_t> missAt_;
  std::vector<TaskFigures> missFigs_;
  bool bToldMissed_ = false;
  std::unordered_map<pid_t, Thread> threads_;
  std::unordered_map<pid_t, Process> procs_;
  // Exit statistics waiting for their thread's death, oldest first for each
  // thread id (an id can be reused at once), with the interval they came in.
  std::unordered_map<pid_t, std::deque<std::pair<ExitStats, uint64_t>>> exits_;
  uint64_t ullInterval_ = 0;
  // When the last refresh ended: the stream's stamp follows it at once.
  uint64_t ullRefreshedNs_ = 0;
  // When this refresh and the one before began, each just after its
  // stream's stamp: their distance is that stream's interval.
  uint64_t ullRefreshStartNs_ = 0, ullLastStartNs_ = 0;
  // Thread ids whose thread already died here but whose exit event is still to come.
  std::unordered_map<pid_t, int> superseded_;
  std::vector<pid_t> pending_;  // threads whose birth is not announced yet
  // THD's numbers: those of threads of their own, and those kept for the
  // "(more threads)" instances; FIL's.
  Numbers thdNumbers_, thdKept_, filNumbers_;
  ULONG ulThdLast_ = 0xFFFF, ulThdKept_ = kKeptThdNumbers;
  // KVT_THD_NUMBERS=N:PID: the one process whose threads hold at most
  // nCappedOwn_ numbers of their own; 0: none.
  pid_t cappedPid_ = 0;
  int nCappedOwn_ = 0;
  Taken taken_;
  std::string text_;
  std::vector<pid_t> ids_;         // a batch of queries
  std::vector<TaskFigures> figs_;  // and its answers
  std::vector<Thread *> batch_;
  uint64_t ullUnnumbered_ = 0;
  uint64_t ullLostBefore_ = 0;     // events lost by the listeners stopped before this one
  uint64_t ullLostPublished_ = 0;  // of all lost, those added to the health area
  uint64_t ullResyncs_ = 0;
  // Ends without the kernel's final figures: the last reading stands.
  uint64_t ullThreadsUnfinished_ = 0, ullProcsUnfinished_ = 0, ullProcsRounded_ = 0;
  host::ReportPace unnumberedPace_, lostPace_, unfinishedPace_;
  bool bShortReported_ = false;
  // Told once, however often the listener starts.
  bool bToldNoEvents_ = false, bToldNoExitStats_ = false, bToldNoBpfEvents_ = false;
  uint32_t ulProcEvents_ = KVT_PROC_EVENTS_UNKNOWN;        // how births and deaths are learnt, for the health area
  uint32_t ulTaskSource_ = KVT_TASK_SOURCE_UNKNOWN;        // where the threads' counters come from, likewise
  std::string sourceLine_;                                 // which that is, told at the first reading
  uint64_t ullPassFailures_ = 0;
  int iPassError_ = 0;  // the last failed pass's errno
  host::ReportPace passPace_;
};

Thread &TaskPart::NewThread(pid_t tgid, pid_t tid, uint64_t ullBornNs, bool bFromScan) {
  Thread &t = threads_[tid];
  t = Thread();
  t.tid = tid;
  t.tgid = tgid;
  t.ullBornNs = ullBornNs;
  t.bFromScan = bFromScan;
  if (bpf_ == nullptr && stats_ == nullptr) KeepFiles(t);
  Process &p = procs_[tgid];
  if (p.tgid == 0) {
    p.tgid = tgid;
    p.fIo = KeptFile(ProcPath(tgid, "io"));
  }
  ++p.nThreads;
  pending_.push_back(tid);
  return t;
}

// A thread's files, for its readings from /proc (made at its first).
void TaskPart::KeepFiles(Thread &t) {
  if (t.files != nullptr) return;
  t.files = std::make_unique<ThreadFiles>();
  t.files->fSched = KeptFile(TaskPath(t.tgid, t.tid, "schedstat"), FdBudget::kEvery);
  t.files->fStat = KeptFile(TaskPath(t.tgid, t.tid, "stat"));
  t.files->fStatus = KeptFile(TaskPath(t.tgid, t.tid, "status"));
}

void TaskPart::Load(Store &store) {
  if (store.DefineGroup(ThdGroup()) != NO_ERROR || store.DefineGroup(FilGroup()) != NO_ERROR) {
    Diag(0, "threads: the THD and FIL groups cannot be defined");
    return;
  }
  bDefined_ = true;
  OpenCounterSource();
  Start(store);
}

// Every thread's figures in one pass of the task iterator where the BPF
// programs load; else in one request each, where the kernel answers and
// keeps exact run times; else its files in /proc.
void TaskPart::OpenCounterSource() {
  ulTaskSource_ = KVT_TASK_SOURCE_PROC;
  if (settings_.root != "/") return;  // a replay of recorded files: nothing to tell
  std::string whyBpf, sign;
  if (!settings_.bBpf)
    whyBpf = "KVT_BPF=0";
  else if (InOtherPidNamespace(&sign))
    // The programs see the kernel's first PID namespace: their ids are not this one's.
    whyBpf = "in a PID namespace of its own (" + sign + ") the kernel's task ids would be of another";
  else
    bpf_ = BpfTasks::Open(&whyBpf, RingBytes(settings_.cbEventsRcvBuf));
  // Beside the iterator, TASKSTATS (else /proc) reads the threads that a
  // pass does not show: the iterator may miss some (on some kernels those
  // of the first process).
  std::string whyStats;
  stats_ = TaskStatsQuery::Open(&whyStats);
  if (stats_ != nullptr && !stats_->RunTimes()) {
    stats_.reset();
    whyStats = "its answers carry no exact run times here";
  }
  if (bpf_ != nullptr) {
    ulTaskSource_ = KVT_TASK_SOURCE_BPF;
    sourceLine_ = "threads: counters from the kernel's task iterator (BPF)";
  } else if (stats_ != nullptr) {
    ulTaskSource_ = KVT_TASK_SOURCE_TASKSTATS;
    sourceLine_ = "threads: counters from the kernel's TASKSTATS answers (BPF is not used: " + whyBpf + ")";
  } else {
    sourceLine_ = "threads: counters from /proc, in steps of a clock tick (BPF is not used: " + whyBpf +
                  "; TASKSTATS: " + whyStats + ")";
  }
}

// Told once per process: a listener started again meets the same kernel.
void TaskPart::StartListener() {
  if (!settings_.bProcEvents) {
    ulProcEvents_ = KVT_PROC_EVENTS_OFF;
    return;
  }
  std::string why;
  // The programs tell every event in order and in the ring the ends come
  // through: no socket to overrun, no listener to wake at each one.
  if (bBpfExits_) {
    bBpfEvents_ = bpf_->FollowEvents(true, &why);
    if (bBpfEvents_) {
      ullRingLostSeen_ = bpf_->LostRecords();
      ulProcEvents_ = KVT_PROC_EVENTS_ON;
      return;
    }
    if (!bToldNoBpfEvents_) {
      bToldNoBpfEvents_ = true;
      Diag(0, "threads: %s: the kernel's process events tell births and deaths", why.c_str());
    }
  }
  // The kernel's events name threads by their ids in its first PID
  // namespace: in another one (a container's) they are ids this process
  // cannot see, or ids of other processes.
  if (InOtherPidNamespace(&why)) {
    why = "in a PID namespace of its own (" + why + ") they would name threads by the ids of another";
    ulProcEvents_ = KVT_PROC_EVENTS_PID_NAMESPACE;
  } else {
    ListenerOptions options;
    if (settings_.cbEventsRcvBuf > 0) options.cbRcvBuf = settings_.cbEventsRcvBuf;
    // The exit program gives every thread's final figures, exact and
    // without a socket to overrun.
    options.bExitStats = !bBpfExits_;
    listener_ = ProcEventListener::Start(options, &why);
    ulProcEvents_ = listener_ != nullptr ? KVT_PROC_EVENTS_ON : KVT_PROC_EVENTS_UNAVAILABLE;
  }
  if (listener_ == nullptr && !bToldNoEvents_) {
    bToldNoEvents_ = true;
    Diag(0,
         "threads: no process events (%s): threads are found by comparing /proc scans, which miss those "
         "that live less than an interval",
         why.c_str());
  }
  bExitStats_ = listener_ != nullptr && listener_->Counts().bExitStatsOn;
  if (listener_ != nullptr && !FinalFigures() && !bToldNoExitStats_) {
    bToldNoExitStats_ = true;
    Diag(0,
         "threads: no exit statistics of the kernel here: a thread's or process's death record carries its "
         "last reading");
  }
}

// Every thread and process alive now, each counting from its first reading.
void TaskPart::Start(Store &store) {
  // Ends are queued before the listener starts and the scan runs: every
  // thread they find has its end's figures.
  if (bpf_ != nullptr) {
    std::string why;
    bBpfExits_ = bpf_->FollowExits(true, &why);
    if (!bBpfExits_) Diag(0, "threads: %s: a death record carries the thread's last reading", why.c_str());
  }
  // The events are followed before this scan: a thread born meanwhile is
  // in both, and the event finds it known.
  StartListener();
  Rescan(store, true);
  for (auto &[tgid, p] : procs_) {
    p.bLoaded = true;
    p.bBased = false;
  }
  AnnounceBirths(store);
  ProcessBirths(store);
  bActive_ = true;
}

// A collection that samples neither THD nor FIL: the part lets go of every
// thread and process it follows, and of the kernel's events, so that it
// costs nothing while it rests; a later collection of them starts afresh.
void TaskPart::Stop(Store &store) {
  if (listener_ != nullptr) {
    ListenerCounts c = listener_->Counts();
    ullLostBefore_ += c.ullOverruns + c.ullSeqLost + c.ullDropped;
    listener_.reset();
  }
  if (bpf_ != nullptr) {
    std::string why;
    (void)bpf_->FollowEvents(false, &why);
    (void)bpf_->FollowExits(false, &why);
    bBpfExits_ = bBpfEvents_ = false;
  }
  for (auto &[tid, t] : threads_)
    if (t.usInst != 0) (void)store.Death(MakeBid(kThdGroup, t.usInst));
  for (auto &[tgid, p] : procs_) {
    if (p.usMore != 0) (void)store.Death(MakeBid(kThdGroup, p.usMore));
    if (p.usInst != 0) (void)store.Death(MakeBid(kFilGroup, p.usInst));
  }
  threads_.clear();
  procs_.clear();
  exits_.clear();
  superseded_.clear();
  pending_.clear();
  ResetThdNumbers();
  filNumbers_ = Numbers();
  taken_ = Taken();
  ullRefreshedNs_ = 0;
  ullRefreshStartNs_ = ullLastStartNs_ = 0;
  bActive_ = false;
}

void TaskPart::OnQueueAttach(Store &store) {
  bool bSampled = store.Sampled(kThdGroup) || store.Sampled(kFilGroup);
  if (!bDefined_ || bSampled == bActive_) return;
  if (bSampled)
    Start(store);
  else
    Stop(store);
}

void TaskPart::OnCollectionSetUp(Store &store) {
  if (!bActive_) return;
  // What a collection reports of an instance alive at its start begins
  // here: the set-up's refresh is every such instance's first reading.
  for (auto &[tid, t] : threads_)
    if (!t.bDead) t.bBased = false;
  for (auto &[tgid, p] : procs_) {
    p.bLoaded = true;
    p.bBased = false;
  }
  OnIntervalSleep(store);
  Refresh(store);
}

// ---- Births ----------------------------------------------------------------------

void TaskPart::Announce(Store &store, Thread &t) {
  t.bAnnounced = true;
  // A thread that ended before its birth is named as it was at its end.
  if (t.bDead && TakeExit(t) && t.pExit->fig.szComm[0] != '\0') t.name = t.pExit->fig.szComm;
  auto pit = procs_.find(t.tgid);
  Process *pp = pit != procs_.end() ? &pit->second : nullptr;
  const bool bCapped = pp != nullptr && t.tgid == cappedPid_ && pp->nOwn >= nCappedOwn_;
  t.usInst = bCapped ? 0 : thdNumbers_.Take();
  if (t.usInst == 0) {
    // Once for each thread without a number of its own, whether or not
    // its process's "(more threads)" takes it in: the figure tells how far
    // past the end of the numbers the machine went.
    ++ullUnnumbered_;
    t.bMore = pp != nullptr && JoinMore(store, *pp);
    return;
  }
  InstanceDef def;
  def.bid = MakeBid(kThdGroup, t.usInst);
  def.text = {{t.name, 0}, {"pid", static_cast<ULONG>(t.tgid)}, {"tid", static_cast<ULONG>(t.tid)}};
  if (store.Birth(def) != NO_ERROR) {
    Diag(0, "threads: the birth of thread %d of process %d was refused", t.tid, t.tgid);
    thdNumbers_.Give(t.usInst);
    t.usInst = 0;
    return;
  }
  if (pp != nullptr) ++pp->nOwn;
}

// A thread of p without a number of its own is counted in p's "(more
// threads)" instance, born at zero when the first one needs it, from the
// numbers kept for those; when they are gone too, the thread is in no
// stream. False then.
bool TaskPart::JoinMore(Store &store, Process &p) {
  if (p.usMore != 0) return true;
  p.usMore = thdKept_.Take();
  if (p.usMore == 0) return false;
  InstanceDef def;
  def.bid = MakeBid(kThdGroup, p.usMore);
  def.text = {{kMoreThreads, 0}, {"pid", static_cast<ULONG>(p.tgid)}, {"tid", 0}};
  if (store.Birth(def) != NO_ERROR) {
    Diag(0, "threads: the birth of the \"%s\" instance of process %d was refused", kMoreThreads, p.tgid);
    thdKept_.Give(p.usMore);
    p.usMore = 0;
    return false;
  }
  p.more = ThdCounts();
  return true;
}

void TaskPart::Retire(Store &store, pid_t tid) {
  auto it = threads_.find(tid);
  if (it == threads_.end()) return;
  it->second.bDead = true;
  if (!it->second.bAnnounced) Announce(store, it->second);
  ThreadDies(store, tid);
}

void TaskPart::AnnounceBirths(Store &store) {
  uint64_t ullNow = MonotonicNs();
  std::vector<pid_t> wait;
  std::vector<Thread *> ready;
  // An id can be in the list twice (its thread exec'd, or the id was born
  // again): each thread is taken once.
  std::unordered_set<pid_t> seen;
  for (pid_t tid : pending_) {
    auto it = threads_.find(tid);
    if (it == threads_.end() || it->second.bAnnounced || !seen.insert(tid).second) continue;
    Thread &t = it->second;
    if (!t.bDead && t.ullBornNs != 0 && ullNow - t.ullBornNs < kHoldbackNs && ullNow > t.ullBornNs) {
      wait.push_back(tid);
      continue;
    }
    ready.push_back(&t);
  }
  pending_.swap(wait);
  ReadForBirths(store, ready);
  for (Thread *pt : ready) {
    // A death below takes its thread out of the table, and only its own.
    if (pt->bAnnounced) continue;
    Announce(store, *pt);
    if (pt->bDead) ThreadDies(store, pt->tid);
  }
}

// A live thread's own reading names it best; one alive before the
// collection also takes its first counts from it (after its birth).
void TaskPart::ReadForBirths(Store &store, const std::vector<Thread *> &ready) {
  std::vector<std::pair<Thread *, ThdCounts>> based;
  std::vector<Thread *> byFiles;  // read from /proc
  if (bpf_ != nullptr || stats_ != nullptr) {
    ids_.clear();
    batch_.clear();
    for (Thread *pt : ready)
      if (!pt->bDead) {
        ids_.push_back(pt->tid);
        batch_.push_back(pt);
      }
    figs_.assign(ids_.size(), TaskFigures());
    if (bpf_ != nullptr && !batch_.empty()) {
      // One pass for them all, each task looked up among them as it comes.
      wanted_.clear();
      for (size_t i = 0; i < batch_.size(); ++i) wanted_.emplace(ids_[i], i);
      (void)bpf_->Pass([this](const TaskFigures &f) {
        auto it = wanted_.find(f.tid);
        if (it != wanted_.end() && f.tgid == batch_[it->second]->tgid) figs_[it->second] = f;
      });
    }
    // What no pass showed is asked one by one.
    if (stats_ != nullptr) {
      missIds_.clear();
      missAt_.clear();
      for (size_t i = 0; i < batch_.size(); ++i)
        if (figs_[i].tid == 0) {
          missIds_.push_back(ids_[i]);
          missAt_.push_back(i);
        }
      missFigs_.resize(missIds_.size());
      stats_->Query(missIds_.data(), missIds_.size(), false, missFigs_.data());
      for (size_t j = 0; j < missAt_.size(); ++j) figs_[missAt_[j]] = missFigs_[j];
    }
    for (size_t i = 0; i < batch_.size(); ++i) {
      Thread &t = *batch_[i];
      if (figs_[i].tid == 0) {
        if (stats_ == nullptr) byFiles.push_back(&t);  // not in the pass: its files tell
        continue;                                      // gone: its exit statistics will name it
      }
      t.name = figs_[i].szComm;
      t.bNeedName = false;
      if (t.bBased) continue;
      ThdCounts totals;
      FromFigures(t, figs_[i], &totals);
      based.push_back({&t, totals});
    }
  } else {
    byFiles = ready;
  }
  for (Thread *pt : byFiles) {
    if (pt->bDead) continue;
    KeepFiles(*pt);
    ThdCounts totals;
    if (!pt->bBased) {
      if (ReadThread(*pt, &totals, true)) based.push_back({pt, totals});
      continue;
    }
    TaskStat st;
    if (pt->files->fStat.Read(budget_, &text_) && ParseTaskStat(text_, &st)) {
      pt->name = st.comm;
      pt->bNeedName = false;
    }
  }
  for (auto &[pt, totals] : based) {
    Announce(store, *pt);
    Counted(store, *pt, totals);
  }
  // The first reading of a collection is a batch of every thread of the
  // machine: its room (some 200 bytes a thread) is not kept for the few
  // births of the intervals after it.
  if (ready.size() > kKeptBatch) {
    std::vector<TaskFigures>().swap(figs_);
    std::vector<pid_t>().swap(ids_);
    std::vector<Thread *>().swap(batch_);
    std::vector<TaskFigures>().swap(missFigs_);
    std::vector<pid_t>().swap(missIds_);
    std::vector<size_t>().swap(missAt_);
    std::unordered_map<pid_t, size_t>().swap(wanted_);
  }
}

// ---- Readings ----------------------------------------------------------------------

bool TaskPart::ReadThread(Thread &t, ThdCounts *pTotals, bool bForce) {
  TaskSched sched;
  bool bSched = t.files->fSched.Read(budget_, &text_) && ParseTaskSched(text_, &sched);
  if (bSched && !bForce && t.bRead && sched.ullRunNs == t.ullRunNs) return false;
  TaskStat st;
  if (!t.files->fStat.Read(budget_, &text_) || !ParseTaskStat(text_, &st)) return false;
  if (t.bNeedName || !t.bAnnounced || t.name.empty()) {
    t.name = st.comm;
    t.bNeedName = false;
  }
  ThdCounts v;
  v.ullUserUs = st.ullUtime * 1000000u / ullTck_;
  v.ullSysUs = st.ullStime * 1000000u / ullTck_;
  v.ullMinflt = st.ullMinflt;
  v.ullMajflt = st.ullMajflt;
  v.lPriority = static_cast<int32_t>(st.llPriority);
  v.lNice = static_cast<int32_t>(st.llNice);
  // status is costly (about twice stat): read only for a thread that ran.
  TaskSwitches sw;
  if (t.files->fStatus.Read(budget_, &text_) && ParseTaskSwitches(text_, &sw)) {
    v.ullVcsw = sw.ullVoluntary;
    v.ullIvcsw = sw.ullInvoluntary;
  } else {
    v.ullVcsw = t.base.ullVcsw + t.last.ullVcsw;
    v.ullIvcsw = t.base.ullIvcsw + t.last.ullIvcsw;
  }
  t.ullRunNs = bSched ? sched.ullRunNs : UINT64_MAX;
  // A split from exit figures later goes on from /proc's.
  t.split.ullUserUs = std::max(t.split.ullUserUs, v.ullUserUs);
  t.split.ullSysUs = std::max(t.split.ullSysUs, v.ullSysUs);
  *pTotals = v;
  return true;
}

void TaskPart::FromFigures(Thread &t, const TaskFigures &f, ThdCounts *pTotals) {
  uint64_t ullRunUs = f.ullRunNs != 0 ? f.ullRunNs / 1000 : f.ullRawUserUs + f.ullRawSysUs;
  SplitRunTime(ullRunUs, f.ullRawUserUs, f.ullRawSysUs, &t.split);
  ThdCounts v;
  v.ullUserUs = t.split.ullUserUs;
  v.ullSysUs = t.split.ullSysUs;
  v.ullMinflt = f.ullMinflt;
  v.ullMajflt = f.ullMajflt;
  v.ullVcsw = f.ullVcsw;
  v.ullIvcsw = f.ullIvcsw;
  v.lNice = f.lNice;
  v.lPriority = t.last.lPriority;
  if (NiceSetsPriority(f.uPolicy)) {
    v.lPriority = 20 + f.lNice;
  } else if (!t.bDead) {
    TaskStat st;  // a real-time thread, which few are
    if (ParseTaskStat(ReadSmallFile(TaskPath(t.tgid, t.tid, "stat")), &st))
      v.lPriority = static_cast<int32_t>(st.llPriority);
  }
  t.ullRunNs = f.ullRunNs;
  t.uPolicy = f.uPolicy;
  *pTotals = v;
}

// A reading of t's totals goes to the store as what it did since it was
// first observed; the first reading of one alive before the collection is
// that moment.
// A thread read early in a slow refresh and late in a quick one has run for
// longer than the interval between the two stamps: it shows at most the
// time since the last stamp (ullElapsedUs, no more than the next interval).
void TaskPart::Counted(Store &store, Thread &t, const ThdCounts &totals, uint64_t ullElapsedUs) {
  bool bFirst = !t.bBased;
  if (bFirst) {
    t.base = totals;
    t.last = ThdCounts();
    t.bBased = true;
  }
  t.bRead = true;
  ThdCounts v = ThdSince(totals, t.base, t.last);
  if (!bFirst) HoldToElapsed(&v, t.last, ullElapsedUs);
  if (bFirst || !(v == t.last)) WriteThd(store, t, v);
}

void TaskPart::WriteThd(Store &store, Thread &t, const ThdCounts &v) {
  if (t.bMore) {
    AddToMore(store, t, v);
    return;
  }
  if (t.usInst == 0) return;
  BYTE ab[kThdBytes];
  EncodeThd(v, ab);
  if (store.SetCounters(MakeBid(kThdGroup, t.usInst), 0, ab, kThdBytes) == NO_ERROR) t.last = v;
}

// A member's counts go into its process's "(more threads)" by what they
// grew since the member's last, each counted as in an instance of its own
// (from its first observation, held to the time elapsed, never going
// back): the sum is then what its members did, and holds more than one
// processor's time. Levels are no sum: it shows those of the live member
// read last (a process's threads mostly share their priority and nice).
void TaskPart::AddToMore(Store &store, Thread &t, const ThdCounts &v) {
  auto pit = procs_.find(t.tgid);
  if (pit == procs_.end() || pit->second.usMore == 0) return;
  Process &p = pit->second;
  p.more.ullUserUs += v.ullUserUs - t.last.ullUserUs;
  p.more.ullSysUs += v.ullSysUs - t.last.ullSysUs;
  p.more.ullMinflt += v.ullMinflt - t.last.ullMinflt;
  p.more.ullMajflt += v.ullMajflt - t.last.ullMajflt;
  p.more.ullVcsw += v.ullVcsw - t.last.ullVcsw;
  p.more.ullIvcsw += v.ullIvcsw - t.last.ullIvcsw;
  if (!t.bDead) {
    p.more.lPriority = v.lPriority;
    p.more.lNice = v.lNice;
  }
  t.last = v;
  BYTE ab[kThdBytes];
  EncodeThd(p.more, ab);
  (void)store.SetCounters(MakeBid(kThdGroup, p.usMore), 0, ab, kThdBytes);
}

// ---- Deaths ------------------------------------------------------------------------

// The oldest exit statistics of t's id that are of its process: those of
// another process are of an earlier thread with that id, and go.
bool TaskPart::TakeExit(Thread &t) {
  if (t.pExit != nullptr) return true;
  auto xit = exits_.find(t.tid);
  if (xit == exits_.end()) return false;
  auto &q = xit->second;
  while (!q.empty() && q.front().first.fig.tgid != t.tgid) q.pop_front();
  if (!q.empty()) {
    t.pExit = std::make_unique<ExitStats>(q.front().first);
    q.pop_front();
  }
  if (q.empty()) exits_.erase(xit);
  return t.pExit != nullptr;
}

bool TaskPart::HasExit(const Thread &t) const {
  if (t.pExit != nullptr) return true;
  auto xit = exits_.find(t.tid);
  if (xit == exits_.end()) return false;
  for (const auto &[x, ull] : xit->second)
    if (x.fig.tgid == t.tgid) return true;
  return false;
}

// pFinal: the figures the thread's count ends with (an exec's), else its exit statistics if they came.
void TaskPart::ThreadDies(Store &store, pid_t tid, const TaskFigures *pFinal, bool bKeepProcess) {
  auto it = threads_.find(tid);
  if (it == threads_.end()) return;
  Thread &t = it->second;
  t.bDead = true;
  if (!t.bAnnounced) return;  // AnnounceBirths gives it its birth first, then comes back
  if (pFinal == nullptr && TakeExit(t)) pFinal = &t.pExit->fig;
  pid_t tgid = t.tgid;
  auto pit = procs_.find(tgid);
  if (t.Shown()) {
    // The kernel's final figures where they came, never below what was
    // reported; else the last reading stands. A member of its process's
    // "(more threads)" leaves them there, which lives on.
    if (pFinal != nullptr) {
      ThdCounts totals;
      FromFigures(t, *pFinal, &totals);
      Counted(store, t, totals);
    } else {
      ++ullThreadsUnfinished_;
    }
  }
  if (t.usInst != 0) {
    (void)store.Death(MakeBid(kThdGroup, t.usInst));
    thdNumbers_.Give(t.usInst);
    if (pit != procs_.end()) --pit->second.nOwn;
  }
  if (pit != procs_.end()) {
    Process &p = pit->second;
    if (t.tid == tgid) p.name = t.name;
    // What it did since its last reading is in its process's I/O now.
    p.bRan = p.bRanSinceCheck = true;
    // A process's whole I/O came with the exit statistics of its last thread.
    if (t.pExit != nullptr) {
      AddIo(&p.ended, t.pExit->fig.io);
      if (t.pExit->bProcIo) {
        p.finalIo = t.pExit->procIo;
        p.bFinalIo = true;
      }
    }
  }
  threads_.erase(it);
  if (pit != procs_.end() && --pit->second.nThreads <= 0 && !bKeepProcess) ProcessDies(store, pit->second);
}

void TaskPart::ProcessDies(Store &store, Process &p) {
  // Its last member's final counts are in it already.
  if (p.usMore != 0) {
    (void)store.Death(MakeBid(kThdGroup, p.usMore));
    thdKept_.Give(p.usMore);
  }
  if (!p.bSkip && p.bBased) {
    // Its I/O read while it ended is exact. Otherwise its last reading,
    // raised to the sum of its threads' exit counts (which the kernel
    // rounds down to whole KiB).
    ProcIo fin;
    AddIo(&fin, p.base);
    AddIo(&fin, p.last);
    if (p.bFinalIo) {
      fin = p.finalIo;
      // The exit program sums the process as its last thread ends: a thread
      // ending at the same moment may not be in the sum yet, but its own
      // exact counts are in the ended threads'.
      if (bBpfExits_) (void)RaiseTo(&fin, p.ended);
    } else if (FinalFigures()) {
      if (RaiseTo(&fin, p.ended)) ++ullProcsRounded_;
      if (p.usInst != 0 || AnyIo(fin)) ++ullProcsUnfinished_;
    }
    if (p.usInst == 0) FilBirth(store, p, fin, true);  // it lived less than an interval: born and dead at once
    if (p.usInst != 0) WriteFil(store, p, fin);
  }
  if (p.usInst != 0) {
    (void)store.Death(MakeBid(kFilGroup, p.usInst));
    filNumbers_.Give(p.usInst);
  }
  procs_.erase(p.tgid);
}

// ---- Events ------------------------------------------------------------------------

void TaskPart::TakeExitStats() {
  for (const ExitStats &x : taken_.exits) exits_[x.fig.tid].push_back({x, ullInterval_});
}

void TaskPart::Fork(Store &store, const ProcEvent &e) {
  auto it = threads_.find(e.tid);
  if (it != threads_.end()) {
    if (it->second.bFromScan) {  // the scan saw it first
      it->second.bFromScan = false;
      return;
    }
    // The kernel frees a thread's id before it sends the thread's exit
    // event, so the id can be born again first: the old thread is gone, and
    // the exit event still to come is its own.
    if (!it->second.bDead) ++superseded_[e.tid];
    Retire(store, e.tid);
  }
  // A new thread starts with its creator's name; the kernel names a new
  // thread's process parent, not its creator, so the creator is taken to
  // be the process's first thread.
  pid_t creator = e.tid == e.tgid ? e.parentTid : e.tgid;
  auto cit = threads_.find(creator);
  std::string name = cit != threads_.end() ? cit->second.name : "";
  bool bNeedName = cit == threads_.end() || cit->second.bNeedName;
  Thread &t = NewThread(e.tgid, e.tid, e.ullNs, false);
  t.name = name;
  t.bNeedName = bNeedName;
  if (e.tid != e.tgid) return;
  Process &p = procs_[e.tgid];
  p.ppid = e.parentTgid;
  p.bForked = true;
  auto ppit = procs_.find(e.parentTgid);
  if (ppit != procs_.end()) p.path = ppit->second.path;  // its program is its parent's until it execs
}

// The thread of ours that exec'd: normally the one the event names. A
// thread other than the process's first takes over its id, and the first
// one ends (its exit statistics came): then it is the one other thread of
// the process without exit statistics.
pid_t TaskPart::Execer(const ProcEvent &e) {
  auto it = threads_.find(e.tid);
  if (it != threads_.end() && !it->second.bDead && !HasExit(it->second)) return e.tid;
  pid_t found = 0;
  int n = 0;
  // Most programs exec'd have one thread: the walk is for the others.
  if (OtherThreads(e.tgid, it != threads_.end() && it->second.tgid == e.tgid) > 0)
    for (auto &[tid, t] : threads_)
      if (t.tgid == e.tgid && tid != e.tid && !t.bDead && !HasExit(t)) {
        found = tid;
        ++n;
      }
  if (n == 1) return found;
  return it != threads_.end() && !it->second.bDead ? e.tid : 0;
}

// The process's FIL instance ends with its I/O at the exec and a new one
// begins from there, with the new program's name and path.
void TaskPart::ExecProcess(Store &store, Process &p, const ExecFigures *pFx) {
  bool bAt = pFx != nullptr && pFx->bIo;
  if (bAt && !p.bSkip && p.bBased) {
    if (p.usInst == 0) FilBirth(store, p, pFx->io, true);
    if (p.usInst != 0) WriteFil(store, p, pFx->io);
  }
  if (p.usInst != 0) {
    (void)store.Death(MakeBid(kFilGroup, p.usInst));
    filNumbers_.Give(p.usInst);
    p.usInst = 0;
  }
  p.base = bAt ? pFx->io : ProcIo();
  p.bBased = bAt;
  p.last = ProcIo();
  p.bLoaded = false;
  p.bSkip = false;
  p.bRan = p.bRanSinceCheck = true;
  p.path = pFx != nullptr ? pFx->exe : "";
  p.bExeced = true;
}

void TaskPart::Exec(Store &store, const ProcEvent &e) {
  const ExecFigures *pFx =
      e.iExec >= 0 && static_cast<size_t>(e.iExec) < taken_.execs.size() ? &taken_.execs[e.iExec] : nullptr;
  const TaskFigures *pFig = pFx != nullptr && pFx->bFig ? &pFx->fig : nullptr;
  pid_t execer = Execer(e);
  // Every other thread of the process is gone: the kernel ended them for the exec.
  std::vector<pid_t> others;
  if (OtherThreads(e.tgid, execer != 0 && threads_.count(execer) != 0) > 0)
    for (auto &[tid, t] : threads_)
      if (t.tgid == e.tgid && tid != execer && !t.bDead) others.push_back(tid);
  for (pid_t tid : others) {
    ++superseded_[tid];  // their exit events are still to come
    threads_[tid].bDead = true;
    if (!threads_[tid].bAnnounced) Announce(store, threads_[tid]);
    ThreadDies(store, tid, nullptr, true);
  }
  auto pit = procs_.find(e.tgid);
  if (pit != procs_.end()) ExecProcess(store, pit->second, pFx);
  // The old program's instance ends with the thread's figures at the exec;
  // the new one counts from them, and has the new program's name.
  CpuSplit split;
  auto xit = execer != 0 ? threads_.find(execer) : threads_.end();
  if (xit != threads_.end()) {
    Thread &x = xit->second;
    if (!x.bAnnounced) Announce(store, x);  // born and dead in this interval, with its name before the exec
    if (pFig != nullptr) {
      ThdCounts totals;
      FromFigures(x, *pFig, &totals);  // its death takes the same figures again, unchanged
    }
    split = x.split;
    ThreadDies(store, execer, pFig, true);
  }
  Thread &t = NewThread(e.tgid, e.tid, 0, false);
  if (pFig != nullptr) {
    t.name = pFig->szComm;
    t.split = split;
    FromFigures(t, *pFig, &t.base);
  } else {
    t.bNeedName = true;
    t.bBased = false;  // it counts from its first reading
  }
}

// The exit program queued each end before the kernel sent its exit event,
// so the ends of every exit just taken are in the ring: drained after the
// take, they come with their events or before them.
void TaskPart::DrainBpfExits() {
  if (bBpfExits_) bpf_->DrainExits(&taken_.exits);
}

void TaskPart::TakeEvents() {
  if (!bBpfEvents_) {
    listener_->Take(&taken_);
    DrainBpfExits();
    return;
  }
  taken_.Clear();
  bpf_->DrainEvents(&taken_);
  // A record the ring had no room for is an event lost: a scan sets the picture right.
  const uint64_t ullLost = bpf_->LostRecords();
  taken_.bLost = ullLost != ullRingLostSeen_;
  ullRingLost_ += ullLost - std::min(ullLost, ullRingLostSeen_);
  ullRingLostSeen_ = ullLost;
}

void TaskPart::ApplyEvents(Store &store) {
  TakeEvents();
  ++ullInterval_;
  TakeExitStats();
  for (const ProcEvent &e : taken_.events) ApplyEvent(store, e);
  DropStrayExitStats();
  if (taken_.bLost) Rescan(store, false);
}

// Events apply in the order the kernel sent them.
void TaskPart::ApplyEvent(Store &store, const ProcEvent &e) {
  switch (e.kind) {
    case ProcEvent::kFork:
      Fork(store, e);
      break;
    case ProcEvent::kComm:
      Rename(e);
      break;
    case ProcEvent::kExec:
      Exec(store, e);
      break;
    case ProcEvent::kExit:
      Exit(store, e);
      break;
  }
}

// A thread that renamed itself needs no reading for its name.
void TaskPart::Rename(const ProcEvent &e) {
  auto it = threads_.find(e.tid);
  if (it == threads_.end()) return;
  it->second.name = e.szComm;
  it->second.bNeedName = false;
}

// The exit of a thread that died here already only settles its account.
void TaskPart::Exit(Store &store, const ProcEvent &e) {
  auto sit = superseded_.find(e.tid);
  if (sit != superseded_.end()) {
    if (--sit->second == 0) superseded_.erase(sit);
    return;
  }
  auto it = threads_.find(e.tid);
  if (it == threads_.end()) return;
  it->second.bDead = true;
  if (it->second.bAnnounced) ThreadDies(store, e.tid);
}

// Statistics whose thread did not die by the next interval belong to
// threads this part never knew.
void TaskPart::DropStrayExitStats() {
  for (auto xit = exits_.begin(); xit != exits_.end();) {
    auto &q = xit->second;
    while (!q.empty() && q.front().second + 1 < ullInterval_) q.pop_front();
    xit = q.empty() ? exits_.erase(xit) : std::next(xit);
  }
}

// ---- Scans -------------------------------------------------------------------------

// A zombie has ended: only its entry waits for its parent.
bool TaskPart::Zombie(pid_t tgid, pid_t tid) const {
  TaskStat st;
  if (!ParseTaskStat(ReadSmallFile(TaskPath(tgid, tid, "stat")), &st)) return false;
  return st.cState == 'Z' || st.cState == 'X';
}

void TaskPart::Rescan(Store &store, bool bInitial) {
  if (!bInitial) ++ullResyncs_;
  superseded_.clear();  // the scan is the truth now
  std::vector<std::pair<pid_t, pid_t>> seen = ListThreads(procDir_);
  std::unordered_map<pid_t, pid_t> alive;
  alive.reserve(seen.size());
  for (const auto &[tgid, tid] : seen) alive.emplace(tid, tgid);
  // After lost events any thread may have ended unseen; scans at every
  // interval look at first threads, which wait as zombies for a parent.
  const bool bAll = EventsFollowed();
  std::vector<pid_t> gone;
  for (auto &[tid, t] : threads_) {
    if (t.bDead) continue;
    auto ait = alive.find(tid);
    if (ait == alive.end() || ait->second != t.tgid || ((bAll || tid == t.tgid) && Zombie(t.tgid, tid)))
      gone.push_back(tid);
  }
  for (pid_t tid : gone) {
    Thread &t = threads_[tid];
    t.bDead = true;
    if (t.bAnnounced) ThreadDies(store, tid);
  }
  // After a loss, a thread that the scan finds first may still have its
  // fork and comm events on the way, or die before it is read: it waits
  // like a new one, so that those events or its exit statistics name it.
  const uint64_t ullFound = !bInitial && EventsFollowed() ? MonotonicNs() : 0;
  for (const auto &[tgid, tid] : seen) {
    // A thread seen before, or one that has ended, is never born (again).
    if (threads_.count(tid) != 0 || Zombie(tgid, tid)) continue;
    Thread &t = NewThread(tgid, tid, ullFound, true);
    t.bNeedName = true;
    t.bBased = !bInitial;  // one born after the start counts from zero
  }
  if (!bInitial) AnnounceBirths(store);
}

// ---- Processes ---------------------------------------------------------------------

// bOldProgram: the instance is of a program that has ended (by exec or with
// its process), of which /proc shows nothing any more.
void TaskPart::FilBirth(Store &store, Process &p, const ProcIo &io, bool bOldProgram) {
  if (!p.bBased) {
    p.base = io;
    p.last = ProcIo();
    p.bBased = true;
  }
  ProcIo since = IoSince(io, p.base, ProcIo());
  if (!AnyIo(p.bLoaded ? io : since)) return;  // no file I/O yet
  p.usInst = filNumbers_.Take();
  if (p.usInst == 0) {
    ++ullUnnumbered_;
    p.bSkip = true;
    return;
  }
  auto lit = threads_.find(p.tgid);
  std::string name = lit != threads_.end() ? lit->second.name : p.name;
  if (p.ppid == 0 && !bOldProgram) {
    TaskStat st;
    if (ParseTaskStat(ReadSmallFile(ProcPath(p.tgid, "stat")), &st)) p.ppid = st.lPpid;
  }
  std::string path = bOldProgram ? "" : ReadLink(ProcPath(p.tgid, "exe"));
  if (path.empty()) path = p.path;
  if (path.empty() && p.bForked && !p.bExeced && p.ppid > 0) path = ReadLink(ProcPath(p.ppid, "exe"));
  p.path = path;  // for its end, or its exec
  InstanceDef def;
  def.bid = MakeBid(kFilGroup, p.usInst);
  def.text = {{name, 0},
              {"pid", static_cast<ULONG>(p.tgid)},
              {"tid", static_cast<ULONG>(p.tgid)},
              {"parent", static_cast<ULONG>(p.ppid)},
              {path, 0}};
  if (store.Birth(def) != NO_ERROR) {
    filNumbers_.Give(p.usInst);
    p.usInst = 0;
    return;
  }
  // Born at zero, so that its first difference is all it did since it was
  // first observed; a death now writes its counts before it.
  p.last = ProcIo();
  p.bRan = true;
}

void TaskPart::WriteFil(Store &store, Process &p, const ProcIo &io) {
  ProcIo v = IoSince(io, p.base, p.last);
  if (p.usInst == 0 || v == p.last) return;
  BYTE ab[kFilBytes];
  EncodeFil(v, ab);
  if (store.SetCounters(MakeBid(kFilGroup, p.usInst), 0, ab, kFilBytes) == NO_ERROR) p.last = v;
}

void TaskPart::ProcessBirths(Store &store) {
  for (auto &[tgid, p] : procs_) {
    // Only a process one of whose threads ran can have new I/O.
    if (p.usInst != 0 || p.bSkip || !p.bRanSinceCheck) continue;
    p.bRanSinceCheck = false;
    ProcIo io;
    int iErr = 0;
    if (!p.fIo.Read(budget_, &text_, &iErr)) {
      if (iErr == EACCES || iErr == EPERM) p.bSkip = true;  // not ours to read: skipped, not an error
      continue;
    }
    if (!ParseProcIo(text_, &io)) {
      p.bSkip = true;
      continue;
    }
    FilBirth(store, p, io);
  }
}

// ---- Refresh -----------------------------------------------------------------------

void TaskPart::Refresh(Store &store) {
  if (!bActive_) return;
  ullLastStartNs_ = ullRefreshStartNs_;
  ullRefreshStartNs_ = MonotonicNs();
  if (!sourceLine_.empty()) {
    // Told once, at the first reading: a program that only walks the
    // groups never reads.
    Diag(0, "%s", sourceLine_.c_str());
    sourceLine_.clear();
  }
  if (bpf_ != nullptr)
    RefreshFromPass(store);
  else if (stats_ != nullptr)
    RefreshFromKernel(store);
  else
    RefreshFromProc(store);
  RefreshFil(store);
  ullRefreshedNs_ = MonotonicNs();
}

// Taken after a thread's reading, so no more than the interval that its
// stream will cover; the first refresh has no bound, nor has a replay's,
// whose times are not of this clock.
uint64_t TaskPart::SinceLastRefreshUs() const {
  if (ullRefreshedNs_ == 0 || settings_.root != "/") return UINT64_MAX;
  return ElapsedBoundUs(MonotonicNs(), ullRefreshedNs_, ullRefreshStartNs_, ullLastStartNs_);
}

// One pass of the iterator reads every task of the machine, ours or not,
// at about the cost of a hash look-up per task.
void TaskPart::RefreshFromPass(Store &store) {
  const uint64_t ullPass = ++ullPass_;
  // Each task counted as the pass reads it, held to the time elapsed by
  // then: the clock is read as the pass goes, every few tasks.
  uint64_t ullElapsedUs = 0;
  size_t cSeen = 0;
  if (!bpf_->Pass([&](const TaskFigures &f) {
        if (cSeen++ % 64 == 0) ullElapsedUs = SinceLastRefreshUs();
        auto it = threads_.find(f.tid);
        if (it == threads_.end()) return;
        Thread &t = it->second;
        // Another process's: the id was reused, and the events are still to come.
        if (t.tgid != f.tgid) return;
        t.ullPass = ullPass;
        if (!t.bAnnounced || t.bDead || !t.Shown()) return;
        CountFigures(store, t, f, ullElapsedUs, true);
      })) {
    iPassError_ = errno;
    ++ullPassFailures_;  // the threads it did not show are read one by one
  }
  missed_.clear();
  for (auto &[tid, t] : threads_)
    if (t.bAnnounced && !t.bDead && t.Shown() && t.ullPass != ullPass) missed_.push_back(&t);
  if (missed_.empty()) return;
  if (!bToldMissed_ && ullPassFailures_ == 0) {
    bToldMissed_ = true;
    Diag(0,
         "threads: the kernel's task iterator does not show %zu threads (%d of process %d first); they are read one "
         "by one through %s",
         missed_.size(), missed_[0]->tid, missed_[0]->tgid, stats_ != nullptr ? "TASKSTATS" : "/proc");
  }
  ReadMissed(store, SinceLastRefreshUs());
}

// A thread's figures of a pass or a query, where it ran or changed its nice
// or policy. The process of one that ran is marked for a reading of its
// I/O; with bExactIo (the pass's own counts, not TASKSTATS's rounded ones)
// only where the thread's own I/O moved: only a thread's own calls move
// its counts, and an end moves them to its process's whole, so a process
// none of whose threads read or wrote has the I/O it had.
Process *TaskPart::CountFigures(Store &store, Thread &t, const TaskFigures &f, uint64_t ullElapsedUs,
                                bool bExactIo) {
  bool bRan = f.ullRunNs != t.ullRunNs;
  if (!bRan && t.bRead && t.bBased && f.lNice == t.last.lNice && f.uPolicy == t.uPolicy) return nullptr;
  bool bIoMoved = bRan;
  if (bExactIo) {
    const uint64_t ullIo = f.io.ullRchar + f.io.ullWchar + f.io.ullSyscr + f.io.ullSyscw + f.io.ullReadBytes +
                           f.io.ullWriteBytes;  // each only grows: the sum moves where any does
    bIoMoved = ullIo != t.ullIoSum || !t.bRead;
    t.ullIoSum = ullIo;
  }
  auto pit = procs_.find(t.tgid);
  Process *pRan = bIoMoved && pit != procs_.end() ? &pit->second : nullptr;
  if (pRan != nullptr) pRan->bRan = pRan->bRanSinceCheck = true;
  if (t.bNeedName) {
    t.name = f.szComm;
    t.bNeedName = false;
  }
  ThdCounts totals;
  FromFigures(t, f, &totals);
  Counted(store, t, totals, ullElapsedUs);
  return pRan;
}

// The threads of missed_, asked one by one, or from their files.
void TaskPart::ReadMissed(Store &store, uint64_t ullElapsedUs) {
  if (stats_ != nullptr) {
    missIds_.clear();
    for (Thread *pt : missed_) missIds_.push_back(pt->tid);
    missFigs_.resize(missIds_.size());
    stats_->Query(missIds_.data(), missIds_.size(), false, missFigs_.data());
    for (size_t i = 0; i < missed_.size(); ++i)
      if (missFigs_[i].tid != 0 && missFigs_[i].tgid == missed_[i]->tgid)
        CountFigures(store, *missed_[i], missFigs_[i], ullElapsedUs);
    return;
  }
  for (Thread *pt : missed_) {
    KeepFiles(*pt);
    ThdCounts totals;
    if (!ReadThread(*pt, &totals, !pt->bBased)) continue;
    auto pit = procs_.find(pt->tgid);
    if (pit != procs_.end()) pit->second.bRan = pit->second.bRanSinceCheck = true;
    Counted(store, *pt, totals, ullElapsedUs);
  }
}

void TaskPart::RefreshFromKernel(Store &store) {
  // First each process of several threads, asked as a whole whether any ran.
  ids_.clear();
  for (auto &[tgid, p] : procs_) {
    p.bQuiet = false;
    p.nRan = 0;
    if (p.nThreads >= kGroupCheckThreads && !p.bBusy) ids_.push_back(tgid);
    if (p.bBusy) p.bActivity = false;  // its figure of the last query is stale
  }
  figs_.resize(ids_.size());
  stats_->Query(ids_.data(), ids_.size(), true, figs_.data());
  for (size_t i = 0; i < ids_.size(); ++i) {
    Process &p = procs_[ids_[i]];
    const TaskFigures &f = figs_[i];
    // Each is a sum over the threads that never falls while they live:
    // the total moves when any of them moves.
    uint64_t ull = f.ullSlices + f.ullRunNs + f.ullVcsw + f.ullIvcsw + f.ullRawUserUs + f.ullRawSysUs;
    bool bOk = f.tid != 0;
    p.bQuiet = bOk && p.bActivity && ull == p.ullActivity;
    p.bActivity = bOk;
    p.ullActivity = ull;
  }
  // Then every thread that may have changed, in batches of requests.
  ids_.clear();
  batch_.clear();
  for (auto &[tid, t] : threads_) {
    if (!t.bAnnounced || t.bDead || !t.Shown()) continue;
    auto pit = procs_.find(t.tgid);
    if (pit != procs_.end() && pit->second.bQuiet && t.bRead && t.bBased) continue;
    ids_.push_back(tid);
    batch_.push_back(&t);
  }
  figs_.resize(ids_.size());
  stats_->Query(ids_.data(), ids_.size(), false, figs_.data());
  const uint64_t ullElapsedUs = SinceLastRefreshUs();
  for (size_t i = 0; i < batch_.size(); ++i) {
    const TaskFigures &f = figs_[i];
    if (f.tid == 0) continue;  // ended: its exit event is on the way
    if (Process *p = CountFigures(store, *batch_[i], f, ullElapsedUs)) ++p->nRan;
  }
  for (auto &[tgid, p] : procs_) p.bBusy = p.nThreads >= kGroupCheckThreads && p.nRan * 2 >= p.nThreads;
}

void TaskPart::RefreshFromProc(Store &store) {
  for (auto &[tid, t] : threads_) {
    if (!t.bAnnounced || t.bDead || !t.Shown()) continue;
    ThdCounts totals;
    if (!ReadThread(t, &totals, !t.bBased)) continue;
    auto pit = procs_.find(t.tgid);
    if (pit != procs_.end()) pit->second.bRan = pit->second.bRanSinceCheck = true;
    Counted(store, t, totals, SinceLastRefreshUs());
  }
}

void TaskPart::RefreshFil(Store &store) {
  for (auto &[tgid, p] : procs_) {
    // A process without an instance is read only for its first counts.
    if (p.bSkip || (p.bBased && (p.usInst == 0 || !p.bRan))) continue;
    p.bRan = false;
    ProcIo io;
    if (!p.fIo.Read(budget_, &text_) || !ParseProcIo(text_, &io)) continue;
    if (!p.bBased) {
      p.base = io;
      p.bBased = true;
      p.last = ProcIo();
      if (p.usInst != 0) {
        BYTE ab[kFilBytes];
        EncodeFil(ProcIo(), ab);
        (void)store.SetCounters(MakeBid(kFilGroup, p.usInst), 0, ab, kFilBytes);
      }
      continue;
    }
    WriteFil(store, p, io);
  }
}

// ---- Losses ------------------------------------------------------------------------

// Losses that go on (a burst of threads every interval) are told when they
// start, then at most once a minute as a count.
void TaskPart::ReportLosses() {
  const uint64_t ullNowNs = MonotonicNs();
  host::ReportLine line;
  if (ReportDue(&unnumberedPace_, ullUnnumbered_, ullNowNs, &line))
    Diag(0,
         "threads: %llu %sthreads or processes found no instance number of their own free (%lu for threads, "
         "65535 for processes); a thread is counted in its process's \"%s\" instance while one of the %lu numbers "
         "kept for those is free, else it is not reported%s",
         static_cast<unsigned long long>(line.ullGrowth), line.bFirst ? "" : "more ",
         static_cast<unsigned long>(ulThdLast_ - ulThdKept_), kMoreThreads, static_cast<unsigned long>(ulThdKept_),
         Since(line).c_str());
  if (budget_.Short() != 0 && !bShortReported_) {
    Diag(0,
         "threads: out of file descriptors (%ld may stay open): the files of some threads are opened afresh "
         "at each reading, which costs more",
         budget_.Limit());
    bShortReported_ = true;
  }
  ListenerCounts c;
  if (listener_ != nullptr) c = listener_->Counts();
  const uint64_t ullLost = ullLostBefore_ + c.ullOverruns + c.ullSeqLost + c.ullDropped + ullRingLost_;
  // Published every interval, so that the area is there from the first.
  AddLostEvents(ullLost - std::min(ullLost, ullLostPublished_));
  SetProcEventsState(ulProcEvents_);
  SetTaskSourceState(ulTaskSource_);
  SetUnfinishedAndUnnumbered(FinalFigures() ? ullThreadsUnfinished_ + ullProcsUnfinished_ : 0, ullUnnumbered_);
  ullLostPublished_ = std::max(ullLost, ullLostPublished_);
  if (ReportDue(&lostPace_, ullLost, ullNowNs, &line))
    Diag(0,
         "threads: process events lost: %llu%s (this listener: %llu overruns of the receive buffer, %llu "
         "messages missing from the sequence, %llu dropped; the kernel-side ring: %llu records; %llu "
         "resynchronisations from /proc)%s",
         static_cast<unsigned long long>(line.ullGrowth), line.bFirst ? "" : " more",
         static_cast<unsigned long long>(c.ullOverruns), static_cast<unsigned long long>(c.ullSeqLost),
         static_cast<unsigned long long>(c.ullDropped), static_cast<unsigned long long>(ullRingLost_),
         static_cast<unsigned long long>(ullResyncs_),
         Since(line).c_str());
  if (bpf_ != nullptr && ReportDue(&passPace_, ullPassFailures_, ullNowNs, &line))
    Diag(0, "threads: %llu %spasses of the task iterator failed (%s); their threads were read one by one%s",
         static_cast<unsigned long long>(line.ullGrowth), line.bFirst ? "" : "more ", strerror(iPassError_),
         Since(line).c_str());
  // Ends the exits' ring had no room for count as exactly as the kernel's overruns.
  const uint64_t ullEndsLost = bBpfExits_ ? bpf_->Lost() : c.ullExitStatsOverruns;
  if (FinalFigures() && ReportDue(&unfinishedPace_, ullThreadsUnfinished_ + ullProcsUnfinished_, ullNowNs, &line))
    Diag(0,
         "threads: %llu threads ended without their final figures (%llu of them lost in overruns) "
         "and %llu processes before their I/O could be read (%llu of those raised to their threads' exit counts), "
         "in all: their death records carry their last reading%s",
         static_cast<unsigned long long>(ullThreadsUnfinished_), static_cast<unsigned long long>(ullEndsLost),
         static_cast<unsigned long long>(ullProcsUnfinished_), static_cast<unsigned long long>(ullProcsRounded_),
         Since(line).c_str());
}

void TaskPart::OnIntervalSleep(Store &store) {
  if (!bActive_) return;
  if (EventsFollowed()) {
    ApplyEvents(store);
  } else if (bBpfExits_) {
    // Without events, the ends drained before the scan are there for the
    // deaths it finds.
    taken_.exits.clear();
    DrainBpfExits();
    ++ullInterval_;
    TakeExitStats();
    Rescan(store, false);
    DropStrayExitStats();
  } else {
    Rescan(store, false);
  }
  AnnounceBirths(store);
  ProcessBirths(store);
  ReportLosses();
}

}  // namespace

std::unique_ptr<Part> MakeTaskPart(const Settings &settings) { return std::make_unique<TaskPart>(settings); }

}  // namespace host::perf::lnx
