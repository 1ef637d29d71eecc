// The high-resolution timer: the monotonic clock in microseconds, unless
// the counter facility runs a clock of its own.
#include "internal/errors.h"
#include "internal/faults.h"
#include "internal/perfhooks.h"
#include "os2tmr.h"

extern "C" APIRET DosTmrQueryTime(PQWORD pqwTmrTime) {
  if (APIRET rc = host::InjectedFault(host::Call::DosTmrQueryTime)) return rc;
  if (pqwTmrTime == nullptr) return ERROR_INVALID_PARAMETER;
  uint64_t ullTicks = 0;
  bool bVirtual;
  try {
    host::perf::TimerRead();
    bVirtual = host::perf::VirtualTime(&ullTicks);
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (!bVirtual) ullTicks = host::perf::RealTicks();
  pqwTmrTime->ulLo = static_cast<ULONG>(ullTicks);
  pqwTmrTime->ulHi = static_cast<ULONG>(ullTicks >> 32);
  return NO_ERROR;
}

extern "C" APIRET DosTmrQueryFreq(PULONG pulTmrFreq) {
  if (APIRET rc = host::InjectedFault(host::Call::DosTmrQueryFreq)) return rc;
  if (pulTmrFreq == nullptr) return ERROR_INVALID_PARAMETER;
  try {
    *pulTmrFreq = host::perf::TimerHz();
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return NO_ERROR;
}
