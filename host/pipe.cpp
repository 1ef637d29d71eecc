// Message pipes over AF_UNIX SOCK_SEQPACKET sockets in the object directory
// (pipename.h): a socket keeps message boundaries, no other user can bind
// or reach its name, and the kernel queues waiting clients for us.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "boundary.h"
#include "internal/diag.h"
#include "internal/errors.h"
#include "internal/faults.h"
#include "internal/monotonic.h"
#include "internal/pipename.h"
#include "internal/refusals.h"
#include "internal/syscalls.h"
#include "nodestroy.h"
#include "os2pipe.h"

namespace host {
namespace {

constexpr int kBacklog = 16;            // clients the kernel queues for one pipe
constexpr ULONG kDefaultWaitMs = 2000;  // what NP_DEFAULT_WAIT stands for
constexpr HPIPE kFirstHandle = 0x100;   // far from 0, 1 and 2 (standard files)

// Ends both directions of a connection, waking whoever blocks on it.
void ShutdownFd(int fd) {
  if (shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN)
    Diag(FromErrno(errno), "pipe: shutdown(%d) failed (errno %d)", fd, errno);
}

// A descriptor closed when its last user lets go, so that a thread blocked
// on it never finds the number reused under it by another open.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd >= 0) CloseFd(fd, "pipe", true);
  }
};

// One client connection of a pipe.
struct Conn {
  Fd sock;                           // the accepted socket
  pid_t pid;                         // the client's process id at connect time; 0 when not known
  std::atomic<ULONG> msReadTimeout;  // how long a read waits for a message (NP_INDEFINITE_WAIT: no limit)
  std::mutex mRead;                  // one reader at a time; guards the pending rest
  std::vector<char> pending;         // rest of a message longer than the caller's buffer
  size_t offPending = 0;             // how much of pending has been handed out
  Conn(int fd, pid_t p, ULONG ms) : sock(fd), pid(p), msReadTimeout(ms) {}
};

// The server end of one pipe.
struct Pipe {
  Fd listen;         // listening socket (non-blocking)
  Fd wake;           // eventfd: DosClose wakes a blocked DosConnectNPipe
  std::string name;  // the caller's name, for diagnostics
  std::atomic<bool> bClosed{false};
  std::mutex m;                // guards conn, ulState, watch and msReadTimeout
  std::shared_ptr<Conn> conn;  // the client being served, or null
  ULONG ulState = NP_WAIT | NP_READMODE_MESSAGE;
  std::shared_ptr<Fd> watch;                 // pidfd of the process watched while waiting for a client, or null
  ULONG msReadTimeout = NP_INDEFINITE_WAIT;  // given to each new connection
  PipeName bound;                            // the socket's name, held while the pipe lives
  RefusalReports refusals;                   // of clients of other users
  Pipe(int fdListen, int fdWake, std::string n) : listen(fdListen), wake(fdWake), name(std::move(n)), refusals(name) {}
};

struct Table {
  std::mutex m;
  std::map<HPIPE, std::shared_ptr<Pipe>> pipes;
  HPIPE next = kFirstHandle;  // handles are not reused within a process
};

Table &TheTable() {
  static kvt::NoDestroy<Table> table;  // alive until the very end, for late callers
  return *table;
}

std::shared_ptr<Pipe> FindPipe(HPIPE h) {
  Table &t = TheTable();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.pipes.find(h);
  return it == t.pipes.end() ? nullptr : it->second;
}

std::shared_ptr<Conn> CurrentConn(Pipe &pipe) {
  std::lock_guard<std::mutex> g(pipe.m);
  return pipe.conn;
}

// Peers of this user and root are trusted; *pcred gets who the peer is.
bool TrustedPeer(int fd, ucred *pcred) {
  socklen_t cb = sizeof *pcred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, pcred, &cb) != 0) {
    pcred->uid = static_cast<uid_t>(-1);
    pcred->pid = 0;
    return false;
  }
  return pcred->uid == geteuid() || pcred->uid == 0;
}

// True for a queued client that has already gone without sending anything:
// serving it would only hand the server an empty request.
bool GoneWithoutRequest(int fd) {
  pollfd p{fd, POLLIN, 0};
  int n = RetryEintr([&] { return poll(&p, 1, 0); });
  if (n != 1 || (p.revents & POLLHUP) == 0) return false;
  // A hung-up peer may still have left its request; only the end itself
  // (a zero-size read) means there is nothing to serve.
  ssize_t cb = RetryEintr([&] { return recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT); });
  return cb == 0;
}

// Size of the next message without taking it (blocking); 0 at the end.
ssize_t PeekSize(int fd) {
  return RetryEintr([&] { return recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC); });
}

// Waits until fd has a message or its end, at most ms (NP_INDEFINITE_WAIT: no limit).
APIRET WaitReadable(int fd, ULONG ms) {
  if (ms == NP_INDEFINITE_WAIT) return NO_ERROR;
  Deadline end(ms);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(end.MsLeft()));
    if (n > 0) return NO_ERROR;
    if (n == 0) return ERROR_TIMEOUT;
    if (errno != EINTR) return FromErrno(errno, ERROR_BROKEN_PIPE);
  }
}

APIRET ServeRead(Conn &conn, PVOID pBuffer, ULONG cbRead, PULONG pcbActual) {
  std::lock_guard<std::mutex> g(conn.mRead);
  if (!conn.pending.empty()) {
    size_t cbLeft = conn.pending.size() - conn.offPending;
    size_t cb = std::min<size_t>(cbLeft, cbRead);
    if (cb) memcpy(pBuffer, conn.pending.data() + conn.offPending, cb);
    conn.offPending += cb;
    *pcbActual = static_cast<ULONG>(cb);
    if (conn.offPending < conn.pending.size()) return ERROR_MORE_DATA;
    conn.pending.clear();
    conn.offPending = 0;
    return NO_ERROR;
  }
  int fd = conn.sock.fd;
  if (APIRET rc = WaitReadable(fd, conn.msReadTimeout.load())) return rc;
  ssize_t cbMsg = PeekSize(fd);
  if (cbMsg < 0) return FromErrno(errno, ERROR_BROKEN_PIPE);
  if (cbMsg == 0) {
    // The peer's end, or an empty message (the socket cannot tell them
    // apart): take it, so that the next read does not see an empty message
    // again; at the end this reads nothing.
    if (RetryEintr([&] { return recv(fd, nullptr, 0, MSG_DONTWAIT); }) < 0 && errno != EAGAIN)
      return FromErrno(errno, ERROR_BROKEN_PIPE);
    *pcbActual = 0;
    return NO_ERROR;
  }
  if (static_cast<size_t>(cbMsg) <= cbRead) {
    ssize_t r = RetryEintr([&] { return recv(fd, pBuffer, cbRead, 0); });
    if (r < 0) return FromErrno(errno, ERROR_BROKEN_PIPE);
    *pcbActual = static_cast<ULONG>(r);
    return NO_ERROR;
  }
  conn.pending.resize(static_cast<size_t>(cbMsg));
  ssize_t r = RetryEintr([&] { return recv(fd, conn.pending.data(), conn.pending.size(), 0); });
  if (r < 0) {
    conn.pending.clear();
    return FromErrno(errno, ERROR_BROKEN_PIPE);
  }
  conn.pending.resize(static_cast<size_t>(r));
  size_t cb = std::min<size_t>(conn.pending.size(), cbRead);
  if (cb) memcpy(pBuffer, conn.pending.data(), cb);
  conn.offPending = cb;
  *pcbActual = static_cast<ULONG>(cb);
  if (conn.offPending < conn.pending.size()) return ERROR_MORE_DATA;
  conn.pending.clear();
  conn.offPending = 0;
  return NO_ERROR;
}

// Whether the watched process has ended: its pidfd is readable.
bool WatchedEnded(const Fd *pwatch) {
  if (pwatch == nullptr) return false;
  pollfd p{pwatch->fd, POLLIN, 0};
  return RetryEintr([&] { return poll(&p, 1, 0); }) == 1;
}

// Waits for a trusted client on the pipe; refuses the others. *ppid gets
// the client's process id.
APIRET AcceptClient(Pipe &pipe, bool bNoWait, int *pfd, pid_t *ppid) {
  std::shared_ptr<Fd> watch;
  {
    std::lock_guard<std::mutex> g(pipe.m);
    watch = pipe.watch;
  }
  for (;;) {
    if (WatchedEnded(watch.get())) return ERROR_WAIT_NO_CHILDREN;
    if (pipe.bClosed.load()) return ERROR_INVALID_HANDLE;
    int fd = RetryEintr([&] { return accept4(pipe.listen.fd, nullptr, nullptr, SOCK_CLOEXEC); });
    if (fd < 0) {
      if (errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return FromErrno(errno, ERROR_BAD_PIPE);
      if (bNoWait) return ERROR_PIPE_NOT_CONNECTED;
      pollfd p[3] = {{pipe.listen.fd, POLLIN, 0}, {pipe.wake.fd, POLLIN, 0}, {watch ? watch->fd : -1, POLLIN, 0}};
      if (RetryEintr([&] { return poll(p, 3, -1); }) < 0) return FromErrno(errno, ERROR_BAD_PIPE);
      continue;
    }
    ucred cred{};
    if (!TrustedPeer(fd, &cred)) {
      pipe.refusals.Refused(cred.uid, cred.pid);
      CloseFd(fd, "pipe", true);
      continue;
    }
    if (GoneWithoutRequest(fd)) {
      CloseFd(fd, "pipe", true);
      continue;
    }
    *pfd = fd;
    *ppid = cred.pid;
    return NO_ERROR;
  }
}

// Connects fd to addr, waiting at most msec (NP_INDEFINITE_WAIT: no limit)
// while the server's queue is full.
APIRET ConnectWithin(int fd, const sockaddr_un &addr, socklen_t cbAddr, ULONG msec) {
  bool bLimit = msec != NP_INDEFINITE_WAIT;
  Deadline end(bLimit ? msec : 0);
  for (;;) {
    // A blocking connect to a full queue sleeps up to SO_SNDTIMEO (0: no limit).
    long ms = 0;
    if (bLimit) {
      ms = end.MsLeft();
      if (ms == 0) return ERROR_TIMEOUT;
    }
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return FromErrno(errno);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), cbAddr) == 0) return NO_ERROR;
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN:
        if (bLimit) return ERROR_TIMEOUT;
        continue;
      case ECONNREFUSED:
      case ENOENT:
        return ERROR_FILE_NOT_FOUND;
      default:
        return FromErrno(errno, ERROR_BAD_PIPE);
    }
  }
}

APIRET Transact(PCSZ pszName, const void *pInbuf, ULONG cbIn, PVOID pOutbuf, ULONG cbOut, PULONG pcbActual,
                ULONG msec) {
  if (pcbActual == nullptr || (pInbuf == nullptr && cbIn) || (pOutbuf == nullptr && cbOut))
    return ERROR_INVALID_PARAMETER;
  *pcbActual = 0;
  sockaddr_un addr;
  socklen_t cbAddr;
  if (APIRET rc = PipeAddress(pszName, &addr, &cbAddr)) return rc;
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0) return FromErrno(errno, ERROR_TOO_MANY_OPEN_FILES);
  Fd sock(s);
  if (APIRET rc = ConnectWithin(s, addr, cbAddr, msec == NP_DEFAULT_WAIT ? kDefaultWaitMs : msec)) return rc;
  ucred cred{};
  if (!TrustedPeer(s, &cred)) {
    Diag(ERROR_ACCESS_DENIED, "pipe %s: its server runs as uid %ld (pid %ld), not this user or root; not used", pszName,
         static_cast<long>(static_cast<int>(cred.uid)), static_cast<long>(cred.pid));
    return ERROR_ACCESS_DENIED;
  }
  // The request goes out at once even when the server still serves someone
  // else: it waits in the socket until this client's turn comes.
  timeval tvNone{0, 0};
  if (setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tvNone, sizeof tvNone) != 0) return FromErrno(errno);
  ssize_t w = RetryEintr([&] { return send(s, pInbuf, cbIn, MSG_NOSIGNAL); });
  if (w < 0) return FromErrno(errno, ERROR_BROKEN_PIPE);
  if (static_cast<ULONG>(w) != cbIn) return ERROR_BROKEN_PIPE;
  ssize_t cbMsg = PeekSize(s);
  if (cbMsg < 0) return FromErrno(errno, ERROR_BROKEN_PIPE);
  if (cbMsg == 0) return ERROR_BROKEN_PIPE;  // closed without a reply
  // MSG_TRUNC drops the part of a longer reply that does not fit.
  ssize_t r = RetryEintr([&] { return recv(s, pOutbuf, cbOut, MSG_TRUNC); });
  if (r < 0) return FromErrno(errno, ERROR_BROKEN_PIPE);
  *pcbActual = static_cast<ULONG>(std::min<size_t>(static_cast<size_t>(r), cbOut));
  return NO_ERROR;
}

// The exception boundary of every pipe call: out of memory, or else the
// pipe is not usable.
template <class F>
APIRET Guarded(F &&f) {
  return kvt::Guarded(ERROR_NOT_ENOUGH_MEMORY, ERROR_BAD_PIPE, f);
}

APIRET LookupPipe(HPIPE h, std::shared_ptr<Pipe> *ppipe) {
  *ppipe = FindPipe(h);
  return *ppipe ? NO_ERROR : ERROR_INVALID_HANDLE;
}

// The connection of a pipe that serves a client.
APIRET LookupConn(HPIPE h, std::shared_ptr<Conn> *pconn) {
  std::shared_ptr<Pipe> pipe;
  if (APIRET rc = LookupPipe(h, &pipe)) return rc;
  *pconn = CurrentConn(*pipe);
  return *pconn ? NO_ERROR : ERROR_PIPE_NOT_CONNECTED;
}

}  // namespace
}  // namespace host

using host::InjectedFault;

extern "C" APIRET DosCreateNPipe(PCSZ pszName, PHPIPE pHpipe, ULONG openmode, ULONG pipemode, ULONG cbOutbuf,
                                 ULONG cbInbuf, ULONG msec) {
  if (APIRET rc = InjectedFault(host::Call::DosCreateNPipe)) return rc;
  (void)openmode;  // every pipe is duplex and never inherited
  (void)cbOutbuf;  // the socket's own buffers are larger than any message here
  (void)cbInbuf;
  (void)msec;  // clients map NP_DEFAULT_WAIT themselves (see os2pipe.h)
  return host::Guarded([&]() -> APIRET {
    if (pHpipe == nullptr) return ERROR_INVALID_PARAMETER;
    if ((pipemode & NP_TYPE_MESSAGE) == 0) return ERROR_INVALID_PARAMETER;
    sockaddr_un addr;
    socklen_t cbAddr;
    if (APIRET rc = host::PipeAddress(pszName, &addr, &cbAddr)) return rc;  // a bad name before any socket
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return host::FromErrno(errno, ERROR_TOO_MANY_OPEN_FILES);
    host::Fd sock(s);
    host::PipeName bound;
    if (APIRET rc = bound.Bind(pszName, s)) return rc;
    if (listen(s, host::kBacklog) != 0) return host::FromErrno(errno, ERROR_BAD_PIPE);
    int w = host::Sys().eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w < 0) return host::FromErrno(errno, ERROR_TOO_MANY_OPEN_FILES);
    auto pipe = std::make_shared<host::Pipe>(s, w, pszName);
    sock.fd = -1;  // now owned by pipe
    pipe->bound = std::move(bound);
    pipe->ulState = (pipemode & NP_NOWAIT) | NP_READMODE_MESSAGE;
    host::Table &t = host::TheTable();
    std::lock_guard<std::mutex> g(t.m);
    HPIPE h = t.next++;
    t.pipes.emplace(h, std::move(pipe));
    *pHpipe = h;
    return NO_ERROR;
  });
}

extern "C" APIRET DosSetNPHState(HPIPE hpipe, ULONG state) {
  if (APIRET rc = InjectedFault(host::Call::DosSetNPHState)) return rc;
  return host::Guarded([&]() -> APIRET {
    std::shared_ptr<host::Pipe> pipe;
    if (APIRET rc = host::LookupPipe(hpipe, &pipe)) return rc;
    if ((state & ~static_cast<ULONG>(NP_NOWAIT | NP_READMODE_MESSAGE)) != 0) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(pipe->m);
    pipe->ulState = state;
    return NO_ERROR;
  });
}

extern "C" APIRET DosConnectNPipe(HPIPE hpipe) {
  if (APIRET rc = InjectedFault(host::Call::DosConnectNPipe)) return rc;
  return host::Guarded([&]() -> APIRET {
    std::shared_ptr<host::Pipe> pipe;
    if (APIRET rc = host::LookupPipe(hpipe, &pipe)) return rc;
    bool bNoWait;
    {
      std::lock_guard<std::mutex> g(pipe->m);
      if (pipe->conn) return ERROR_PIPE_BUSY;
      bNoWait = (pipe->ulState & NP_NOWAIT) != 0;
    }
    int fd = -1;
    pid_t pid = 0;
    if (APIRET rc = host::AcceptClient(*pipe, bNoWait, &fd, &pid)) return rc;
    std::lock_guard<std::mutex> g(pipe->m);
    auto conn = std::make_shared<host::Conn>(fd, pid, pipe->msReadTimeout);
    if (pipe->conn) return ERROR_PIPE_BUSY;  // another thread connected meanwhile; conn closes fd
    if (pipe->bClosed.load()) return ERROR_INVALID_HANDLE;
    pipe->conn = std::move(conn);
    return NO_ERROR;
  });
}

extern "C" APIRET DosSetNPipeWatch(HPIPE hpipe, PID pid) {
  return host::Guarded([&]() -> APIRET {
    std::shared_ptr<host::Pipe> pipe;
    if (APIRET rc = host::LookupPipe(hpipe, &pipe)) return rc;
    std::shared_ptr<host::Fd> watch;
    if (pid != 0) {
      if (pid > INT32_MAX) return ERROR_INVALID_PROCID;
      int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
      if (fd < 0) return errno == ESRCH ? ERROR_INVALID_PROCID : host::FromErrno(errno, ERROR_INVALID_PROCID);
      watch = std::make_shared<host::Fd>(fd);
    }
    std::lock_guard<std::mutex> g(pipe->m);
    pipe->watch = std::move(watch);
    return NO_ERROR;
  });
}

extern "C" APIRET DosSetNPipeTimeout(HPIPE hpipe, ULONG msec) {
  return host::Guarded([&]() -> APIRET {
    std::shared_ptr<host::Pipe> pipe;
    if (APIRET rc = host::LookupPipe(hpipe, &pipe)) return rc;
    std::lock_guard<std::mutex> g(pipe->m);
    pipe->msReadTimeout = msec;
    if (pipe->conn) pipe->conn->msReadTimeout.store(msec);
    return NO_ERROR;
  });
}

extern "C" APIRET DosQueryNPipeClient(HPIPE hpipe, PPID ppid) {
  return host::Guarded([&]() -> APIRET {
    if (ppid == nullptr) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<host::Conn> conn;
    if (APIRET rc = host::LookupConn(hpipe, &conn)) return rc;
    *ppid = static_cast<PID>(conn->pid);
    return NO_ERROR;
  });
}

extern "C" APIRET DosDisConnectNPipe(HPIPE hpipe) {
  if (APIRET rc = InjectedFault(host::Call::DosDisConnectNPipe)) return rc;
  return host::Guarded([&]() -> APIRET {
    std::shared_ptr<host::Pipe> pipe;
    if (APIRET rc = host::LookupPipe(hpipe, &pipe)) return rc;
    std::shared_ptr<host::Conn> conn;
    {
      std::lock_guard<std::mutex> g(pipe->m);
      conn.swap(pipe->conn);
    }
    // Wakes a reader blocked on it in another thread; the descriptor closes
    // when the last user lets go.
    if (conn) host::ShutdownFd(conn->sock.fd);
    return NO_ERROR;
  });
}

extern "C" APIRET DosRead(HFILE hFile, PVOID pBuffer, ULONG cbRead, PULONG pcbActual) {
  if (APIRET rc = InjectedFault(host::Call::DosRead)) return rc;
  return host::Guarded([&]() -> APIRET {
    if (pcbActual == nullptr || (pBuffer == nullptr && cbRead)) return ERROR_INVALID_PARAMETER;
    *pcbActual = 0;
    std::shared_ptr<host::Conn> conn;
    if (APIRET rc = host::LookupConn(hFile, &conn)) return rc;
    return host::ServeRead(*conn, pBuffer, cbRead, pcbActual);
  });
}

extern "C" APIRET DosWrite(HFILE hFile, const void *pBuffer, ULONG cbWrite, PULONG pcbActual) {
  if (APIRET rc = InjectedFault(host::Call::DosWrite)) return rc;
  return host::Guarded([&]() -> APIRET {
    if (pcbActual == nullptr || (pBuffer == nullptr && cbWrite)) return ERROR_INVALID_PARAMETER;
    *pcbActual = 0;
    std::shared_ptr<host::Conn> conn;
    if (APIRET rc = host::LookupConn(hFile, &conn)) return rc;
    int fd = conn->sock.fd;
    ssize_t w = host::RetryEintr([&] { return send(fd, pBuffer, cbWrite, MSG_NOSIGNAL); });
    if (w < 0) return host::FromErrno(errno, ERROR_BROKEN_PIPE);
    *pcbActual = static_cast<ULONG>(w);
    return static_cast<ULONG>(w) == cbWrite ? NO_ERROR : ERROR_BROKEN_PIPE;
  });
}

extern "C" APIRET DosClose(HFILE hFile) {
  return host::Guarded([&]() -> APIRET {
    std::shared_ptr<host::Pipe> pipe;
    {
      host::Table &t = host::TheTable();
      std::lock_guard<std::mutex> g(t.m);
      auto it = t.pipes.find(hFile);
      if (it == t.pipes.end()) return ERROR_INVALID_HANDLE;
      pipe = std::move(it->second);
      t.pipes.erase(it);
    }
    pipe->bClosed = true;
    // Wake a DosConnectNPipe blocked in another thread; it then lets go of
    // the pipe, and the last user closes the sockets.
    uint64_t one = 1;
    if (write(pipe->wake.fd, &one, sizeof one) < 0 && errno != EAGAIN)  // EAGAIN: already signalled
      host::Diag(host::FromErrno(errno), "pipe %s: cannot wake its waiter (errno %d)", pipe->name.c_str(), errno);
    std::shared_ptr<host::Conn> conn;
    {
      std::lock_guard<std::mutex> g(pipe->m);
      conn.swap(pipe->conn);
    }
    if (conn) host::ShutdownFd(conn->sock.fd);
    return NO_ERROR;
  });
}

extern "C" APIRET DosCallNPipe(PCSZ pszName, const void *pInbuf, ULONG cbIn, PVOID pOutbuf, ULONG cbOut,
                               PULONG pcbActual, ULONG msec) {
  if (APIRET rc = InjectedFault(host::Call::DosCallNPipe)) return rc;
  return host::Guarded([&] { return host::Transact(pszName, pInbuf, cbIn, pOutbuf, cbOut, pcbActual, msec); });
}
