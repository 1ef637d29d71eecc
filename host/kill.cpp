// Ending the process that a named shared memory names, proof against
// recycled ids: the id is pinned with a pidfd, then shown to be a holder
// of the very area (its open descriptors) while the area's creator still
// lives and the pinned process has not ended, and only then signalled
// through the pidfd.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "boundary.h"
#include "internal/diag.h"
#include "internal/errors.h"
#include "internal/faults.h"
#include "internal/monotonic.h"
#include "internal/names.h"
#include "internal/objects.h"
#include "kvtcoding.h"
#include "os2kill.h"
#include "os2proc.h"

namespace host {
namespace {

constexpr useconds_t kRetryUs = 2000;

struct ObjectGuard {
  SharedObject obj;
  ~ObjectGuard() { ReleaseObject(&obj); }
};

struct FdGuard {
  int fd = -1;
  ~FdGuard() { CloseFd(fd, "kill"); }
};

ULONG ReadPid(const SharedObject &obj) {
  // The area is page-aligned; the creator may be writing the id right now.
  ULONG ul = __atomic_load_n(static_cast<const ULONG *>(obj.pBase), __ATOMIC_ACQUIRE);
  return GetLe32(reinterpret_cast<const BYTE *>(&ul));
}

// Whether process pid has the file (dev, ino) open.
bool HoldsFile(pid_t pid, dev_t dev, ino_t ino) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool bFound = false;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    struct stat st;
    if (stat((dir + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
      bFound = true;
      break;
    }
  }
  if (closedir(d) != 0) Diag(FromErrno(errno), "kill: closedir(%s) failed", dir.c_str());
  return bFound;
}

// Whether the area's creator still lives: the name still gives a live
// object, and the same file.
bool CreatorLives(const std::string &linuxName, const SharedObject &obj) {
  ObjectGuard now;
  if (OpenObject(linuxName, &now.obj) != NO_ERROR) return false;
  return now.obj.dev == obj.dev && now.obj.ino == obj.ino;
}

APIRET TryKill(const std::string &linuxName, const SharedObject &obj, ULONG pid) {
  if (pid == 0 || pid > INT_MAX || pid == static_cast<ULONG>(getpid())) return ERROR_INVALID_PROCID;
  FdGuard pidfd;
  pidfd.fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd.fd < 0) return errno == ESRCH ? ERROR_INVALID_PROCID : FromErrno(errno, ERROR_INVALID_PROCID);
  bool bHolds = HoldsFile(static_cast<pid_t>(pid), obj.dev, obj.ino);
  // Still the pinned process: /proc/<pid> above was that one.
  if (syscall(SYS_pidfd_send_signal, pidfd.fd, 0, nullptr, 0) != 0) return ERROR_INVALID_PROCID;
  if (!CreatorLives(linuxName, obj)) return ERROR_FILE_NOT_FOUND;
  if (!bHolds) return ERROR_INVALID_PROCID;
  if (syscall(SYS_pidfd_send_signal, pidfd.fd, SIGTERM, nullptr, 0) != 0)
    return errno == ESRCH ? ERROR_INVALID_PROCID : FromErrno(errno, ERROR_ACCESS_DENIED);
  return NO_ERROR;
}

APIRET KillHolder(PCSZ pszName, ULONG msWait) {
  std::string linuxName;
  if (APIRET rc = MapName(NameKind::Shm, pszName, &linuxName)) return rc;
  ObjectGuard area;
  if (APIRET rc = OpenObject(linuxName, &area.obj)) return rc;
  if (area.obj.cb < sizeof(ULONG)) return ERROR_INVALID_PROCID;
  Deadline end(msWait);
  for (;;) {
    ULONG pid = ReadPid(area.obj);
    APIRET rc = TryKill(linuxName, area.obj, pid);
    if (rc == NO_ERROR || rc == ERROR_FILE_NOT_FOUND || pid == static_cast<ULONG>(getpid())) return rc;
    if (end.Passed()) return rc;
    usleep(kRetryUs);
  }
}

}  // namespace
}  // namespace host

extern "C" APIRET DosKillSharedMemHolder(ULONG action, PCSZ pszName, ULONG msWait) {
  if (APIRET rc = host::InjectedFault(host::Call::DosKillProcess)) return rc;
  if (action != DKP_PROCESS) return ERROR_INVALID_PARAMETER;
  return kvt::Guarded(ERROR_NOT_ENOUGH_MEMORY, [&] { return host::KillHolder(pszName, msWait); });
}
