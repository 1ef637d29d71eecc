// The counter source's health area (kvthealth.h), read after a stream: it
// is there from the daemon's first interval on, with a source that
// publishes it.
#pragma once

#include <cstdint>

namespace kvt {

// The process events the source lost since its daemon started; false while
// the area is absent or not yet valid.
bool ReadLostEvents(uint64_t *pull);

// How the source learns of births and deaths, KVT_PROC_EVENTS_* of
// kvthealth.h; false while the area is absent or not yet valid.
bool ReadProcEventsState(uint32_t *pul);

// Where the source reads the threads' counters, KVT_TASK_SOURCE_* of
// kvthealth.h; false while the area is absent or not yet valid.
bool ReadTaskSourceState(uint32_t *pul);

}  // namespace kvt
