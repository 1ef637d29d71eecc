// What a value means to a person: a count becomes a rate per second, a
// timer a percentage of the interval, a queue counter the average length
// over the interval, and a level stays the level it is. The interval is the
// stream's ticks at the catalogue's timer frequency.
#pragma once

#include <cstdint>

#include "stream.h"

namespace kvt {

enum class Measure {
  Rate,     // kind 0: ulRaw per second
  Percent,  // kinds 1 and 9: ulRaw ticks as a percentage of the interval's ticks
  Average,  // kind 2: ulRaw / ticks, the average queue length; ulLength is the current one
  Level,    // kinds 4, 6, 7, 8: ulRaw as it stands
};

struct Reading {
  Measure measure = Measure::Level;
  double dValue = 0;   // per second, percent, average length, or the level
  bool bValid = true;  // false for a rate or share of an interval of 0 ticks (dValue 0)
};

// The measure of a counter kind (kinds that write no bytes never reach it:
// they are Level here).
Measure MeasureOf(uint32_t ulKind);

// The unit shown after a reading: "/s", "%", "avg" or "".
const char *UnitOf(Measure measure);

// A value of a record in a stream of ulTicks at ulHz. Absolute values (a
// thread born and ended in the interval) are its whole life's, which began
// within the interval: they are read as that interval's change.
Reading Read(const Value &value, uint32_t ulTicks, uint32_t ulHz);

// The ticks a record's values are read against: the stream's, or 0 (no
// rate, no share) for a record that may cover more than its stream's
// interval (Record::bSpans).
inline uint32_t TicksOf(const Record &record, uint32_t ulStreamTicks) { return record.bSpans ? 0 : ulStreamTicks; }

// The interval in seconds, 0 when ulHz is 0.
double Seconds(uint32_t ulTicks, uint32_t ulHz);

}  // namespace kvt
