// The end of a process: the exit list and the layer's clean-ups, run once,
// whether the process returns from main, calls exit or DosExit, or receives
// one of the termination signals that a watcher thread turns into a call.
#include "internal/procend.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "boundary.h"
#include "internal/diag.h"
#include "internal/errors.h"
#include "nodestroy.h"
#include "os2proc.h"

namespace host {
namespace {

constexpr int kWatchedSignals[] = {SIGTERM, SIGINT, SIGHUP};

// A second thread that ends the process waits this long for the routines
// that another thread runs: a routine that hangs must not keep it alive.
constexpr auto kRunnerWait = std::chrono::seconds(10);

struct ExitRoutine {
  ULONG ulOrder;    // 0 to 255, lower orders run first
  PFNEXITLIST pfn;  // the application's routine
};

enum class Phase { Idle, Running, Done };

// Everything below is guarded by m. Written by registering threads, by the
// thread that runs the end processing and by the watcher thread.
struct EndState {
  std::mutex m;
  std::condition_variable cv;         // the end processing is done; the watcher has started
  pid_t pidOwner = 0;                 // the process the lists belong to (not a forked child)
  std::vector<ExitRoutine> routines;  // in registration order
  std::vector<void (*)()> cleanups;   // in registration order
  bool bRoutinesWatched = false;      // WatchTerminationSignals done for the first routine
  bool bCleanupsWatched = false;      // and for the first clean-up
  Phase phase = Phase::Idle;
  pthread_t runner{};          // the thread running the end processing
  pid_t pidWatcher = 0;        // process in which the watcher thread runs
  pid_t tidWatcher = 0;        // the watcher's kernel thread id
  int fdWakeRead = -1;         // the watcher's end of the self-pipe
  std::vector<pid_t> leaving;  // threads let end without ending the process
};

EndState &State() {
  static kvt::NoDestroy<EndState> state;  // used by atexit handlers and signals until the very end
  return *state;
}

// What the signal handler reads: lock-free atomics, set before it is installed.
std::atomic<int> g_fdWake{-1};     // write end of the self-pipe (non-blocking)
std::atomic<pid_t> g_pidWatch{0};  // the process whose watcher reads the pipe

void AtExitHandler() {
  RunProcessEnd(TC_EXIT);
  RunEndHook();
}

// A forked child inherits its parent's lists, but they are not its own:
// it starts empty lists at its first registration.
void AdoptLocked(EndState &s) {
  pid_t pid = getpid();
  if (s.pidOwner == pid) return;
  s.pidOwner = pid;
  s.routines.clear();
  s.cleanups.clear();
  s.bRoutinesWatched = s.bCleanupsWatched = false;
  s.phase = Phase::Idle;
  s.leaving.clear();
  // Registered again so that the end runs before the destructors of the
  // statics built so far (the one from load time runs after them).
  if (atexit(AtExitHandler) != 0) Diag(ERROR_NOT_ENOUGH_MEMORY, "end of process: atexit failed");
}

// A routine that ends its thread unwinds on through the boundary.
void CallRoutine(PFNEXITLIST pfn, ULONG ulTermCode) {
  kvt::GuardedElse([&] { pfn(ulTermCode); },
                   [] { Diag(0, "an exit-list routine threw an exception; the next one runs"); });
}

void CallCleanup(void (*fn)()) {
  kvt::GuardedElse([&] { fn(); }, [] { Diag(0, "an end-of-process clean-up threw an exception; the next one runs"); });
}

// Takes the end processing for the calling thread, with a copy of both
// lists; false when it is not this thread's to run. A thread that finds
// another one running it waits for it, so that the process does not end
// under the routines.
bool ClaimEnd(std::vector<ExitRoutine> *proutines, std::vector<void (*)()> *pcleanups) {
  EndState &s = State();
  std::unique_lock<std::mutex> lk(s.m);
  if (s.pidOwner != getpid()) return false;  // nothing registered in this process
  if (s.phase == Phase::Idle) {
    *proutines = s.routines;
    std::stable_sort(proutines->begin(), proutines->end(),
                     [](const ExitRoutine &a, const ExitRoutine &b) { return a.ulOrder < b.ulOrder; });
    *pcleanups = s.cleanups;
    s.phase = Phase::Running;
    s.runner = pthread_self();
    return true;
  }
  if (s.phase == Phase::Running && !pthread_equal(s.runner, pthread_self()) &&
      !s.cv.wait_for(lk, kRunnerWait, [&] { return s.phase == Phase::Done; }))
    Diag(0, "end of process: the exit list still runs after %lld s; ending anyway",
         static_cast<long long>(kRunnerWait.count()));
  return false;
}

// Marks the end processing done when it leaves, also by a routine that
// ended its thread.
struct EndDone {
  ~EndDone() {
    EndState &s = State();
    {
      std::lock_guard<std::mutex> g(s.m);
      s.phase = Phase::Done;
    }
    s.cv.notify_all();
  }
};

// The termination signals ---------------------------------------------------

// Only async-signal-safe calls: the watcher thread does the real work.
void OnTerminationSignal(int sig) {
  int savedErrno = errno;
  if (getpid() == g_pidWatch.load(std::memory_order_relaxed)) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t w = write(g_fdWake.load(std::memory_order_relaxed), &b, 1);
    (void)w;  // a full pipe already holds a signal for the watcher
  } else {
    // A forked child without a watcher of its own ends as it would have
    // (the signal is taken when the handler returns).
    if (signal(sig, SIG_DFL) != SIG_ERR) raise(sig);
  }
  errno = savedErrno;
}

// After the end processing the signal ends the process as it would have
// without us, so that the parent sees the signal in the wait status.
[[noreturn]] void EndBySignal(int sig) {
  RunProcessEnd(TC_KILLPROCESS);
  RunEndHook();
  if (fflush(nullptr) != 0) Diag(FromErrno(errno), "end of process: flushing the output failed");
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  if (sigaction(sig, &sa, nullptr) != 0) Diag(FromErrno(errno), "end of process: sigaction(%d) failed", sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  if (int err = pthread_sigmask(SIG_UNBLOCK, &set, nullptr)) Diag(FromErrno(err), "pthread_sigmask failed");
  raise(sig);
  _exit(128 + sig);  // not reached: the signal's default action ends the process
}

void *WatchSignals(void *) {
  EndState &s = State();
  int fd;
  {
    std::lock_guard<std::mutex> g(s.m);
    s.tidWatcher = gettid();
    fd = s.fdWakeRead;
  }
  s.cv.notify_all();
  unsigned char b = 0;
  ssize_t n = RetryEintr([&] { return read(fd, &b, 1); });
  if (n == 1) EndBySignal(b);
  Diag(FromErrno(errno), "end of process: the watch on termination signals failed");
  return nullptr;
}

// Creates the self-pipe and the watcher thread, once per process. The
// watcher blocks every signal, so that none is handled on it.
bool StartWatcherLocked(EndState &s, std::unique_lock<std::mutex> &lk) {
  if (s.pidWatcher == getpid()) return true;
  CloseFd(s.fdWakeRead, nullptr);  // a forked child's copies of its parent's pipe
  CloseFd(g_fdWake.exchange(-1), nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    Diag(FromErrno(errno), "end of process: no pipe for the signal watch");
    return false;
  }
  if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) Diag(FromErrno(errno), "fcntl(O_NONBLOCK) failed");
  s.fdWakeRead = fds[0];
  g_fdWake.store(fds[1]);
  s.tidWatcher = 0;
  sigset_t all, old;
  sigfillset(&all);
  int err = pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  if (err == 0) err = pthread_attr_init(&attr);
  if (err == 0) {
    pthread_t t;
    if ((err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED)) == 0)
      err = pthread_create(&t, &attr, WatchSignals, nullptr);
    pthread_attr_destroy(&attr);
  }
  if (int e = pthread_sigmask(SIG_SETMASK, &old, nullptr)) Diag(FromErrno(e), "pthread_sigmask failed");
  if (err != 0) {
    Diag(FromErrno(err), "end of process: no watcher thread for termination signals (error %d)", err);
    CloseFd(fds[0], nullptr);
    CloseFd(g_fdWake.exchange(-1), nullptr);
    s.fdWakeRead = -1;
    return false;
  }
  s.pidWatcher = getpid();
  g_pidWatch.store(s.pidWatcher);
  s.cv.wait(lk, [&] { return s.tidWatcher != 0; });
  return true;
}

// The application's own handler, or its SIG_IGN, is its choice and stays.
void InstallIfDefault(int sig) {
  struct sigaction old {};
  if (sigaction(sig, nullptr, &old) != 0) {
    Diag(FromErrno(errno), "end of process: sigaction(%d) failed", sig);
    return;
  }
  if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return;
  struct sigaction sa {};
  sa.sa_handler = OnTerminationSignal;
  sigfillset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(sig, &sa, nullptr) != 0) Diag(FromErrno(errno), "end of process: sigaction(%d) failed", sig);
}

// Threads and the last one -------------------------------------------------

// A task that has ended but is still listed (a main thread that ended
// before the others stays as a zombie until the process ends).
bool TaskEnded(const char *pszTid) {
  std::string path = std::string("/proc/self/task/") + pszTid + "/stat";
  int fd = RetryEintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return true;  // gone meanwhile
  char sz[512];
  ssize_t n = RetryEintr([&] { return read(fd, sz, sizeof sz - 1); });
  CloseFd(fd, nullptr);
  if (n <= 0) return true;
  sz[n] = '\0';
  const char *p = strrchr(sz, ')');  // the name in parentheses may hold anything
  return p == nullptr || p[1] != ' ' || p[2] == 'Z' || p[2] == 'X';
}

bool LiveThreads(std::vector<pid_t> *ptids) {
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return false;
  while (dirent *e = readdir(d))
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9' && !TaskEnded(e->d_name))
      ptids->push_back(static_cast<pid_t>(atoi(e->d_name)));
  if (closedir(d) != 0) Diag(FromErrno(errno), "closedir failed");
  return true;
}

// True when no thread of the application but the caller is left. A thread
// let end is remembered until it is gone, so that two threads ending at
// the same moment do not each count on the other.
bool LastApplicationThread() {
  // Out of memory: the thread just ends.
  return kvt::Guarded(false, [&] {
    EndState &s = State();
    std::lock_guard<std::mutex> g(s.m);
    std::vector<pid_t> live;
    if (!LiveThreads(&live)) return false;
    auto isLive = [&](pid_t t) { return std::find(live.begin(), live.end(), t) != live.end(); };
    std::erase_if(s.leaving, [&](pid_t t) { return !isLive(t); });
    pid_t self = gettid();
    pid_t watcher = s.pidWatcher == getpid() ? s.tidWatcher : 0;
    bool bOthers = std::any_of(live.begin(), live.end(), [&](pid_t t) {
      return t != self && t != watcher && std::find(s.leaving.begin(), s.leaving.end(), t) == s.leaving.end();
    });
    if (!bOthers) return true;
    s.leaving.push_back(self);
    return false;
  });
}

// Termination signals are held from just before a fork until the child
// has put back the default action of the handlers it has no watcher for,
// so that a signal sent to a new child ends it as it would have ended
// without us, never through a handler of its parent's.
thread_local sigset_t t_maskBeforeFork;

void LockForFork() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kWatchedSignals) sigaddset(&set, sig);
  if (int err = pthread_sigmask(SIG_BLOCK, &set, &t_maskBeforeFork)) {
    Diag(FromErrno(err), "pthread_sigmask failed");
    sigemptyset(&t_maskBeforeFork);
  }
  State().m.lock();
}

void UnlockInParent() {
  State().m.unlock();
  if (int err = pthread_sigmask(SIG_SETMASK, &t_maskBeforeFork, nullptr))
    Diag(FromErrno(err), "pthread_sigmask failed");
}

// Only async-signal-safe calls: the child of a threaded parent may be in
// any state. A handler the application set itself is left as it is.
void UnlockInChild() {
  State().m.unlock();
  for (int sig : kWatchedSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != OnTerminationSignal)
      continue;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
  pthread_sigmask(SIG_SETMASK, &t_maskBeforeFork, nullptr);
}

__attribute__((constructor)) void ArmProcessEnd() {
  if (atexit(AtExitHandler) != 0) Diag(ERROR_NOT_ENOUGH_MEMORY, "end of process: atexit failed");
  // A fork while another thread holds the lock must not leave it held in the child.
  if (int err = pthread_atfork(LockForFork, UnlockInParent, UnlockInChild))
    Diag(FromErrno(err), "end of process: pthread_atfork failed");
}

APIRET AddRoutine(ULONG ulOrder, PFNEXITLIST pfn) {
  if (pfn == nullptr) return ERROR_INVALID_PARAMETER;
  EndState &s = State();
  bool bWatch;
  {
    std::lock_guard<std::mutex> g(s.m);
    AdoptLocked(s);
    auto it = std::find_if(s.routines.begin(), s.routines.end(), [&](const ExitRoutine &r) { return r.pfn == pfn; });
    if (it != s.routines.end()) return NO_ERROR;  // already on the list: ignored
    s.routines.push_back(ExitRoutine{ulOrder, pfn});
    bWatch = !s.bRoutinesWatched;
    s.bRoutinesWatched = true;
  }
  if (bWatch) WatchTerminationSignals();
  return NO_ERROR;
}

APIRET RemoveRoutine(PFNEXITLIST pfn) {
  EndState &s = State();
  std::lock_guard<std::mutex> g(s.m);
  if (s.pidOwner != getpid()) return ERROR_INVALID_PARAMETER;
  auto n = std::erase_if(s.routines, [&](const ExitRoutine &r) { return r.pfn == pfn; });
  return n != 0 ? NO_ERROR : ERROR_INVALID_PARAMETER;
}

}  // namespace

void AtProcessEnd(void (*fn)()) {
  if (fn == nullptr) return;
  kvt::GuardedElse(
      [&] {
        EndState &s = State();
        bool bWatch;
        {
          std::lock_guard<std::mutex> g(s.m);
          AdoptLocked(s);
          if (std::find(s.cleanups.begin(), s.cleanups.end(), fn) != s.cleanups.end()) return;
          s.cleanups.push_back(fn);
          bWatch = !s.bCleanupsWatched;
          s.bCleanupsWatched = true;
        }
        if (bWatch) WatchTerminationSignals();
      },
      [] { Diag(ERROR_NOT_ENOUGH_MEMORY, "end of process: a clean-up could not be registered"); });
}

void RunProcessEnd(ULONG ulTermCode) {
  std::vector<ExitRoutine> routines;
  std::vector<void (*)()> cleanups;
  bool bClaimed = kvt::GuardedElse([&] { return ClaimEnd(&routines, &cleanups); },
                                   [] {
                                     Diag(ERROR_NOT_ENOUGH_MEMORY, "end of process: no memory to run the exit list");
                                     return false;
                                   });
  if (!bClaimed) return;
  EndDone done;
  for (const ExitRoutine &r : routines) CallRoutine(r.pfn, ulTermCode);
  for (auto fn : cleanups) CallCleanup(fn);
}

void WatchTerminationSignals() {
  kvt::GuardedElse(
      [] {
        EndState &s = State();
        std::unique_lock<std::mutex> lk(s.m);
        if (!StartWatcherLocked(s, lk)) return;
        for (int sig : kWatchedSignals) InstallIfDefault(sig);
      },
      [] { Diag(ERROR_NOT_ENOUGH_MEMORY, "end of process: termination signals are not watched"); });
}

void EndCallingThread() {
  if (LastApplicationThread()) exit(0);
  pthread_exit(nullptr);
}

}  // namespace host

// The order (bits 8 to 15) is kept with the routine; bits above 15 are not
// defined. Removing a routine that is not on the list is an error.
extern "C" APIRET DosExitList(ULONG ordercode, PFNEXITLIST pfn) {
  if ((ordercode >> 16) != 0) return ERROR_INVALID_PARAMETER;
  return kvt::Guarded(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
    switch (ordercode & 0xFF) {
      case EXLST_ADD:
        return host::AddRoutine((ordercode >> 8) & 0xFF, pfn);
      case EXLST_REMOVE:
        return pfn == nullptr ? ERROR_INVALID_PARAMETER : host::RemoveRoutine(pfn);
      case EXLST_EXIT:
        return NO_ERROR;
      default:
        return ERROR_INVALID_PARAMETER;
    }
  });
}
