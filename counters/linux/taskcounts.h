// What the THD and FIL instances hold: their counters' layouts and group
// definitions, and the arithmetic that turns a thread's or process's totals
// into what it did since it was first observed, never going back.
#pragma once

#include <cstdint>

#include "counters/linux/taskparse.h"
#include "counters/source.h"
#include "os2def.h"

namespace host::perf::lnx {

inline constexpr USHORT kThdGroup = 4;
inline constexpr USHORT kFilGroup = 6;

// A thread's THD counts, in data-block order: its totals since it began,
// or (as written to the store) what it did since it was first observed.
struct ThdCounts {
  uint64_t ullUserUs = 0, ullSysUs = 0;
  uint64_t ullMinflt = 0, ullMajflt = 0, ullVcsw = 0, ullIvcsw = 0;
  int32_t lPriority = 0, lNice = 0;  // levels: as they stand
  bool operator==(const ThdCounts &) const = default;
};
inline constexpr ULONG kThdBytes = 40;
inline constexpr ULONG kFilBytes = 24;  // a process's ProcIo

bool operator==(const ProcIo &a, const ProcIo &b);

// The data blocks' bytes; counts go as their low 32 bits (the stream
// carries differences).
void EncodeThd(const ThdCounts &v, BYTE *pb);
void EncodeFil(const ProcIo &v, BYTE *pb);

// Each count from base on, never below what was already written, so that
// no difference in the stream goes negative; levels as they are now.
ThdCounts ThdSince(const ThdCounts &now, const ThdCounts &base, const ThdCounts &written);
ProcIo IoSince(const ProcIo &now, const ProcIo &base, const ProcIo &written);

// A thread runs on one processor at a time, so what it shows over the last
// written counts is held to ullElapsedUs of processor time, user and system
// in their proportion; the rest is shown with later readings.
void HoldToElapsed(ThdCounts *pv, const ThdCounts &written, uint64_t ullElapsedUs);

// The time a thread read at ullNowNs may show over its last written counts:
// what passed since the last refresh ended (ullLastEndNs), and no more than
// the time between that refresh's start and this one's, the interval of the
// stream its record goes into. A thread read late in a refresh slower than
// the one before would otherwise show more than its stream's interval. A
// start of 0 (no refresh before) leaves that bound out.
uint64_t ElapsedBoundUs(uint64_t ullNowNs, uint64_t ullLastEndNs, uint64_t ullStartNs, uint64_t ullLastStartNs);

// Each count of *pIo at least floor's; true when floor raised one.
bool RaiseTo(ProcIo *pIo, const ProcIo &floor);
void AddIo(ProcIo *pSum, const ProcIo &io);
// Whether it read or wrote anything.
bool AnyIo(const ProcIo &io);

GroupDef ThdGroup();
GroupDef FilGroup();

}  // namespace host::perf::lnx
