// Named shared memory: named objects mapped with the access asked for, and
// released through DosFreeMem like every other block of this layer. A
// process maps each area once: a further open of an area it holds returns
// the same address and counts one more DosFreeMem due.
#include <sys/mman.h>

#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "boundary.h"
#include "internal/diag.h"
#include "internal/errors.h"
#include "internal/faults.h"
#include "internal/memtrack.h"
#include "internal/names.h"
#include "internal/objects.h"
#include "nodestroy.h"
#include "os2shm.h"

namespace host {
namespace {

constexpr ULONG kAccessFlags = PAG_READ | PAG_WRITE;
constexpr ULONG kKnownFlags =
    kAccessFlags | PAG_EXECUTE | PAG_GUARD | PAG_COMMIT | OBJ_TILE | OBJ_GETTABLE | OBJ_GIVEABLE;

bool ValidFlags(ULONG flag) { return (flag & kAccessFlags) != 0 && (flag & ~kKnownFlags) == 0; }

// The areas this process has mapped, by file identity: a name can come to
// stand for a new area while the old one is still mapped.
struct Mapped {
  void *pBase;  // the mapping
  int prot;     // its protection: the union of the access of every open
};
using FileId = std::pair<dev_t, ino_t>;

struct MappedTable {
  std::mutex m;
  std::map<FileId, Mapped> areas;  // guarded by m
};

MappedTable &TheMapped() {
  static kvt::NoDestroy<MappedTable> mapped;  // used by releases until the very end of the process
  return *mapped;
}

void ReleaseNamed(void *, size_t, void *pctx) {
  auto *pobj = static_cast<SharedObject *>(pctx);
  {
    MappedTable &t = TheMapped();
    std::lock_guard<std::mutex> g(t.m);
    auto it = t.areas.find({pobj->dev, pobj->ino});
    if (it != t.areas.end() && it->second.pBase == pobj->pBase) t.areas.erase(it);
  }
  ReleaseObject(pobj);
  delete pobj;
}

void Discard(SharedObject *pobj) {
  ReleaseObject(pobj);
  delete pobj;
}

// The area of pobj that this process holds already, given the access asked
// for as well: its address, with one more reference. The new mapping goes.
// False when this is the process's first mapping of it.
bool ReuseMapped(SharedObject *pobj, int prot, PVOID *ppb, APIRET *prc) {
  MappedTable &t = TheMapped();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.areas.find({pobj->dev, pobj->ino});
  if (it == t.areas.end()) return false;
  Mapped &m = it->second;
  *prc = NO_ERROR;
  if ((m.prot | prot) != m.prot) {
    if (mprotect(m.pBase, pobj->cb, m.prot | prot) != 0)
      *prc = FromErrno(errno);
    else
      m.prot |= prot;
  }
  if (*prc == NO_ERROR && !RetainBlock(m.pBase)) *prc = ERROR_INVALID_ADDRESS;
  if (*prc == NO_ERROR) *ppb = m.pBase;
  Discard(pobj);
  return true;
}

// Gives the object the access asked for and hands it to DosFreeMem's registry.
APIRET Publish(SharedObject *pobj, ULONG flag, PVOID *ppb) {
  int prot = PageProtection(flag);
  APIRET rc = NO_ERROR;
  if (ReuseMapped(pobj, prot, ppb, &rc)) return rc;
  if (prot != (PROT_READ | PROT_WRITE) && mprotect(pobj->pBase, pobj->cb, prot) != 0) {
    rc = FromErrno(errno);
    Discard(pobj);
    return rc;
  }
  return kvt::GuardedElse(
      [&]() -> APIRET {
        MappedTable &t = TheMapped();
        std::lock_guard<std::mutex> g(t.m);
        t.areas[{pobj->dev, pobj->ino}] = Mapped{pobj->pBase, prot};
        TrackBlock(pobj->pBase, pobj->cb, ReleaseNamed, pobj);
        *ppb = pobj->pBase;
        return NO_ERROR;
      },
      [&]() -> APIRET {
        ReleaseNamed(nullptr, 0, pobj);  // takes the table's lock, let go by then
        return ERROR_NOT_ENOUGH_MEMORY;
      });
}

// Creates (bCreate, cb bytes) or opens the named area and publishes it.
APIRET MapNamed(PCSZ pszName, size_t cb, bool bCreate, ULONG flag, PVOID *ppb) {
  auto *pobj = new (std::nothrow) SharedObject;
  if (pobj == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  APIRET rc = kvt::Guarded(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
    std::string linuxName;
    if (APIRET rcName = MapName(NameKind::Shm, pszName, &linuxName)) return rcName;
    return bCreate ? CreateObject(linuxName, cb, pobj) : OpenObject(linuxName, pobj);
  });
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
