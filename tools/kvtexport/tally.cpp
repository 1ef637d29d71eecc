// Keeping the sums, and turning them into metric families: a group's
// counters become Prometheus names in base units (timer ticks as seconds,
// KiB and disk sectors as bytes), processors and disks become labels.
#include "tally.h"

#include <algorithm>
#include <tuple>

#include "disks.h"
#include "kvthealth.h"
#include "kvtstream.h"
#include "names.h"
#include "reading.h"

namespace kvtexport {

namespace {

constexpr uint16_t kCpuCode = 3;  // CPU's ordinal (kvtgroups.h)
constexpr double kSectorBytes = 512;
constexpr double kKiB = 1024;

// How one counter of a group is exposed.
struct Metric {
  std::string name;   // the family's, counters without "_total"
  double dScale = 1;  // raw value to base units (timers: to ticks; Seconds() divides)
  bool bTimer = false;
  kvt::Measure measure = kvt::Measure::Level;
};

// Moves the word "bytes" to the end and turns "kib" into it, so that a
// byte count reads as Prometheus names them: "bytes received" is
// received_bytes, "free KiB" free_bytes (times 1024).
std::string BytesLast(const std::string &snake, double *pdScale) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at <= snake.size()) {
    size_t end = snake.find('_', at);
    if (end == std::string::npos) end = snake.size();
    words.push_back(snake.substr(at, end - at));
    at = end + 1;
  }
  bool bBytes = false;
  std::string out;
  for (const std::string &w : words) {
    if (w == "bytes" || w == "kib") {
      if (w == "kib") *pdScale *= kKiB;
      bBytes = true;
      continue;
    }
    if (!out.empty()) out += '_';
    out += w;
  }
  if (bBytes) out += out.empty() ? "bytes" : "_bytes";
  return out;
}

Metric MetricOf(const kvt::Group &group, const kvt::Counter &counter, const std::string &prefix) {
  Metric m;
  m.measure = kvt::MeasureOf(counter.ulKind);
  m.bTimer = m.measure == kvt::Measure::Percent;
  std::string base = Snake(kvt::BaseName(group, counter));
  const kvt::DiskCounter role = kvt::DiskCounterOf(group, counter);
  if (role == kvt::DiskCounter::SectorsRead || role == kvt::DiskCounter::SectorsWritten) {
    base = role == kvt::DiskCounter::SectorsRead ? "read_bytes" : "written_bytes";
    m.dScale = kSectorBytes;
  } else {
    base = BytesLast(base, &m.dScale);
  }
  if (base.empty()) base = "value";
  if (m.bTimer) base += "_seconds";
  if (m.measure == kvt::Measure::Average) base += "_length";
  m.name = prefix + "_" + base;
  return m;
}

// Families by name, so that the groups of several disks share theirs.
class FamilySet {
 public:
  Family &Get(const std::string &name, bool bCounter, const std::string &help) {
    auto it = index_.find(name);
    if (it != index_.end()) return list_[it->second];
    index_.emplace(name, list_.size());
    list_.push_back(Family{name, bCounter, help, {}});
    return list_.back();
  }
  std::vector<Family> Take() { return std::move(list_); }

 private:
  std::vector<Family> list_;
  std::map<std::string, size_t> index_;
};

std::string Quoted(const char *pszName, const std::string &value) {
  return std::string(pszName) + "=\"" + LabelValue(value) + "\"";
}

bool HasTimer(const kvt::Group &group) {
  return std::any_of(group.counters.begin(), group.counters.end(),
                     [](const kvt::Counter &c) { return kvt::MeasureOf(c.ulKind) == kvt::Measure::Percent; });
}

// The work a data record shows for ranking: its timers' ticks in a group
// with timers (threads' CPU time), else its counts (a process's file I/O).
double Work(const kvt::Record &record, bool bTimers) {
  double d = 0;
  for (const kvt::Value &v : record.values) {
    const kvt::Measure m = kvt::MeasureOf(v.pCounter->ulKind);
    if ((bTimers && m == kvt::Measure::Percent) || (!bTimers && m == kvt::Measure::Rate)) d += v.ulRaw;
  }
  return d;
}

// The same over a process's sums since the start.
double SumWork(const kvt::Group &group, const std::vector<double> &sums, bool bTimers) {
  double d = 0;
  for (size_t i = 0; i < sums.size() && i < group.counters.size(); ++i) {
    const kvt::Measure m = kvt::MeasureOf(group.counters[i].ulKind);
    if ((bTimers && m == kvt::Measure::Percent) || (!bTimers && m == kvt::Measure::Rate)) d += sums[i];
  }
  return d;
}

size_t IndexOf(const kvt::Group &group, const kvt::Counter *pCounter) {
  return static_cast<size_t>(pCounter - group.counters.data());
}

std::string TaskPrefix(const kvt::Group &group) {
  if (group.usCode == KVT_GROUP_THD) return "kvt_process";
  if (group.usCode == KVT_GROUP_FIL) return "kvt_process_file";
  return "kvt_" + Snake(group.name);
}

}  // namespace

// Every group's own node is there from the start: the daemon writes a
// record only when something moved, and a quiet group still has its series.
Tally::Tally(const kvt::Catalog &catalog, unsigned uTop) : catalog_(catalog), uTop_(uTop) {
  for (const kvt::Group &group : catalog_.groups) {
    if (kvt::IsTaskCode(group.usCode)) continue;
    NodeSums &node = nodes_[{group.usCode, 0}];
    node.values.resize(group.counters.size());
    node.lengths.resize(group.counters.size());
  }
}

double Tally::Seconds(double dTicks) const { return catalog_.ulTimerHz != 0 ? dTicks / catalog_.ulTimerHz : 0; }

void Tally::Add(const kvt::Stream &stream, bool bFull) {
  ++ulStreams_;
  if (bFull) ++ulFull_;
  for (auto &[pid, proc] : procs_) proc.busy.clear();
  // The first stream's births are the threads found at the start, not born.
  const bool bCountBirths = ulStreams_ > 1;
  for (const kvt::Record &record : stream.records) {
    switch (record.type) {
      case kvt::RecordType::Birth:
        AddBirth(record, bCountBirths);
        break;
      case kvt::RecordType::Data:
        AddData(record);
        break;
      case kvt::RecordType::Death:
        AddDeath(record, bCountBirths);
        break;
    }
  }
  // A process seen only in data records (its births came before a reset)
  // has no node to end it: its sums go to "other" at once.
  std::vector<uint32_t> gone;
  for (const auto &[pid, proc] : procs_)
    if (proc.cLive <= 0) gone.push_back(pid);
  for (uint32_t pid : gone) Retire(pid);
}

namespace {

// A process's THD instance of tid 0 sums its threads past the end of the
// instance numbers: no thread of its own, and its name is not the process's.
bool IsThread(const kvt::Record &record) { return record.pGroup->usCode == KVT_GROUP_THD && record.ulTid != 0; }
bool IsNamed(const kvt::Record &record) { return record.pGroup->usCode != KVT_GROUP_THD || record.ulTid != 0; }

}  // namespace

void Tally::AddBirth(const kvt::Record &record, bool bCount) {
  const uint16_t usCode = record.pGroup->usCode;
  if (!kvt::IsTaskCode(usCode) || record.ulBid == 0) return;
  if (IsThread(record)) {
    ++llLiveThreads_;
    if (bCount) ++ulBirths_;
  }
  Process &proc = procs_[record.ulPid];
  ++proc.cLive;
  const bool bMain = usCode == KVT_GROUP_THD && record.ulTid == record.ulPid;
  if (bMain || (!proc.bMainNamed && proc.comm.empty() && IsNamed(record))) proc.comm = record.name;
  proc.bMainNamed = proc.bMainNamed || bMain;
}

void Tally::AddDeath(const kvt::Record &record, bool bCount) {
  const uint16_t usCode = record.pGroup->usCode;
  if (!kvt::IsTaskCode(usCode) || record.ulBid == 0) return;
  if (IsThread(record)) {
    if (llLiveThreads_ > 0) --llLiveThreads_;
    if (bCount) ++ulDeaths_;
  }
  auto it = procs_.find(record.ulPid);
  if (it != procs_.end()) --it->second.cLive;
}

void Tally::Retire(uint32_t ulPid) {
  auto it = procs_.find(ulPid);
  if (it == procs_.end()) return;
  for (const auto &[usCode, sums] : it->second.sums) {
    std::vector<double> &into = retired_[usCode];
    into.resize(sums.size());
    for (size_t i = 0; i < sums.size(); ++i) into[i] += sums[i];
  }
  procs_.erase(it);
}

void Tally::AddData(const kvt::Record &record) {
  const kvt::Group &group = *record.pGroup;
  if (kvt::IsTaskCode(group.usCode)) {
    if (record.ulBid != 0) AddTask(record);
    return;
  }
  if (!record.bKnown) return;  // no node to add it to
  const uint32_t ulInstance = record.ulBid & 0xFFFFu;
  if (ulInstance != 0) instanced_[group.usCode] = true;
  NodeSums &node = nodes_[{group.usCode, ulInstance}];
  node.values.resize(group.counters.size());
  node.lengths.resize(group.counters.size());
  for (const kvt::Value &v : record.values) {
    const size_t i = IndexOf(group, v.pCounter);
    if (kvt::MeasureOf(v.pCounter->ulKind) == kvt::Measure::Level) {
      node.values[i] = v.ulRaw;
    } else {
      node.values[i] += v.ulRaw;
      node.lengths[i] = v.ulLength;
    }
  }
}

void Tally::AddTask(const kvt::Record &record) {
  const kvt::Group &group = *record.pGroup;
  Process &proc = procs_[record.ulPid];
  if (proc.comm.empty()) proc.comm = record.name;
  std::vector<double> &sums = proc.sums[group.usCode];
  sums.resize(group.counters.size());
  for (const kvt::Value &v : record.values)
    if (kvt::MeasureOf(v.pCounter->ulKind) != kvt::Measure::Level) sums[IndexOf(group, v.pCounter)] += v.ulRaw;
  proc.busy[group.usCode] += Work(record, HasTimer(group));
  // A thread born and ended within the interval: what it did is in this
  // record alone, and no reading of /proc ever saw it.
  if (group.usCode == KVT_GROUP_THD && record.form == kvt::Form::Absolute) {
    ++ulShortLived_;
    dShortLivedTicks_ += Work(record, true);
  }
}

std::vector<Family> Tally::Families() const {
  std::vector<Family> out;
  OwnFamilies(&out);
  FamilySet families;
  std::vector<Family> groups;
  for (const kvt::Group &group : catalog_.groups) {
    if (kvt::IsTaskCode(group.usCode)) {
      TaskFamilies(group, &out);
    } else {
      GroupFamilies(group, &groups);
    }
  }
  // The disks' groups name the same families: one HELP and TYPE each.
  for (Family &f : groups) {
    Family &into = families.Get(f.name, f.bCounter, f.help);
    into.samples.insert(into.samples.end(), f.samples.begin(), f.samples.end());
  }
  for (Family &f : families.Take()) out.push_back(std::move(f));
  return out;
}

void Tally::OwnFamilies(std::vector<Family> *pOut) const {
  auto add = [&](const char *pszName, bool bCounter, const char *pszHelp, double d) {
    pOut->push_back(Family{pszName, bCounter, pszHelp, {Sample{"", d}}});
  };
  add("kvt_exporter_streams_read", true, "Streams read from the collector daemon.", static_cast<double>(ulStreams_));
  add("kvt_exporter_streams_carried_over", true,
      "Streams that filled the buffer: records of theirs came in the next stream.", static_cast<double>(ulFull_));
  add("kvt_exporter_stream_errors", true, "Streams that did not decode whole.", static_cast<double>(ulDecodeErrors_));
  add("kvt_exporter_last_collection_seconds", false, "Time taken to decode and sum the last stream.", dCollection_);
  add("kvt_exporter_process_events_lost", true,
      "Process events the counter source lost since its daemon started; a rescan of /proc found their threads.",
      static_cast<double>(ullLostEvents_));
  add("kvt_source_ends_unfinished", true,
      "Threads and processes that ended without the kernel's final figures since the daemon started: their last "
      "reading stands, and what they did after it is missing from every series.",
      static_cast<double>(ullUnfinishedEnds_));
  add("kvt_source_instances_unnumbered", true,
      "Threads and processes that found no instance number of their own free (65,535 a group) since the daemon "
      "started: such a thread is summed in its process's series through a \"(more threads)\" instance while the "
      "numbers kept for those last; the others are in no series.",
      static_cast<double>(ullUnnumbered_));
  // One series per way, 1 for the way of the moment, as a state set.
  if (ulProcEvents_ != KVT_PROC_EVENTS_UNKNOWN) {
    Family f{"kvt_source_process_events", false,
             "How the counter source learns of births and deaths: 1 for the way it uses. on: the kernel's "
             "process events; off: scans of /proc, as asked; unavailable: scans, as the events do not reach the source "
             "(no right to them, or none come into this network namespace); pid_namespace: scans, as events would "
             "carry ids of another PID namespace.",
             {}};
    const std::pair<uint32_t, const char *> states[] = {{KVT_PROC_EVENTS_ON, "on"},
                                                        {KVT_PROC_EVENTS_OFF, "off"},
                                                        {KVT_PROC_EVENTS_UNAVAILABLE, "unavailable"},
                                                        {KVT_PROC_EVENTS_PID_NAMESPACE, "pid_namespace"}};
    for (const auto &[ul, pszState] : states)
      f.samples.push_back(Sample{Quoted("state", pszState), ul == ulProcEvents_ ? 1.0 : 0.0});
    pOut->push_back(std::move(f));
  }
  if (ulTaskSource_ != KVT_TASK_SOURCE_UNKNOWN) {
    Family f{"kvt_source_task_counters", false,
             "Where the counter source reads the threads' counters: 1 for the one it uses. bpf: the kernel's task "
             "iterator and exit program; taskstats: the kernel's per-task statistics, one request per thread; proc: "
             "the files of /proc, in steps of a clock tick.",
             {}};
    const std::pair<uint32_t, const char *> sources[] = {
        {KVT_TASK_SOURCE_BPF, "bpf"}, {KVT_TASK_SOURCE_TASKSTATS, "taskstats"}, {KVT_TASK_SOURCE_PROC, "proc"}};
    for (const auto &[ul, pszSource] : sources)
      f.samples.push_back(Sample{Quoted("source", pszSource), ul == ulTaskSource_ ? 1.0 : 0.0});
    pOut->push_back(std::move(f));
  }
  add("kvt_thread_births", true, "Threads born since the exporter started.", static_cast<double>(ulBirths_));
  add("kvt_thread_deaths", true, "Threads ended since the exporter started.", static_cast<double>(ulDeaths_));
  add("kvt_threads", false, "Threads alive.", static_cast<double>(llLiveThreads_));
  add("kvt_thread_short_lived", true, "Threads born and ended between two intervals.",
      static_cast<double>(ulShortLived_));
  add("kvt_thread_short_lived_cpu_seconds", true, "CPU time of threads born and ended between two intervals.",
      Seconds(dShortLivedTicks_));
}

void Tally::GroupFamilies(const kvt::Group &group, std::vector<Family> *pOut) const {
  const bool bCpu = group.usCode == kCpuCode;
  const std::string device = kvt::DeviceName(group);
  const bool bDisk = group.name.compare(0, 5, "DISK ") == 0;
  const std::string prefix = bDisk ? "kvt_disk" : "kvt_" + Snake(group.name);
  const auto itInst = instanced_.find(group.usCode);
  const bool bInstances = itInst != instanced_.end() && itInst->second;
  for (size_t i = 0; i < group.counters.size(); ++i) {
    const kvt::Counter &counter = group.counters[i];
    if (kvt::ValueBytes(counter.ulKind) == 0) continue;
    Metric m = MetricOf(group, counter, prefix);
    const bool bMode = bCpu && m.bTimer;
    if (bMode) m.name = "kvt_cpu_seconds";
    const bool bCounter = m.measure != kvt::Measure::Level;
    const std::string help =
        group.name + " " + counter.name + (bCounter ? ", summed since the exporter started." : ".");
    Family f{m.name, bCounter, bMode ? "Time of each processor in each mode." : help, {}};
    Family length{m.name, false, group.name + " " + counter.name + ", the current length.", {}};
    if (m.measure == kvt::Measure::Average) f.name += "_seconds";
    for (auto it = nodes_.lower_bound({group.usCode, 0}); it != nodes_.end() && it->first.first == group.usCode; ++it) {
      const uint32_t ulInstance = it->first.second;
      // The group's own record sums its instances: shown only without
      // them. The kernel counts a processor's interrupts and switches only
      // for the machine: those come from the group's record alone.
      if (bCpu && !m.bTimer) {
        if (ulInstance != 0) continue;
      } else if (bInstances && ulInstance == 0) {
        continue;
      }
      std::string labels;
      if (bMode) labels = Quoted("cpu", ulInstance == 0 ? std::string("all") : std::to_string(ulInstance - 1));
      if (bDisk) labels = Quoted("device", device.empty() ? Snake(group.name) : device);
      if (!bCpu && !bDisk && ulInstance != 0) labels = Quoted("instance", std::to_string(ulInstance));
      if (bMode) labels += "," + Quoted("mode", Snake(counter.name));
      double d = it->second.values[i] * m.dScale;
      if (m.bTimer || m.measure == kvt::Measure::Average) d = Seconds(d);
      f.samples.push_back(Sample{labels, d});
      if (m.measure == kvt::Measure::Average) length.samples.push_back(Sample{labels, it->second.lengths[i]});
    }
    pOut->push_back(std::move(f));
    if (m.measure == kvt::Measure::Average) pOut->push_back(std::move(length));
  }
}

void Tally::TaskFamilies(const kvt::Group &group, std::vector<Family> *pOut) const {
  // The busiest of the last interval first; among the equally busy (a
  // quiet interval), the busiest since the start, then by pid for a
  // steady order.
  const bool bTimers = HasTimer(group);
  std::vector<std::tuple<double, double, uint32_t>> ranked;
  for (const auto &[pid, proc] : procs_) {
    auto itSums = proc.sums.find(group.usCode);
    if (itSums == proc.sums.end()) continue;
    auto it = proc.busy.find(group.usCode);
    ranked.emplace_back(it != proc.busy.end() ? -it->second : 0.0, -SumWork(group, itSums->second, bTimers), pid);
  }
  std::sort(ranked.begin(), ranked.end());
  const size_t cTop = std::min<size_t>(uTop_, ranked.size());
  const std::string prefix = TaskPrefix(group);
  for (size_t i = 0; i < group.counters.size(); ++i) {
    const kvt::Counter &counter = group.counters[i];
    const kvt::Measure measure = kvt::MeasureOf(counter.ulKind);
    // A level (a thread's priority) does not add up over a process.
    if (kvt::ValueBytes(counter.ulKind) == 0 || measure == kvt::Measure::Level) continue;
    const Metric m = MetricOf(group, counter, prefix);
    Family f{m.name,
             true,
             group.name + " " + counter.name + " per process, summed since the exporter started; the processes " +
                 "not among the busiest as comm=\"other\".",
             {}};
    auto value = [&](const std::vector<double> &sums) {
      double d = i < sums.size() ? sums[i] * m.dScale : 0;
      return m.bTimer || measure == kvt::Measure::Average ? Seconds(d) : d;
    };
    double dOther = 0;
    auto itRetired = retired_.find(group.usCode);
    if (itRetired != retired_.end()) dOther += value(itRetired->second);
    for (size_t r = 0; r < ranked.size(); ++r) {
      const Process &proc = procs_.at(std::get<2>(ranked[r]));
      const double d = value(proc.sums.at(group.usCode));
      if (r >= cTop) {
        dOther += d;
        continue;
      }
      f.samples.push_back(
          Sample{Quoted("pid", std::to_string(std::get<2>(ranked[r]))) + "," + Quoted("comm", proc.comm), d});
    }
    f.samples.push_back(Sample{Quoted("pid", "") + "," + Quoted("comm", "other"), dOther});
    if (m.measure == kvt::Measure::Average) f.name += "_seconds";
    pOut->push_back(std::move(f));
  }
}

}  // namespace kvtexport
