// The library's state: the system-wide flags in the module's shared data,
// and what each process keeps for itself (the service library's handle and
// the address of CallPipe, which differs from process to process).
#include <pthread.h>

#include <cstddef>

#include "kvtlib.h"
#include "os2seg.h"

KVTPROCESS Process;

// Every process maps the same bytes: the layout is fixed.
static_assert(sizeof(KVTSHARED) == 8 && offsetof(KVTSHARED, bFirst) == 4, "KVTSHARED layout");

namespace {

KVTSHARED PrivateState;  // when the shared data cannot be had
pthread_once_t OpenOnce = PTHREAD_ONCE_INIT;

void MapSharedState() {
  PVOID pv = nullptr;
  APIRET rc = DosGetSharedModuleData(KVT_MODULE, sizeof(KVTSHARED), &pv);
  if (rc != NO_ERROR) {
    LogTextRc("the library's shared data cannot be opened; this process goes on alone", rc);
    pv = &PrivateState;
  }
  __atomic_store_n(&Process.pKvtShared, static_cast<KVTSHARED *>(pv), __ATOMIC_RELEASE);
}

}  // namespace

void OpenSharedState(void) {
  if (pthread_once(&OpenOnce, MapSharedState) != 0) MapSharedState();
}

ULONG TestAndSet(ULONG *pul) { return __atomic_exchange_n(pul, 1u, __ATOMIC_ACQ_REL); }

PFNCALLPIPE GetCallPipe(void) {
  PFNCALLPIPE pfn = __atomic_load_n(&Process.pCallPipe, __ATOMIC_ACQUIRE);
  if (pfn != nullptr) return pfn;
  // Only after a KvtApiInit of this process that returned 0, and once.
  if (!__atomic_load_n(&Process.bInitDone, __ATOMIC_ACQUIRE)) return nullptr;
  if (__atomic_exchange_n(&Process.bLookupDone, TRUE, __ATOMIC_ACQ_REL)) return nullptr;
  CHAR szFailName[KVT_MSGWORK] = {};
  HMODULE hmodHere = 0;
  if (DosLoadModule(szFailName, sizeof szFailName, "svclib", &hmodHere) != NO_ERROR) return nullptr;
  PFN pfnFound = nullptr;
  if (DosQueryProcAddr(hmodHere, 0, "CallPipe", &pfnFound) != NO_ERROR) return nullptr;
  Process.hmod = hmodHere;
  pfn = reinterpret_cast<PFNCALLPIPE>(pfnFound);
  __atomic_store_n(&Process.pCallPipe, pfn, __ATOMIC_RELEASE);
  return pfn;
}
