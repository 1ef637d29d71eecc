// The system calls whose failures the layer must roll back from, called
// through one table so that a unit test can make the Nth call of an entry
// fail with a chosen errno and see the rollback happen for real.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace host {

struct Syscalls {
  int (*eventfd)(unsigned int initval, int flags);
  void *(*mmap)(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
  int (*open)(const char *path, int flags, mode_t mode);
  int (*link)(const char *from, const char *to);
  int (*rename)(const char *from, const char *to);
};

// The table the layer calls through: the real calls unless a test planned
// a failure.
const Syscalls &Sys();

// The entries, for planning their failures.
enum class Syscall { Eventfd, Mmap, Open, Link, Rename, kCount };

// For tests: calls of s number nth to nth+count-1 (1-based, counted from
// now on) fail with err, as the real call fails (-1 or MAP_FAILED, errno
// set); the others go on to the real call. Planned with no other thread
// inside the layer, since the entry is re-pointed.
void FailSyscall(Syscall s, unsigned long nth, int err, unsigned long count = 1);

// For tests: every entry back to the real call, and nothing planned.
void RestoreSyscalls();

}  // namespace host
