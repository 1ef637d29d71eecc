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
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "counters/linux/provider.h"
#include "counters/linux/taskcounts.h"
#include "counters/linux/taskparse.h"
#include "counters/linux/taskstats.h"
#include "kvtcoding.h"
#include "kvthealth.h"
#include "os2shm.h"
#include "support.h"

// The parsed and counted structures compared whole, so that a failure
// shows the whole value. (ADL finds these beside the structures.)
namespace host::perf {

inline bool operator==(const CounterDef &a, const CounterDef &b) {
  return std::tie(a.name, a.ulKind, a.usSize) == std::tie(b.name, b.ulKind, b.usSize);
}
inline bool operator==(const InstanceEntry &a, const InstanceEntry &b) {
  return std::tie(a.name, a.ulFlags) == std::tie(b.name, b.ulFlags);
}
inline void PrintTo(const CounterDef &c, std::ostream *pos) {
  *pos << "{\"" << c.name << "\", kind " << c.ulKind << ", " << c.usSize << " bytes}";
}
inline void PrintTo(const InstanceEntry &e, std::ostream *pos) {
  *pos << "{\"" << e.name << "\", " << e.ulFlags << "}";
}

}  // namespace host::perf

namespace host::perf::lnx {

// Each structure's fields in declaration order, and their names for a failure's message.
inline auto Fields(const TaskStat &s) {
  return std::tie(s.comm, s.cState, s.lPpid, s.ullMinflt, s.ullMajflt, s.ullUtime, s.ullStime, s.llPriority, s.llNice,
                  s.ullStart);
}
inline auto Fields(const TaskSched &s) { return std::tie(s.ullRunNs, s.ullWaitNs, s.ullSlices); }
inline auto Fields(const TaskSwitches &s) { return std::tie(s.ullVoluntary, s.ullInvoluntary); }
inline auto Fields(const ProcIo &io) {
  return std::tie(io.ullRchar, io.ullWchar, io.ullSyscr, io.ullSyscw, io.ullReadBytes, io.ullWriteBytes);
}
inline auto Fields(const CpuSplit &s) { return std::tie(s.ullUserUs, s.ullSysUs); }
inline auto Fields(const ThdCounts &c) {
  return std::tie(c.ullUserUs, c.ullSysUs, c.ullMinflt, c.ullMajflt, c.ullVcsw, c.ullIvcsw, c.lPriority, c.lNice);
}
inline auto Fields(const TaskFigures &f) {
  return std::make_tuple(f.tid, f.tgid, std::string(f.szComm), f.ullRunNs, f.ullRawUserUs, f.ullRawSysUs, f.ullSlices,
                         f.ullMinflt, f.ullMajflt, f.ullVcsw, f.ullIvcsw, f.lNice, int(f.uPolicy), f.bGroupDead, f.io);
}
inline auto Fields(const TaskMessage &m) { return std::tie(m.ulSeq, m.iError, m.bTask, m.task, m.bGroup, m.group); }

inline bool operator==(const TaskStat &a, const TaskStat &b) { return Fields(a) == Fields(b); }
inline bool operator==(const TaskSched &a, const TaskSched &b) { return Fields(a) == Fields(b); }
inline bool operator==(const TaskSwitches &a, const TaskSwitches &b) { return Fields(a) == Fields(b); }
inline bool operator==(const CpuSplit &a, const CpuSplit &b) { return Fields(a) == Fields(b); }
inline bool operator==(const TaskFigures &a, const TaskFigures &b) { return Fields(a) == Fields(b); }
inline bool operator==(const TaskMessage &a, const TaskMessage &b) { return Fields(a) == Fields(b); }

// The values copied out of the tie, which would print as references.
template <class T>
void PrintNamed(const char *pszNames, const T &v, std::ostream *pos) {
  auto values = std::apply([](const auto &...f) { return std::make_tuple(f...); }, Fields(v));
  *pos << "{" << pszNames << "} = " << testing::PrintToString(values);
}
inline void PrintTo(const TaskStat &s, std::ostream *pos) {
  PrintNamed("comm, state, ppid, minflt, majflt, utime, stime, priority, nice, start", s, pos);
}
inline void PrintTo(const TaskSched &s, std::ostream *pos) { PrintNamed("run ns, wait ns, slices", s, pos); }
inline void PrintTo(const TaskSwitches &s, std::ostream *pos) { PrintNamed("voluntary, involuntary", s, pos); }
inline void PrintTo(const ProcIo &io, std::ostream *pos) {
  PrintNamed("rchar, wchar, syscr, syscw, read bytes, write bytes", io, pos);
}
inline void PrintTo(const CpuSplit &s, std::ostream *pos) { PrintNamed("user us, sys us", s, pos); }
inline void PrintTo(const ThdCounts &c, std::ostream *pos) {
  PrintNamed("user us, sys us, minflt, majflt, vcsw, ivcsw, priority, nice", c, pos);
}
inline void PrintTo(const TaskFigures &f, std::ostream *pos) {
  PrintNamed(
      "tid, tgid, comm, run ns, raw user us, raw sys us, slices, minflt, majflt, vcsw, ivcsw, nice, policy, "
      "group dead, io",
      f, pos);
}
inline void PrintTo(const TaskMessage &m, std::ostream *pos) {
  PrintNamed("seq, error, task?, task, group?, group", m, pos);
}

}  // namespace host::perf::lnx

namespace {

using namespace host::perf;
using namespace host::perf::lnx;
namespace fs = std::filesystem;

// ---- Parsers ----------------------------------------------------------------

struct StatCase {
  const char *pszLine;
  bool bOk;
  TaskStat want;  // when bOk
};

TEST(TaskParse, StatFieldsAndNamesWithSpacesAndParentheses) {
  const StatCase cases[] = {
      {"11817 (w) (x y) S 1 11806 5395 0 -1 4194368 1 0 0 0 6 0 0 0 25 5 2 0 915365 10928128 339",
       true,
       {"w) (x y", 'S', 1, 1, 0, 6, 0, 25, 5, 915365}},
      {"11815 (fix prog) S 1 11806 5395 0 -1 4194304 120 7 3 9 0 2 0 0 17 -3 2 0 915365 1 2",
       true,
       {"fix prog", 'S', 1, 120, 3, 0, 2, 17, -3, 915365}},
      {"7 () R 1 1 1 0 -1 0 10 0 11 0 12 13 0 0 -2 0 1 0 5 0", true, {"", 'R', 1, 10, 11, 12, 13, -2, 0, 5}},
      {"8 ()) x) R 1 1 1 0 -1 0 1 0 2 0 3 4 0 0 39 19 1 0 5 0", true, {")) x", 'R', 1, 1, 2, 3, 4, 39, 19, 5}},
      {"9 (cut) S 1 1 1 0 -1 0 1 0 2 0 3 4 0 0 20", false, {}},
      {"10 no parentheses S 1", false, {}},
      {"11 (bad) S 1 1 1 0 -1 0 x 0 2 0 3 4 0 0 20 0 1 0 5 0", false, {}},
  };
  for (const StatCase &c : cases) {
    SCOPED_TRACE(c.pszLine);
    TaskStat st;
    ASSERT_EQ(ParseTaskStat(c.pszLine, &st), c.bOk);
    if (!c.bOk) continue;
    EXPECT_EQ(st, c.want);
  }
}

TEST(TaskParse, SchedstatStatusAndIo) {
  TaskSched sched;
  ASSERT_TRUE(ParseTaskSched("65570590 12 3\n", &sched));
  EXPECT_EQ(sched, (TaskSched{65570590, 12, 3}));
  EXPECT_FALSE(ParseTaskSched("65570590 12\n", &sched));

  TaskSwitches sw;
  ASSERT_TRUE(ParseTaskSwitches("Name:\tx\nvoluntary_ctxt_switches:\t41\nnonvoluntary_ctxt_switches:\t7\n", &sw));
  EXPECT_EQ(sw, (TaskSwitches{41, 7}));
  EXPECT_FALSE(ParseTaskSwitches("Name:\tx\nvoluntary_ctxt_switches:\t41\n", &sw));

  ProcIo io;
  ASSERT_TRUE(
      ParseProcIo("rchar: 3980\nwchar: 7013\nsyscr: 8\nsyscw: 9\nread_bytes: 1\nwrite_bytes: 4096\n"
                  "cancelled_write_bytes: 5\n",
                  &io));
  EXPECT_EQ(io, (ProcIo{3980, 7013, 8, 9, 1, 4096}));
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
    EXPECT_EQ(split, (CpuSplit{c.ullUser, c.ullSys}));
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
    ThdCounts want;  // the counts not read stay 0
    want.ullUserUs = want.ullMinflt = c.ullSince;
    want.lPriority = 25;
    want.lNice = -3;
    EXPECT_EQ(ThdSince(now, base, written), want);
    ProcIo ioNow, ioBase, ioWritten;
    ioNow.ullWchar = ioNow.ullSyscw = c.ullNow;
    ioBase.ullWchar = ioBase.ullSyscw = c.ullBase;
    ioWritten.ullWchar = ioWritten.ullSyscw = c.ullWritten;
    ProcIo ioWant;
    ioWant.ullWchar = ioWant.ullSyscw = c.ullSince;
    EXPECT_EQ(IoSince(ioNow, ioBase, ioWritten), ioWant);
  }
  // The kernel's exit counts, rounded down, raise a last reading only where they are above it.
  ProcIo last, exits;
  last.ullRchar = 5000;
  last.ullSyscr = 30;
  exits.ullRchar = 4096;
  exits.ullWchar = 20u << 20;
  EXPECT_TRUE(RaiseTo(&last, exits));
  EXPECT_EQ(last, (ProcIo{5000, 20u << 20, 30, 0, 0, 0}));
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
    ThdCounts want = written;
    want.ullUserUs = c.ullUserShown;
    want.ullSysUs = c.ullSysShown;
    want.ullMinflt = 9;  // the other counts are as read
    EXPECT_EQ(v, want);
  }
}

// The bound of a thread's time: since the last refresh ended, and never
// more than the interval between the two refreshes' starts (the stream's).
TEST(TaskCounts, TheTimeElapsedIsBoundByTheStreamsInterval) {
  struct Case {
    const char *pszWhat;
    uint64_t ullNow, ullLastEnd, ullStart, ullLastStart, ullBoundUs;
  };
  const Case cases[] = {
      {"read early in a steady refresh", 2'010'000'000, 1'030'000'000, 2'000'000'000, 1'000'000'000, 980'000},
      {"read late in a slower refresh", 2'080'000'000, 1'030'000'000, 2'000'000'000, 1'000'000'000, 1'000'000},
      {"no refresh started before", 2'080'000'000, 1'030'000'000, 2'000'000'000, 0, 1'050'000},
      {"a clock that did not move", 1'030'000'000, 1'030'000'000, 2'000'000'000, 1'000'000'000, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    EXPECT_EQ(ElapsedBoundUs(c.ullNow, c.ullLastEnd, c.ullStart, c.ullLastStart), c.ullBoundUs);
  }
}

TEST(TaskStats, MessagesParseWholeAndDamagedOnesAreRefused) {
  NlMessage one;
  one.Aggregate(TASKSTATS_TYPE_AGGR_PID, TASKSTATS_TYPE_PID, 8, Stats(8, 7000000));
  std::vector<uint8_t> task = one.Whole(30, 41);
  TaskMessage m;
  ASSERT_TRUE(ParseTaskMessage(task.data(), task.size(), &m));
  TaskMessage want;  // what Stats() left unset reads as 0
  want.ulSeq = 41;
  want.bTask = true;
  want.task = {8, 7, "worker", 7000000, 3000, 1000, 12, 5, 0, 9, 2, -4, 0, true, {0, 4096, 0, 1024, 0, 0}};
  EXPECT_EQ(m, want);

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
  TaskMessage refusal;
  refusal.ulSeq = 5;
  refusal.iError = ESRCH;
  EXPECT_EQ(m, refusal);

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
  bool Sampled(USHORT usGroup) override { return sampled.count(usGroup) != 0; }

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
  std::set<USHORT> sampled;  // the groups a collection samples
};

struct Thd {
  uint64_t ullUser, ullSys;
  uint32_t ulMinflt, ulMajflt, ulVcsw, ulIvcsw, ulPriority, ulNice;
  bool operator==(const Thd &) const = default;
};

void PrintTo(const Thd &t, std::ostream *pos) {
  *pos << "{user " << t.ullUser << ", sys " << t.ullSys << ", minflt " << t.ulMinflt << ", majflt " << t.ulMajflt
       << ", vcsw " << t.ulVcsw << ", ivcsw " << t.ulIvcsw << ", priority " << t.ulPriority << ", nice " << t.ulNice
       << "}";
}

Thd DecodeThd(const std::vector<BYTE> &b) {
  return {GetLe64(&b[0]),  GetLe64(&b[8]),  GetLe32(&b[16]), GetLe32(&b[20]),
          GetLe32(&b[24]), GetLe32(&b[28]), GetLe32(&b[32]), GetLe32(&b[36])};
}

// A FIL instance's counters as the store holds them: one ULONG each.
std::vector<BYTE> FilWords(const std::vector<uint32_t> &words) {
  std::vector<BYTE> b(4 * words.size());
  for (size_t i = 0; i < words.size(); ++i) PutLe32(&b[4 * i], words[i]);
  return b;
}

uint64_t TicksToUs(uint64_t ullTicks) { return ullTicks * 1000000u / static_cast<uint64_t>(sysconf(_SC_CLK_TCK)); }

// The recorded process copied to a fresh root, so a test may change it.
std::string CopyFixture() {
  std::string root = kvttest::TempDir();
  fs::copy(kvttest::SourcePath("tests/counters/fixtures/tasks"), root,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  return root;
}

std::unique_ptr<Part> Replay(const std::string &root, ULONG ulThdNumbers = 0) {
  Settings settings;
  settings.root = root + "/";
  settings.bProcEvents = false;
  settings.ulThdNumbers = ulThdNumbers;
  return MakeTaskPart(settings);
}

// The count of threads and processes without a number of their own that
// the part last published in this test's health area.
uint64_t Unnumbered() {
  PVOID pv = nullptr;
  if (DosGetNamedSharedMem(&pv, KVT_SHM_HEALTH, PAG_READ) != NO_ERROR) return UINT64_MAX;
  uint64_t ull = __atomic_load_n(&static_cast<const KVTHEALTH *>(pv)->ullUnnumbered, __ATOMIC_ACQUIRE);
  (void)DosFreeMem(pv);
  return ull;
}

// The part replaying a fresh copy of the recorded process into a store
// that records what it is given; a test may change the copy before Load.
class TaskReplay : public testing::Test {
 protected:
  void Load(ULONG ulThdNumbers = 0) {
    part_ = Replay(root_, ulThdNumbers);
    part_->Load(store_);
  }
  // A new reading of the worker thread: minor faults, user and system ticks
  // in its stat, and its schedstat.
  void WorkerRan(int nMinflt, int nUtime, int nStime, const std::string &sched) {
    kvttest::WriteFile(worker_, "schedstat", sched);
    kvttest::WriteFile(worker_, "stat",
                       "11817 (w) (x y) R 1 11806 5395 0 -1 4194368 " + std::to_string(nMinflt) + " 1 0 0 " +
                           std::to_string(nUtime) + " " + std::to_string(nStime) +
                           " 0 0 25 5 2 0 915365 10928128 339\n");
  }
  // An interval: the scan at its sleep, then the reading.
  void Interval() {
    part_->OnIntervalSleep(store_);
    part_->Refresh(store_);
  }

  std::string root_ = CopyFixture();
  std::string proc_ = root_ + "/proc/11815";
  std::string worker_ = proc_ + "/task/11817";
  RecordingStore store_;
  std::unique_ptr<Part> part_;
};

TEST_F(TaskReplay, LoadNamesEveryThreadAndProcessWithItsCounters) {
  Load();

  ASSERT_EQ(store_.groups.count(4), 1u);
  ASSERT_EQ(store_.groups.count(6), 1u);
  EXPECT_EQ(store_.groups[4].name, "THD");
  EXPECT_EQ(store_.groups[6].name, "FIL");
  const std::vector<CounterDef> &thd = store_.groups[4].counters;
  ASSERT_EQ(thd.size(), 8u);
  EXPECT_EQ(thd[0], (CounterDef{"user time", 1, 8}));
  EXPECT_EQ(thd[5], (CounterDef{"involuntary switches", 0, 4}));
  EXPECT_EQ(thd[7], (CounterDef{"nice", 6, 4}));

  ASSERT_EQ(store_.births.size(), 3u);  // two threads, one process
  const RecordingStore::Inst *pMain = store_.ByTid(4, 11815);
  const RecordingStore::Inst *pWorker = store_.ByTid(4, 11817);
  ASSERT_NE(pMain, nullptr);
  ASSERT_NE(pWorker, nullptr);
  EXPECT_EQ(pMain->def.text, (std::vector<InstanceEntry>{{"fix prog", 0}, {"pid", 11815}, {"tid", 11815}}));
  EXPECT_EQ(pWorker->def.text, (std::vector<InstanceEntry>{{"w) (x y", 0}, {"pid", 11815}, {"tid", 11817}}));

  // Threads alive before collection count from their first reading: their
  // counts start at zero (a record of them never carries their life
  // before), their levels as they stand.
  EXPECT_EQ(DecodeThd(pWorker->counters), (Thd{0, 0, 0, 0, 0, 0, 25, 5}));
  EXPECT_EQ(DecodeThd(pMain->counters), (Thd{0, 0, 0, 0, 0, 0, 17, 0xFFFFFFFDu}));  // nice -3, two's complement

  const RecordingStore::Inst *pFil = store_.ByTid(6, 11815);
  ASSERT_NE(pFil, nullptr);
  EXPECT_EQ(pFil->def.text,
            (std::vector<InstanceEntry>{
                {"fix prog", 0}, {"pid", 11815}, {"tid", 11815}, {"parent", 1}, {"/usr/libexec/kvt/fix prog", 0}}));
  // A process that has done I/O is born, and counts from here too.
  EXPECT_EQ(pFil->counters, std::vector<BYTE>(24, 0));
}

// A scan at each interval: a thread that is gone dies with its last
// counters, a new one is born at zero and then read, a process whose last
// thread is gone dies.
TEST_F(TaskReplay, ScansFindDeathsAndBirths) {
  Load();
  part_->Refresh(store_);
  ASSERT_EQ(store_.live.size(), 3u);

  // The worker ran: its new stat is read at the refresh.
  WorkerRan(4, 9, 2, "75570590 0 2\n");
  Interval();
  // Since the load's reading of 6 ticks, 0 ticks and 1 fault; no switches, the same levels.
  EXPECT_EQ(DecodeThd(store_.ByTid(4, 11817)->counters), (Thd{TicksToUs(3), TicksToUs(2), 3, 0, 0, 0, 25, 5}));

  // A new thread appears and the worker goes.
  fs::copy(worker_, proc_ + "/task/11820", fs::copy_options::recursive);
  kvttest::WriteFile(proc_ + "/task/11820", "stat",
                     "11820 (new one) R 1 11806 5395 0 -1 0 3 0 0 0 1 1 0 0 20 0 3 0 915999 1 1\n");
  fs::remove_all(worker_);
  part_->OnIntervalSleep(store_);
  ASSERT_EQ(store_.deaths.size(), 1u);
  EXPECT_EQ(store_.deaths[0].def.text[2].ulFlags, 11817u);
  EXPECT_EQ(DecodeThd(store_.deaths[0].counters).ullUser, TicksToUs(3));  // its last counters
  const RecordingStore::Inst *pNew = store_.ByTid(4, 11820);
  ASSERT_NE(pNew, nullptr);
  EXPECT_EQ(pNew->def.text[0].name, "new one");
  EXPECT_EQ(DecodeThd(pNew->counters).ulMinflt, 0u);  // born at zero: its first difference is all it did
  part_->Refresh(store_);
  EXPECT_EQ(DecodeThd(store_.ByTid(4, 11820)->counters).ulMinflt, 3u);

  // The whole process goes: its threads and its FIL instance die.
  fs::remove_all(proc_);
  part_->OnIntervalSleep(store_);
  EXPECT_EQ(store_.live.size(), 0u);
  EXPECT_EQ(store_.deaths.size(), 4u);
}

// A collection that samples neither THD nor FIL: the part lets go of every
// instance and reads nothing; one that samples either starts it afresh.
TEST_F(TaskReplay, RestsWhileNeitherGroupIsSampledAndStartsAfreshAfter) {
  Load();
  part_->Refresh(store_);
  ASSERT_EQ(store_.live.size(), 3u);
  part_->OnQueueAttach(store_);  // nothing sampled
  EXPECT_EQ(store_.live.size(), 0u);
  EXPECT_EQ(store_.deaths.size(), 3u);
  // A new thread and a run of the worker: neither the scan nor the reading happens.
  fs::copy(worker_, proc_ + "/task/11820", fs::copy_options::recursive);
  WorkerRan(4, 9, 2, "75570590 0 2\n");
  Interval();
  part_->OnCollectionSetUp(store_);
  EXPECT_EQ(store_.live.size(), 0u);
  EXPECT_EQ(store_.births.size(), 3u);
  // FIL alone is enough: every thread and process alive now is born,
  // counting from its first reading.
  store_.sampled = {6};
  part_->OnQueueAttach(store_);
  EXPECT_EQ(store_.births.size(), 3u + 4u);  // three threads, one process
  const RecordingStore::Inst *pWorker = store_.ByTid(4, 11817);
  ASSERT_NE(pWorker, nullptr);
  EXPECT_NE(store_.ByTid(4, 11820), nullptr);
  EXPECT_NE(store_.ByTid(6, 11815), nullptr);
  EXPECT_EQ(DecodeThd(pWorker->counters), (Thd{0, 0, 0, 0, 0, 0, 25, 5}));
  WorkerRan(5, 10, 2, "75570599 0 3\n");
  Interval();
  EXPECT_EQ(DecodeThd(store_.ByTid(4, 11817)->counters), (Thd{TicksToUs(1), 0, 1, 0, 0, 0, 25, 5}));
  // Sampled again at the next attach: nothing changes.
  part_->OnQueueAttach(store_);
  EXPECT_EQ(store_.births.size(), 7u);
  EXPECT_EQ(store_.deaths.size(), 3u);
}

// A process whose io it may not read is skipped: threads still count.
TEST_F(TaskReplay, UnreadableIoIsSkipped) {
  // Root reads a file whatever its mode: an io file that cannot be opened stands in.
  fs::remove(proc_ + "/io");
  Load();
  EXPECT_EQ(store_.births.size(), 2u);
  EXPECT_EQ(store_.ByTid(6, 11815), nullptr);
  EXPECT_NE(store_.ByTid(4, 11817), nullptr);
}

// A zombie has ended: a scan that finds one never gives it a birth, and a
// first thread that turns into one (waiting for its parent while its
// process's other threads run on) dies, and stays dead in later scans.
TEST_F(TaskReplay, AZombieIsNeverBornAndAThreadTurningZombieDies) {
  const char *const zombie = "11815 (fix prog) Z 1 11806 5395 0 -1 4194304 120 0 0 0 0 0 0 0 17 -3 2 0 915365 0 0\n";
  // A second process that is a zombie already when the part loads.
  fs::copy(proc_, root_ + "/proc/11900", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(root_ + "/proc/11900/task/11817");
  fs::rename(root_ + "/proc/11900/task/11815", root_ + "/proc/11900/task/11900");
  kvttest::WriteFile(root_ + "/proc/11900/task/11900", "stat", zombie);
  Load();
  EXPECT_EQ(store_.births.size(), 3u) << "the zombie 11900 was born";
  EXPECT_EQ(store_.ByTid(4, 11900), nullptr);
  EXPECT_EQ(store_.ByTid(6, 11900), nullptr);

  kvttest::WriteFile(proc_ + "/task/11815", "stat", zombie);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("scan " + std::to_string(i + 1));
    Interval();
    EXPECT_EQ(store_.births.size(), 3u);
    ASSERT_EQ(store_.deaths.size(), 1u);
    EXPECT_EQ(store_.deaths[0].def.text[2].ulFlags, 11815u);
    EXPECT_NE(store_.ByTid(6, 11815), nullptr) << "its process lives on in its other thread";
  }
  fs::remove_all(proc_);
  part_->OnIntervalSleep(store_);
  EXPECT_EQ(store_.births.size(), 3u);
  EXPECT_EQ(store_.deaths.size(), 3u);
  EXPECT_EQ(store_.live.size(), 0u);
}

// A collection's set-up is where instances alive at its start begin to
// count: what they did under an earlier collection is not in its records.
TEST_F(TaskReplay, ACollectionsSetUpCountsFromItsOwnReading) {
  Load();
  part_->OnCollectionSetUp(store_);
  WorkerRan(4, 9, 2, "75570590 0 2\n");
  kvttest::WriteFile(proc_, "io",
                     "rchar: 4980\nwchar: 7013\nsyscr: 9\nsyscw: 9\nread_bytes: 0\nwrite_bytes: 4096\n"
                     "cancelled_write_bytes: 0\n");
  Interval();
  EXPECT_EQ(DecodeThd(store_.ByTid(4, 11817)->counters).ullUser, TicksToUs(3));
  // 1,000 bytes and one call read; the read bytes that went back stay where they were.
  EXPECT_EQ(store_.ByTid(6, 11815)->counters, FilWords({1000, 0, 1, 0, 0, 0}));

  // The next collection begins from where things stand at its set-up.
  part_->OnCollectionSetUp(store_);
  EXPECT_EQ(DecodeThd(store_.ByTid(4, 11817)->counters), (Thd{0, 0, 0, 0, 0, 0, 25, 5}));
  EXPECT_EQ(store_.ByTid(6, 11815)->counters, std::vector<BYTE>(24, 0));
  WorkerRan(6, 10, 2, "85570590 0 3\n");
  Interval();
  EXPECT_EQ(DecodeThd(store_.ByTid(4, 11817)->counters), (Thd{TicksToUs(1), 0, 2, 0, 0, 0, 25, 5}));
  EXPECT_TRUE(store_.deaths.empty());
}

// Past the end of the THD numbers (KVT_THD_NUMBERS=2: one of a thread's
// own, one kept), a process's threads without a number of their own are
// summed in its "(more threads)" instance, tid 0: each from its first
// reading, a gone one to its last, never going back. It dies with its
// process, and its number is kept for the next. The other process finds
// none kept and is in no stream. Each thread without a number of its own
// is counted once.
TEST_F(TaskReplay, ThreadsPastTheNumbersAreSummedInTheirProcesssMoreThreads) {
  // Two processes of three threads each, all at the worker's levels.
  fs::copy(proc_, root_ + "/proc/11900", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (const char *psz : {"11815", "11817"}) fs::remove_all(root_ + "/proc/11900/task/" + psz);
  struct Counts {
    int nMinflt = 1, nUtime = 6, nStime = 0;
    uint64_t ullRunNs = 65570590;
  };
  std::map<pid_t, pid_t> tgidOf;
  std::map<pid_t, Counts> now, atLoad;
  auto dir = [&](pid_t tid) { return root_ + "/proc/" + std::to_string(tgidOf[tid]) + "/task/" + std::to_string(tid); };
  auto write = [&](pid_t tid) {
    const Counts &c = now[tid];
    kvttest::WriteFile(dir(tid), "schedstat", std::to_string(c.ullRunNs) + " 0 2\n");
    kvttest::WriteFile(dir(tid), "stat",
                       std::to_string(tid) + " (w) (x y) R 1 11806 5395 0 -1 4194368 " + std::to_string(c.nMinflt) +
                           " 1 0 0 " + std::to_string(c.nUtime) + " " + std::to_string(c.nStime) +
                           " 0 0 25 5 2 0 915365 10928128 339\n");
  };
  auto add = [&](pid_t tgid, pid_t tid) {
    tgidOf[tid] = tgid;
    if (!fs::exists(dir(tid))) fs::copy(worker_, dir(tid), fs::copy_options::recursive);
    write(tid);
  };
  // Each run of a thread adds its own amounts.
  auto run = [&](pid_t tid) {
    Counts &c = now[tid];
    c.nMinflt += tid % 7;
    c.nUtime += tid % 5 + 1;
    c.nStime += 1;
    c.ullRunNs += 1000000;
    write(tid);
  };
  for (pid_t tid : {11815, 11817, 11818}) add(11815, tid);
  for (pid_t tid : {11900, 11901, 11902}) add(11900, tid);
  Load(2);
  atLoad = now;
  Interval();  // the health area is published at the end of an interval's sleep

  std::vector<const InstanceDef *> own, more;
  for (const InstanceDef &def : store_.births)
    if (BidGroup(def.bid) == 4) (def.text[2].ulFlags == 0 ? more : own).push_back(&def);
  ASSERT_EQ(own.size(), 1u);
  ASSERT_EQ(more.size(), 1u);
  const ULONG ulMore = more[0]->bid;
  const pid_t p = static_cast<pid_t>(more[0]->text[1].ulFlags), q = p == 11815 ? 11900 : 11815;
  const pid_t ownTid = static_cast<pid_t>(own[0]->text[2].ulFlags);
  EXPECT_EQ(ulMore, MakeBid(4, 2));
  EXPECT_EQ(more[0]->text, (std::vector<InstanceEntry>{{"(more threads)", 0}, {"pid", ULONG(p)}, {"tid", 0}}));
  EXPECT_EQ(Unnumbered(), 5u) << "six threads, one with a number of its own";
  std::vector<pid_t> members;
  for (const auto &[tid, tgid] : tgidOf)
    if (tgid == p && tid != ownTid) members.push_back(tid);
  auto sum = [&] {
    Thd t{0, 0, 0, 0, 0, 0, 25, 5};
    for (pid_t tid : members) {
      t.ullUser += TicksToUs(now[tid].nUtime) - TicksToUs(atLoad[tid].nUtime);
      t.ullSys += TicksToUs(now[tid].nStime) - TicksToUs(atLoad[tid].nStime);
      t.ulMinflt += static_cast<uint32_t>(now[tid].nMinflt - atLoad[tid].nMinflt);
    }
    return t;
  };
  EXPECT_EQ(DecodeThd(store_.live.at(ulMore).counters), sum()) << "its members alive before it count from here";

  for (const auto &[tid, tgid] : tgidOf) run(tid);
  Interval();
  EXPECT_EQ(DecodeThd(store_.live.at(ulMore).counters), sum());

  // A member other than the first thread goes; the others run on.
  const pid_t gone = members[0] != p ? members[0] : members[1];
  fs::remove_all(dir(gone));
  for (pid_t tid : members)
    if (tid != gone) run(tid);
  Interval();
  ASSERT_EQ(store_.live.count(ulMore), 1u);
  EXPECT_EQ(DecodeThd(store_.live.at(ulMore).counters), sum()) << "the gone one at its last reading";

  // The whole of p goes: its "(more threads)" dies with what it showed.
  const Thd last = sum();
  fs::remove_all(root_ + "/proc/" + std::to_string(p));
  part_->OnIntervalSleep(store_);
  EXPECT_EQ(store_.live.count(ulMore), 0u);
  const RecordingStore::Inst *pDead = nullptr;
  for (const RecordingStore::Inst &inst : store_.deaths)
    if (inst.def.bid == ulMore) pDead = &inst;
  ASSERT_NE(pDead, nullptr);
  EXPECT_EQ(DecodeThd(pDead->counters), last);
  for (const InstanceDef &def : store_.births)
    EXPECT_FALSE(BidGroup(def.bid) == 4 && def.text[1].ulFlags == ULONG(q) && def.text[2].ulFlags == 0)
        << "no number was kept for " << q;

  // Two new threads of q: past the numbers (one may take the number p's
  // thread held), one at least joins q's "(more threads)", on the number
  // that p's had.
  for (pid_t tid : {11905, 11906}) add(q, tid);
  Interval();
  const InstanceDef *pQ = nullptr;
  size_t nOwn = 0;
  for (const InstanceDef &def : store_.births) {
    if (BidGroup(def.bid) != 4) continue;
    if (def.text[2].ulFlags != 0) ++nOwn;
    if (def.text[1].ulFlags == ULONG(q) && def.text[2].ulFlags == 0) pQ = &def;
  }
  ASSERT_NE(pQ, nullptr);
  EXPECT_EQ(pQ->bid, ulMore);
  EXPECT_EQ(Unnumbered(), 8u - nOwn) << "eight threads, " << nOwn << " with numbers of their own";
  Interval();
  EXPECT_EQ(Unnumbered(), 8u - nOwn) << "once for each thread, not at each interval";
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

// KVT_THD_NUMBERS: a count from 2 to 65535, alone or with :PID after it;
// anything else leaves the whole group after a message.
TEST(TaskSettings, TheThreadNumbersAreACountFrom2To65535ForAllOrOneProcess) {
  struct Case {
    const char *pszValue;
    ULONG ulNumbers;
    pid_t pid;
  } const cases[] = {{"16", 16, 0}, {"2", 2, 0},     {"65535", 65535, 0},    {"8:4242", 8, 4242},
                     {"1", 0, 0},   {"65536", 0, 0}, {"-8", 0, 0},           {"16x", 0, 0},
                     {"16:", 0, 0}, {"16:0", 0, 0},  {"16:-5", 0, 0},        {"16:12a", 0, 0},
                     {":5", 0, 0},  {"", 0, 0},      {"16:4294967296", 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszValue);
    setenv("KVT_THD_NUMBERS", c.pszValue, 1);
    Settings settings = ReadSettings();
    EXPECT_EQ(settings.ulThdNumbers, c.ulNumbers);
    EXPECT_EQ(settings.thdNumbersPid, c.pid);
  }
  unsetenv("KVT_THD_NUMBERS");
  EXPECT_EQ(ReadSettings().ulThdNumbers, 0u);
}

}  // namespace
