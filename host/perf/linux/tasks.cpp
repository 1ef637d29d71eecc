// The groups "THD" (one instance per thread of the machine) and "FIL" (one
// per process with file I/O). Births and deaths come from the kernel's
// process events where this process may listen, else from comparing scans
// of /proc at each interval; counters are read at the stream's time stamp,
// cheaply for threads that did not run since the last reading.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "internal/diag.h"
#include "perf/bytes.h"
#include "perf/linux/procevents.h"
#include "perf/linux/provider.h"
#include "perf/linux/taskfiles.h"
#include "perf/linux/taskparse.h"
#include "pvw2.h"

namespace host::perf::lnx {
namespace {

constexpr USHORT kThdGroup = 4;
constexpr USHORT kFilGroup = 6;
// A thread younger than this at the end of an interval waits for the next
// one: it is usually named (by itself or its creator) just after it starts,
// and its birth record should carry that name.
constexpr uint64_t kHoldbackNs = 50'000'000;
// From this many threads on, a process is first asked as a whole whether
// any of its threads ran.
constexpr int kGroupCheckThreads = 8;

// THD counters, in data-block order.
struct ThdValues {
  uint64_t ullUserUs = 0, ullSysUs = 0;
  uint32_t ulMinflt = 0, ulMajflt = 0, ulVcsw = 0, ulIvcsw = 0;
  int32_t lPriority = 0, lNice = 0;
  bool operator==(const ThdValues &) const = default;
};
constexpr ULONG kThdBytes = 40;

// FIL counters.
struct FilValues {
  ProcIo io;
  bool operator==(const FilValues &o) const {
    return memcmp(&io, &o.io, sizeof io) == 0;
  }
};
constexpr ULONG kFilBytes = 24;

void EncodeThd(const ThdValues &v, BYTE *pb) {
  PutU64(pb + 0, v.ullUserUs);
  PutU64(pb + 8, v.ullSysUs);
  PutU32(pb + 16, v.ulMinflt);
  PutU32(pb + 20, v.ulMajflt);
  PutU32(pb + 24, v.ulVcsw);
  PutU32(pb + 28, v.ulIvcsw);
  PutU32(pb + 32, static_cast<uint32_t>(v.lPriority));  // two's complement
  PutU32(pb + 36, static_cast<uint32_t>(v.lNice));
}

void EncodeFil(const FilValues &v, BYTE *pb) {
  PutU32(pb + 0, static_cast<uint32_t>(v.io.ullRchar));
  PutU32(pb + 4, static_cast<uint32_t>(v.io.ullWchar));
  PutU32(pb + 8, static_cast<uint32_t>(v.io.ullSyscr));
  PutU32(pb + 12, static_cast<uint32_t>(v.io.ullSyscw));
  PutU32(pb + 16, static_cast<uint32_t>(v.io.ullReadBytes));
  PutU32(pb + 20, static_cast<uint32_t>(v.io.ullWriteBytes));
}

GroupDef ThdGroup() {
  GroupDef g;
  g.usGroup = kThdGroup;
  g.name = "THD";
  g.counters = {{"user time", TBN_FL_CT_TIMR, 8},          {"system time", TBN_FL_CT_TIMR, 8},
                {"minor faults", TBN_FL_CT_CNT, 4},        {"major faults", TBN_FL_CT_CNT, 4},
                {"voluntary switches", TBN_FL_CT_CNT, 4},  {"involuntary switches", TBN_FL_CT_CNT, 4},
                {"priority", PERF_CTR_STATE, 4},           {"nice", PERF_CTR_STATE, 4}};
  return g;
}

GroupDef FilGroup() {
  GroupDef g;
  g.usGroup = kFilGroup;
  g.name = "FIL";
  g.counters = {{"bytes read", TBN_FL_CT_CNT, 4},          {"bytes written", TBN_FL_CT_CNT, 4},
                {"read calls", TBN_FL_CT_CNT, 4},          {"write calls", TBN_FL_CT_CNT, 4},
                {"storage bytes read", TBN_FL_CT_CNT, 4},  {"storage bytes written", TBN_FL_CT_CNT, 4}};
  return g;
}

uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Instance numbers 1 to 65535 of one group, reused oldest-freed first, so
// that a number freed by a death is not born again in the same queue read.
class Numbers {
 public:
  Numbers() {
    for (ULONG ul = 1; ul <= 0xFFFF; ++ul) free_.push_back(static_cast<USHORT>(ul));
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

struct Thread {
  pid_t tid = 0;
  pid_t tgid = 0;
  std::string name;
  USHORT usInst = 0;        // its THD instance; 0 before its birth or without a number
  bool bAnnounced = false;  // its birth went to the store (or it has no number: counted)
  bool bDead = false;
  bool bFromScan = false;   // found by a scan: a late fork event for it is no new thread
  bool bNeedName = false;   // it exec'd: the name that events gave it is stale
  bool bPreset = false;     // its first counters are its totals now (alive before us, or exec'd)
  uint64_t ullBornNs = 0;   // when its fork event was sent; 0: no hold-back
  bool bHaveExit = false;
  ExitStats exit;
  KeptFile fSched, fStat, fStatus;
  uint64_t ullRunNs = UINT64_MAX;  // schedstat's run time at the last reading
  bool bRead = false;              // counters read at least once
  ThdValues last;                  // as last written to the store
};

struct Process {
  pid_t tgid = 0;
  pid_t ppid = 0;
  int nThreads = 0;
  USHORT usInst = 0;
  bool bSkip = false;       // its io is not ours to read
  bool bPreset = false;     // its first counters are its totals now (alive before us, or exec'd)
  bool bRan = true;         // one of its threads ran since its I/O was last read
  bool bRanSinceCheck = true;  // the same, since ProcessBirths last looked at it
  uint64_t ullActivity = 0;     // GroupStatsQuery's figure at the last refresh
  bool bActivity = false;       // whether it holds one
  bool bQuiet = false;          // this refresh: none of its threads ran
  KeptFile fIo;
  FilValues last;
};

class TaskPart final : public Part {
 public:
  explicit TaskPart(const Settings &settings) : settings_(settings), procDir_(UnderRoot(settings, "/proc")) {
    ullTck_ = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
    if (ullTck_ == 0) ullTck_ = 100;
  }

  void Load(Store &store) override;
  void OnIntervalSleep(Store &store) override;
  void Refresh(Store &store) override;

 private:
  std::string TaskPath(pid_t tgid, pid_t tid, const char *pszFile) const {
    return procDir_ + "/" + std::to_string(tgid) + "/task/" + std::to_string(tid) + "/" + pszFile;
  }
  std::string ProcPath(pid_t tgid, const char *pszFile) const {
    return procDir_ + "/" + std::to_string(tgid) + "/" + pszFile;
  }

  Thread &NewThread(pid_t tgid, pid_t tid, uint64_t ullBornNs, bool bFromScan);
  void Retire(Store &store, pid_t tid);
  void ApplyEvents(Store &store);
  void Rescan(Store &store, bool bInitial);
  void AnnounceBirths(Store &store);
  void Announce(Store &store, Thread &t, bool bPreset);
  void ThreadDies(Store &store, pid_t tid);
  void ProcessDies(Store &store, Process &p);
  void ProcessBirths(Store &store);
  void FilBirth(Store &store, Process &p);
  bool ReadThread(Thread &t, ThdValues *pv, bool bForce);
  void WriteThd(Store &store, Thread &t, const ThdValues &v);
  void ReportLosses();

  Settings settings_;
  std::string procDir_;
  uint64_t ullTck_ = 100;
  FdBudget budget_;
  std::unique_ptr<ProcEventListener> listener_;
  std::unique_ptr<GroupStatsQuery> groupStats_;
  std::unordered_map<pid_t, Thread> threads_;
  std::unordered_map<pid_t, Process> procs_;
  // Exit statistics waiting for their exit event, oldest first for each
  // thread id (an id can be reused at once), with the interval they came in.
  std::unordered_map<pid_t, std::deque<std::pair<ExitStats, uint64_t>>> exits_;
  uint64_t ullInterval_ = 0;
  // Thread ids born again before the exit event of their last thread came.
  std::unordered_map<pid_t, int> superseded_;
  std::vector<pid_t> pending_;                   // threads whose birth is not announced yet
  Numbers thdNumbers_, filNumbers_;
  std::vector<ProcEvent> events_;
  std::vector<ExitStats> exitBatch_;
  std::string text_;
  uint64_t ullUnnumbered_ = 0, ullUnnumberedReported_ = 0;
  uint64_t ullLostReported_ = 0, ullResyncs_ = 0;
  bool bShortReported_ = false;
};

Thread &TaskPart::NewThread(pid_t tgid, pid_t tid, uint64_t ullBornNs, bool bFromScan) {
  Thread &t = threads_[tid];
  t = Thread();
  t.tid = tid;
  t.tgid = tgid;
  t.ullBornNs = ullBornNs;
  t.bFromScan = bFromScan;
  t.fSched = KeptFile(TaskPath(tgid, tid, "schedstat"), FdBudget::kEvery);
  t.fStat = KeptFile(TaskPath(tgid, tid, "stat"));
  t.fStatus = KeptFile(TaskPath(tgid, tid, "status"));
  Process &p = procs_[tgid];
  if (p.tgid == 0) {
    p.tgid = tgid;
    p.fIo = KeptFile(ProcPath(tgid, "io"));
  }
  ++p.nThreads;
  pending_.push_back(tid);
  return t;
}

void TaskPart::Load(Store &store) {
  if (store.DefineGroup(ThdGroup()) != NO_ERROR || store.DefineGroup(FilGroup()) != NO_ERROR) {
    Diag(0, "threads: the THD and FIL groups cannot be defined");
    return;
  }
  if (settings_.bProcEvents) {
    std::string why;
    listener_ = ProcEventListener::Start(ListenerOptions(), &why);
    if (listener_ == nullptr)
      Diag(0, "threads: no process events (%s): threads are found by comparing /proc scans, which miss those "
           "that live less than an interval", why.c_str());
  }
  // A process of many threads is asked once whether any of them ran, where
  // the kernel answers that: one request instead of a read per thread.
  if (settings_.root == "/") groupStats_ = GroupStatsQuery::Open();
  // The listener runs before this scan: a thread born meanwhile is in both,
  // and the event finds it known.
  Rescan(store, true);
  for (auto &[tgid, p] : procs_) p.bPreset = true;
  AnnounceBirths(store);
  ProcessBirths(store);
}

void TaskPart::Announce(Store &store, Thread &t, bool bPreset) {
  t.bAnnounced = true;
  // A live thread's own stat names it best; a dead one's exit statistics.
  ThdValues v;
  bool bRead = false;
  if (!t.bDead && bPreset) {
    bRead = ReadThread(t, &v, true);
  } else if (!t.bDead) {
    TaskStat st;
    if (t.fStat.Read(budget_, &text_) && ParseTaskStat(text_, &st)) {
      t.name = st.comm;
      t.bNeedName = false;
    }
  }
  if (t.bDead && t.bHaveExit && t.exit.szComm[0] != '\0' && (t.bNeedName || t.name.empty())) t.name = t.exit.szComm;
  t.usInst = thdNumbers_.Take();
  if (t.usInst == 0) {
    ++ullUnnumbered_;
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
  // A thread alive before collection started begins at its totals now, so
  // its first difference covers the first interval only; a new one begins
  // at zero, so its first difference is all it did.
  if (bRead) WriteThd(store, t, v);
}

void TaskPart::Retire(Store &store, pid_t tid) {
  auto it = threads_.find(tid);
  if (it == threads_.end()) return;
  it->second.bDead = true;
  if (!it->second.bAnnounced) Announce(store, it->second, false);
  ThreadDies(store, tid);
}

void TaskPart::AnnounceBirths(Store &store) {
  uint64_t ullNow = MonotonicNs();
  std::vector<pid_t> wait;
  for (pid_t tid : pending_) {
    auto it = threads_.find(tid);
    if (it == threads_.end() || it->second.bAnnounced) continue;
    Thread &t = it->second;
    if (!t.bDead && t.ullBornNs != 0 && ullNow - t.ullBornNs < kHoldbackNs && ullNow > t.ullBornNs) {
      wait.push_back(tid);
      continue;
    }
    Announce(store, t, t.bPreset);
    if (t.bDead) ThreadDies(store, tid);
  }
  pending_.swap(wait);
}

bool TaskPart::ReadThread(Thread &t, ThdValues *pv, bool bForce) {
  TaskSched sched;
  bool bSched = t.fSched.Read(budget_, &text_) && ParseTaskSched(text_, &sched);
  if (bSched && !bForce && t.bRead && sched.ullRunNs == t.ullRunNs) return false;
  TaskStat st;
  if (!t.fStat.Read(budget_, &text_) || !ParseTaskStat(text_, &st)) return false;
  if (t.bNeedName || !t.bAnnounced || t.name.empty()) {
    t.name = st.comm;
    t.bNeedName = false;
  }
  ThdValues v;
  v.ullUserUs = st.ullUtime * 1000000u / ullTck_;
  v.ullSysUs = st.ullStime * 1000000u / ullTck_;
  v.ulMinflt = static_cast<uint32_t>(st.ullMinflt);
  v.ulMajflt = static_cast<uint32_t>(st.ullMajflt);
  v.lPriority = static_cast<int32_t>(st.llPriority);
  v.lNice = static_cast<int32_t>(st.llNice);
  // status is costly (about twice stat): read only for a thread that ran.
  TaskSwitches sw;
  if (t.fStatus.Read(budget_, &text_) && ParseTaskSwitches(text_, &sw)) {
    v.ulVcsw = static_cast<uint32_t>(sw.ullVoluntary);
    v.ulIvcsw = static_cast<uint32_t>(sw.ullInvoluntary);
  } else {
    v.ulVcsw = t.last.ulVcsw;
    v.ulIvcsw = t.last.ulIvcsw;
  }
  t.ullRunNs = bSched ? sched.ullRunNs : UINT64_MAX;
  t.bRead = true;
  *pv = v;
  return true;
}

void TaskPart::WriteThd(Store &store, Thread &t, const ThdValues &v) {
  if (t.usInst == 0) return;
  BYTE ab[kThdBytes];
  EncodeThd(v, ab);
  if (store.SetCounters(MakeBid(kThdGroup, t.usInst), 0, ab, kThdBytes) == NO_ERROR) t.last = v;
}

void TaskPart::ThreadDies(Store &store, pid_t tid) {
  auto it = threads_.find(tid);
  if (it == threads_.end()) return;
  Thread &t = it->second;
  t.bDead = true;
  if (!t.bAnnounced) return;  // AnnounceBirths gives it its birth first, then comes back
  if (t.usInst != 0) {
    // The last counters read, raised to the kernel's final counts where it
    // sent them (never below what was reported, so no difference goes
    // negative). The exit figures of the times are the kernel's raw samples,
    // which /proc smooths: they stand in only for a thread never read.
    ThdValues v = t.last;
    if (t.bHaveExit) {
      const ExitStats &x = t.exit;
      if (!t.bRead) {
        v.ullUserUs = x.ullUtimeUs;
        v.ullSysUs = x.ullStimeUs;
      }
      v.ulMinflt = std::max(v.ulMinflt, static_cast<uint32_t>(x.ullMinflt));
      v.ulMajflt = std::max(v.ulMajflt, static_cast<uint32_t>(x.ullMajflt));
      v.ulVcsw = std::max(v.ulVcsw, static_cast<uint32_t>(x.ullNvcsw));
      v.ulIvcsw = std::max(v.ulIvcsw, static_cast<uint32_t>(x.ullNivcsw));
      if (!t.bRead) {
        v.lNice = x.lNice;
        v.lPriority = 20 + x.lNice;
      }
    }
    if (!(v == t.last)) WriteThd(store, t, v);
    (void)store.Death(MakeBid(kThdGroup, t.usInst));
    thdNumbers_.Give(t.usInst);
  }
  pid_t tgid = t.tgid;
  threads_.erase(it);
  auto pit = procs_.find(tgid);
  if (pit != procs_.end() && --pit->second.nThreads <= 0) ProcessDies(store, pit->second);
}

void TaskPart::ProcessDies(Store &store, Process &p) {
  if (p.usInst != 0) {
    (void)store.Death(MakeBid(kFilGroup, p.usInst));
    filNumbers_.Give(p.usInst);
  }
  procs_.erase(p.tgid);
}

void TaskPart::ApplyEvents(Store &store) {
  bool bLost = false;
  listener_->Take(&events_, &exitBatch_, &bLost);
  ++ullInterval_;
  for (const ExitStats &x : exitBatch_) exits_[x.tid].push_back({x, ullInterval_});
  for (const ProcEvent &e : events_) {
    auto it = threads_.find(e.tid);
    switch (e.kind) {
      case ProcEvent::kFork: {
        if (it != threads_.end()) {
          if (it->second.bFromScan) {  // the scan saw it first
            it->second.bFromScan = false;
            break;
          }
          // The kernel frees a thread's id before it sends the thread's exit
          // event, so the id can be born again first: the old thread is
          // gone, and the exit event still to come is its own.
          if (!it->second.bDead) ++superseded_[e.tid];
          Retire(store, e.tid);
        }
        // A new thread starts with its creator's name; the kernel names a
        // new thread's process parent, not its creator, so the creator is
        // taken to be the process's first thread.
        pid_t creator = e.tid == e.tgid ? e.parentTid : e.tgid;
        auto cit = threads_.find(creator);
        std::string name = cit != threads_.end() ? cit->second.name : "";
        bool bNeedName = cit == threads_.end() || cit->second.bNeedName;
        Thread &t = NewThread(e.tgid, e.tid, e.ullNs, false);
        t.name = name;
        t.bNeedName = bNeedName;
        if (e.tid == e.tgid) procs_[e.tgid].ppid = e.parentTgid;
        break;
      }
      case ProcEvent::kComm:
        if (it != threads_.end()) {
          it->second.name = e.szComm;
          it->second.bNeedName = false;
        }
        break;
      case ProcEvent::kExec: {
        // Every other thread of the process is gone, and the process has a
        // new name and program: its THD and FIL instances are born anew.
        std::vector<pid_t> others;
        for (auto &[tid, t] : threads_)
          if (t.tgid == e.tgid && tid != e.tid && !t.bDead) others.push_back(tid);
        for (pid_t tid : others) Retire(store, tid);
        auto pit = procs_.find(e.tgid);
        if (pit != procs_.end() && pit->second.usInst != 0) {
          (void)store.Death(MakeBid(kFilGroup, pit->second.usInst));
          filNumbers_.Give(pit->second.usInst);
          pit->second.usInst = 0;
          pit->second.bPreset = true;
          pit->second.bSkip = false;
          pit->second.bRanSinceCheck = true;
        }
        it = threads_.find(e.tid);
        if (it != threads_.end() && it->second.bAnnounced) {
          ThreadDies(store, e.tid);
          Thread &t = NewThread(e.tgid, e.tid, 0, true);
          t.bNeedName = true;
          t.bPreset = true;
          procs_[e.tgid].bPreset = true;
        } else if (it != threads_.end()) {
          it->second.bNeedName = true;
        } else {
          NewThread(e.tgid, e.tid, e.ullNs, false).bNeedName = true;
        }
        break;
      }
      case ProcEvent::kExit: {
        auto sit = superseded_.find(e.tid);
        if (sit != superseded_.end()) {
          auto xit = exits_.find(e.tid);
          if (xit != exits_.end()) {
            xit->second.pop_front();
            if (xit->second.empty()) exits_.erase(xit);
          }
          if (--sit->second == 0) superseded_.erase(sit);
          break;
        }
        if (it != threads_.end()) {
          auto xit = exits_.find(e.tid);
          if (xit != exits_.end()) {
            it->second.exit = xit->second.front().first;
            it->second.bHaveExit = true;
            xit->second.pop_front();
            if (xit->second.empty()) exits_.erase(xit);
          }
          it->second.bDead = true;
          if (it->second.bAnnounced) ThreadDies(store, e.tid);
        }
        break;
      }
    }
  }
  // Statistics whose exit event did not come by the next interval belong
  // to threads this part never knew.
  for (auto xit = exits_.begin(); xit != exits_.end();) {
    auto &q = xit->second;
    while (!q.empty() && q.front().second + 1 < ullInterval_) q.pop_front();
    xit = q.empty() ? exits_.erase(xit) : std::next(xit);
  }
  if (bLost) Rescan(store, false);
}

void TaskPart::Rescan(Store &store, bool bInitial) {
  if (!bInitial) ++ullResyncs_;
  superseded_.clear();  // the scan is the truth now
  std::vector<std::pair<pid_t, pid_t>> seen = ListThreads(procDir_);
  std::unordered_map<pid_t, pid_t> alive;
  alive.reserve(seen.size());
  for (const auto &[tgid, tid] : seen) alive.emplace(tid, tgid);
  std::vector<pid_t> gone;
  for (auto &[tid, t] : threads_) {
    auto ait = alive.find(tid);
    if (!t.bDead && (ait == alive.end() || ait->second != t.tgid)) gone.push_back(tid);
  }
  for (pid_t tid : gone) {
    Thread &t = threads_[tid];
    t.bDead = true;
    if (t.bAnnounced) ThreadDies(store, tid);
  }
  // After a loss, a thread that the scan finds first may still have its
  // fork and comm events on the way, or die before it is read: it waits
  // like a new one, so that those events or its exit statistics name it.
  const uint64_t ullFound = !bInitial && listener_ != nullptr ? MonotonicNs() : 0;
  for (const auto &[tgid, tid] : seen) {
    if (threads_.count(tid) != 0) continue;
    Thread &t = NewThread(tgid, tid, ullFound, true);
    t.bNeedName = true;
    t.bPreset = bInitial;
  }
  if (!bInitial) AnnounceBirths(store);
}

void TaskPart::FilBirth(Store &store, Process &p) {
  std::string text;
  int iErr = 0;
  ProcIo io;
  if (!p.fIo.Read(budget_, &text, &iErr)) {
    if (iErr == EACCES || iErr == EPERM) p.bSkip = true;  // not ours to read: skipped, not an error
    return;
  }
  if (!ParseProcIo(text, &io)) {
    p.bSkip = true;
    return;
  }
  if (io.ullRchar == 0 && io.ullWchar == 0) return;  // no file I/O yet
  p.usInst = filNumbers_.Take();
  if (p.usInst == 0) {
    ++ullUnnumbered_;
    p.bSkip = true;
    return;
  }
  auto lit = threads_.find(p.tgid);
  std::string name = lit != threads_.end() ? lit->second.name : "";
  if (p.ppid == 0) {
    TaskStat st;
    if (ParseTaskStat(ReadSmallFile(ProcPath(p.tgid, "stat")), &st)) p.ppid = st.lPpid;
  }
  InstanceDef def;
  def.bid = MakeBid(kFilGroup, p.usInst);
  def.text = {{name, 0},
              {"pid", static_cast<ULONG>(p.tgid)},
              {"tid", static_cast<ULONG>(p.tgid)},
              {"parent", static_cast<ULONG>(p.ppid)},
              {ReadLink(ProcPath(p.tgid, "exe")), 0}};
  if (store.Birth(def) != NO_ERROR) {
    filNumbers_.Give(p.usInst);
    p.usInst = 0;
    return;
  }
  p.last = FilValues();
  if (p.bPreset) {
    FilValues v{io};
    BYTE ab[kFilBytes];
    EncodeFil(v, ab);
    if (store.SetCounters(def.bid, 0, ab, kFilBytes) == NO_ERROR) p.last = v;
  }
}

void TaskPart::ProcessBirths(Store &store) {
  for (auto &[tgid, p] : procs_) {
    // Only a process one of whose threads ran can have new I/O.
    if (p.usInst != 0 || p.bSkip || !p.bRanSinceCheck) continue;
    p.bRanSinceCheck = false;
    FilBirth(store, p);
  }
}

void TaskPart::ReportLosses() {
  if (ullUnnumbered_ != ullUnnumberedReported_) {
    Diag(0, "threads: %llu threads or processes had no instance number free (65535 per group) and are not "
         "reported", static_cast<unsigned long long>(ullUnnumbered_));
    ullUnnumberedReported_ = ullUnnumbered_;
  }
  if (budget_.Short() != 0 && !bShortReported_) {
    Diag(0, "threads: out of file descriptors (%ld may stay open): the files of some threads are opened afresh "
         "at each reading, which costs more", budget_.Limit());
    bShortReported_ = true;
  }
  if (listener_ == nullptr) return;
  ListenerCounts c = listener_->Counts();
  uint64_t ullLost = c.ullOverruns + c.ullSeqLost + c.ullDropped;
  if (ullLost != ullLostReported_) {
    Diag(0, "threads: process events lost: %llu overruns of the receive buffer, %llu messages missing from "
         "the sequence, %llu dropped; %llu resynchronisations from /proc",
         static_cast<unsigned long long>(c.ullOverruns), static_cast<unsigned long long>(c.ullSeqLost),
         static_cast<unsigned long long>(c.ullDropped), static_cast<unsigned long long>(ullResyncs_));
    ullLostReported_ = ullLost;
  }
}

void TaskPart::OnIntervalSleep(Store &store) {
  if (listener_ != nullptr)
    ApplyEvents(store);
  else
    Rescan(store, false);
  AnnounceBirths(store);
  ProcessBirths(store);
  ReportLosses();
}

void TaskPart::Refresh(Store &store) {
  if (groupStats_ != nullptr) {
    for (auto &[tgid, p] : procs_) {
      p.bQuiet = false;
      if (p.nThreads < kGroupCheckThreads) continue;
      uint64_t ull = 0;
      bool bOk = groupStats_->Activity(tgid, &ull);
      p.bQuiet = bOk && p.bActivity && ull == p.ullActivity;
      p.bActivity = bOk;
      p.ullActivity = ull;
    }
  }
  for (auto &[tid, t] : threads_) {
    if (!t.bAnnounced || t.bDead || t.usInst == 0) continue;
    auto pit = procs_.find(t.tgid);
    if (pit != procs_.end() && pit->second.bQuiet && t.bRead) continue;
    ThdValues v;
    if (!ReadThread(t, &v, false)) continue;
    if (pit != procs_.end()) pit->second.bRan = pit->second.bRanSinceCheck = true;
    if (!(v == t.last)) WriteThd(store, t, v);
  }
  for (auto &[tgid, p] : procs_) {
    if (p.usInst == 0 || !p.bRan) continue;
    p.bRan = false;
    ProcIo io;
    if (!p.fIo.Read(budget_, &text_) || !ParseProcIo(text_, &io)) continue;
    FilValues v{io};
    if (v == p.last) continue;
    BYTE ab[kFilBytes];
    EncodeFil(v, ab);
    if (store.SetCounters(MakeBid(kFilGroup, p.usInst), 0, ab, kFilBytes) == NO_ERROR) p.last = v;
  }
}

}  // namespace

std::unique_ptr<Part> MakeTaskPart(const Settings &settings) { return std::make_unique<TaskPart>(settings); }

}  // namespace host::perf::lnx
