// Which of a group's columns the table shows: those named with --columns,
// else the ones that matter most, as many as the width holds. What matters
// is a list by group and column name, so a new counter slots in by a line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "catalog.h"

namespace kvt {

// Checks the names given with --columns against the groups to be shown
// (as the catalogue spells them). A name is a column's ("user", "free KiB",
// "context switches": the header without its %, /s or avg; a disk's by
// iostat's name, as its header shows it: "r/s", "%util"), or one qualified
// by its group ("CPU/user", "DISK 01/r/s"); each part
// exactly, else ignoring case, as groups are named. False with *pWhy naming
// the first name that picks no column of those groups, and their columns.
bool CheckColumns(const Catalog &catalog, const std::vector<std::string> &groups,
                  const std::vector<std::string> &columns, std::string *pWhy);

namespace report_detail {

struct NamedColumn {
  const Counter *pCounter;  // into the group's counters
  std::string name;         // without the word that all of them start with
};

// A group's columns: its counters that carry a value, in record order. The
// word that every one of their names starts with (a disk's device, "vda")
// goes to *pWord and out of the names; empty when they share none.
std::vector<NamedColumn> GroupColumns(const Group &group, std::string *pWord);

// The indexes into names of the columns to show, in the order shown.
// When a name of picks (the --columns names) picks a column of this group:
// those columns alone, in the order picked, whatever the width. Else, with
// uRoom 0, every column; otherwise the highest ranked that fit in uRoom
// characters, each taking its width and a space before it, in the group's
// order. A column too wide for what is left gives way to narrower ones of
// lower rank; the first in rank is shown even when nothing fits.
std::vector<size_t> ChooseColumns(std::string_view group, const std::vector<std::string> &names,
                                  const std::vector<size_t> &widths, size_t uRoom,
                                  const std::vector<std::string> &picks);

}  // namespace report_detail
}  // namespace kvt
