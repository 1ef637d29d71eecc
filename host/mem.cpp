// Private page memory: anonymous mappings, released through the registry of
// blocks that DosFreeMem serves for every kind of block this layer hands out.
#include <sys/mman.h>

#include "boundary.h"
#include "internal/diag.h"
#include "internal/errors.h"
#include "internal/faults.h"
#include "internal/memtrack.h"
#include "os2mem.h"

namespace host {
namespace {

constexpr ULONG kAccessFlags = PAG_READ | PAG_WRITE | PAG_EXECUTE;
constexpr ULONG kKnownFlags = kAccessFlags | PAG_GUARD | PAG_COMMIT | OBJ_TILE | OBJ_GETTABLE | OBJ_GIVEABLE;

void Unmap(void *pBase, size_t cb, void *) {
  if (munmap(pBase, cb) != 0) Diag(FromErrno(errno), "DosFreeMem: munmap(%p, %zu) failed", pBase, cb);
}

}  // namespace

// Nothing this system maps is code, so PAG_EXECUTE gives the pages what it
// gives beside execution, reading, and never PROT_EXEC: memory that is
// writable and executable at once is refused outright under a service's
// MemoryDenyWriteExecute= or a process's PR_SET_MDWE, and is what an
// attacker looks for.
int PageProtection(ULONG flag) {
  int prot = 0;
  if (flag & (PAG_READ | PAG_EXECUTE)) prot |= PROT_READ;
  if (flag & PAG_WRITE) prot |= PROT_WRITE;
  return prot;
}

APIRET MapAnonymous(size_t cb, int prot, bool bShared, PVOID *ppb) {
  void *p = mmap(nullptr, cb, prot, (bShared ? MAP_SHARED : MAP_PRIVATE) | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return FromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
  return kvt::GuardedElse(
      [&]() -> APIRET {
        TrackBlock(p, cb, Unmap, nullptr);
        *ppb = p;
        return NO_ERROR;
      },
      [&]() -> APIRET {
        Unmap(p, cb, nullptr);  // untracked: nobody else would ever free it
        return ERROR_NOT_ENOUGH_MEMORY;
      });
}

}  // namespace host

// Every page is committed at once (the kernel fills it with zeros on first
// touch); PAG_GUARD and the OBJ_ flags have no meaning here and are accepted.
extern "C" APIRET DosAllocMem(PVOID *ppb, ULONG cb, ULONG flag) {
  if (APIRET rc = host::InjectedFault(host::Call::DosAllocMem)) return rc;
  if (ppb == nullptr || cb == 0 || (flag & host::kAccessFlags) == 0 || (flag & ~host::kKnownFlags) != 0)
    return ERROR_INVALID_PARAMETER;
  return host::MapAnonymous(host::RoundToPages(cb), host::PageProtection(flag), false, ppb);
}

extern "C" APIRET DosFreeMem(PVOID pb) {
  if (APIRET rc = host::InjectedFault(host::Call::DosFreeMem)) return rc;
  if (pb == nullptr || !host::ReleaseTrackedBlock(pb)) return ERROR_INVALID_ADDRESS;
  return NO_ERROR;
}

extern "C" APIRET DosQueryMem(PVOID pb, PULONG pcb, PULONG pFlag) {
  if (pcb == nullptr || pFlag == nullptr) return ERROR_INVALID_PARAMETER;
  return kvt::Guarded(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
    size_t cb = 0;
    if (pb == nullptr || !host::TrackedBytesFrom(pb, &cb)) return ERROR_INVALID_ADDRESS;
    *pcb = static_cast<ULONG>(cb);
    *pFlag = PAG_COMMIT;
    return NO_ERROR;
  });
}
