// The health area is mapped at the first read that finds it and kept: it
// lives as long as the daemon, and the application ends with the daemon.
#include "health.h"

#include "kvthealth.h"
#include "os2shm.h"

namespace kvt {

namespace {

const KVTHEALTH *g_pHealth = nullptr;

}  // namespace

bool ReadLostEvents(uint64_t *pull) {
  if (g_pHealth == nullptr) {
    PVOID pv = nullptr;
    if (DosGetNamedSharedMem(&pv, KVT_SHM_HEALTH, PAG_READ) != NO_ERROR) return false;
    g_pHealth = static_cast<const KVTHEALTH *>(pv);
  }
  if (__atomic_load_n(&g_pHealth->ulMagic, __ATOMIC_ACQUIRE) != KVT_HEALTH_MAGIC) return false;
  *pull = __atomic_load_n(&g_pHealth->ullLostEvents, __ATOMIC_ACQUIRE);
  return true;
}

}  // namespace kvt
