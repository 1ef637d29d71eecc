// Event semaphores: one 32-bit word in shared memory, changed by atomic
// operations and waited on with a shared futex. No lock lives inside the
// semaphore, so a process that dies at any point leaves it usable.
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "boundary.h"
#include "internal/diag.h"
#include "internal/errors.h"
#include "internal/faults.h"
#include "internal/memtrack.h"
#include "internal/monotonic.h"
#include "internal/names.h"
#include "internal/objects.h"
#include "internal/sem.h"
#include "internal/syscalls.h"
#include "nodestroy.h"
#include "os2sem.h"

namespace host {
namespace {

constexpr ULONG kMaxPosts = 0xFFFF;
constexpr uint32_t kCountMask = 0xFFFF;
// Every post also advances the upper half, so that a waiter sees that a post
// happened while it slept even when a reset followed before it woke.
constexpr uint32_t kGenerationStep = 0x10000;
constexpr HEV kSharedHandleBit = 0x80000000u;  // unnamed shared: meaningful machine-wide
constexpr int kMaxIdTries = 16;

// The semaphore as it lies in shared memory; the layout is shared between
// processes and builds, so it is pinned.
struct SemShared {
  uint32_t ulState;    // bits 0-15 the post count, bits 16-31 a post generation; the futex word
  uint32_t ulWaiters;  // threads inside a futex wait on ulState (a dead one stays counted: a wasted wake)
};
static_assert(sizeof(SemShared) == 8);
static_assert(offsetof(SemShared, ulState) == 0 && offsetof(SemShared, ulWaiters) == 4);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);

// One semaphore as this process holds it.
struct Sem {
  SharedObject obj;          // named and unnamed shared ones: the object behind it
  void *pPrivate = nullptr;  // unnamed private ones: an anonymous page of this process
  SemShared *pShared = nullptr;
  ULONG ulOpens = 0;      // opens of this handle; guarded by the table's lock
  std::string linuxName;  // the object's Linux name; empty when not named

  Sem() = default;
  Sem(const Sem &) = delete;
  Sem &operator=(const Sem &) = delete;
  ~Sem() {
    if (pPrivate != nullptr) {
      if (munmap(pPrivate, kPageSize) != 0) Diag(FromErrno(errno), "event semaphore: munmap failed");
    } else {
      ReleaseObject(&obj);
    }
  }
};

using FileId = std::pair<dev_t, ino_t>;

// Handles of this process. Any thread opens, closes and looks up; a call in
// progress keeps its semaphore mapped through its own reference. A shared
// semaphore is indexed by its file, not its name: a name can come to stand
// for a new semaphore (a new daemon) while this process holds the old one.
struct Table {
  std::mutex m;
  std::map<HEV, std::shared_ptr<Sem>> byHandle;  // guarded by m
  std::map<FileId, HEV> byFile;                  // object's file -> handle of a shared one; guarded by m
  HEV hevNext = 1;                               // next small handle; guarded by m
};

Table &TheTable() {
  static kvt::NoDestroy<Table> table;  // used until the very end of the process
  return *table;
}

std::atomic_ref<uint32_t> State(Sem &s) { return std::atomic_ref<uint32_t>(s.pShared->ulState); }
std::atomic_ref<uint32_t> Waiters(Sem &s) { return std::atomic_ref<uint32_t>(s.pShared->ulWaiters); }

std::shared_ptr<Sem> Find(HEV hev) {
  Table &t = TheTable();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.byHandle.find(hev);
  return it == t.byHandle.end() ? nullptr : it->second;
}

// The semaphore of a handle, kept mapped for the caller's use of it.
APIRET Lookup(HEV hev, std::shared_ptr<Sem> *psem) {
  return kvt::Guarded(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
    *psem = Find(hev);
    return *psem == nullptr ? ERROR_INVALID_HANDLE : NO_ERROR;
  });
}

// A small handle not in use; the table's lock is held.
HEV NextHandleLocked(Table &t) {
  for (;;) {
    HEV hev = t.hevNext;
    t.hevNext = t.hevNext + 1 >= kSharedHandleBit ? 1 : t.hevNext + 1;
    if (t.byHandle.find(hev) == t.byHandle.end()) return hev;
  }
}

std::string AnonName(HEV hev) {
  char sz[32];
  snprintf(sz, sizeof sz, "\\SEM32\\anon.%08x", static_cast<unsigned>(hev));
  return sz;
}

bool Shared(const Sem &s) { return s.pPrivate == nullptr; }

// Enters an opened or created semaphore into the table, or counts one more
// open of the handle that this process already holds for the same object.
// Returns the handle; *psem is left to release the duplicate outside the lock.
HEV Enter(std::shared_ptr<Sem> &sem, HEV hevWanted) {
  Table &t = TheTable();
  std::lock_guard<std::mutex> g(t.m);
  const FileId id{sem->obj.dev, sem->obj.ino};
  if (Shared(*sem)) {
    auto it = t.byFile.find(id);
    if (it != t.byFile.end()) {
      ++t.byHandle[it->second]->ulOpens;
      return it->second;
    }
  }
  if (hevWanted != 0) {
    auto it = t.byHandle.find(hevWanted);
    if (it != t.byHandle.end()) {
      ++it->second->ulOpens;
      return hevWanted;
    }
  }
  HEV hev = hevWanted != 0 ? hevWanted : NextHandleLocked(t);
  sem->ulOpens = 1;
  t.byHandle[hev] = sem;
  if (Shared(*sem)) t.byFile[id] = hev;
  sem.reset();
  return hev;
}

bool ValidObject(const Sem &s) { return s.obj.cb >= sizeof(SemShared); }

APIRET CreateShared(const std::string &linuxName, BOOL fState, Sem *psem) {
  SemShared init{fState ? 1u : 0u, 0};
  if (APIRET rc = CreateObject(linuxName, kPageSize, &psem->obj, &init, sizeof init)) return rc;
  psem->pShared = static_cast<SemShared *>(psem->obj.pBase);
  return NO_ERROR;
}

APIRET RandomSharedHandle(HEV *phev) {
  uint32_t ul = 0;
  ssize_t n = RetryEintr([&] { return getrandom(&ul, sizeof ul, 0); });
  if (n != static_cast<ssize_t>(sizeof ul)) return FromErrno(n < 0 ? errno : EIO, ERROR_NOT_ENOUGH_MEMORY);
  *phev = kSharedHandleBit | (ul & ~kSharedHandleBit);
  return NO_ERROR;
}

long Futex(uint32_t *pul, int op, uint32_t ulVal, const timespec *pts, uint32_t ulMask) {
  return syscall(SYS_futex, pul, op, ulVal, pts, nullptr, ulMask);
}

void WakeAll(Sem &s) {
  if (Waiters(s).load() == 0) return;
  if (Futex(&s.pShared->ulState, FUTEX_WAKE, INT_MAX, nullptr, 0) < 0)
    Diag(FromErrno(errno), "DosPostEventSem: futex wake failed");
}

APIRET Wait(Sem &s, ULONG ulTimeout) {
  uint32_t ulSeen = State(s).load();
  if ((ulSeen & kCountMask) != 0) return NO_ERROR;
  if (ulTimeout == SEM_IMMEDIATE_RETURN) return ERROR_TIMEOUT;
  bool bLimited = ulTimeout != SEM_INDEFINITE_WAIT;
  timespec tsEnd{};
  if (bLimited) tsEnd = MonotonicTimespecIn(ulTimeout);
  Waiters(s).fetch_add(1);
  APIRET rc = NO_ERROR;
  for (;;) {
    // Seen after the waiter count went up: a post from now on wakes us.
    uint32_t ul = State(s).load();
    if ((ul & kCountMask) != 0 || (ul & ~kCountMask) != (ulSeen & ~kCountMask)) break;
    long r = RetryEintr([&] {
      return bLimited ? Futex(&s.pShared->ulState, FUTEX_WAIT_BITSET, ul, &tsEnd, FUTEX_BITSET_MATCH_ANY)
                      : Futex(&s.pShared->ulState, FUTEX_WAIT, ul, nullptr, 0);
    });
    if (r == 0 || errno == EAGAIN) continue;  // woken, spuriously or not, or changed meanwhile
    if (errno == ETIMEDOUT) {
      ul = State(s).load();
      if ((ul & kCountMask) == 0 && (ul & ~kCountMask) == (ulSeen & ~kCountMask)) rc = ERROR_TIMEOUT;
      break;
    }
    rc = FromErrno(errno);
    Diag(rc, "DosWaitEventSem: futex wait failed");
    break;
  }
  Waiters(s).fetch_sub(1);
  return rc;
}

}  // namespace
}  // namespace host

extern "C" APIRET DosCreateEventSem(PCSZ pszName, PHEV phev, ULONG flAttr, BOOL fState) {
  if (APIRET rc = host::InjectedFault(host::Call::DosCreateEventSem)) return rc;
  if (phev == nullptr || (flAttr & ~static_cast<ULONG>(DC_SEM_SHARED)) != 0) return ERROR_INVALID_PARAMETER;
  // A semaphore not entered yet is released by its destructor on the way out.
  return kvt::Guarded(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
    auto sem = std::make_shared<host::Sem>();
    HEV hevWanted = 0;
    if (pszName != nullptr) {
      if (APIRET rc = host::MapName(host::NameKind::Sem, pszName, &sem->linuxName)) return rc;
      if (APIRET rc = host::CreateShared(sem->linuxName, fState, sem.get())) return rc;
    } else if (flAttr & DC_SEM_SHARED) {
      APIRET rc = ERROR_DUPLICATE_NAME;
      for (int i = 0; i < host::kMaxIdTries && rc == ERROR_DUPLICATE_NAME; ++i) {
        if ((rc = host::RandomSharedHandle(&hevWanted)) != NO_ERROR) return rc;
        if (host::Find(hevWanted) != nullptr) {
          rc = ERROR_DUPLICATE_NAME;
          continue;
        }
        std::string linuxName;
        if ((rc = host::MapName(host::NameKind::Sem, host::AnonName(hevWanted).c_str(), &linuxName))) return rc;
        rc = host::CreateShared(linuxName, fState, sem.get());
      }
      if (rc) return rc;
    } else {
      void *p = host::Sys().mmap(nullptr, host::kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return host::FromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
      sem->pPrivate = p;
      sem->pShared = static_cast<host::SemShared *>(p);
      sem->pShared->ulState = fState ? 1u : 0u;
    }
    *phev = host::Enter(sem, hevWanted);
    return NO_ERROR;
  });
}

extern "C" APIRET DosOpenEventSem(PCSZ pszName, PHEV phev) {
  if (APIRET rc = host::InjectedFault(host::Call::DosOpenEventSem)) return rc;
  if (phev == nullptr) return ERROR_INVALID_PARAMETER;
  return kvt::Guarded(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
    host::Table &t = host::TheTable();
    auto sem = std::make_shared<host::Sem>();
    HEV hevWanted = 0;
    if (pszName != nullptr) {
      if (*phev != 0) return ERROR_INVALID_PARAMETER;
      if (APIRET rc = host::MapName(host::NameKind::Sem, pszName, &sem->linuxName)) return rc;
      // Opened even when this process holds it: the name may stand for a
      // new one now. Enter finds a semaphore it holds already.
      APIRET rc = host::OpenObject(sem->linuxName, &sem->obj);
      if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SEM_NOT_FOUND;
      if (rc) return rc;
      if (!host::ValidObject(*sem)) return ERROR_SEM_NOT_FOUND;
    } else {
      hevWanted = *phev;
      {
        std::lock_guard<std::mutex> g(t.m);
        auto it = t.byHandle.find(hevWanted);
        if (it != t.byHandle.end()) {
          ++it->second->ulOpens;
          return NO_ERROR;
        }
      }
      if ((hevWanted & host::kSharedHandleBit) == 0) return ERROR_INVALID_HANDLE;
      std::string linuxName;
      if (APIRET rc = host::MapName(host::NameKind::Sem, host::AnonName(hevWanted).c_str(), &linuxName)) return rc;
      APIRET rc = host::OpenObject(linuxName, &sem->obj);
      if (rc == ERROR_FILE_NOT_FOUND) return ERROR_INVALID_HANDLE;
      if (rc) return rc;
      if (!host::ValidObject(*sem)) return ERROR_INVALID_HANDLE;
    }
    sem->pShared = static_cast<host::SemShared *>(sem->obj.pBase);
    *phev = host::Enter(sem, hevWanted);
    return NO_ERROR;
  });
}

extern "C" APIRET DosCloseEventSem(HEV hev) {
  std::shared_ptr<host::Sem> last;  // released after the lock, when this was the last open
  return kvt::Guarded(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
    host::Table &t = host::TheTable();
    std::lock_guard<std::mutex> g(t.m);
    auto it = t.byHandle.find(hev);
    if (it == t.byHandle.end()) return ERROR_INVALID_HANDLE;
    if (--it->second->ulOpens != 0) return NO_ERROR;
    last = std::move(it->second);
    t.byHandle.erase(it);
    auto itFile = t.byFile.find({last->obj.dev, last->obj.ino});
    if (itFile != t.byFile.end() && itFile->second == hev) t.byFile.erase(itFile);
    return NO_ERROR;
  });
}

APIRET host::PostEventSem(HEV hev) {
  std::shared_ptr<host::Sem> sem;
  if (APIRET rc = host::Lookup(hev, &sem)) return rc;
  auto state = host::State(*sem);
  uint32_t ul = state.load();
  do {
    if ((ul & host::kCountMask) == host::kMaxPosts) return ERROR_TOO_MANY_POSTS;
  } while (!state.compare_exchange_weak(
      ul, ((ul + host::kGenerationStep) & ~host::kCountMask) | ((ul & host::kCountMask) + 1)));
  host::WakeAll(*sem);
  return (ul & host::kCountMask) != 0 ? ERROR_ALREADY_POSTED : NO_ERROR;
}

extern "C" APIRET DosPostEventSem(HEV hev) {
  if (APIRET rc = host::InjectedFault(host::Call::DosPostEventSem)) return rc;
  return host::PostEventSem(hev);
}

extern "C" APIRET DosResetEventSem(HEV hev, PULONG pulPostCt) {
  if (APIRET rc = host::InjectedFault(host::Call::DosResetEventSem)) return rc;
  if (pulPostCt == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<host::Sem> sem;
  if (APIRET rc = host::Lookup(hev, &sem)) return rc;
  auto state = host::State(*sem);
  uint32_t ul = state.load();
  do {
    if ((ul & host::kCountMask) == 0) {
      *pulPostCt = 0;
      return ERROR_ALREADY_RESET;
    }
  } while (!state.compare_exchange_weak(ul, ul & ~host::kCountMask));
  *pulPostCt = ul & host::kCountMask;
  return NO_ERROR;
}

APIRET host::WaitEventSem(HEV hev, ULONG ulTimeout) {
  std::shared_ptr<host::Sem> sem;
  if (APIRET rc = host::Lookup(hev, &sem)) return rc;
  return host::Wait(*sem, ulTimeout);
}

extern "C" APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout) {
  if (APIRET rc = host::InjectedFault(host::Call::DosWaitEventSem)) return rc;
  return host::WaitEventSem(hev, ulTimeout);
}

extern "C" APIRET DosQueryEventSem(HEV hev, PULONG pulPostCt) {
  if (pulPostCt == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<host::Sem> sem;
  if (APIRET rc = host::Lookup(hev, &sem)) return rc;
  *pulPostCt = host::State(*sem).load() & host::kCountMask;
  return NO_ERROR;
}
