// The source's own health counts, published for the applications that
// report them (see kvthealth.h): only the thread that sleeps the daemon's
// intervals adds to them, so a process that only reads the groups makes
// no area.
#pragma once

#include <cstdint>

namespace host::perf {

// Adds ullEvents to the lost process events; the first call makes the area.
void AddLostEvents(uint64_t ullEvents);

// How births and deaths are learnt (KVT_PROC_EVENTS_*), into an area that
// AddLostEvents has made: never an area of its own.
void SetProcEventsState(uint32_t ulState);

// Where the threads' counters are read (KVT_TASK_SOURCE_*), likewise.
void SetTaskSourceState(uint32_t ulState);

// The totals so far of ends without their final figures and of instances
// without a number, likewise.
void SetUnfinishedAndUnnumbered(uint64_t ullUnfinished, uint64_t ullUnnumbered);

}  // namespace host::perf
