// A network of the test's own: this thread moves into a new network
// namespace and a second namespace, held by a child process, sits at the
// far end of a veth pair. Traffic between them crosses a real interface
// other than lo and never leaves the machine. The daemon and the clients
// the test starts afterwards inherit the thread's namespace.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kvtnet {

inline constexpr char kNearAddr[] = "10.213.77.1";
inline constexpr char kFarAddr[] = "10.213.77.2";
inline constexpr uint16_t kEchoPort = 7;

class PrivateNetwork {
 public:
  // Empty Why(): the network stands. Otherwise Why() says what failed, and
  // the thread is where it was.
  PrivateNetwork() {
    fdHome_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fdHome_ < 0) {
      why_ = std::string("cannot open this thread's network namespace: ") + strerror(errno);
      return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
      why_ = std::string("cannot make a network namespace (needs root or CAP_SYS_ADMIN): ") + strerror(errno);
      return;
    }
    bMoved_ = true;
    if (!StartFarEnd()) return;
    std::string link = "ip link add kvtnear type veth peer name kvtfar netns " + std::to_string(pidFar_);
    std::string near = std::string("ip addr add ") + kNearAddr + "/24 dev kvtnear && ip link set kvtnear up";
    if (!Run(link) || !Run(near)) return;
    // The far end configures its side and answers when its echo socket is bound.
    char c = 'g';
    if (write(fdToFar_, &c, 1) != 1 || !Read(fdFromFar_, &c) || c != 'r') {
      why_ = "the far end of the veth pair did not come up";
      return;
    }
  }

  ~PrivateNetwork() {
    if (pidFar_ > 0) {
      kill(pidFar_, SIGKILL);
      waitpid(pidFar_, nullptr, 0);
    }
    if (fdToFar_ >= 0) close(fdToFar_);
    if (fdFromFar_ >= 0) close(fdFromFar_);
    if (bMoved_) setns(fdHome_, CLONE_NEWNET);
    if (fdHome_ >= 0) close(fdHome_);
  }

  PrivateNetwork(const PrivateNetwork &) = delete;
  PrivateNetwork &operator=(const PrivateNetwork &) = delete;

  const std::string &Why() const { return why_; }

  // Sends n datagrams of cb bytes to the far end's echo port and waits
  // (up to 5 s) for their echoes: the number that came back.
  int Exchange(int n, size_t cb) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in to = Address(kFarAddr);
    std::string buf(cb, 'k');
    int nBack = 0;
    for (int i = 0; i < n; ++i) {
      if (sendto(fd, buf.data(), cb, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) != static_cast<ssize_t>(cb))
        break;
      // One at a time: no datagram is lost to a full queue.
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1 || recv(fd, buf.data(), cb, 0) != static_cast<ssize_t>(cb)) break;
      ++nBack;
    }
    close(fd);
    return nBack;
  }

 private:
  static sockaddr_in Address(const char *psz) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kEchoPort);
    inet_pton(AF_INET, psz, &a.sin_addr);
    return a;
  }

  static bool Read(int fd, char *pc) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 10000) == 1 && read(fd, pc, 1) == 1;
  }

  bool Run(const std::string &command) {
    if (system((command + " 2>&1").c_str()) == 0) return true;
    why_ = "\"" + command + "\" failed (is iproute2 installed?)";
    return false;
  }

  // The child makes its own namespace and, once the pair exists, brings up
  // its end and echoes every datagram back until it is killed.
  bool StartFarEnd() {
    int toFar[2], fromFar[2];
    if (pipe2(toFar, O_CLOEXEC) != 0 || pipe2(fromFar, O_CLOEXEC) != 0) {
      why_ = std::string("pipe: ") + strerror(errno);
      return false;
    }
    pidFar_ = fork();
    if (pidFar_ < 0) {
      why_ = std::string("fork: ") + strerror(errno);
      return false;
    }
    if (pidFar_ == 0) FarEnd(toFar[0], fromFar[1]);
    close(toFar[0]);
    close(fromFar[1]);
    fdToFar_ = toFar[1];
    fdFromFar_ = fromFar[0];
    char c = 0;
    if (!Read(fdFromFar_, &c) || c != 'n') {
      why_ = "the far end could not make its network namespace";
      return false;
    }
    return true;
  }

  [[noreturn]] static void FarEnd(int fdIn, int fdOut) {
    char c = unshare(CLONE_NEWNET) == 0 ? 'n' : 'x';
    if (write(fdOut, &c, 1) != 1 || c != 'n' || !Read(fdIn, &c)) _exit(1);
    std::string up = std::string("ip addr add ") + kFarAddr + "/24 dev kvtfar && ip link set kvtfar up";
    if (system(up.c_str()) != 0) _exit(1);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me = Address(kFarAddr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0) _exit(1);
    c = 'r';
    if (write(fdOut, &c, 1) != 1) _exit(1);
    char buf[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t cbFrom = sizeof from;
      ssize_t cb = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &cbFrom);
      if (cb >= 0) sendto(fd, buf, static_cast<size_t>(cb), 0, reinterpret_cast<sockaddr *>(&from), cbFrom);
    }
  }

  std::string why_;
  int fdHome_ = -1;
  bool bMoved_ = false;
  pid_t pidFar_ = -1;
  int fdToFar_ = -1, fdFromFar_ = -1;
};

}  // namespace kvtnet
