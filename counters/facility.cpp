// The counter facility's two calls and the hooks through which DosSleep and
// the timer drive it. The source and the store are made once, at the first
// call or hook, and live until the process ends.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "boundary.h"
#include "counters/store.h"
#include "internal/diag.h"
#include "internal/errors.h"
#include "internal/faults.h"
#include "internal/monotonic.h"
#include "internal/perfhooks.h"
#include "os2sem.h"
#include "pvwxport.h"

namespace host::perf {
namespace {

pid_t KernelTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

struct Facility {
  std::unique_ptr<Source> source;
  StoreImpl store;
  // Serialises the source's timeline (load, interval sleeps) against the
  // queue's attach and detach. Taken before the store's own lock.
  std::mutex mTimeline;
  uint64_t ulIntervals = 0;  // interval sleeps of the process so far
  // The interval clock of the attached collection: its sleeps end at
  // ullClockOrigin plus ullClockMs, in the source's ticks, so that the
  // work between two sleeps does not stretch the interval.
  bool bClockSet = false;     // false: the next interval sleep starts the clock
  ULONG ulClockMsec = 0;      // the interval the clock counts
  uint64_t ullClockOrigin = 0;
  uint64_t ullClockMs = 0;    // the intervals since the origin

  Facility() : source(MakeSource()), store([this] { return Now(); }) {
    std::lock_guard<std::mutex> g(mTimeline);
    source->Load(store);
  }

  uint64_t Now() {
    uint64_t ullTicks = 0;
    return source->VirtualClock(&ullTicks) ? ullTicks : RealTicks();
  }
};

// Keeps a flag set for as long as it lives, so that an exception from what
// runs under it clears the flag as a return does.
class FlagScope {
 public:
  explicit FlagScope(bool &b) : b_(b) { b_ = true; }
  ~FlagScope() { b_ = false; }
  FlagScope(const FlagScope &) = delete;
  FlagScope &operator=(const FlagScope &) = delete;

 private:
  bool &b_;
};

// Set while this thread builds the facility: a diagnostic sink that reads
// the timer then gets the real clock instead of waiting on itself.
thread_local bool tls_bBuilding = false;

// The facility once built; never destroyed: threads may still call in while
// the process exits.
std::atomic<Facility *> g_pFacility{nullptr};

Facility &TheFacility() {
  static std::once_flag once;
  std::call_once(once, [] {
    FlagScope building(tls_bBuilding);
    g_pFacility.store(new Facility);
  });
  return *g_pFacility.load();
}

// ms milliseconds in ticks of ulHz, summed whole seconds first, so that
// rounding never adds up.
uint64_t MsToTicks(uint64_t ms, ULONG ulHz) { return (ms / 1000) * ulHz + (ms % 1000) * ulHz / 1000; }

// How long this interval sleep lasts: until the clock's next deadline. A
// collection that is late by less than an interval sleeps less or not at
// all and so catches up; one late by a whole interval or more starts the
// clock again from now rather than publishing streams back to back. A new
// run, or an interval of another length, starts the clock too. Work that
// takes no time on the source's clock (a scenario's) sleeps msec exactly.
ULONG ClockSleepMs(Facility &f, ULONG msec) {
  const uint64_t ullNow = f.Now();
  const ULONG ulHz = f.source->TimerHz();
  if (!f.bClockSet || f.ulClockMsec != msec) {
    f.bClockSet = true;
    f.ulClockMsec = msec;
    f.ullClockOrigin = ullNow;
    f.ullClockMs = 0;
  }
  f.ullClockMs += msec;
  const uint64_t ullDeadline = f.ullClockOrigin + MsToTicks(f.ullClockMs, ulHz);
  if (ullDeadline <= ullNow) {
    if (ullNow - ullDeadline >= MsToTicks(msec, ulHz)) {
      f.ullClockOrigin = ullNow;
      f.ullClockMs = 0;
    }
    return 0;
  }
  // Rounded up: a sleep that ends early would leave its ticks to the next.
  const uint64_t ullMs = ((ullDeadline - ullNow) * 1000 + ulHz - 1) / ulHz;
  return static_cast<ULONG>(ullMs < msec ? ullMs : msec);
}

void SleepMs(ULONG msec) {
  timespec ts{static_cast<time_t>(msec / 1000), static_cast<long>(msec % 1000) * 1000000L};
  if (RetryEintr([&] { return nanosleep(&ts, &ts); }) != 0)
    Diag(FromErrno(errno), "counter facility: interval sleep failed");
}

// Whether the first two arguments name configuration (x, y).
bool Is(ULONG ul1, ULONG ul2, ULONG x, ULONG y) { return ul1 == x && ul2 == y; }

APIRET Configure(ULONG ul1, ULONG ul2, ULONG ul3) {
  if (tls_bBuilding) return ERROR_INVALID_PARAMETER;
  Facility &f = TheFacility();
  if (APIRET rc = f.source->ConfigureFault(ul1, ul2, ul3)) return rc;
  if (Is(ul1, ul2, PVW_CFG_REMOVE) && ul3 == 0) {
    std::lock_guard<std::mutex> g(f.mTimeline);
    f.store.Deconfigure();
    return NO_ERROR;
  }
  if (Is(ul1, ul2, PVW_CFG_RESET) && ul3 == 0) {
    std::lock_guard<std::mutex> g(f.mTimeline);
    f.source->OnCollectionSetUp(f.store);
    return NO_ERROR;
  }
  if (Is(ul1, ul2, PVW_CFG_RESET_END) && ul3 == 0) return NO_ERROR;
  if (Is(ul1, ul2, PVW_CFG_BLOCK)) return f.store.ConfigureBlock(ul3);
  if (Is(ul1, ul2, PVW_CFG_ATTACH_QUEUE)) {
    HEV hev = ul3;
    ULONG ulCount = 0;
    if (hev == 0 || DosQueryEventSem(hev, &ulCount) != NO_ERROR) return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> g(f.mTimeline);
    f.source->OnQueueAttach(f.store);
    f.bClockSet = false;
    return f.store.Attach(hev, KernelTid());
  }
  return ERROR_INVALID_PARAMETER;
}

APIRET Alias(ULONG ulFunction, PARAM2 param, PVOID *pp, PULONG pul) {
  if (tls_bBuilding) return ERROR_INVALID_PARAMETER;
  Facility &f = TheFacility();
  switch (ulFunction) {
    case PVW_ALIAS_TEXTBLOCK:
      if (pp == nullptr || pul == nullptr) return ERROR_INVALID_PARAMETER;
      return f.store.NextTextBlock(param.ulParam2, pp, pul);
    case PVW_ALIAS_DATABLOCK:
      if (pp == nullptr || pul == nullptr) return ERROR_INVALID_PARAMETER;
      return f.store.AliasDataBlock(param.ulParam2, pp, pul);
    case PVW_ALIAS_MSGQUEUE:
      if (pul == nullptr) return ERROR_INVALID_PARAMETER;
      if (param.ulParam2 == 0) {
        *pul = f.source->QueueSize();
        return ERROR_INSUFFICIENT_BUFFER;  // the size query's success
      }
      if (pp == nullptr || *pp == nullptr) return ERROR_INVALID_PARAMETER;
      return f.store.ReadQueue(static_cast<BYTE *>(*pp), param.ulParam2, pul);
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

}  // namespace

std::unique_ptr<Source> MakeSource() {
  const char *psz = getenv("KVT_SCENARIO");
  if (psz != nullptr && *psz != '\0') return MakeScenarioSource(psz);
  return MakeMachineSource();
}

bool IntervalSleep(ULONG msec, SleepFn pfnSleep, void *pv) {
  // Only a thread that attached the queue sleeps intervals, and attaching
  // built the facility: other sleeps never load a source.
  if (tls_bBuilding || g_pFacility.load() == nullptr) return false;
  Facility &f = TheFacility();
  pid_t tid = KernelTid();
  if (f.store.AttachedTid() != tid) return false;
  ULONG ulSleepMs;
  {
    std::lock_guard<std::mutex> g(f.mTimeline);
    ulSleepMs = ClockSleepMs(f, msec);
  }
  if (!f.source->VirtualSleep()) {
    if (pfnSleep != nullptr)
      pfnSleep(ulSleepMs, pv);
    else
      SleepMs(ulSleepMs);
  }
  std::lock_guard<std::mutex> g(f.mTimeline);
  // A detach during the sleep ends the collection run: that sleep counts no more.
  if (f.store.AttachedTid() != tid) return true;
  f.source->OnIntervalSleep(f.store, ulSleepMs, ++f.ulIntervals);
  return true;
}

// Set while the source refreshes in TimerRead: a timer read made by the
// refresh itself (a diagnostic's stamp) must not refresh again.
thread_local bool tls_bRefreshing = false;

void TimerRead() {
  if (tls_bBuilding || tls_bRefreshing || g_pFacility.load() == nullptr) return;
  Facility &f = TheFacility();
  if (f.store.AttachedTid() != KernelTid()) return;
  std::lock_guard<std::mutex> g(f.mTimeline);
  if (f.store.AttachedTid() != KernelTid()) return;
  FlagScope refreshing(tls_bRefreshing);
  f.source->OnTimerRead(f.store);
}

uint64_t RealTicks() { return MonotonicUs(); }

bool VirtualTime(uint64_t *pticks) { return !tls_bBuilding && TheFacility().source->VirtualClock(pticks); }

ULONG TimerHz() { return tls_bBuilding ? 1000000 : TheFacility().source->TimerHz(); }

}  // namespace host::perf

extern "C" APIRET DosConfigurePerf(ULONG ul1, ULONG ul2, ULONG ul3, ULONG ul4, ULONG ul5, ULONG ul6) {
  if (APIRET rc = host::InjectedFault(host::Call::DosConfigurePerf)) return rc;
  if (ul4 != 0 || ul5 != 0 || ul6 != 0) return ERROR_INVALID_PARAMETER;
  return kvt::Guarded(ERROR_NOT_ENOUGH_MEMORY, [&] { return host::perf::Configure(ul1, ul2, ul3); });
}

extern "C" APIRET DosAliasPerfCtrs(ULONG ulFunction, PARAM2 param, PVOID *pp, PULONG pul) {
  if (APIRET rc = host::InjectedFault(host::Call::DosAliasPerfCtrs)) return rc;
  return kvt::Guarded(ERROR_NOT_ENOUGH_MEMORY, [&] { return host::perf::Alias(ulFunction, param, pp, pul); });
}
