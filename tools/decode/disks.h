// Which device a "DISK nn" group is, and what each of its counters becomes
// when read as iostat reads /proc/diskstats. The machine source names every
// counter of a disk's group after the device ("vda reads", "vda time busy"),
// so the catalogue alone tells both.
#pragma once

#include <string>
#include <string_view>

#include "catalog.h"

namespace kvt {

// What a counter of a disk's group counts, by its name after the device's.
enum class DiskCounter {
  None,  // not a disk's, or a name the machine source does not give
  Reads,
  ReadsMerged,
  SectorsRead,
  TimeReading,
  Writes,
  WritesMerged,
  SectorsWritten,
  TimeWriting,
  TimeBusy,
  Queue,
};

// A group named "DISK nn" whose counters all begin with one word and a
// space: that word, its device's name ("vda"); empty for any other group.
std::string DeviceName(const Group &group);

// The counter's name without the device's word and its space ("time
// busy" of "vda time busy"); the whole name when it has none.
std::string_view BaseName(const Group &group, const Counter &counter);

// The role of a counter of a disk's group; None for any other group.
DiskCounter DiskCounterOf(const Group &group, const Counter &counter);

// iostat's name for the reading of a disk's counter ("r/s", "rkB/s",
// "r_await", "%util", "aqu-sz"), or null for DiskCounter::None.
const char *IostatTitle(DiskCounter role);

}  // namespace kvt
