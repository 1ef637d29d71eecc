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

constexpr size_t kPageSize = 4096;
constexpr ULONG kAccessFlags = PAG_READ | PAG_WRITE;
constexpr ULONG kKnownFlags = kAccessFlags | PAG_EXECUTE | PAG_GUARD | PAG_COMMIT | OBJ_TILE | OBJ_GETTABLE |
                              OBJ_GIVEABLE;

bool ValidFlags(ULONG flag) { return (flag & kAccessFlags) != 0 && (flag & ~kKnownFlags) == 0; }

int ProtectionFor(ULONG flag) {
  int prot = 0;
  if (flag & PAG_READ) prot |= PROT_READ;
  if (flag & PAG_WRITE) prot |= PROT_WRITE;
  if (flag & PAG_EXECUTE) prot |= PROT_EXEC;
  return prot;
}

void ReleaseAnonymous(void *pBase, size_t cb, void *) {
  if (munmap(pBase, cb) != 0) Diag(FromErrno(errno), "DosFreeMem: munmap(%p, %zu) failed", pBase, cb);
}

void ReleaseNamed(void *, size_t, void *pctx) {
  auto *pobj = static_cast<SharedObject *>(pctx);
  ReleaseObject(pobj);
  delete pobj;
}

// Gives the object the access asked for and hands it to DosFreeMem's registry.
APIRET Publish(SharedObject *pobj, ULONG flag, PVOID *ppb) {
  int prot = ProtectionFor(flag);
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

}  // namespace
}  // namespace host

extern "C" APIRET DosAllocSharedMem(PVOID *ppb, PCSZ pszName, ULONG cb, ULONG flag) {
  if (APIRET rc = host::InjectedFault(host::Call::DosAllocSharedMem)) return rc;
  if (ppb == nullptr || cb == 0 || !host::ValidFlags(flag)) return ERROR_INVALID_PARAMETER;
  size_t cbPages = (static_cast<size_t>(cb) + host::kPageSize - 1) & ~(host::kPageSize - 1);
  if (pszName == nullptr) {
    void *p = mmap(nullptr, cbPages, host::ProtectionFor(flag), MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return host::FromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
    try {
      host::TrackBlock(p, cbPages, host::ReleaseAnonymous, nullptr);
    } catch (...) {
      host::ReleaseAnonymous(p, cbPages, nullptr);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    *ppb = p;
    return NO_ERROR;
  }
  auto *pobj = new (std::nothrow) host::SharedObject;
  if (pobj == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  APIRET rc;
  try {
    std::string linuxName;
    rc = host::MapName(host::NameKind::Shm, pszName, &linuxName);
    if (rc == NO_ERROR) rc = host::CreateObject(linuxName, cbPages, pobj);
  } catch (...) {
    rc = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (rc) {
    delete pobj;
    return rc;
  }
  return host::Publish(pobj, flag, ppb);
}

extern "C" APIRET DosGetNamedSharedMem(PVOID *ppb, PCSZ pszName, ULONG flag) {
  if (APIRET rc = host::InjectedFault(host::Call::DosGetNamedSharedMem)) return rc;
  if (ppb == nullptr || !host::ValidFlags(flag)) return ERROR_INVALID_PARAMETER;
  auto *pobj = new (std::nothrow) host::SharedObject;
  if (pobj == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  APIRET rc;
  try {
    std::string linuxName;
    rc = host::MapName(host::NameKind::Shm, pszName, &linuxName);
    if (rc == NO_ERROR) rc = host::OpenObject(linuxName, pobj);
  } catch (...) {
    rc = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (rc) {
    delete pobj;
    return rc;
  }
  return host::Publish(pobj, flag, ppb);
}
