// A free TCP port on 127.0.0.1, for a server (node exporter, Prometheus)
// that takes its port only as a number, and whole HTTP exchanges with a
// server there: the tests and the benchmarks that start one beside
// kvtexport, or kvtexport itself, share them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

// A connection to uPort on 127.0.0.1, or -1.
inline int ConnectLoopback(unsigned uPort) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(uPort));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A whole exchange on a connection of its own: what the server sent until
// it closed. The receive time-out only keeps a broken server from hanging
// the test; nothing is measured by it.
inline std::string Exchange(unsigned uPort, const std::string &request) {
  int fd = ConnectLoopback(uPort);
  if (fd < 0) return "connect failed";
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (size_t at = 0; at < request.size();) {
    ssize_t cb = send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (cb <= 0) break;
    at += static_cast<size_t>(cb);
  }
  std::string reply;
  char buf[65536];
  for (;;) {
    ssize_t cb = recv(fd, buf, sizeof buf, 0);
    if (cb <= 0) break;
    reply.append(buf, static_cast<size_t>(cb));
  }
  close(fd);
  return reply;
}

inline std::string Get(unsigned uPort, const std::string &path, const std::string &headers = "") {
  return Exchange(uPort, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n");
}

inline int Status(const std::string &reply) {
  if (reply.compare(0, 9, "HTTP/1.1 ") != 0 && reply.compare(0, 9, "HTTP/1.0 ") != 0) return -1;
  return atoi(reply.c_str() + 9);
}

inline std::string BodyOf(const std::string &reply) {
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

}  // namespace kvttest
