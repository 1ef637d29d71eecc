// The counter source's health area (kvthealth.h), read after a stream: it
// is there from the daemon's first interval on, with a source that
// publishes it.
#pragma once

#include <cstdint>
#include <string>

namespace kvt {

// The counts a reader of the streams cannot see there, totals since the
// daemon started.
struct SourceLosses {
  uint64_t ullLostEvents = 0;      // process events the kernel dropped
  uint64_t ullUnfinishedEnds = 0;  // ends without their final figures
  uint64_t ullUnnumbered = 0;      // threads and processes without an instance number of their own
};
bool ReadSourceLosses(SourceLosses *p);

// What to tell a user of the losses as they grow: at once the first time,
// then at most once a minute, what came since the last line.
class LossTeller {
 public:
  // "" while there is nothing to tell; else the line, without a newline.
  std::string Check(uint64_t ullNowNs);

 private:
  SourceLosses told_;  // as last told
  uint64_t ullToldNs_ = 0;
  bool bTold_ = false;
};

// How the source learns of births and deaths, KVT_PROC_EVENTS_* of
// kvthealth.h; false while the area is absent or not yet valid.
bool ReadProcEventsState(uint32_t *pul);

// Where the source reads the threads' counters, KVT_TASK_SOURCE_* of
// kvthealth.h; false while the area is absent or not yet valid.
bool ReadTaskSourceState(uint32_t *pul);

}  // namespace kvt
