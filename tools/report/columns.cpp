// The table's choice of columns: a group's rank of its columns, the fit of
// the highest ranked into the width, and the --columns names matched
// against a group's columns.
#include "columns.h"

#include <strings.h>

#include <algorithm>
#include <limits>

#include "disks.h"

namespace kvt {
namespace report_detail {
namespace {

// Each group's columns from the most telling down, in the order vmstat,
// mpstat, free, pidstat and sar put them first: where the time went before
// how it was split, sizes before their rates, bytes before calls. A group
// is found by its name's first word (every "DISK nn"); a column not listed
// ranks after those listed, in the group's own order.
struct Rank {
  std::string_view group;
  std::string_view column;
};
constexpr Rank kRanks[] = {
    {"CPU", "user"},
    {"CPU", "system"},
    {"CPU", "idle"},
    {"CPU", "iowait"},
    {"CPU", "nice"},
    {"CPU", "context switches"},
    {"CPU", "interrupts"},
    {"CPU", "irq"},
    {"CPU", "softirq"},
    {"CPU", "steal"},

    {"MEM", "total KiB"},
    {"MEM", "free KiB"},
    {"MEM", "available KiB"},
    {"MEM", "buffers KiB"},
    {"MEM", "cached KiB"},
    {"MEM", "swap free KiB"},
    {"MEM", "dirty KiB"},
    {"MEM", "page faults"},
    {"MEM", "major faults"},
    {"MEM", "paged in KiB"},
    {"MEM", "paged out KiB"},
    {"MEM", "swapped in pages"},
    {"MEM", "swapped out pages"},
    {"MEM", "swap total KiB"},

    {"THD", "user time"},
    {"THD", "system time"},
    {"THD", "minor faults"},
    {"THD", "major faults"},
    {"THD", "voluntary switches"},
    {"THD", "involuntary switches"},
    {"THD", "nice"},
    {"THD", "priority"},

    {"FIL", "bytes read"},
    {"FIL", "bytes written"},
    {"FIL", "read calls"},
    {"FIL", "write calls"},
    {"FIL", "storage bytes read"},
    {"FIL", "storage bytes written"},

    {"DISK", "r/s"},
    {"DISK", "w/s"},
    {"DISK", "rkB/s"},
    {"DISK", "wkB/s"},
    {"DISK", "%util"},
    {"DISK", "r_await"},
    {"DISK", "w_await"},
    {"DISK", "aqu-sz"},
    {"DISK", "rrqm/s"},
    {"DISK", "wrqm/s"},

    {"NETWKST", "bytes received"},
    {"NETWKST", "bytes sent"},
    {"NETWKST", "packets received"},
    {"NETWKST", "packets sent"},
    {"NETWKST", "receive errors"},
    {"NETWKST", "send errors"},
    {"NETWKST", "receive drops"},
    {"NETWKST", "send drops"},
};

// A column's place in its group's rank: listed ones first, then the rest in
// the group's order (uIndex).
size_t RankOf(std::string_view group, std::string_view column, size_t uIndex) {
  const std::string_view family = group.substr(0, group.find(' '));
  size_t uRank = 0;
  for (const Rank &rank : kRanks) {
    if (rank.group != family) continue;
    if (rank.column == column) return uRank;
    ++uRank;
  }
  return std::size(kRanks) + uIndex;
}

constexpr size_t kNone = std::numeric_limits<size_t>::max();

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Exactly, else ignoring case.
size_t FindName(const std::vector<std::string> &names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  for (size_t i = 0; i < names.size(); ++i)
    if (SameIgnoringCase(names[i], name)) return i;
  return kNone;
}

// The column of the group that a --columns name picks. Column names may
// hold '/' ("r/s"): a bare name is tried first, then each split whose left
// part names the group.
size_t Picked(std::string_view pick, std::string_view group, const std::vector<std::string> &names) {
  if (const size_t i = FindName(names, pick); i != kNone) return i;
  for (size_t at = pick.find('/'); at != std::string_view::npos; at = pick.find('/', at + 1)) {
    if (!SameIgnoringCase(pick.substr(0, at), group)) continue;
    if (const size_t i = FindName(names, pick.substr(at + 1)); i != kNone) return i;
  }
  return kNone;
}

std::vector<size_t> Fit(std::string_view group, const std::vector<std::string> &names,
                        const std::vector<size_t> &widths, size_t uRoom) {
  std::vector<size_t> order(names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (uRoom == 0) return order;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return RankOf(group, names[a], a) < RankOf(group, names[b], b); });
  std::vector<size_t> chosen;
  size_t uUsed = 0;
  for (size_t i : order) {
    if (!chosen.empty() && uUsed + 1 + widths[i] > uRoom) continue;
    chosen.push_back(i);
    uUsed += 1 + widths[i];
  }
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

// "CPU: user, nice, ...; MEM: free KiB, ..."
std::string ColumnsOf(const Catalog &catalog, const std::vector<std::string> &groups) {
  std::string s;
  for (const std::string &name : groups) {
    const Group *pGroup = catalog.ByName(name);
    if (pGroup == nullptr) continue;
    std::string word;
    if (!s.empty()) s += "; ";
    s += pGroup->name + ":";
    const char *pszSep = " ";
    for (const NamedColumn &column : GroupColumns(*pGroup, &word)) {
      s += pszSep + column.name;
      pszSep = ", ";
    }
  }
  return s;
}

}  // namespace

std::vector<NamedColumn> GroupColumns(const Group &group, std::string *pWord) {
  std::vector<const Counter *> counters;
  for (const Counter &counter : group.counters) {
    if (ValueBytes(counter.ulKind) != 0) counters.push_back(&counter);
  }
  pWord->clear();
  if (!counters.empty()) {
    const std::string &first = counters.front()->name;
    const size_t uSpace = first.find(' ');
    const bool bShared = uSpace != 0 && uSpace != std::string::npos &&
                         std::all_of(counters.begin(), counters.end(), [&](const Counter *pCounter) {
                           const std::string &name = pCounter->name;
                           return name.size() > uSpace + 1 && name.compare(0, uSpace + 1, first, 0, uSpace + 1) == 0;
                         });
    if (bShared) *pWord = first.substr(0, uSpace);
  }
  const size_t uStrip = pWord->empty() ? 0 : pWord->size() + 1;
  std::vector<NamedColumn> columns;
  columns.reserve(counters.size());
  // A disk's columns go by iostat's names, which their headers show.
  for (const Counter *pCounter : counters) {
    const char *pszIostat = IostatTitle(DiskCounterOf(group, *pCounter));
    columns.push_back({pCounter, pszIostat != nullptr ? std::string(pszIostat) : pCounter->name.substr(uStrip)});
  }
  return columns;
}

std::vector<size_t> ChooseColumns(std::string_view group, const std::vector<std::string> &names,
                                  const std::vector<size_t> &widths, size_t uRoom,
                                  const std::vector<std::string> &picks) {
  std::vector<size_t> chosen;
  for (const std::string &pick : picks) {
    const size_t i = Picked(pick, group, names);
    if (i != kNone && std::find(chosen.begin(), chosen.end(), i) == chosen.end()) chosen.push_back(i);
  }
  return chosen.empty() ? Fit(group, names, widths, uRoom) : chosen;
}

}  // namespace report_detail

bool CheckColumns(const Catalog &catalog, const std::vector<std::string> &groups,
                  const std::vector<std::string> &columns, std::string *pWhy) {
  for (const std::string &pick : columns) {
    bool bFound = false;
    for (size_t k = 0; k < groups.size() && !bFound; ++k) {
      const Group *pGroup = catalog.ByName(groups[k]);
      if (pGroup == nullptr) continue;
      std::string word;
      std::vector<std::string> names;
      for (report_detail::NamedColumn &column : report_detail::GroupColumns(*pGroup, &word))
        names.push_back(std::move(column.name));
      bFound = report_detail::Picked(pick, pGroup->name, names) != report_detail::kNone;
    }
    if (!bFound) {
      *pWhy = "--columns \"" + pick + "\": no column of that name in the groups shown; their columns are " +
              report_detail::ColumnsOf(catalog, groups);
      return false;
    }
  }
  return true;
}

}  // namespace kvt
