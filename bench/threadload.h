// Threads of another program for the benchmarks that measure the daemon
// beside thousands of them: made in a process of their own, and ended
// together when the release pipe's write end closes.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

namespace kvtbench {

// The load lives in a process of its own, as the threads of another program
// would. A sleeper blocks in a read of a pipe until its write end closes; a
// changer wakes every g_msWake ms (twice a second unless asked otherwise)
// until then (a run, a switch), so that every one of them has changed in
// every interval.
inline int g_fdRelease = -1;
inline int g_msWake = 500;

inline void *Sleeper(void *) {
  char c;
  while (read(g_fdRelease, &c, 1) < 0 && errno == EINTR) {
  }
  return nullptr;
}

inline void *Changer(void *) {
  pollfd pfd{g_fdRelease, POLLIN, 0};
  while (poll(&pfd, 1, g_msWake) == 0 || (pfd.revents & (POLLIN | POLLHUP)) == 0) {
  }
  return nullptr;
}

// The kernel's limit on one process's memory mappings.
inline long MaxMapCount() {
  long n = 65530;
  if (FILE *pf = fopen("/proc/sys/vm/max_map_count", "r")) {
    if (fscanf(pf, "%ld", &n) != 1) n = 65530;
    fclose(pf);
  }
  return n;
}

inline pid_t StartLoad(int nThreads, bool bChanging, int *pfdRelease, int *pnMade, int msWake = 500) {
  constexpr size_t kStack = 64 * 1024;
  int release[2], ready[2];
  if (pipe(release) != 0 || pipe(ready) != 0) return -1;
  pid_t pidParent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Ended with the benchmark however it ends: the release pipe's write
    // end closes then, and this makes sure of it should that be delayed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != pidParent) _exit(1);
    close(release[1]);
    close(ready[0]);
    g_fdRelease = release[0];
    g_msWake = msWake;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStack);
    // Each thread's own stack and its guard page are two mappings; beyond
    // about half the kernel's limit on them the stacks come out of one
    // mapping instead (one mapping, no guards: these threads barely use
    // theirs).
    char *pStacks = nullptr;
    if (2L * nThreads + 1000 > MaxMapCount()) {
      void *pv = mmap(nullptr, kStack * size_t(nThreads), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
      if (pv != MAP_FAILED) pStacks = static_cast<char *>(pv);
    }
    int nMade = 0;
    for (; nMade < nThreads; ++nMade) {
      if (pStacks != nullptr) pthread_attr_setstack(&attr, pStacks + kStack * size_t(nMade), kStack);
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
// sleeping or changing (waking every msWake ms), given a second to settle
// before the measurement, and ended together with it.
class ThreadLoad {
 public:
  ThreadLoad(int nThreads, bool bChanging, int msWake = 500) : nThreads_(nThreads), bChanging_(bChanging) {
    if (nThreads > 0) pid_ = StartLoad(nThreads, bChanging, &fdRelease_, &nMade_, msWake);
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
  int Made() const { return nMade_; }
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
