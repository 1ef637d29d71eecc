// Turning a value of a data record into what a person reads: a rate, a
// share of the interval, an average queue length or a level, from the
// stream's ticks and the timer's frequency.
#include "reading.h"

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
  }
  return r;
}

double Seconds(uint32_t ulTicks, uint32_t ulHz) { return ulHz == 0 ? 0.0 : double(ulTicks) / ulHz; }

}  // namespace kvt
