// The layer's one monotonic clock:
// CLOCK_MONOTONIC, which no change of the wall clock moves, read here and
// nowhere else in the layer; and the deadlines that waits with a time limit
// count down to.
#pragma once

#include <time.h>

#include <cstdint>

namespace host {

// Nanoseconds since an unspecified start; 0 should the clock fail.
inline uint64_t MonotonicNs() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Microseconds, the same clock.
inline uint64_t MonotonicUs() { return MonotonicNs() / 1000u; }

// The clock's reading ms milliseconds from now, as the absolute timespec that
// a futex wait on CLOCK_MONOTONIC takes.
inline timespec MonotonicTimespecIn(uint64_t ms) {
  uint64_t ullNs = MonotonicNs() + ms * 1000000u;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ullNs / 1000000000u);
  ts.tv_nsec = static_cast<long>(ullNs % 1000000000u);
  return ts;
}

// A point ms milliseconds from its making, on the same clock.
class Deadline {
 public:
  explicit Deadline(uint64_t ms) : ullEndNs_(MonotonicNs() + ms * 1000000u) {}

  // Whether the point has come.
  bool Passed() const { return MonotonicNs() >= ullEndNs_; }

  // Whole milliseconds left; 0 once less than one remains.
  long MsLeft() const {
    uint64_t ullNow = MonotonicNs();
    return ullNow >= ullEndNs_ ? 0 : static_cast<long>((ullEndNs_ - ullNow) / 1000000u);
  }

 private:
  uint64_t ullEndNs_;
};

}  // namespace host
