// The system-wide part of the machine source with a clock of the caller's,
// and the names of its groups' counters, so that tests and benchmarks can
// drive it against a store of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "counters/linux/provider.h"

namespace host::perf::lnx {

inline constexpr USHORT kCpuGroup = 3;
inline constexpr USHORT kMemGroup = 5;
inline constexpr USHORT kFirstDiskGroup = 15;  // "DISK 01"; "DISK 24" is 38
inline constexpr USHORT kDiskGroups = 24;
inline constexpr USHORT kNetGroup = 55;

// clock gives the timer's ticks (1 MHz) at the moment a file is read: the
// disk queue's integral is extended from that moment to the stream's stamp.
std::unique_ptr<Part> MakeSystemPart(const Settings &settings, std::function<uint64_t()> clock);

}  // namespace host::perf::lnx
