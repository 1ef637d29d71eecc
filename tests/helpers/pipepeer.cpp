// The other end of the pipe and trace tests, as a second process: an echo
// server, a transaction client, raw socket peers (also under another uid)
// and a trace writer. Results go to standard output, one line per event.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os2.h"
#include "os2pipe.h"
#include "svclib.h"

namespace {

// The byte at offset i of a test message made from seed.
BYTE PatternByte(unsigned seed, size_t i) { return static_cast<BYTE>(seed * 31u + i * 7u + (i >> 8)); }

std::vector<BYTE> Pattern(size_t cb, unsigned seed) {
  std::vector<BYTE> v(cb);
  for (size_t i = 0; i < cb; ++i) v[i] = PatternByte(seed, i);
  return v;
}

void Say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  fflush(stdout);
}

void StoreLe(BYTE *p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// The address of the socket at pszPath (the test gives the path that the
// platform layer gives a pipe; the helper never works it out itself).
sockaddr_un RawAddress(const char *pszPath, socklen_t *plen) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  size_t cb = std::min(strlen(pszPath), sizeof a.sun_path - 1);
  memcpy(a.sun_path, pszPath, cb);
  *plen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + cb + 1);
  return a;
}

void BecomeUser(const char *pszUid) {
  uid_t uid = static_cast<uid_t>(strtoul(pszUid, nullptr, 10));
  if (setgid(uid) != 0 || setuid(uid) != 0) {
    Say("setuid failed\n");
    exit(2);
  }
}

// server <pipe> <count> <rc> [echo|none|<bytes>]: serves count clients (0:
// without end); each reply carries rc in its first ULONG.
int Server(int argc, char **argv) {
  if (argc < 5) return 2;
  const char *pszPipe = argv[2];
  unsigned long ulCount = strtoul(argv[3], nullptr, 0);
  ULONG ulRc = static_cast<ULONG>(strtoul(argv[4], nullptr, 0));
  std::string reply = argc > 5 ? argv[5] : "echo";
  HPIPE h = 0;
  APIRET rc =
      DosCreateNPipe(pszPipe, &h, NP_ACCESS_DUPLEX | NP_NOINHERIT | NP_NOWRITEBEHIND,
                     NP_WAIT | NP_TYPE_MESSAGE | NP_READMODE_MESSAGE | NP_UNLIMITED_INSTANCES, 4096, 4096, 2000);
  if (rc) {
    Say("create %lu\n", static_cast<unsigned long>(rc));
    return 1;
  }
  if ((rc = DosSetNPHState(h, NP_WAIT | NP_READMODE_MESSAGE)) != 0) {
    Say("setstate %lu\n", static_cast<unsigned long>(rc));
    return 1;
  }
  Say("ready\n");
  for (unsigned long n = 1; ulCount == 0 || n <= ulCount; ++n) {
    if ((rc = DosConnectNPipe(h)) != 0) {
      Say("connect %lu\n", static_cast<unsigned long>(rc));
      return 1;
    }
    std::vector<BYTE> msg;
    BYTE buf[1500];
    ULONG cb = 0;
    do {
      rc = DosRead(h, buf, sizeof buf, &cb);
      msg.insert(msg.end(), buf, buf + cb);
    } while (rc == ERROR_MORE_DATA);
    if (rc) {
      Say("read %lu\n", static_cast<unsigned long>(rc));
      return 1;
    }
    if (reply != "none") {
      std::vector<BYTE> out = msg;
      if (reply != "echo") out.resize(strtoul(reply.c_str(), nullptr, 0), 0);
      if (out.size() >= 4) StoreLe(out.data(), ulRc);
      if ((rc = DosWrite(h, out.data(), static_cast<ULONG>(out.size()), &cb)) != 0) {
        Say("write %lu\n", static_cast<unsigned long>(rc));
        return 1;
      }
    }
    if ((rc = DosDisConnectNPipe(h)) != 0) {
      Say("disconnect %lu\n", static_cast<unsigned long>(rc));
      return 1;
    }
    Say("served %lu %zu\n", n, msg.size());
  }
  return DosClose(h) == 0 ? 0 : 1;
}

// call <pipe> <cbIn> <cbOut> <msec>: one CallPipe with a pattern request.
int Call(int argc, char **argv) {
  if (argc < 6) return 2;
  ULONG cbIn = static_cast<ULONG>(strtoul(argv[3], nullptr, 0));
  ULONG cbOut = static_cast<ULONG>(strtoul(argv[4], nullptr, 0));
  ULONG msec = static_cast<ULONG>(strtoul(argv[5], nullptr, 0));
  std::vector<BYTE> in = Pattern(cbIn, 9), out(cbOut ? cbOut : 1, 0);
  ULONG cbActual = 0, ulRet = 0xDEADBEEF;
  ULONG rc = CallPipe(argv[2], in.data(), cbIn, out.data(), cbOut, &cbActual, msec, &ulRet);
  bool bEcho = cbActual >= 4 && cbActual <= cbIn && memcmp(in.data() + 4, out.data() + 4, cbActual - 4) == 0;
  Say("rc=%lu actual=%lu ret=%lu echo=%s\n", static_cast<unsigned long>(rc), static_cast<unsigned long>(cbActual),
      static_cast<unsigned long>(ulRet), bEcho ? "ok" : "bad");
  return 0;
}

// client [--uid=N] <socket path> steps...: a raw socket client. Steps:
// send:<bytes>:<seed> sends a pattern message; recv:<seed> receives one and
// checks it against the pattern of that seed; recvclean receives one and
// checks that its bytes behind the first four are all 0; sleep:<ms>.
int Client(int argc, char **argv) {
  int i = 2;
  const char *pszUid = nullptr;
  if (i < argc && strncmp(argv[i], "--uid=", 6) == 0) pszUid = argv[i++] + 6;
  if (i >= argc) return 2;
  socklen_t cbAddr;
  sockaddr_un addr = RawAddress(argv[i++], &cbAddr);
  if (pszUid) BecomeUser(pszUid);
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&addr), cbAddr) != 0) {
    Say("connect failed %d\n", errno);
    return 1;
  }
  Say("connected\n");
  for (; i < argc; ++i) {
    unsigned long a = 0, b = 0;
    if (sscanf(argv[i], "send:%lu:%lu", &a, &b) == 2) {
      std::vector<BYTE> m = Pattern(a, static_cast<unsigned>(b));
      ssize_t w = send(s, m.data(), m.size(), MSG_NOSIGNAL);
      Say("sent %zd\n", w);
    } else if (sscanf(argv[i], "recv:%lu", &a) == 1) {
      std::vector<BYTE> m(70000);
      ssize_t r = recv(s, m.data(), m.size(), 0);
      if (r < 0) {
        Say("recv-error %d\n", errno);
        return 0;
      }
      if (r == 0) {
        Say("recv-end\n");
        return 0;
      }
      m.resize(static_cast<size_t>(r));
      Say("recv %zd %s\n", r, m == Pattern(m.size(), static_cast<unsigned>(a)) ? "ok" : "bad");
    } else if (strcmp(argv[i], "recvclean") == 0) {
      std::vector<BYTE> m(70000);
      ssize_t r = recv(s, m.data(), m.size(), 0);
      if (r < 4) {
        Say("recv-short %zd\n", r);
        return 0;
      }
      bool bClean = std::all_of(m.begin() + 4, m.begin() + r, [](BYTE by) { return by == 0; });
      Say("recv %zd %s\n", r, bClean ? "clean" : "stale");
    } else if (sscanf(argv[i], "sleep:%lu", &a) == 1) {
      usleep(static_cast<useconds_t>(a) * 1000);
      Say("slept\n");
    } else {
      return 2;
    }
  }
  return close(s) == 0 ? 0 : 1;
}

// rawserver --uid=N <socket path>: binds the path as the test's user (only
// it can make names in its object directory), then listens as another
// user, whose credentials the clients see, and holds every client until
// killed.
int RawServer(int argc, char **argv) {
  if (argc < 4 || strncmp(argv[2], "--uid=", 6) != 0) return 2;
  socklen_t cbAddr;
  sockaddr_un addr = RawAddress(argv[3], &cbAddr);
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&addr), cbAddr) != 0) {
    Say("bind failed %d\n", errno);
    return 1;
  }
  BecomeUser(argv[2] + 6);
  if (listen(s, 4) != 0) {
    Say("listen failed %d\n", errno);
    return 1;
  }
  Say("ready\n");
  std::vector<int> held;
  for (;;) {
    int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) held.push_back(c);
  }
}

// trace steps...: init:<file>, log:<msgid>:<rc>:<text>, many:<count>:<tag>,
// stop, flush, platform (one platform call, which reads KVT_FAULTS), and
// the ends of the process: exit:<code> (exit), dosexit:<code> (DosExit),
// abort, kill (SIGKILL).
int Trace(int argc, char **argv) {
  for (int i = 2; i < argc; ++i) {
    std::string step = argv[i];
    if (step.rfind("init:", 0) == 0) {
      LogMsgInit(step.c_str() + 5);
    } else if (step == "initnull") {
      LogMsgInit(nullptr);
    } else if (step.rfind("log:", 0) == 0) {
      unsigned long id = 0, rc = 0;
      int off = 0;
      if (sscanf(step.c_str(), "log:%lu:%lu:%n", &id, &rc, &off) < 2 || off == 0) return 2;
      LogMsg(static_cast<ULONG>(id), static_cast<ULONG>(rc), step.c_str() + off);
    } else if (step.rfind("many:", 0) == 0) {
      unsigned long n = 0;
      char tag[32] = "";
      if (sscanf(step.c_str(), "many:%lu:%31s", &n, tag) != 2) return 2;
      for (unsigned long k = 0; k < n; ++k) {
        std::string text = std::string(tag) + " " + std::to_string(k) + " " + std::string(150, 'x');
        LogMsg(0, static_cast<ULONG>(k), text.c_str());
      }
    } else if (step == "stop") {
      LogMsgStop();
    } else if (step == "flush") {
      LogMsgFlush();
    } else if (step.rfind("exit:", 0) == 0) {
      exit(atoi(step.c_str() + 5));
    } else if (step.rfind("dosexit:", 0) == 0) {
      DosExit(EXIT_PROCESS, static_cast<ULONG>(atoi(step.c_str() + 8)));
    } else if (step == "abort") {
      abort();
    } else if (step == "kill") {
      raise(SIGKILL);
    } else if (step == "platform") {
      Say("setstate %lu\n", static_cast<unsigned long>(DosSetNPHState(0, 0)));
    } else {
      return 2;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  std::string cmd = argv[1];
  if (cmd == "server") return Server(argc, argv);
  if (cmd == "call") return Call(argc, argv);
  if (cmd == "client") return Client(argc, argv);
  if (cmd == "rawserver") return RawServer(argc, argv);
  if (cmd == "trace") return Trace(argc, argv);
  return 2;
}
