// Named shared objects as files in the object directory. The creator holds
// an OFD lock on byte 0 for as long as its process lives; whoever removes
// or replaces a stale object first takes byte 1, so that only one of them
// acts.
#include "internal/objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "boundary.h"
#include "internal/diag.h"
#include "internal/errors.h"
#include "internal/names.h"
#include "internal/procend.h"
#include "internal/syscalls.h"
#include "nodestroy.h"

namespace host {
namespace {

constexpr off_t kLiveByte = 0;   // the creator's: held while its process lives
constexpr off_t kClaimByte = 1;  // taken to remove or replace a stale object
constexpr int kMaxLinkTries = 64;

// What this process created, by file identity, for the removal at its end.
struct Created {
  pid_t pid;         // the creating process (a forked child must not remove it)
  std::string path;  // the name to remove
};

struct Registry {
  std::mutex m;
  std::map<std::pair<dev_t, ino_t>, Created> objects;  // guarded by m
  pid_t pidCleanup = 0;                                // process whose clean-up is registered; guarded by m
};

Registry &TheRegistry() {
  static kvt::NoDestroy<Registry> registry;  // used by the clean-up at the very end of the process
  return *registry;
}

int SetLock(int fd, off_t at) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  return RetryEintr([&] { return fcntl(fd, F_OFD_SETLK, &fl); }) == 0 ? 0 : errno;
}

// 1 while the creator lives, 0 when stale, -1 with errno on failure.
int IsLive(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLiveByte;
  fl.l_len = 1;
  if (RetryEintr([&] { return fcntl(fd, F_OFD_GETLK, &fl); }) != 0) return -1;
  return fl.l_type != F_UNLCK ? 1 : 0;
}

bool OursAndRegular(const struct stat &st) { return S_ISREG(st.st_mode) && st.st_uid == geteuid(); }

// Whether path itself (not a link's target) still names the file (dev, ino).
bool NamesFile(const std::string &path, dev_t dev, ino_t ino) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) CloseFd(fd, "named object");
  }
};

// "<name>.tmp.<pid>.<counter>" beside path, the name shortened when the
// whole would be too long.
std::string TempPath(const std::string &path) {
  static std::atomic<unsigned> ulNext{0};
  std::string suffix = ".tmp." + std::to_string(getpid()) + "." + std::to_string(ulNext++);
  size_t atName = path.rfind('/') + 1;
  size_t cbKeep = std::min(path.size() - atName, static_cast<size_t>(NAME_MAX) - suffix.size());
  return path.substr(0, atName + cbKeep) + suffix;
}

void RemoveCreatedAtEnd() {
  Registry &r = TheRegistry();
  std::lock_guard<std::mutex> g(r.m);
  pid_t pid = getpid();
  for (auto it = r.objects.begin(); it != r.objects.end();) {
    if (it->second.pid != pid) {
      ++it;
      continue;
    }
    // The mappings and descriptors stay: other threads may still use them.
    if (NamesFile(it->second.path, it->first.first, it->first.second) && unlink(it->second.path.c_str()) != 0)
      Diag(FromErrno(errno), "named object: cannot remove %s at process end", it->second.path.c_str());
    it = r.objects.erase(it);
  }
}

void RegisterCreated(const SharedObject &obj) {
  Registry &r = TheRegistry();
  bool bRegisterCleanup = false;
  kvt::GuardedElse(
      [&] {
        std::lock_guard<std::mutex> g(r.m);
        r.objects[{obj.dev, obj.ino}] = Created{getpid(), obj.path};
        if (r.pidCleanup != getpid()) {
          r.pidCleanup = getpid();
          bRegisterCleanup = true;
        }
      },
      [&] { Diag(ERROR_NOT_ENOUGH_MEMORY, "named object: %s will not be removed at process end", obj.path.c_str()); });
  if (bRegisterCleanup) AtProcessEnd(RemoveCreatedAtEnd);
}

// True when this process created the object and still has to remove it.
bool UnregisterCreated(const SharedObject &obj) {
  Registry &r = TheRegistry();
  std::lock_guard<std::mutex> g(r.m);
  auto it = r.objects.find({obj.dev, obj.ino});
  if (it == r.objects.end()) return false;
  bool bOurs = it->second.pid == getpid();
  r.objects.erase(it);
  return bOurs;
}

// The temporary file of a create, undone unless committed.
struct Draft {
  int fd = -1;
  std::string tmp;
  void *pBase = nullptr;
  size_t cb = 0;
  bool bTmpExists = false;
  bool bCommitted = false;
  ~Draft() {
    if (bCommitted) return;
    if (pBase != nullptr && munmap(pBase, cb) != 0) Diag(FromErrno(errno), "named object: munmap failed");
    if (bTmpExists && unlink(tmp.c_str()) != 0) Diag(FromErrno(errno), "named object: cannot remove %s", tmp.c_str());
    if (fd >= 0) CloseFd(fd, "named object");
  }
};

// A stale object found by an opener: removed, if nobody else is at it and
// the name still refers to it.
void RemoveStale(int fd, const std::string &path, const struct stat &st) {
  if (SetLock(fd, kClaimByte) != 0) return;
  if (NamesFile(path, st.st_dev, st.st_ino) && unlink(path.c_str()) != 0 && errno != ENOENT)
    Diag(FromErrno(errno), "named object: cannot remove the stale %s", path.c_str());
}

// Whether name is a create's temporary, "<...>.tmp.<pid>.<counter>"; *ppid
// its creator.
bool TempCreator(const std::string &name, pid_t *ppid) {
  auto Digits = [&](size_t from, size_t to) {
    if (to <= from || to - from > 9) return false;
    for (size_t i = from; i < to; ++i)
      if (!isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
  };
  size_t atCounter = name.rfind('.');
  if (atCounter == std::string::npos || atCounter == 0) return false;
  size_t atPid = name.rfind('.', atCounter - 1);
  if (atPid == std::string::npos || atPid < 4 || name.compare(atPid - 4, 4, ".tmp") != 0) return false;
  if (!Digits(atPid + 1, atCounter) || !Digits(atCounter + 1, name.size())) return false;
  *ppid = static_cast<pid_t>(std::stol(name.substr(atPid + 1, atCounter - atPid - 1)));
  return true;
}

// A creator may still live: the temporary is not locked yet in the moment
// between its create and its lock. A reused pid only delays the removal.
bool MayLive(pid_t pid) { return pid <= 0 || kill(pid, 0) == 0 || errno == EPERM; }

void RemoveIfStale(const std::string &path) {
  FdGuard f{RetryEintr([&] { return Sys().open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0); })};
  if (f.fd < 0) return;  // gone meanwhile, or nothing we may open: left alone
  struct stat st;
  if (fstat(f.fd, &st) != 0 || !OursAndRegular(st) || IsLive(f.fd) != 0) return;
  RemoveStale(f.fd, path, st);
}

// The anonymous semaphores and temporaries of namespace ns (a prefix
// "<ns>.") in dir whose creators are gone: nobody opens or creates them by
// their names again, so without this they would stay for good.
void SweepStale(const std::string &dir, const std::string &ns) {
  const std::string sem = ns + "sem.", shm = ns + "shm.", anon = ns + "sem.anon.";
  std::vector<std::string> stale;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    Diag(FromErrno(errno), "named object: cannot read %s for stale objects", dir.c_str());
    return;
  }
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name.compare(0, sem.size(), sem) != 0 && name.compare(0, shm.size(), shm) != 0) continue;
    pid_t pid = 0;
    bool bTemp = TempCreator(name, &pid);
    if ((bTemp && !MayLive(pid)) || (!bTemp && name.compare(0, anon.size(), anon) == 0)) stale.push_back(name);
  }
  if (closedir(d) != 0) Diag(FromErrno(errno), "named object: closedir(%s) failed", dir.c_str());
  for (const std::string &name : stale) RemoveIfStale(dir + "/" + name);
}

// Once per process and namespace: the first create there sweeps it.
void SweepOnce(const std::string &path, const std::string &linuxName) {
  static std::mutex m;
  static kvt::NoDestroy<std::set<std::string>> swept;  // directory + namespace; guarded by m
  static pid_t pidSwept = 0;                           // the process swept belongs to; guarded by m
  std::string dir = path.substr(0, path.rfind('/'));
  std::string ns = linuxName.substr(0, linuxName.find('.') + 1);  // a namespace has no dot
  {
    std::lock_guard<std::mutex> g(m);
    if (pidSwept != getpid()) {
      pidSwept = getpid();
      swept->clear();
    }
    if (!swept->insert(dir + "/" + ns).second) return;
  }
  SweepStale(dir, ns);
}

APIRET CreateLocked(const std::string &path, size_t cb, const void *pvInit, size_t cbInit, Draft &d,
                    SharedObject *pobj) {
  // Reserved now, so that a full /dev/shm fails here and not as SIGBUS later.
  int err = 0;
  do {
    err = posix_fallocate(d.fd, 0, static_cast<off_t>(cb));
  } while (err == EINTR);
  if (err != 0) return FromErrno(err, ERROR_NOT_ENOUGH_MEMORY);
  struct stat st;
  if (fstat(d.fd, &st) != 0) return FromErrno(errno);
  // Fresh from O_EXCL and fallocate, the file is zero-filled already.
  void *p = Sys().mmap(nullptr, cb, PROT_READ | PROT_WRITE, MAP_SHARED, d.fd, 0);
  if (p == MAP_FAILED) return FromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
  d.pBase = p;
  if (cbInit != 0) memcpy(p, pvInit, cbInit);

  for (int i = 0; i < kMaxLinkTries; ++i) {
    if (Sys().link(d.tmp.c_str(), path.c_str()) == 0) {
      if (unlink(d.tmp.c_str()) != 0) Diag(FromErrno(errno), "named object: cannot remove %s", d.tmp.c_str());
      d.bTmpExists = false;
    } else {
      if (errno != EEXIST) return FromErrno(errno);
      FdGuard old{RetryEintr([&] { return Sys().open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0); })};
      if (old.fd < 0) {
        if (errno == ENOENT) continue;  // removed meanwhile: link again
        return errno == ELOOP || errno == EISDIR ? ERROR_ACCESS_DENIED : FromErrno(errno);
      }
      struct stat stOld;
      if (fstat(old.fd, &stOld) != 0) return FromErrno(errno);
      // Not an object of ours: the name cannot be taken.
      if (!OursAndRegular(stOld)) return ERROR_ACCESS_DENIED;
      int live = IsLive(old.fd);
      if (live < 0) return FromErrno(errno);
      if (live) return ERROR_DUPLICATE_NAME;
      if (SetLock(old.fd, kClaimByte) != 0) {
        // Another process removes or replaces it right now; look again.
        usleep(1000);
        continue;
      }
      if (!NamesFile(path, stOld.st_dev, stOld.st_ino)) continue;
      if (Sys().rename(d.tmp.c_str(), path.c_str()) != 0) return FromErrno(errno);
      d.bTmpExists = false;
    }
    d.bCommitted = true;
    pobj->fd = d.fd;
    pobj->pBase = d.pBase;
    pobj->cb = cb;
    pobj->bCreator = true;
    pobj->dev = st.st_dev;
    pobj->ino = st.st_ino;
    pobj->path = path;
    return NO_ERROR;
  }
  return ERROR_DUPLICATE_NAME;
}

}  // namespace

APIRET CreateObject(const std::string &linuxName, size_t cb, SharedObject *pobj, const void *pvInit, size_t cbInit) {
  if (pobj == nullptr || cb == 0 || cbInit > cb || (cbInit != 0 && pvInit == nullptr)) return ERROR_INVALID_PARAMETER;
  // A throw leaves through the draft's destructor, which undoes the create.
  return kvt::Guarded(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
    std::string path;
    if (APIRET rc = ObjectPath(linuxName, &path)) return rc;
    SweepOnce(path, linuxName);
    Draft d;
    d.tmp = TempPath(path);
    d.fd =
        RetryEintr([&] { return Sys().open(d.tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); });
    if (d.fd < 0) return FromErrno(errno);
    d.bTmpExists = true;
    // The lock comes first: the file must never be visible under its name without it.
    if (int err = SetLock(d.fd, kLiveByte)) return FromErrno(err);
    d.cb = cb;
    if (APIRET rc = CreateLocked(path, cb, pvInit, cbInit, d, pobj)) return rc;
    RegisterCreated(*pobj);
    return NO_ERROR;
  });
}

APIRET OpenObject(const std::string &linuxName, SharedObject *pobj) {
  if (pobj == nullptr) return ERROR_INVALID_PARAMETER;
  return kvt::Guarded(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
    std::string path;
    if (APIRET rc = ObjectPath(linuxName, &path)) return rc;
    FdGuard f{RetryEintr([&] { return Sys().open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0); })};
    if (f.fd < 0) {
      // A symbolic link or a directory at the name is no object.
      return errno == ENOENT || errno == ELOOP || errno == EISDIR ? ERROR_FILE_NOT_FOUND : FromErrno(errno);
    }
    struct stat st;
    if (fstat(f.fd, &st) != 0) return FromErrno(errno);
    if (!OursAndRegular(st) || st.st_size <= 0) return ERROR_FILE_NOT_FOUND;
    int live = IsLive(f.fd);
    if (live < 0) return FromErrno(errno);
    if (!live) {
      RemoveStale(f.fd, path, st);
      return ERROR_FILE_NOT_FOUND;
    }
    size_t cb = static_cast<size_t>(st.st_size);
    void *p = Sys().mmap(nullptr, cb, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
    if (p == MAP_FAILED) return FromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
    // The mapping keeps the object; an opener's descriptor has no further
    // use (it carries no lock), and one kept per open would pile up.
    pobj->fd = -1;
    pobj->pBase = p;
    pobj->cb = cb;
    pobj->bCreator = false;
    pobj->dev = st.st_dev;
    pobj->ino = st.st_ino;
    pobj->path = std::move(path);
    return NO_ERROR;
  });
}

void ReleaseObject(SharedObject *pobj) {
  if (pobj == nullptr || (pobj->fd < 0 && pobj->pBase == nullptr)) return;
  bool bRemove = pobj->bCreator && UnregisterCreated(*pobj);
  if (pobj->pBase != nullptr && munmap(pobj->pBase, pobj->cb) != 0)
    Diag(FromErrno(errno), "named object: munmap of %s failed", pobj->path.c_str());
  // Removed while the lock is still held: nobody can have replaced it.
  if (bRemove && NamesFile(pobj->path, pobj->dev, pobj->ino) && unlink(pobj->path.c_str()) != 0)
    Diag(FromErrno(errno), "named object: cannot remove %s", pobj->path.c_str());
  if (pobj->fd >= 0) CloseFd(pobj->fd, "named object");
  *pobj = SharedObject{};
}

}  // namespace host
