// The health area is mapped at the first read that finds it and kept: it
// lives as long as the daemon, and the application ends with the daemon.
#include "health.h"

#include "kvthealth.h"
#include "os2shm.h"

namespace kvt {

namespace {

const KVTHEALTH *g_pHealth = nullptr;

// The area once it is there and valid, else nullptr.
const KVTHEALTH *Health() {
  if (g_pHealth == nullptr) {
    PVOID pv = nullptr;
    if (DosGetNamedSharedMem(&pv, KVT_SHM_HEALTH, PAG_READ) != NO_ERROR) return nullptr;
    g_pHealth = static_cast<const KVTHEALTH *>(pv);
  }
  if (__atomic_load_n(&g_pHealth->ulMagic, __ATOMIC_ACQUIRE) != KVT_HEALTH_MAGIC) return nullptr;
  return g_pHealth;
}

}  // namespace

bool ReadLostEvents(uint64_t *pull) {
  const KVTHEALTH *p = Health();
  if (p == nullptr) return false;
  *pull = __atomic_load_n(&p->ullLostEvents, __ATOMIC_ACQUIRE);
  return true;
}

bool ReadProcEventsState(uint32_t *pul) {
  const KVTHEALTH *p = Health();
  if (p == nullptr) return false;
  *pul = __atomic_load_n(&p->ulProcEvents, __ATOMIC_ACQUIRE);
  return true;
}

bool ReadTaskSourceState(uint32_t *pul) {
  const KVTHEALTH *p = Health();
  if (p == nullptr) return false;
  *pul = __atomic_load_n(&p->ulTaskSource, __ATOMIC_ACQUIRE);
  return true;
}

}  // namespace kvt
