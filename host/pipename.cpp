// A pipe's socket and lock file in the object directory. The lock (an OFD
// lock on byte 0 of "<ns>.pipelock.<name>") decides who may bind: a socket
// file without a locked lock file beside it is what a killed server left,
// and only the holder of the lock removes or replaces it.
#include "internal/pipename.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "boundary.h"
#include "internal/diag.h"
#include "internal/errors.h"
#include "internal/names.h"
#include "internal/procend.h"
#include "nodestroy.h"

namespace host {

// A bound name, for its removal by the process that bound it.
struct Bound {
  pid_t pid;             // the binding process (a forked child must not remove it)
  std::string sockPath;  // the socket's name
  dev_t sockDev;         // and its file, to remove only our own
  ino_t sockIno;
  std::string lockPath;  // the lock file's name
  dev_t lockDev;
  ino_t lockIno;
};

namespace {

constexpr int kMaxLockTries = 64;

struct Registry {
  std::mutex m;
  std::map<unsigned long, Bound> names;  // guarded by m
  unsigned long ulNext = 1;              // guarded by m
  pid_t pidCleanup = 0;                  // process whose removal at its end is registered; guarded by m
};

Registry &TheRegistry() {
  static kvt::NoDestroy<Registry> registry;  // used by the removal at the very end of the process
  return *registry;
}

// Removes path when it still names the file (dev, ino).
void RemoveIfSame(const std::string &path, dev_t dev, ino_t ino) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) return;
  if (unlink(path.c_str()) != 0 && errno != ENOENT) Diag(FromErrno(errno), "pipe: cannot remove %s", path.c_str());
}

void RemoveNames(const Bound &b) {
  RemoveIfSame(b.sockPath, b.sockDev, b.sockIno);
  // The lock's name goes last and while it is still held: a server that
  // opened it meanwhile finds it gone once it has the lock, and starts over.
  RemoveIfSame(b.lockPath, b.lockDev, b.lockIno);
}

void RemoveBoundAtEnd() {
  Registry &r = TheRegistry();
  std::lock_guard<std::mutex> g(r.m);
  for (auto it = r.names.begin(); it != r.names.end();) {
    if (it->second.pid != getpid()) {
      ++it;
      continue;
    }
    RemoveNames(it->second);  // the sockets and the lock stay: other threads may still serve
    it = r.names.erase(it);
  }
}

// The lock file, opened and locked; *pst its identity. The name is checked
// again under the lock: a server that was closing may have removed it.
APIRET TakeLock(const std::string &path, int *pfd, struct stat *pst) {
  for (int i = 0; i < kMaxLockTries; ++i) {
    int fd = RetryEintr([&] { return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); });
    if (fd < 0) return errno == ELOOP || errno == EISDIR ? ERROR_ACCESS_DENIED : FromErrno(errno, ERROR_BAD_PIPE);
    APIRET rc = NO_ERROR;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    if (fstat(fd, pst) != 0)
      rc = FromErrno(errno, ERROR_BAD_PIPE);
    else if (!S_ISREG(pst->st_mode) || pst->st_uid != geteuid())
      rc = ERROR_ACCESS_DENIED;
    else if (RetryEintr([&] { return fcntl(fd, F_OFD_SETLK, &fl); }) != 0)
      rc = errno == EAGAIN || errno == EACCES ? ERROR_PIPE_BUSY : FromErrno(errno, ERROR_BAD_PIPE);
    if (rc != NO_ERROR) {
      CloseFd(fd, "pipe", true);
      return rc;
    }
    struct stat stName;
    if (lstat(path.c_str(), &stName) == 0 && stName.st_dev == pst->st_dev && stName.st_ino == pst->st_ino) {
      *pfd = fd;
      return NO_ERROR;
    }
    CloseFd(fd, "pipe", true);
  }
  return ERROR_PIPE_BUSY;
}

// With the lock held: a socket at the name is a dead server's.
APIRET ClearStaleSocket(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? NO_ERROR : FromErrno(errno, ERROR_BAD_PIPE);
  if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return ERROR_ACCESS_DENIED;
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return FromErrno(errno, ERROR_BAD_PIPE);
  return NO_ERROR;
}

// "<ns>.pipe.<name>" -> "<ns>.pipelock.<name>": "pipelock" is no kind of
// MapName's, so no pipe's socket can have that name.
std::string LockName(const std::string &linuxName) {
  size_t at = linuxName.find('.') + 1;
  return linuxName.substr(0, at) + "pipelock." + linuxName.substr(at + strlen("pipe."));
}

// With the lock held: binds s, owner-only, and notes the socket's file.
APIRET BindLocked(int s, const sockaddr_un &addr, socklen_t cbAddr, Bound *pb) {
  if (APIRET rc = ClearStaleSocket(pb->sockPath)) return rc;
  if (bind(s, reinterpret_cast<const sockaddr *>(&addr), cbAddr) != 0)
    return errno == EADDRINUSE ? ERROR_PIPE_BUSY : FromErrno(errno, ERROR_BAD_PIPE);
  struct stat st;
  if (chmod(pb->sockPath.c_str(), 0600) != 0 || lstat(pb->sockPath.c_str(), &st) != 0) {
    APIRET rc = FromErrno(errno, ERROR_BAD_PIPE);
    if (unlink(pb->sockPath.c_str()) != 0) Diag(FromErrno(errno), "pipe: cannot remove %s", pb->sockPath.c_str());
    return rc;
  }
  pb->sockDev = st.st_dev;
  pb->sockIno = st.st_ino;
  return NO_ERROR;
}

}  // namespace

APIRET PipeAddress(PCSZ pszName, sockaddr_un *paddr, socklen_t *plen) {
  std::string linuxName, path;
  if (APIRET rc = MapName(NameKind::Pipe, pszName, &linuxName)) return rc;
  if (APIRET rc = ObjectPath(linuxName, &path)) return rc;
  memset(paddr, 0, sizeof *paddr);
  paddr->sun_family = AF_UNIX;
  if (path.size() > sizeof paddr->sun_path - 1) return ERROR_INVALID_NAME;
  memcpy(paddr->sun_path, path.data(), path.size());
  *plen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return NO_ERROR;
}

PipeName::PipeName(PipeName &&other) noexcept : fdLock_(other.fdLock_), ulId_(other.ulId_) {
  other.fdLock_ = -1;
  other.ulId_ = 0;
}

PipeName &PipeName::operator=(PipeName &&other) noexcept {
  if (this != &other) {
    Release();
    std::swap(fdLock_, other.fdLock_);
    std::swap(ulId_, other.ulId_);
  }
  return *this;
}

PipeName::~PipeName() { Release(); }

void PipeName::Release() noexcept {
  if (ulId_ != 0) {
    Registry &r = TheRegistry();
    std::lock_guard<std::mutex> g(r.m);
    auto it = r.names.find(ulId_);
    if (it != r.names.end()) {
      if (it->second.pid == getpid()) RemoveNames(it->second);
      r.names.erase(it);
    }
    ulId_ = 0;
  }
  if (fdLock_ >= 0) CloseFd(fdLock_, "pipe", true);
  fdLock_ = -1;
}

APIRET PipeName::Bind(PCSZ pszName, int s) {
  return kvt::GuardedElse(
      [&]() -> APIRET {
        Release();
        sockaddr_un addr;
        socklen_t cbAddr;
        if (APIRET rc = PipeAddress(pszName, &addr, &cbAddr)) return rc;
        std::string linuxName;
        if (APIRET rc = MapName(NameKind::Pipe, pszName, &linuxName)) return rc;
        Bound b{getpid(), addr.sun_path, 0, 0, "", 0, 0};
        if (APIRET rc = ObjectPath(LockName(linuxName), &b.lockPath)) return rc;
        struct stat stLock;
        if (APIRET rc = TakeLock(b.lockPath, &fdLock_, &stLock)) return rc;
        b.lockDev = stLock.st_dev;
        b.lockIno = stLock.st_ino;
        if (APIRET rc = BindLocked(s, addr, cbAddr, &b)) {
          CloseFd(fdLock_, "pipe", true);
          fdLock_ = -1;
          return rc;
        }
        Register(std::move(b));
        return NO_ERROR;
      },
      [&]() -> APIRET {
        Release();  // the lock, once taken
        return ERROR_NOT_ENOUGH_MEMORY;
      });
}

void PipeName::Register(Bound &&b) {
  Registry &r = TheRegistry();
  bool bRegisterCleanup = false;
  {
    std::lock_guard<std::mutex> g(r.m);
    ulId_ = r.ulNext++;
    r.names.emplace(ulId_, std::move(b));
    if (r.pidCleanup != getpid()) {
      r.pidCleanup = getpid();
      bRegisterCleanup = true;
    }
  }
  if (bRegisterCleanup) AtProcessEnd(RemoveBoundAtEnd);
}

}  // namespace host
