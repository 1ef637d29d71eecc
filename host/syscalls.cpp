// The table of system calls behind internal/syscalls.h, and the stand-ins
// a test points its entries at to fail them.
#include "internal/syscalls.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "internal/faults.h"
#include "nodestroy.h"

namespace host {
namespace {

int RealEventfd(unsigned int initval, int flags) { return ::eventfd(initval, flags); }
void *RealMmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return ::mmap(addr, length, prot, flags, fd, offset);
}
// open is variadic; the table's entry always passes the mode.
int RealOpen(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int RealLink(const char *from, const char *to) { return ::link(from, to); }
int RealRename(const char *from, const char *to) { return ::rename(from, to); }

constexpr Syscalls kReal{RealEventfd, RealMmap, RealOpen, RealLink, RealRename};

constinit Syscalls gSys = kReal;  // re-pointed only by FailSyscall and RestoreSyscalls

FaultPlan &ThePlan() {
  static kvt::NoDestroy<FaultPlan> plan(static_cast<size_t>(Syscall::kCount));  // as long as the table may point here
  return *plan;
}

// The errno call s must fail with now, or 0.
int Planned(Syscall s) { return static_cast<int>(ThePlan().Hit(static_cast<size_t>(s))); }

int FailingEventfd(unsigned int initval, int flags) {
  if (int err = Planned(Syscall::Eventfd)) {
    errno = err;
    return -1;
  }
  return RealEventfd(initval, flags);
}
void *FailingMmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
  if (int err = Planned(Syscall::Mmap)) {
    errno = err;
    return MAP_FAILED;
  }
  return RealMmap(addr, length, prot, flags, fd, offset);
}
int FailingOpen(const char *path, int flags, mode_t mode) {
  if (int err = Planned(Syscall::Open)) {
    errno = err;
    return -1;
  }
  return RealOpen(path, flags, mode);
}
int FailingLink(const char *from, const char *to) {
  if (int err = Planned(Syscall::Link)) {
    errno = err;
    return -1;
  }
  return RealLink(from, to);
}
int FailingRename(const char *from, const char *to) {
  if (int err = Planned(Syscall::Rename)) {
    errno = err;
    return -1;
  }
  return RealRename(from, to);
}

void PointAtFailing(Syscall s) {
  switch (s) {
    case Syscall::Eventfd:
      gSys.eventfd = FailingEventfd;
      break;
    case Syscall::Mmap:
      gSys.mmap = FailingMmap;
      break;
    case Syscall::Open:
      gSys.open = FailingOpen;
      break;
    case Syscall::Link:
      gSys.link = FailingLink;
      break;
    case Syscall::Rename:
      gSys.rename = FailingRename;
      break;
    case Syscall::kCount:
      break;
  }
}

}  // namespace

const Syscalls &Sys() { return gSys; }

void FailSyscall(Syscall s, unsigned long nth, int err, unsigned long count) {
  if (s >= Syscall::kCount || err <= 0) return;
  ThePlan().Add(static_cast<size_t>(s), nth, static_cast<unsigned long>(err), count);
  PointAtFailing(s);
}

void RestoreSyscalls() {
  gSys = kReal;
  ThePlan().Clear();
}

}  // namespace host
