// A free TCP port on 127.0.0.1, for a server (node exporter, Prometheus)
// that takes its port only as a number: the tests and the benchmarks that
// start one beside kvtexport share it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kvttest {

// The port the kernel gave a socket bound to port 0, or 0. Another process
// may take it before the server binds it; the callers check the bind.
inline unsigned FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t cb = sizeof sa;
  unsigned uPort = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &cb) == 0)
    uPort = ntohs(sa.sin_port);
  close(fd);
  return uPort;
}

}  // namespace kvttest
