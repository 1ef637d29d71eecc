// Parsers of the per-thread and per-process files of /proc that the thread
// and process groups read: stat, schedstat, status and io. They take the
// file's text and never touch the file system, so tests feed them exactly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace host::perf::lnx {

// /proc/PID/task/TID/stat, the fields the thread group uses.
struct TaskStat {
  std::string comm;        // field 2, without its parentheses
  char cState = '?';       // field 3
  int32_t lPpid = 0;       // field 4
  uint64_t ullMinflt = 0;  // field 10
  uint64_t ullMajflt = 0;  // field 12
  uint64_t ullUtime = 0;   // field 14, clock ticks
  uint64_t ullStime = 0;   // field 15, clock ticks
  int64_t llPriority = 0;  // field 18
  int64_t llNice = 0;      // field 19
  uint64_t ullStart = 0;   // field 22, clock ticks after boot
};

// The name sits in parentheses and may itself hold spaces and parentheses,
// so it ends at the last ')'. False for a text that is not a whole stat line.
bool ParseTaskStat(std::string_view text, TaskStat *pStat);

// /proc/PID/task/TID/schedstat: time on the CPU and waiting for it (ns),
// and the number of times the thread was put on a CPU.
struct TaskSched {
  uint64_t ullRunNs = 0;
  uint64_t ullWaitNs = 0;
  uint64_t ullSlices = 0;
};
bool ParseTaskSched(std::string_view text, TaskSched *pSched);

// The two context-switch lines of /proc/PID/task/TID/status.
struct TaskSwitches {
  uint64_t ullVoluntary = 0;
  uint64_t ullInvoluntary = 0;
};
bool ParseTaskSwitches(std::string_view text, TaskSwitches *pSwitches);

// /proc/PID/io.
struct ProcIo {
  uint64_t ullRchar = 0;
  uint64_t ullWchar = 0;
  uint64_t ullSyscr = 0;
  uint64_t ullSyscw = 0;
  uint64_t ullReadBytes = 0;
  uint64_t ullWriteBytes = 0;
};
bool ParseProcIo(std::string_view text, ProcIo *pIo);

// A decimal number made of digits only, e.g. a /proc directory name; -1 otherwise.
long ParseId(const char *psz);

}  // namespace host::perf::lnx
