// The device behind a "DISK nn" group and its counters' roles, from the
// names the machine source gives them.
#include "disks.h"

#include <utility>

namespace kvt {

namespace {

// The size test makes "DISK " alone fail; what follows the space is not checked to be digits.
bool IsDiskGroupName(std::string_view name) { return name.size() > 5 && name.substr(0, 5) == "DISK "; }

}  // namespace

// Takes the first counter's first word as a candidate, then requires every counter to share it;
// one mismatch gives an empty string.
std::string DeviceName(const Group &group) {
  if (!IsDiskGroupName(group.name) || group.counters.empty()) return std::string();
  const std::string &first = group.counters.front().name;
  const size_t uSpace = first.find(' ');
  if (uSpace == 0 || uSpace == std::string::npos) return std::string();
  // The prefix keeps its space, so "vda reads" gives "vda " and a counter "vda1 reads" does not
  // match.
  const std::string_view prefix(first.data(), uSpace + 1);
  for (const Counter &counter : group.counters) {
    // A name that is only the prefix fails too, so BaseName has at least one character left after
    // the cut.
    if (counter.name.size() <= prefix.size() || counter.name.compare(0, prefix.size(), prefix) != 0)
      return std::string();
  }
  return first.substr(0, uSpace);
}

// The view points into counter.name, so the counter must outlive it. The counter must belong to
// group, since only those names were checked for the prefix.
std::string_view BaseName(const Group &group, const Counter &counter) {
  const std::string device = DeviceName(group);
  std::string_view name = counter.name;
  if (!device.empty()) name.remove_prefix(device.size() + 1);
  return name;
}

DiskCounter DiskCounterOf(const Group &group, const Counter &counter) {
  static constexpr std::pair<std::string_view, DiskCounter> kRoles[] = {
      {"reads", DiskCounter::Reads},
      {"reads merged", DiskCounter::ReadsMerged},
      {"sectors read", DiskCounter::SectorsRead},
      {"time reading", DiskCounter::TimeReading},
      {"writes", DiskCounter::Writes},
      {"writes merged", DiskCounter::WritesMerged},
      {"sectors written", DiskCounter::SectorsWritten},
      {"time writing", DiskCounter::TimeWriting},
      {"time busy", DiskCounter::TimeBusy},
      {"queue", DiskCounter::Queue},
  };
  // Only the machine source's groups: their counters carry the device's name.
  if (DeviceName(group).empty()) return DiskCounter::None;
  const std::string_view base = BaseName(group, counter);
  for (const auto &[name, role] : kRoles) {
    // Whole names are compared, so "reads merged" cannot be taken for "reads" and the table's
    // order does not matter.
    if (base == name) return role;
  }
  return DiskCounter::None;
}

const char *IostatTitle(DiskCounter role) {
  switch (role) {
    case DiskCounter::None:
      break;
    case DiskCounter::Reads:
      return "r/s";
    case DiskCounter::ReadsMerged:
      return "rrqm/s";
    case DiskCounter::SectorsRead:
      // Only the title: the role counts sectors, so the caller must scale to kB.
      return "rkB/s";
    case DiskCounter::TimeReading:
      return "r_await";
    case DiskCounter::Writes:
      return "w/s";
    case DiskCounter::WritesMerged:
      return "wrqm/s";
    case DiskCounter::SectorsWritten:
      return "wkB/s";
    case DiskCounter::TimeWriting:
      return "w_await";
    case DiskCounter::TimeBusy:
      return "%util";
    case DiskCounter::Queue:
      return "aqu-sz";
  }
  // Reached for None; test for null before printing.
  return nullptr;
}

}  // namespace kvt
