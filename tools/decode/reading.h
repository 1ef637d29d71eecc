// What a value means to a person: a count becomes a rate per second, a
// timer a percentage of the interval, a queue counter the average length
// over the interval, and a level stays the level it is. The interval is the
// stream's ticks at the catalogue's timer frequency; a processor's shares
// are of the time its own counters cover, and a disk's counters read as
// iostat reads them.
#pragma once

#include <cstdint>
#include <vector>

#include "stream.h"

namespace kvt {

enum class Measure {
  Rate,     // kind 0: ulRaw per second
  Percent,  // kinds 1 and 9: ulRaw ticks as a percentage of the interval's ticks
  Average,  // kind 2: ulRaw / ticks, the average queue length; ulLength is the current one
  Level,    // kinds 4, 6, 7, 8: ulRaw as it stands
  KiBRate,  // a disk's sectors of 512 bytes as KiB per second (iostat's kB/s)
  Wait,     // a disk's time reading or writing per request, in ms (iostat's r_await, w_await)
};

struct Reading {
  Measure measure = Measure::Level;
  double dValue = 0;   // per second, percent, average length, or the level
  bool bValid = true;  // false for a rate or share of an interval of 0 ticks (dValue 0)
};

// The measure of a counter kind (kinds that write no bytes never reach it:
// they are Level here).
Measure MeasureOf(uint32_t ulKind);

// The unit shown after a reading: "/s", "%", "avg", "kB/s", "ms" or "".
const char *UnitOf(Measure measure);

// A value of a record in a stream of ulTicks at ulHz. Absolute values (a
// thread born and ended in the interval) are its whole life's, which began
// within the interval: they are read as that interval's change.
Reading Read(const Value &value, uint32_t ulTicks, uint32_t ulHz);

// The ticks a record's values are read against: the stream's, or 0 (no
// rate, no share) for a record that may cover more than its stream's
// interval (Record::bSpans).
inline uint32_t TicksOf(const Record &record, uint32_t ulStreamTicks) { return record.bSpans ? 0 : ulStreamTicks; }

// How a counter of a group is read: MeasureOf its kind, but a disk's
// sectors as KiBRate and its times reading and writing as Wait.
Measure MeasureIn(const Group &group, const Counter &counter);

// Every value of a data record, in order, read with what the record's other
// values tell (ulTicks: TicksOf the record):
// - A processor's split of its time (a record with an idle timer, kind 9:
//   CPU's own row and each processor's) is read as shares of the time its
//   timers cover together, as mpstat reads /proc/stat: the kernel's counters
//   advance in whole ticks and are read a little after the stream's stamp,
//   so the interval they cover is not quite the stream's. Its shares add up
//   to 100 and the group's row is its processors' mean.
// - A disk's sectors are KiB per second, its times reading and writing the
//   average wait of a request in ms (0 without requests), its time busy
//   %util, as iostat shows them.
// - Any other share of a group's own row is divided by dInstances, its live
//   instances (1 for a group without).
void ReadRecord(const Record &record, uint32_t ulTicks, uint32_t ulHz, double dInstances,
                std::vector<Reading> *pReadings);

// The interval in seconds, 0 when ulHz is 0.
double Seconds(uint32_t ulTicks, uint32_t ulHz);

}  // namespace kvt
