// The name of a message pipe: a socket in the object directory (names.h),
// where no other user can bind or even reach it, and beside it a lock file
// that the server holds while it lives, so that the socket a killed server
// left is told from a live one's and replaced by one new server alone.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <string>

#include "os2def.h"

namespace host {

struct Bound;

// The socket address of pipe pszName; *plen its length. ERROR_INVALID_NAME
// also for a path too long for a socket address (cutting it would let two
// pipes share one), ERROR_DIRECTORY when the object directory cannot be used.
APIRET PipeAddress(PCSZ pszName, sockaddr_un *paddr, socklen_t *plen);

// A server's hold on its pipe's name, given up when it is destroyed: the
// socket's and the lock's names are removed (only by the process that
// bound them, never by a forked child), then the lock goes. What a process
// still holds at its end is removed then.
class PipeName {
 public:
  PipeName() = default;
  PipeName(PipeName &&other) noexcept;
  PipeName &operator=(PipeName &&other) noexcept;
  PipeName(const PipeName &) = delete;
  PipeName &operator=(const PipeName &) = delete;
  ~PipeName();

  // Binds socket s to pipe pszName: takes the pipe's lock, removes the
  // socket of a server that has ended, binds, and leaves the socket to
  // this user alone (mode 0600). ERROR_PIPE_BUSY when a live server holds
  // the name, ERROR_ACCESS_DENIED when something other than a pipe of this
  // user stands at it; the errors of PipeAddress.
  APIRET Bind(PCSZ pszName, int s);

 private:
  void Release() noexcept;
  void Register(Bound &&b);
  int fdLock_ = -1;         // the lock file, locked for as long as the server lives
  unsigned long ulId_ = 0;  // its entry among the names to remove at process end
};

}  // namespace host
