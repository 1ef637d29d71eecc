// Threads of another program for the benchmarks that measure the daemon
// beside thousands of them: made in a process of their own, and ended
// together when the release pipe's write end closes.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kvtbench {

// The load lives in a process of its own, as the threads of another program
// would. A sleeper blocks in a read of a pipe until its write end closes; a
// changer wakes twice a second until then (a run, a switch), so that every
// one of them has changed in every interval.
inline int g_fdRelease = -1;

inline void *Sleeper(void *) {
  char c;
  while (read(g_fdRelease, &c, 1) < 0 && errno == EINTR) {
  }
  return nullptr;
}

inline void *Changer(void *) {
  pollfd pfd{g_fdRelease, POLLIN, 0};
  while (poll(&pfd, 1, 500) == 0 || (pfd.revents & (POLLIN | POLLHUP)) == 0) {
  }
  return nullptr;
}

inline pid_t StartLoad(int nThreads, bool bChanging, int *pfdRelease, int *pnMade) {
  int release[2], ready[2];
  if (pipe(release) != 0 || pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(release[1]);
    close(ready[0]);
    g_fdRelease = release[0];
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    int nMade = 0;
    for (; nMade < nThreads; ++nMade) {
      pthread_t t;
      if (pthread_create(&t, &attr, bChanging ? Changer : Sleeper, nullptr) != 0) break;
    }
    if (write(ready[1], &nMade, sizeof nMade) != sizeof nMade) _exit(1);
    char c;
    while (read(release[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(release[0]);
  close(ready[1]);
  *pnMade = 0;
  if (pid < 0 || read(ready[0], pnMade, sizeof *pnMade) != sizeof *pnMade) *pnMade = 0;
  close(ready[0]);
  *pfdRelease = release[1];
  return pid;
}

// The load for as long as this lives: nThreads threads (none for 0),
// sleeping or changing, given a second to settle before the measurement,
// and ended together with it.
class ThreadLoad {
 public:
  ThreadLoad(int nThreads, bool bChanging) : nThreads_(nThreads), bChanging_(bChanging) {
    if (nThreads > 0) pid_ = StartLoad(nThreads, bChanging, &fdRelease_, &nMade_);
    if (pid_ < 0) return;
    timespec settle{1, 0};
    nanosleep(&settle, nullptr);
  }
  ~ThreadLoad() {
    if (pid_ <= 0) return;
    close(fdRelease_);
    waitpid(pid_, nullptr, 0);
  }
  ThreadLoad(const ThreadLoad &) = delete;
  ThreadLoad &operator=(const ThreadLoad &) = delete;

  bool Failed() const { return pid_ < 0; }
  // "the machine as it is", or "N threads sleeping" / "N threads changing"
  // with N the threads that could be made.
  std::string What() const {
    if (nThreads_ == 0) return "the machine as it is";
    return std::to_string(nMade_) + (bChanging_ ? " threads changing" : " threads sleeping");
  }

 private:
  int nThreads_;
  bool bChanging_;
  pid_t pid_ = 0;
  int fdRelease_ = -1;
  int nMade_ = 0;
};

}  // namespace kvtbench
