// One mapping from errno to result codes, and EINTR-safe system calls.
// Internal to the platform layer.
#pragma once

#include <cerrno>

#include "os2def.h"

namespace host {

// The result code for errno value err; fallback for values without a closer code.
APIRET FromErrno(int err, APIRET fallback = ERROR_INVALID_PARAMETER);

// Repeats a system call while it fails with EINTR.
template <class F>
auto RetryEintr(F f) -> decltype(f()) {
  decltype(f()) r;
  do {
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

// Closes fd; nothing for a negative fd. close is not retried on EINTR: the
// descriptor is gone either way. Any other failure still says that something
// is off with the process's descriptors, and is reported as
// "<pszWhere>: close(<fd>) failed" ("close(<fd>) failed" for a null pszWhere),
// with " (errno <n>)" after it when bErrno is set.
void CloseFd(int fd, const char *pszWhere, bool bErrno = false);

}  // namespace host
