// The system-wide groups of the machine source: "CPU" with one instance per
// online processor, "MEM", one "DISK nn" per whole block device and
// "NETWKST", read from /proc under the root directory at every refresh. A
// disk that appears later takes the next free "DISK nn" and is announced.
// A file that cannot be read or parsed is reported once and its groups keep
// their last values until it reads well again.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "counters/linux/sysfile.h"
#include "counters/linux/sysparse.h"
#include "counters/linux/syspart.h"
#include "internal/diag.h"
#include "internal/errors.h"
#include "internal/perfhooks.h"
#include "kvtcoding.h"
#include "pvw2.h"

namespace host::perf::lnx {
namespace {

constexpr uint64_t kTimerHz = 1000000;

USHORT SizeOf(ULONG ulKind) {
  switch (ulKind) {
    case TBN_FL_CT_TIMR:
    case PERF_IDLE_TIMER:
      return 8;
    case TBN_FL_CT_QLEN:
      return 12;
    default:
      return 4;
  }
}

std::vector<CounterDef> Counters(const std::vector<std::pair<std::string, ULONG>> &list,
                                 const std::string &prefix = "") {
  std::vector<CounterDef> defs;
  defs.reserve(list.size());
  for (const auto &[name, ulKind] : list) defs.push_back(CounterDef{prefix + name, ulKind, SizeOf(ulKind)});
  return defs;
}

const std::vector<std::pair<std::string, ULONG>> kCpuCounters = {
    {"user", TBN_FL_CT_TIMR},           {"nice", TBN_FL_CT_TIMR},   {"system", TBN_FL_CT_TIMR},
    {"idle", PERF_IDLE_TIMER},          {"iowait", TBN_FL_CT_TIMR}, {"irq", TBN_FL_CT_TIMR},
    {"softirq", TBN_FL_CT_TIMR},        {"steal", TBN_FL_CT_TIMR},  {"interrupts", TBN_FL_CT_CNT},
    {"context switches", TBN_FL_CT_CNT}};

const std::vector<std::pair<std::string, ULONG>> kMemCounters = {
    {"total KiB", PERF_CTR_STATE},       {"free KiB", PERF_CTR_STATE},        {"available KiB", PERF_CTR_STATE},
    {"buffers KiB", PERF_CTR_STATE},     {"cached KiB", PERF_CTR_STATE},      {"swap total KiB", PERF_CTR_STATE},
    {"swap free KiB", PERF_CTR_STATE},   {"dirty KiB", PERF_CTR_STATE},       {"page faults", TBN_FL_CT_CNT},
    {"major faults", TBN_FL_CT_CNT},     {"paged in KiB", TBN_FL_CT_CNT},     {"paged out KiB", TBN_FL_CT_CNT},
    {"swapped in pages", TBN_FL_CT_CNT}, {"swapped out pages", TBN_FL_CT_CNT}};

// Each name is preceded by the device's ("vda reads"): the group's text
// block is where a reader finds which device a "DISK nn" is.
const std::vector<std::pair<std::string, ULONG>> kDiskCounters = {
    {"reads", TBN_FL_CT_CNT},           {"reads merged", TBN_FL_CT_CNT},  {"sectors read", TBN_FL_CT_CNT},
    {"time reading", TBN_FL_CT_TIMR},   {"writes", TBN_FL_CT_CNT},        {"writes merged", TBN_FL_CT_CNT},
    {"sectors written", TBN_FL_CT_CNT}, {"time writing", TBN_FL_CT_TIMR}, {"time busy", TBN_FL_CT_TIMR},
    {"queue", TBN_FL_CT_QLEN}};

const std::vector<std::pair<std::string, ULONG>> kNetCounters = {
    {"bytes received", TBN_FL_CT_CNT}, {"packets received", TBN_FL_CT_CNT}, {"receive errors", TBN_FL_CT_CNT},
    {"receive drops", TBN_FL_CT_CNT},  {"bytes sent", TBN_FL_CT_CNT},       {"packets sent", TBN_FL_CT_CNT},
    {"send errors", TBN_FL_CT_CNT},    {"send drops", TBN_FL_CT_CNT}};

// A counter area written in counter order.
class Area {
 public:
  void Count(uint64_t ull) { Put32(static_cast<uint32_t>(ull)); }
  void Level(uint64_t ull) { Put32(static_cast<uint32_t>(std::min<uint64_t>(ull, 0xFFFFFFFFu))); }
  void Timer(uint64_t ull) {
    // Bit 63 set would mean a running timer; no count since boot gets there.
    ull &= 0x7FFFFFFFFFFFFFFFull;
    b_.resize(b_.size() + 8);
    PutLe64(b_.data() + b_.size() - 8, ull);
  }
  // A queue: the low word at +0 (high word 0, so nothing is added for a
  // running timer) and the length at +8.
  void Queue(uint32_t ulLow, uint32_t ulLength) {
    Put32(ulLow);
    Put32(0);
    Put32(ulLength);
  }
  const BYTE *Data() const { return b_.data(); }
  ULONG Size() const { return static_cast<ULONG>(b_.size()); }

 private:
  void Put32(uint32_t ul) {
    b_.resize(b_.size() + 4);
    PutLe32(b_.data() + b_.size() - 4, ul);
  }
  std::vector<BYTE> b_;
};

uint64_t Ticks(uint64_t ullClock) {
  static const long lHz = sysconf(_SC_CLK_TCK);
  return TicksFromClock(ullClock, lHz > 0 ? static_cast<uint64_t>(lHz) : 100, kTimerHz);
}

// The kernel's iowait (and on some kernels idle) can step back a little
// when a processor's idle time is accounted late: a counter published
// lower than before would read as a wrap of the whole counter downstream.
// Each field is held at the highest value seen until the kernel's passes it.
CpuTimes HeldHigh(CpuTimes *pHeld, const CpuTimes &now) {
  CpuTimes &h = *pHeld;
  for (auto field : {&CpuTimes::user, &CpuTimes::nice, &CpuTimes::system, &CpuTimes::idle, &CpuTimes::iowait,
                     &CpuTimes::irq, &CpuTimes::softirq, &CpuTimes::steal})
    h.*field = std::max(h.*field, now.*field);
  return h;
}

Area CpuArea(const CpuTimes &t, uint64_t ullInterrupts, uint64_t ullContext) {
  Area a;
  for (uint64_t ull : {t.user, t.nice, t.system, t.idle, t.iowait, t.irq, t.softirq, t.steal}) a.Timer(Ticks(ull));
  a.Count(ullInterrupts);
  a.Count(ullContext);
  return a;
}

// A file read and parsed; what went wrong is reported once, until it
// reads well again.
class Watched {
 public:
  explicit Watched(std::string path) : file_(std::move(path)) {}

  template <class T>
  bool Get(bool (*parse)(std::string_view, T *, ParseError *), T *pOut) {
    std::string_view text;
    if (int err = file_.Read(&text)) {
      Report(FromErrno(err), "cannot read " + file_.Path() + ": " + strerror(err));
      return false;
    }
    ParseError pe;
    if (!parse(text, pOut, &pe)) {
      std::string where = file_.Path() + (pe.uLine != 0 ? " line " + std::to_string(pe.uLine) : "");
      Report(ERROR_INVALID_PARAMETER, where + ": " + pe.what);
      return false;
    }
    bReported_ = false;
    return true;
  }

 private:
  void Report(ULONG rc, const std::string &text) {
    if (bReported_) return;
    bReported_ = true;
    Diag(rc, "machine counters: %s; the counters from it keep their last values", text.c_str());
  }
  KernelFile file_;
  bool bReported_ = false;
};

void Check(APIRET rc, const char *pszWhat, unsigned u) {
  if (rc != NO_ERROR) Diag(rc, "machine counters: %s %u failed", pszWhat, u);
}

struct Disk {
  std::string name;
  USHORT usGroup;
  bool bGone = false;  // reported missing from diskstats
};

class SystemPart final : public Part {
 public:
  SystemPart(const Settings &settings, std::function<uint64_t()> clock)
      : settings_(settings),
        clock_(std::move(clock)),
        stat_(UnderRoot(settings, "/proc/stat")),
        meminfo_(UnderRoot(settings, "/proc/meminfo")),
        vmstat_(UnderRoot(settings, "/proc/vmstat")),
        diskstats_(UnderRoot(settings, "/proc/diskstats")),
        netdev_(UnderRoot(settings, "/proc/net/dev")) {}

  void Load(Store &store) override {
    LoadCpu(store);
    LoadMem(store);
    LoadDisks(store);
    LoadNet(store);
  }
  void OnIntervalSleep(Store &) override {}
  void Refresh(Store &store) override {
    if (bCpu_ && Wanted(store, kCpuGroup)) RefreshCpu(store);
    if (bMem_ && Wanted(store, kMemGroup)) RefreshMem(store);
    if (bDisks_ && AnyDiskWanted(store)) RefreshDisks(store);
    if (bNet_ && Wanted(store, kNetGroup)) RefreshNet(store);
  }
  void OnQueueAttach(Store &) override { bSelective_ = true; }

 private:
  // Asked at every refresh: a disk that comes during a collection is
  // sampled once the reader has taken its group's birth.
  bool Wanted(Store &store, USHORT usGroup) const { return !bSelective_ || store.Sampled(usGroup); }
  bool AnyDiskWanted(Store &store) const {
    if (!bSelective_) return true;
    return std::any_of(disks_.begin(), disks_.end(), [&](const Disk &d) { return Wanted(store, d.usGroup); });
  }

  // ---- CPU ----
  void LoadCpu(Store &store) {
    StatInfo info;
    if (!stat_.Get(ParseStat, &info)) return;
    GroupDef def;
    def.usGroup = kCpuGroup;
    def.name = "CPU";
    def.counters = Counters(kCpuCounters);
    if (APIRET rc = store.DefineGroup(def)) return Check(rc, "defining group", kCpuGroup);
    bCpu_ = true;
    WriteCpu(store, info);
  }

  void RefreshCpu(Store &store) {
    StatInfo info;
    if (stat_.Get(ParseStat, &info)) WriteCpu(store, info);
  }

  // Processors that came online are born, those gone offline die with
  // their last values; then every block gets this reading.
  void WriteCpu(Store &store, const StatInfo &info) {
    std::vector<unsigned> now;
    for (const CpuLine &c : info.cpus) now.push_back(c.uCpu);
    for (auto it = cpus_.begin(); it != cpus_.end();) {
      if (std::find(now.begin(), now.end(), *it) == now.end()) {
        Check(store.Death(MakeBid(kCpuGroup, static_cast<USHORT>(*it + 1))), "death of processor", *it);
        it = cpus_.erase(it);
      } else {
        ++it;
      }
    }
    Area total = CpuArea(HeldHigh(&heldTotal_, info.total), info.ullInterrupts, info.ullContext);
    Check(store.SetCounters(MakeBid(kCpuGroup, 0), 0, total.Data(), total.Size()), "writing group", kCpuGroup);
    for (const CpuLine &c : info.cpus) {
      ULONG bid = MakeBid(kCpuGroup, static_cast<USHORT>(c.uCpu + 1));
      if (std::find(cpus_.begin(), cpus_.end(), c.uCpu) == cpus_.end()) {
        InstanceDef def;
        def.bid = bid;
        def.text = {InstanceEntry{"cpu" + std::to_string(c.uCpu), 0}, InstanceEntry{"processor", c.uCpu}};
        if (APIRET rc = store.Birth(def)) {
          Check(rc, "birth of processor", c.uCpu);
          continue;
        }
        cpus_.push_back(c.uCpu);
        held_[c.uCpu] = c.times;  // born again: from its new values
      }
      // Counts are machine-wide only; a processor's are 0.
      Area a = CpuArea(HeldHigh(&held_[c.uCpu], c.times), 0, 0);
      Check(store.SetCounters(bid, 0, a.Data(), a.Size()), "writing processor", c.uCpu);
    }
  }

  // ---- MEM ----
  void LoadMem(Store &store) {
    MemInfo mem;
    if (!meminfo_.Get(ParseMemInfo, &mem)) return;
    GroupDef def;
    def.usGroup = kMemGroup;
    def.name = "MEM";
    def.counters = Counters(kMemCounters);
    if (APIRET rc = store.DefineGroup(def)) return Check(rc, "defining group", kMemGroup);
    bMem_ = true;
    mem_ = mem;
    vmstat_.Get(ParseVmStat, &vm_);
    WriteMem(store);
  }

  // Either file may fail alone; the other's values still go in.
  void RefreshMem(Store &store) {
    MemInfo mem;
    if (meminfo_.Get(ParseMemInfo, &mem)) mem_ = mem;
    VmInfo vm;
    if (vmstat_.Get(ParseVmStat, &vm)) vm_ = vm;
    WriteMem(store);
  }

  void WriteMem(Store &store) {
    const MemInfo &m = mem_;
    Area a;
    for (uint64_t ull : {m.total, m.free, m.available, m.buffers, m.cached, m.swapTotal, m.swapFree, m.dirty})
      a.Level(ull);
    for (uint64_t ull : {vm_.pgfault, vm_.pgmajfault, vm_.pgpgin, vm_.pgpgout, vm_.pswpin, vm_.pswpout}) a.Count(ull);
    Check(store.SetCounters(MakeBid(kMemGroup, 0), 0, a.Data(), a.Size()), "writing group", kMemGroup);
  }

  // ---- DISK nn ----
  // The names in /sys/block, and whether the directory could be listed.
  bool SysBlock(std::vector<std::string> *pNames) {
    std::string dir = UnderRoot(settings_, "/sys/block");
    DIR *pd = opendir(dir.c_str());
    if (pd == nullptr) {
      if (!bSysBlockReported_)
        Diag(FromErrno(errno), "machine counters: cannot list %s (%s); whole disks are told from their names",
             dir.c_str(), strerror(errno));
      bSysBlockReported_ = true;
      return false;
    }
    while (dirent *pe = readdir(pd))
      if (pe->d_name[0] != '.') pNames->push_back(pe->d_name);
    closedir(pd);
    return true;
  }

  void LoadDisks(Store &store) {
    std::vector<DiskLine> lines;
    if (!diskstats_.Get(ParseDiskStats, &lines)) return;
    bDisks_ = true;
    AddDisks(store, lines, false);
    WriteDisks(store, lines, clock_());
  }

  void RefreshDisks(Store &store) {
    std::vector<DiskLine> lines;
    if (!diskstats_.Get(ParseDiskStats, &lines)) return;
    // Another set of lines than last time: a device came or went.
    bool bChanged = lines.size() != lineNames_.size();
    for (size_t i = 0; !bChanged && i < lines.size(); ++i) bChanged = lines[i].name != lineNames_[i];
    if (bChanged) AddDisks(store, lines, true);
    WriteDisks(store, lines, clock_());
  }

  // Whole disks not yet followed take the next free groups in name order,
  // so that the groups of the disks already known keep their numbers; one
  // that comes while the queue may be attached is announced by the birth
  // of its group.
  void AddDisks(Store &store, const std::vector<DiskLine> &lines, bool bAnnounce) {
    lineNames_.clear();
    for (const DiskLine &d : lines) lineNames_.push_back(d.name);
    std::vector<std::string> sysBlock;
    bool bKnown = SysBlock(&sysBlock);
    size_t uNone = 0;
    std::string leftOut;
    for (const std::string &name : WholeDisks(sysBlock, bKnown, lines, SIZE_MAX, &uNone)) {
      if (std::any_of(disks_.begin(), disks_.end(), [&](const Disk &d) { return d.name == name; })) continue;
      if (disks_.size() == kDiskGroups) {
        leftOut += " " + name;
        continue;
      }
      char szName[32];
      snprintf(szName, sizeof szName, "DISK %02zu", disks_.size() + 1);
      GroupDef def;
      def.usGroup = static_cast<USHORT>(kFirstDiskGroup + disks_.size());
      def.name = szName;
      def.counters = Counters(kDiskCounters, name + " ");
      if (APIRET rc = store.DefineGroup(def)) return Check(rc, "defining group", def.usGroup);
      disks_.push_back(Disk{name, def.usGroup});
      if (bAnnounce) Check(store.GroupBirth(def.usGroup), "birth of group", def.usGroup);
    }
    if (!leftOut.empty() && leftOut != leftOut_)
      Diag(0, "machine counters: whole disks beyond the %u groups \"DISK nn\" are left out:%s",
           static_cast<unsigned>(kDiskGroups), leftOut.c_str());
    leftOut_ = leftOut;
  }

  void WriteDisks(Store &store, const std::vector<DiskLine> &lines, uint64_t ullReadTicks) {
    for (Disk &disk : disks_) {
      if (!Wanted(store, disk.usGroup)) continue;
      auto it = std::find_if(lines.begin(), lines.end(), [&](const DiskLine &d) { return d.name == disk.name; });
      if (it == lines.end()) {
        if (!disk.bGone)
          Diag(ERROR_INVALID_PARAMETER, "machine counters: %s is no longer in %s; \"DISK %02u\" keeps its last values",
               disk.name.c_str(), UnderRoot(settings_, "/proc/diskstats").c_str(),
               static_cast<unsigned>(disk.usGroup - kFirstDiskGroup + 1));
        disk.bGone = true;
        continue;
      }
      disk.bGone = false;
      const DiskLine &d = *it;
      Area a;
      a.Count(d.reads);
      a.Count(d.readsMerged);
      a.Count(d.sectorsRead);
      a.Timer(d.msReading * 1000);
      a.Count(d.writes);
      a.Count(d.writesMerged);
      a.Count(d.sectorsWritten);
      a.Timer(d.msWriting * 1000);
      a.Timer(d.msBusy * 1000);
      // The weighted time in ticks less the reading's moment times the
      // requests in flight: the encoder adds its stamp times the length,
      // which extends the integral from this reading to the stamp.
      auto ulLength = static_cast<uint32_t>(d.inFlight);
      a.Queue(static_cast<uint32_t>(d.msWeighted * 1000) - static_cast<uint32_t>(ullReadTicks) * ulLength, ulLength);
      Check(store.SetCounters(MakeBid(disk.usGroup, 0), 0, a.Data(), a.Size()), "writing group", disk.usGroup);
    }
  }

  // ---- NETWKST ----
  void LoadNet(Store &store) {
    std::vector<NetLine> lines;
    if (!netdev_.Get(ParseNetDev, &lines)) return;
    GroupDef def;
    def.usGroup = kNetGroup;
    def.name = "NETWKST";
    def.counters = Counters(kNetCounters);
    if (APIRET rc = store.DefineGroup(def)) return Check(rc, "defining group", kNetGroup);
    bNet_ = true;
    for (const NetLine &n : lines) {
      if (n.name == "lo") continue;
      Add(&net_, n.counts, nullptr);
      ifaces_[n.name] = n.counts;
    }
    WriteNet(store);
  }

  // The sums grow by each interface's growth since the last reading; an
  // interface seen for the first time counts from now, one that went keeps
  // what it gave, and one whose counters fell was made anew and counts
  // from 0.
  static void Add(NetCounts *pSum, const NetCounts &cur, const NetCounts *pPrev) {
    const NetCounts zero;
    const NetCounts &p = pPrev ? *pPrev : zero;
    uint64_t NetCounts::*const fields[] = {&NetCounts::rxBytes,  &NetCounts::rxPackets, &NetCounts::rxErrors,
                                           &NetCounts::rxDrops,  &NetCounts::txBytes,   &NetCounts::txPackets,
                                           &NetCounts::txErrors, &NetCounts::txDrops};
    bool bRestarted = false;
    for (auto f : fields) bRestarted = bRestarted || cur.*f < p.*f;
    for (auto f : fields) pSum->*f += bRestarted ? cur.*f : cur.*f - p.*f;
  }

  void RefreshNet(Store &store) {
    std::vector<NetLine> lines;
    if (!netdev_.Get(ParseNetDev, &lines)) return;
    std::map<std::string, NetCounts> now;
    for (const NetLine &n : lines) {
      if (n.name == "lo") continue;
      auto it = ifaces_.find(n.name);
      if (it != ifaces_.end()) Add(&net_, n.counts, &it->second);
      now[n.name] = n.counts;
    }
    ifaces_ = std::move(now);
    WriteNet(store);
  }

  void WriteNet(Store &store) {
    Area a;
    for (uint64_t ull : {net_.rxBytes, net_.rxPackets, net_.rxErrors, net_.rxDrops, net_.txBytes, net_.txPackets,
                         net_.txErrors, net_.txDrops})
      a.Count(ull);
    Check(store.SetCounters(MakeBid(kNetGroup, 0), 0, a.Data(), a.Size()), "writing group", kNetGroup);
  }

  Settings settings_;
  std::function<uint64_t()> clock_;
  Watched stat_, meminfo_, vmstat_, diskstats_, netdev_;
  bool bCpu_ = false, bMem_ = false, bDisks_ = false, bNet_ = false;
  bool bSelective_ = false;            // a queue was attached: only the sampled groups are refreshed
  std::vector<unsigned> cpus_;         // online processors with a live instance
  CpuTimes heldTotal_;                 // the highest times published, machine-wide
  std::map<unsigned, CpuTimes> held_;  // and per processor
  MemInfo mem_;
  VmInfo vm_;
  std::vector<Disk> disks_;             // in group order
  std::vector<std::string> lineNames_;  // the names of the last diskstats read
  std::string leftOut_;                 // whole disks without a group, as last reported
  bool bSysBlockReported_ = false;
  NetCounts net_;                            // sums over the interfaces other than lo
  std::map<std::string, NetCounts> ifaces_;  // their last readings
};

}  // namespace

std::unique_ptr<Part> MakeSystemPart(const Settings &settings, std::function<uint64_t()> clock) {
  return std::make_unique<SystemPart>(settings, std::move(clock));
}

std::unique_ptr<Part> MakeSystemPart(const Settings &settings) { return MakeSystemPart(settings, RealTicks); }

}  // namespace host::perf::lnx
