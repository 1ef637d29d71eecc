// Turning a value of a data record into what a person reads: a rate, a
// share of the interval, an average queue length or a level, from the
// stream's ticks and the timer's frequency; a whole record's values with
// what the others of the record tell.
#include "reading.h"

#include "disks.h"

namespace kvt {

Measure MeasureOf(uint32_t ulKind) {
  switch (ulKind) {
    case 0:
      return Measure::Rate;
    case 1:
    case 9:
      return Measure::Percent;
    case 2:
      return Measure::Average;
    default:
      return Measure::Level;
  }
}

const char *UnitOf(Measure measure) {
  switch (measure) {
    case Measure::Rate:
      return "/s";
    case Measure::Percent:
      return "%";
    case Measure::Average:
      return "avg";
    case Measure::KiBRate:
      return "kB/s";
    case Measure::Wait:
      return "ms";
    case Measure::Level:
      break;
  }
  return "";
}

Reading Read(const Value &value, uint32_t ulTicks, uint32_t ulHz) {
  Reading r;
  r.measure = value.pCounter != nullptr ? MeasureOf(value.pCounter->ulKind) : Measure::Level;
  double dRaw = value.ulRaw;
  switch (r.measure) {
    case Measure::Level:
      r.dValue = dRaw;
      return r;
    case Measure::Rate:
      r.bValid = ulTicks != 0 && ulHz != 0;
      if (r.bValid) r.dValue = dRaw * ulHz / ulTicks;
      return r;
    case Measure::Percent:
      r.bValid = ulTicks != 0 && ulHz != 0;
      if (r.bValid) r.dValue = dRaw * 100.0 / ulTicks;
      return r;
    case Measure::Average:
      r.bValid = ulTicks != 0 && ulHz != 0;
      if (r.bValid) r.dValue = dRaw / ulTicks;
      return r;
    case Measure::KiBRate:
    case Measure::Wait:
      break;  // only a disk's record gives them (ReadRecord)
  }
  return r;
}

Measure MeasureIn(const Group &group, const Counter &counter) {
  switch (DiskCounterOf(group, counter)) {
    case DiskCounter::SectorsRead:
    case DiskCounter::SectorsWritten:
      return Measure::KiBRate;
    case DiskCounter::TimeReading:
    case DiskCounter::TimeWriting:
      return Measure::Wait;
    default:
      return MeasureOf(counter.ulKind);
  }
}

namespace {

constexpr uint32_t kIdleTimer = 9;  // PERF_IDLE_TIMER

// The ticks a processor's timers cover together, or 0 when the record is
// not a processor's split of its time.
double ProcessorTicks(const Record &record) {
  bool bSplit = false;
  double dTicks = 0;
  for (const Value &value : record.values) {
    if (value.pCounter == nullptr || MeasureOf(value.pCounter->ulKind) != Measure::Percent) continue;
    bSplit = bSplit || value.pCounter->ulKind == kIdleTimer;
    dTicks += value.ulRaw;
  }
  return bSplit ? dTicks : 0;
}

// The requests a disk's time reading or writing was spent on: the reads or
// writes of the same record; false when the record does not hold them.
bool RequestsOf(const Record &record, DiskCounter role, double *pdRequests) {
  const DiskCounter want = role == DiskCounter::TimeReading ? DiskCounter::Reads : DiskCounter::Writes;
  for (const Value &value : record.values) {
    if (value.pCounter != nullptr && DiskCounterOf(*record.pGroup, *value.pCounter) == want) {
      *pdRequests = value.ulRaw;
      return true;
    }
  }
  return false;
}

Reading ReadDisk(const Record &record, const Value &value, uint32_t ulTicks, uint32_t ulHz) {
  const DiskCounter role = DiskCounterOf(*record.pGroup, *value.pCounter);
  Reading r;
  r.measure = MeasureIn(*record.pGroup, *value.pCounter);
  r.bValid = ulTicks != 0 && ulHz != 0;
  if (!r.bValid) return r;
  if (r.measure == Measure::KiBRate) {
    r.dValue = value.ulRaw / 2.0 * ulHz / ulTicks;  // 512-byte sectors
    return r;
  }
  double dRequests = 0;
  r.bValid = RequestsOf(record, role, &dRequests);
  if (r.bValid && dRequests != 0) r.dValue = value.ulRaw * 1000.0 / ulHz / dRequests;
  return r;
}

}  // namespace

void ReadRecord(const Record &record, uint32_t ulTicks, uint32_t ulHz, double dInstances,
                std::vector<Reading> *pReadings) {
  pReadings->clear();
  const double dProcessor = ulTicks != 0 ? ProcessorTicks(record) : 0;
  const bool bDisk = record.pGroup != nullptr && !DeviceName(*record.pGroup).empty();
  for (const Value &value : record.values) {
    const Measure measure = bDisk && value.pCounter ? MeasureIn(*record.pGroup, *value.pCounter) : Measure::Level;
    if (measure == Measure::KiBRate || measure == Measure::Wait) {
      pReadings->push_back(ReadDisk(record, value, ulTicks, ulHz));
      continue;
    }
    Reading r = Read(value, ulTicks, ulHz);
    if (r.measure == Measure::Percent && r.bValid) {
      if (dProcessor != 0) {
        r.dValue = value.ulRaw * 100.0 / dProcessor;
      } else if (dInstances > 0) {
        r.dValue /= dInstances;
      }
    }
    pReadings->push_back(r);
  }
}

double Seconds(uint32_t ulTicks, uint32_t ulHz) { return ulHz == 0 ? 0.0 : double(ulTicks) / ulHz; }

}  // namespace kvt
