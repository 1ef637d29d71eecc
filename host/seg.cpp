// A module's shared data segment as one small file in the object directory
// (names.h) per user and namespace. Byte 0 carries a read lock of every
// process that holds the data, byte 1 a short write lock that serialises
// "is anyone else holding it? then start afresh" and the removal by the
// last holder, byte 2 the start claim. All are OFD locks, so the kernel
// drops them with the process.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "boundary.h"
#include "internal/diag.h"
#include "internal/errors.h"
#include "internal/names.h"
#include "internal/procend.h"
#include "nodestroy.h"
#include "os2seg.h"

namespace host {
namespace {

constexpr off_t kHoldByte = 0;
constexpr off_t kInitByte = 1;
constexpr off_t kClaimByte = 2;
constexpr ULONG kMaxData = 65536;
constexpr size_t kMaxModuleName = 64;
constexpr int kMaxOpenTries = 64;

struct Segment {
  std::string module;  // as asked for, case folded
  std::string path;
  int fd = -1;  // carries this process's hold
  void *pv = nullptr;
  size_t cb = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct Segments {
  std::mutex m;
  std::vector<Segment> list;  // guarded by m
  pid_t pidCleanup = 0;       // process whose removal at the end is registered; guarded by m
};

Segments &TheSegments() {
  static kvt::NoDestroy<Segments> segments;  // read by the clean-up at the very end of the process
  return *segments;
}

int SetLock(int fd, short type, off_t at, bool bWait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  return RetryEintr([&] { return fcntl(fd, bWait ? F_OFD_SETLKW : F_OFD_SETLK, &fl); }) == 0 ? 0 : errno;
}

// 1 when another open file holds a lock on byte at, 0 when none, -1 on failure.
int HeldElsewhere(int fd, off_t at) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  if (RetryEintr([&] { return fcntl(fd, F_OFD_GETLK, &fl); }) != 0) return -1;
  return fl.l_type != F_UNLCK ? 1 : 0;
}

APIRET SegmentPath(PCSZ pszModule, std::string *pmodule, std::string *ppath) {
  if (pszModule == nullptr) return ERROR_INVALID_NAME;
  size_t n = strlen(pszModule);
  if (n == 0 || n > kMaxModuleName) return ERROR_INVALID_NAME;
  std::string module;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(pszModule[i]);
    if (!isalnum(c) && c != '_' && c != '-') return ERROR_INVALID_NAME;
    module += static_cast<char>(tolower(c));
  }
  std::string ns;
  if (APIRET rc = NamespacePrefix(&ns)) return rc;
  if (APIRET rc = ObjectPath(ns + "seg." + module, ppath)) return rc;
  *pmodule = module;
  return NO_ERROR;
}

// Opens the file with the init lock held. The name is checked again under
// the lock: the last holder of an earlier file may have removed it meanwhile.
APIRET OpenInitLocked(const std::string &path, int *pfd, struct stat *pst) {
  for (int i = 0; i < kMaxOpenTries; ++i) {
    int fd = RetryEintr([&] { return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); });
    if (fd < 0) return errno == ELOOP || errno == EISDIR ? ERROR_ACCESS_DENIED : FromErrno(errno);
    if (fstat(fd, pst) != 0) {
      APIRET rc = FromErrno(errno);
      CloseFd(fd, "module data");
      return rc;
    }
    if (!S_ISREG(pst->st_mode) || pst->st_uid != geteuid()) {
      CloseFd(fd, "module data");
      return ERROR_ACCESS_DENIED;
    }
    if (int err = SetLock(fd, F_WRLCK, kInitByte, true)) {
      CloseFd(fd, "module data");
      return FromErrno(err);
    }
    struct stat stName;
    if (lstat(path.c_str(), &stName) == 0 && stName.st_dev == pst->st_dev && stName.st_ino == pst->st_ino) {
      *pfd = fd;
      return NO_ERROR;
    }
    CloseFd(fd, "module data");  // removed under us: the lock goes with the descriptor
  }
  return ERROR_ACCESS_DENIED;
}

// At the end of the last holder the file goes. A server that still holds
// the claim keeps it on the old file; it ends with the clients anyway.
void RemoveIfLast() {
  Segments &s = TheSegments();
  std::lock_guard<std::mutex> g(s.m);
  for (Segment &seg : s.list) {
    if (SetLock(seg.fd, F_WRLCK, kInitByte, true) != 0) continue;
    struct stat st;
    bool bOurs = lstat(seg.path.c_str(), &st) == 0 && st.st_dev == seg.dev && st.st_ino == seg.ino;
    if (bOurs && HeldElsewhere(seg.fd, kHoldByte) == 0 && unlink(seg.path.c_str()) != 0)
      Diag(FromErrno(errno), "module data: cannot remove %s", seg.path.c_str());
    if (SetLock(seg.fd, F_UNLCK, kInitByte, false) != 0) Diag(FromErrno(errno), "module data: unlock failed");
  }
}

// With the init lock held: a fresh area when nobody else holds one, then
// this process's hold, then the mapping.
APIRET HoldAndMap(int fd, const struct stat &st, size_t cb, void **ppv) {
  int others = HeldElsewhere(fd, kHoldByte);
  if (others < 0) return FromErrno(errno);
  if (others == 0 && ftruncate(fd, 0) != 0) return FromErrno(errno);
  if ((others == 0 || static_cast<size_t>(st.st_size) < cb) && ftruncate(fd, static_cast<off_t>(cb)) != 0)
    return FromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
  if (int err = SetLock(fd, F_RDLCK, kHoldByte, false)) return FromErrno(err);
  void *pv = mmap(nullptr, cb, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pv == MAP_FAILED) return FromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
  *ppv = pv;
  return NO_ERROR;
}

APIRET OpenSegment(const std::string &module, const std::string &path, size_t cb, void **ppv) {
  Segments &s = TheSegments();
  std::lock_guard<std::mutex> g(s.m);
  for (const Segment &seg : s.list) {
    if (seg.module != module) continue;
    if (cb > seg.cb) return ERROR_INVALID_PARAMETER;
    *ppv = seg.pv;
    return NO_ERROR;
  }
  Segment seg;
  struct stat st;
  if (APIRET rc = OpenInitLocked(path, &seg.fd, &st)) return rc;
  APIRET rc = HoldAndMap(seg.fd, st, cb, &seg.pv);
  if (SetLock(seg.fd, F_UNLCK, kInitByte, false) != 0) Diag(FromErrno(errno), "module data: unlock failed");
  if (rc != NO_ERROR) {
    CloseFd(seg.fd, "module data");  // and with it any hold it took
    return rc;
  }
  seg.module = module;
  seg.path = path;
  seg.cb = cb;
  seg.dev = st.st_dev;
  seg.ino = st.st_ino;
  s.list.push_back(seg);
  if (s.pidCleanup != getpid()) {
    s.pidCleanup = getpid();
    AtProcessEnd(RemoveIfLast);
  }
  *ppv = seg.pv;
  return NO_ERROR;
}

}  // namespace
}  // namespace host

extern "C" APIRET DosGetSharedModuleData(PCSZ pszModule, ULONG cb, PVOID *ppv) {
  if (ppv == nullptr || cb == 0 || cb > host::kMaxData) return ERROR_INVALID_PARAMETER;
  return kvt::Guarded(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
    std::string module, path;
    if (APIRET rc = host::SegmentPath(pszModule, &module, &path)) return rc;
    size_t cbPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t cbRound = (static_cast<size_t>(cb) + cbPage - 1) / cbPage * cbPage;
    return host::OpenSegment(module, path, cbRound, ppv);
  });
}

extern "C" APIRET DosClaimModuleStart(PCSZ pszModule, PHFILE phf) {
  if (phf == nullptr) return ERROR_INVALID_PARAMETER;
  return kvt::Guarded(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
    std::string module, path;
    if (APIRET rc = host::SegmentPath(pszModule, &module, &path)) return rc;
    int fd = -1;
    struct stat st;
    if (APIRET rc = host::OpenInitLocked(path, &fd, &st)) return rc;
    int err = host::SetLock(fd, F_WRLCK, host::kClaimByte, false);
    if (host::SetLock(fd, F_UNLCK, host::kInitByte, false) != 0)
      host::Diag(host::FromErrno(errno), "module claim: unlock failed");
    if (err != 0) {
      host::CloseFd(fd, "module data");
      return err == EAGAIN || err == EACCES ? ERROR_SEM_BUSY : host::FromErrno(err);
    }
    *phf = static_cast<HFILE>(fd);
    return NO_ERROR;
  });
}

extern "C" APIRET DosCloseModuleClaim(HFILE hf) {
  if (hf > static_cast<HFILE>(INT32_MAX)) return ERROR_INVALID_HANDLE;
  if (close(static_cast<int>(hf)) != 0 && errno != EINTR) return host::FromErrno(errno, ERROR_INVALID_HANDLE);
  return NO_ERROR;
}
