// Parsers of the kernel's system-wide text files (/proc/stat, /proc/meminfo,
// /proc/vmstat, /proc/diskstats, /proc/net/dev) into plain structures. They
// read only the text they are given, so tests feed them recorded snapshots.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host::perf::lnx {

// Where a text is wrong: its 1-based line (0: the file as a whole) and why.
struct ParseError {
  unsigned uLine = 0;
  std::string what;
};

// The time split of a "cpu" line, in the file's clock ticks (USER_HZ).
struct CpuTimes {
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
};

struct CpuLine {
  unsigned uCpu = 0;  // N of "cpuN"
  CpuTimes times;
};

struct StatInfo {
  CpuTimes total;              // the "cpu " line: the whole machine
  std::vector<CpuLine> cpus;   // one per online processor, in file order
  uint64_t ullInterrupts = 0;  // first number of "intr"
  uint64_t ullContext = 0;     // "ctxt"
};

// Levels in KiB; a field the kernel does not give stays 0.
struct MemInfo {
  uint64_t total = 0, free = 0, available = 0, buffers = 0, cached = 0, swapTotal = 0, swapFree = 0, dirty = 0;
};

// Event counts since boot; pgpgin and pgpgout are in KiB as the kernel gives them.
struct VmInfo {
  uint64_t pgfault = 0, pgmajfault = 0, pgpgin = 0, pgpgout = 0, pswpin = 0, pswpout = 0;
};

struct DiskLine {
  unsigned uMajor = 0, uMinor = 0;
  std::string name;
  uint64_t reads = 0, readsMerged = 0, sectorsRead = 0, msReading = 0;
  uint64_t writes = 0, writesMerged = 0, sectorsWritten = 0, msWriting = 0;
  uint64_t inFlight = 0, msBusy = 0, msWeighted = 0;
};

struct NetCounts {
  uint64_t rxBytes = 0, rxPackets = 0, rxErrors = 0, rxDrops = 0;
  uint64_t txBytes = 0, txPackets = 0, txErrors = 0, txDrops = 0;
};

struct NetLine {
  std::string name;
  NetCounts counts;
};

// Each returns false and fills *perr at the first line it cannot read.
bool ParseStat(std::string_view text, StatInfo *pInfo, ParseError *perr);
bool ParseMemInfo(std::string_view text, MemInfo *pInfo, ParseError *perr);
bool ParseVmStat(std::string_view text, VmInfo *pInfo, ParseError *perr);
bool ParseDiskStats(std::string_view text, std::vector<DiskLine> *pLines, ParseError *perr);
bool ParseNetDev(std::string_view text, std::vector<NetLine> *pLines, ParseError *perr);

// USER_HZ ticks as ticks of a timer of ulHz, without overflow for any
// uptime a machine reaches.
uint64_t TicksFromClock(uint64_t ullClockTicks, uint64_t ullClockHz, uint64_t ullHz);

// Whole block devices to follow, from the names of /sys/block (or, when
// those are unknown, from diskstats: a name that extends another by digits,
// or by "p" and digits, is taken for that one's partition), leaving out
// loop and ram devices. Sorted by name with runs of digits compared as
// numbers (sda, sdb, ..., nvme0n2 before nvme0n10); at most uMax.
std::vector<std::string> WholeDisks(const std::vector<std::string> &sysBlock, bool bSysBlockKnown,
                                    const std::vector<DiskLine> &lines, size_t uMax, size_t *puLeftOut);

// Name order of WholeDisks: true when a sorts before b.
bool DiskNameLess(const std::string &a, const std::string &b);

}  // namespace host::perf::lnx
