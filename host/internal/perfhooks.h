// How the sleep and the timer meet the counter facility: the collector's
// interval sleeps drive the source's clock and timeline.
#pragma once

#include <cstdint>

#include "os2def.h"

namespace host::perf {

// Called by DosSleep and DosSleepWake. When the calling thread is the one
// that attached the facility's queue, this is an interval sleep: the
// facility sleeps through pfnSleep(ms, pv) (or not, with a virtual sleep),
// advances its clock and timeline, and returns true. The sleeps of a run
// keep to a clock: each ends msec after the last one's end was due, so ms
// is msec less the time spent since (at least 0). Otherwise it returns
// false at once and the caller sleeps as usual. pfnSleep null: a plain sleep.
using SleepFn = void (*)(ULONG msec, void *pv);
bool IntervalSleep(ULONG msec, SleepFn pfnSleep = nullptr, void *pv = nullptr);

// The timer: true and the facility's reading when its source runs a clock of
// its own (a scenario), false for the real clock.
bool VirtualTime(uint64_t *pticks);

// Counts per second of the timer.
ULONG TimerHz();

// Called by DosTmrQueryTime before it reads the clock: on the thread that
// attached the queue, the source refreshes its counters (OnTimerRead).
void TimerRead();

// The real clock in timer ticks: the monotonic clock in microseconds.
uint64_t RealTicks();

}  // namespace host::perf
