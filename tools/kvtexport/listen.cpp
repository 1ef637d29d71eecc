// Parsing ADDR:PORT and binding it.
#include "listen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvtexport {

namespace {

constexpr int kBacklog = 512;

// Cuts at the last colon, since an IPv6 address holds colons itself: "[::1]:9100" gives host "::1"
// and port "9100".
bool Split(const std::string &listen, std::string *pHost, std::string *pPort) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  *pHost = listen.substr(0, colon);
  *pPort = listen.substr(colon + 1);
  if (pHost->front() == '[') {
    if (pHost->size() < 3 || pHost->back() != ']') return false;
    *pHost = pHost->substr(1, pHost->size() - 2);
  }
  // Five digits at most, and not empty, so that stoul below can neither throw nor overflow; 99999
  // gets this far and fails the range check.
  if (pPort->empty() || pPort->size() > 5) return false;
  for (char c : *pPort)
    if (c < '0' || c > '9') return false;
  return std::stoul(*pPort) <= 65535;
}

}  // namespace

// On failure *pbUsage tells a bad argument (true) from a failed system call (false). *pfd and
// *puPort are set only on success, and the caller then owns the socket.
bool OpenListener(const std::string &listen, int *pfd, unsigned *puPort, bool *pbUsage, std::string *pWhy) {
  std::string host, port;
  *pbUsage = true;
  if (!Split(listen, &host, &port)) {
    *pWhy = "--listen " + listen + ": not ADDR:PORT (a numeric address, [ADDR] for IPv6, a port of 0 to 65535)";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric only, so no name lookup can block or pick another address.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo *pai = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &pai); rc != 0) {
    *pWhy = "--listen " + listen + ": \"" + host + "\" is not a numeric address: " + gai_strerror(rc);
    return false;
  }
  *pbUsage = false;
  int fd = socket(pai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *pWhy = std::string("--listen ") + listen + ": socket: " + strerror(errno);
    freeaddrinfo(pai);
    return false;
  }
  int one = 1;
  // SO_REUSEADDR must precede bind to let a restart reuse a port with connections in TIME_WAIT.
  // The parameter hides the function listen, hence "::".
  const bool bBound = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                      bind(fd, pai->ai_addr, pai->ai_addrlen) == 0 && ::listen(fd, kBacklog) == 0;
  freeaddrinfo(pai);
  sockaddr_storage bound{};
  socklen_t cb = sizeof bound;
  // Asks for the bound address because port 0 lets the kernel choose one.
  if (!bBound || getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &cb) != 0) {
    *pWhy = "--listen " + listen + ": " + strerror(errno);
    close(fd);
    return false;
  }
  *puPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
  *pfd = fd;
  return true;
}

}  // namespace kvtexport
