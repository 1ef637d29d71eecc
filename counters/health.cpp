// The health area: made once per process, at the first count, and kept to
// the process's end (its name goes with it).
#include "counters/health.h"

#include <mutex>

#include "internal/diag.h"
#include "kvthealth.h"
#include "os2shm.h"

namespace host::perf {

namespace {

std::mutex g_mHealth;
KVTHEALTH *g_pHealth = nullptr;
bool g_bTried = false;  // a failed creation is told once and not tried again

KVTHEALTH *Area() {
  if (g_pHealth != nullptr || g_bTried) return g_pHealth;
  g_bTried = true;
  PVOID pv = nullptr;
  if (APIRET rc = DosAllocSharedMem(&pv, KVT_SHM_HEALTH, KVT_HEALTH_SIZE, PAG_COMMIT | PAG_READ | PAG_WRITE)) {
    // A duplicate is another collecting process of the namespace (a test's
    // own source beside a daemon): that one publishes.
    if (rc != ERROR_DUPLICATE_NAME)
      Diag(rc, "source health: cannot create %s; its counts are not published", KVT_SHM_HEALTH);
    return nullptr;
  }
  g_pHealth = static_cast<KVTHEALTH *>(pv);
  __atomic_store_n(&g_pHealth->ulMagic, KVT_HEALTH_MAGIC, __ATOMIC_RELEASE);
  return g_pHealth;
}

}  // namespace

void AddLostEvents(uint64_t ullEvents) {
  std::lock_guard<std::mutex> g(g_mHealth);
  KVTHEALTH *p = Area();
  if (p != nullptr) __atomic_fetch_add(&p->ullLostEvents, ullEvents, __ATOMIC_RELEASE);
}

void SetProcEventsState(uint32_t ulState) {
  std::lock_guard<std::mutex> g(g_mHealth);
  if (g_pHealth != nullptr) __atomic_store_n(&g_pHealth->ulProcEvents, ulState, __ATOMIC_RELEASE);
}

void SetTaskSourceState(uint32_t ulState) {
  std::lock_guard<std::mutex> g(g_mHealth);
  if (g_pHealth != nullptr) __atomic_store_n(&g_pHealth->ulTaskSource, ulState, __ATOMIC_RELEASE);
}

void SetUnfinishedAndUnnumbered(uint64_t ullUnfinished, uint64_t ullUnnumbered) {
  std::lock_guard<std::mutex> g(g_mHealth);
  if (g_pHealth == nullptr) return;
  __atomic_store_n(&g_pHealth->ullUnfinishedEnds, ullUnfinished, __ATOMIC_RELEASE);
  __atomic_store_n(&g_pHealth->ullUnnumbered, ullUnnumbered, __ATOMIC_RELEASE);
}

}  // namespace host::perf
