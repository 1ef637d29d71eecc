// Named shared memory: named objects mapped with the access asked for, and
// released through DosFreeMem like every other block of this layer.
#include <sys/mman.h>

#include <new>

#include "internal/diag.h"
#include "internal/errors.h"
#include "internal/faults.h"
#include "internal/memtrack.h"
#include "internal/names.h"
#include "internal/objects.h"
#include "os2shm.h"

namespace host {
namespace {

constexpr ULONG kAccessFlags = PAG_READ | PAG_WRITE;
constexpr ULONG kKnownFlags = kAccessFlags | PAG_EXECUTE | PAG_GUARD | PAG_COMMIT | OBJ_TILE | OBJ_GETTABLE |
                              OBJ_GIVEABLE;

bool ValidFlags(ULONG flag) { return (flag & kAccessFlags) != 0 && (flag & ~kKnownFlags) == 0; }

void ReleaseNamed(void *, size_t, void *pctx) {
  auto *pobj = static_cast<SharedObject *>(pctx);
  ReleaseObject(pobj);
  delete pobj;
}

// Gives the object the access asked for and hands it to DosFreeMem's registry.
APIRET Publish(SharedObject *pobj, ULONG flag, PVOID *ppb) {
  int prot = PageProtection(flag);
  if (prot != (PROT_READ | PROT_WRITE) && mprotect(pobj->pBase, pobj->cb, prot) != 0) {
    APIRET rc = FromErrno(errno);
    ReleaseNamed(nullptr, 0, pobj);
    return rc;
  }
  try {
    TrackBlock(pobj->pBase, pobj->cb, ReleaseNamed, pobj);
  } catch (...) {
    ReleaseNamed(nullptr, 0, pobj);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  *ppb = pobj->pBase;
  return NO_ERROR;
}

// Creates (bCreate, cb bytes) or opens the named area and publishes it.
APIRET MapNamed(PCSZ pszName, size_t cb, bool bCreate, ULONG flag, PVOID *ppb) {
  auto *pobj = new (std::nothrow) SharedObject;
  if (pobj == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  APIRET rc;
  try {
    std::string linuxName;
    rc = MapName(NameKind::Shm, pszName, &linuxName);
    if (rc == NO_ERROR) rc = bCreate ? CreateObject(linuxName, cb, pobj) : OpenObject(linuxName, pobj);
  } catch (...) {
    rc = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (rc) {
    delete pobj;
    return rc;
  }
  return Publish(pobj, flag, ppb);
}

}  // namespace
}  // namespace host

extern "C" APIRET DosAllocSharedMem(PVOID *ppb, PCSZ pszName, ULONG cb, ULONG flag) {
  if (APIRET rc = host::InjectedFault(host::Call::DosAllocSharedMem)) return rc;
  if (ppb == nullptr || cb == 0 || !host::ValidFlags(flag)) return ERROR_INVALID_PARAMETER;
  size_t cbPages = host::RoundToPages(cb);
  if (pszName == nullptr) return host::MapAnonymous(cbPages, host::PageProtection(flag), true, ppb);
  return host::MapNamed(pszName, cbPages, true, flag, ppb);
}

extern "C" APIRET DosGetNamedSharedMem(PVOID *ppb, PCSZ pszName, ULONG flag) {
  if (APIRET rc = host::InjectedFault(host::Call::DosGetNamedSharedMem)) return rc;
  if (ppb == nullptr || !host::ValidFlags(flag)) return ERROR_INVALID_PARAMETER;
  return host::MapNamed(pszName, 0, false, flag, ppb);
}
