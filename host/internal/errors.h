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

}  // namespace host
