// The high-resolution timer: the monotonic clock in microseconds, unless
// the counter facility runs a clock of its own.
#include "boundary.h"
#include "internal/errors.h"
#include "internal/faults.h"
#include "internal/perfhooks.h"
#include "os2tmr.h"

// Both timer calls test for an injected fault before checking the pointer, so a planned fault is
// returned even when the argument is null.
extern "C" APIRET DosTmrQueryTime(PQWORD pqwTmrTime) {
  if (APIRET rc = host::InjectedFault(host::Call::DosTmrQueryTime)) return rc;
  if (pqwTmrTime == nullptr) return ERROR_INVALID_PARAMETER;
  return kvt::Guarded(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
    host::perf::TimerRead();
    uint64_t ullTicks = 0;
    // A true result keeps the virtual clock's count; otherwise the real clock supplies it.
    if (!host::perf::VirtualTime(&ullTicks)) ullTicks = host::perf::RealTicks();
    // The cast keeps the low 32 bits: a count of 0x100000002 gives ulLo 2 and ulHi 1.
    pqwTmrTime->ulLo = static_cast<ULONG>(ullTicks);
    pqwTmrTime->ulHi = static_cast<ULONG>(ullTicks >> 32);
    return NO_ERROR;
  });
}

extern "C" APIRET DosTmrQueryFreq(PULONG pulTmrFreq) {
  if (APIRET rc = host::InjectedFault(host::Call::DosTmrQueryFreq)) return rc;
  if (pulTmrFreq == nullptr) return ERROR_INVALID_PARAMETER;
  return kvt::Guarded(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
    *pulTmrFreq = host::perf::TimerHz();
    return NO_ERROR;
  });
}
