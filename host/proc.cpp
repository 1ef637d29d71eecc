// Processes and threads: the information blocks, ending and killing,
// priority, sleeping, the environment and the start of threads.
// The exit list itself lives with the end of the process (procend.cpp).
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "boundary.h"
#include "internal/diag.h"
#include "internal/errors.h"
#include "internal/faults.h"
#include "internal/perfhooks.h"
#include "internal/procend.h"
#include "internal/sem.h"
#include "os2proc.h"

extern char **environ;

namespace host {
namespace {

// The information blocks ----------------------------------------------------

struct ProcessBlock {
  PIB pib{};
  std::string cmd;  // the storage of pib_pchcmd
  std::string env;  // the storage of pib_pchenv
};

// The arguments as the kernel keeps them: each NUL-terminated.
std::string ReadCommandLine() {
  std::string s;
  FILE *f = fopen("/proc/self/cmdline", "rbe");
  if (f == nullptr) {
    Diag(FromErrno(errno), "DosGetInfoBlocks: /proc/self/cmdline cannot be read");
    return s;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  if (ferror(f)) Diag(FromErrno(errno), "DosGetInfoBlocks: reading /proc/self/cmdline failed");
  if (fclose(f) != 0) Diag(FromErrno(errno), "DosGetInfoBlocks: closing /proc/self/cmdline failed");
  return s;
}

std::string JoinEnvironment() {
  std::string s;
  for (char **pp = environ; pp != nullptr && *pp != nullptr; ++pp) s.append(*pp).push_back('\0');
  return s;
}

// Filled once; a forked child keeps its parent's strings under its own ids.
PIB *TheProcessBlock() {
  static std::mutex m;
  static ProcessBlock *p = nullptr;  // handed out to callers: lives as long as the process
  std::lock_guard<std::mutex> g(m);
  if (p == nullptr) {
    auto *pb = new ProcessBlock;
    pb->cmd = ReadCommandLine();
    pb->cmd.push_back('\0');  // the second NUL that ends the list (std::string adds the last)
    pb->env = JoinEnvironment();
    pb->env.push_back('\0');
    pb->pib.pib_pchcmd = pb->cmd.data();
    pb->pib.pib_pchenv = pb->env.data();
    pb->pib.pib_ultype = 2;
    p = pb;
  }
  if (p->pib.pib_ulpid != static_cast<ULONG>(getpid())) {
    p->pib.pib_ulpid = static_cast<ULONG>(getpid());
    p->pib.pib_ulppid = static_cast<ULONG>(getppid());
  }
  return &p->pib;
}

struct ThreadBlock {
  TIB tib{};
  TIB2 tib2{};
};

thread_local ThreadBlock t_block;
std::atomic<ULONG> g_ulNextOrdinal{2};  // 1 is the main thread's

void FillThreadBlock(ThreadBlock &b, pid_t tid) {
  b.tib2.tib2_ultid = static_cast<ULONG>(tid);
  b.tib2.tib2_ulpri = PRTYC_REGULAR << 8;
  b.tib.tib_ptib2 = &b.tib2;
  b.tib.tib_version = 20;
  b.tib.tib_ordinal = tid == getpid() ? 1 : g_ulNextOrdinal.fetch_add(1);
  pthread_attr_t attr;
  if (int err = pthread_getattr_np(pthread_self(), &attr)) {
    Diag(FromErrno(err), "DosGetInfoBlocks: the stack of thread %d is unknown", static_cast<int>(tid));
    return;
  }
  void *pLow = nullptr;
  size_t cb = 0;
  if (int err = pthread_attr_getstack(&attr, &pLow, &cb)) Diag(FromErrno(err), "pthread_attr_getstack failed");
  pthread_attr_destroy(&attr);
  b.tib.tib_pstack = pLow;
  b.tib.tib_pstacklimit = static_cast<char *>(pLow) + cb;
}

// Filled at the thread's first call; again in a forked child, whose
// thread has another id.
ThreadBlock &CallingThreadBlock() {
  pid_t tid = gettid();
  if (t_block.tib2.tib2_ultid != static_cast<ULONG>(tid)) FillThreadBlock(t_block, tid);
  return t_block;
}

// Priority ----------------------------------------------------------------

int NiceFor(ULONG ulClass, LONG delta, int niceNow) {
  static const int kClassNice[] = {0, 19, 0, -10, -5};  // by PRTYC_*; NOCHANGE keeps niceNow
  int nice = (ulClass == PRTYC_NOCHANGE ? niceNow : kClassNice[ulClass]) - delta / 8;
  return std::clamp(nice, -20, 19);
}

APIRET SetTaskPriority(pid_t tid, ULONG ulClass, LONG delta) {
  errno = 0;
  int niceNow = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (niceNow == -1 && errno != 0) return FromErrno(errno);
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), NiceFor(ulClass, delta, niceNow)) != 0)
    return FromErrno(errno, ERROR_ACCESS_DENIED);
  return NO_ERROR;
}

void NoteCallerPriority(ULONG ulClass, LONG delta) {
  ThreadBlock &b = CallingThreadBlock();
  ULONG ulKeep = b.tib2.tib2_ulpri & 0xFF00;
  b.tib2.tib2_ulpri = (ulClass == PRTYC_NOCHANGE ? ulKeep : ulClass << 8) | (static_cast<ULONG>(delta) & 0xFF);
}

bool IsOurThread(ULONG tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid);
  return tid <= INT_MAX && access(path.c_str(), F_OK) == 0;
}

APIRET SetThreadPriority(ULONG ulClass, LONG delta, ULONG tid) {
  bool bCaller = tid == 0 || tid == static_cast<ULONG>(gettid());
  if (!bCaller && !IsOurThread(tid)) return ERROR_INVALID_PARAMETER;
  APIRET rc = SetTaskPriority(bCaller ? gettid() : static_cast<pid_t>(tid), ulClass, delta);
  if (rc == NO_ERROR && bCaller) NoteCallerPriority(ulClass, delta);
  return rc;
}

// Linux keeps a nice value per thread: the process's is that of all its threads.
APIRET SetProcessPriority(ULONG ulClass, LONG delta, ULONG pid) {
  if (pid != 0 && pid != static_cast<ULONG>(getpid())) return ERROR_INVALID_PROCID;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return FromErrno(errno);
  APIRET rcFirst = NO_ERROR;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    APIRET rc = SetTaskPriority(static_cast<pid_t>(atoi(e->d_name)), ulClass, delta);
    // A thread that ended meanwhile (ERROR_INVALID_PROCID) is no failure.
    if (rc != NO_ERROR && rc != ERROR_INVALID_PROCID && rcFirst == NO_ERROR) rcFirst = rc;
  }
  if (closedir(d) != 0) Diag(FromErrno(errno), "closedir failed");
  if (rcFirst == NO_ERROR) NoteCallerPriority(ulClass, delta);
  return rcFirst;
}

// Thread start ----------------------------------------------------------

struct StartBlock {
  void (*start)(void *);
  void *arg;
  std::promise<pid_t> tid;  // the new thread's id, reported before start runs
};

void *ThreadMain(void *pv) {
  std::unique_ptr<StartBlock> b(static_cast<StartBlock *>(pv));
  void (*start)(void *) = b->start;
  void *arg = b->arg;
  b->tid.set_value(gettid());
  b.reset();
  start(arg);
  EndCallingThread();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackScale = 4;  // instrumented code needs several times the stack
#else
constexpr size_t kStackScale = 1;
#endif

// The layer's own calls (the counter facility loading its source, the
// trace) run on the caller's stack, where the system they stand for ran
// them in its kernel: a thread gets at least this much.
constexpr size_t kMinStack = size_t{256} * 1024;

int StartThread(void (*start)(void *), unsigned stack_size, void *arg) {
  auto b = std::make_unique<StartBlock>();
  b->start = start;
  b->arg = arg;
  std::future<pid_t> tid = b->tid.get_future();
  size_t cbStack =
      std::max({static_cast<size_t>(stack_size), static_cast<size_t>(PTHREAD_STACK_MIN), kMinStack}) * kStackScale;
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err == 0) {
    pthread_t t;
    if ((err = pthread_attr_setstacksize(&attr, cbStack)) == 0 &&
        (err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED)) == 0)
      err = pthread_create(&t, &attr, ThreadMain, b.get());
    pthread_attr_destroy(&attr);
  }
  if (err != 0) {
    Diag(FromErrno(err, ERROR_NOT_ENOUGH_MEMORY), "_beginthread: no thread (error %d)", err);
    return -1;
  }
  static_cast<void>(b.release());  // the thread owns it now
  return static_cast<int>(tid.get());
}

}  // namespace
}  // namespace host

extern "C" APIRET DosGetInfoBlocks(PTIB *pptib, PPIB *pppib) {
  if (APIRET rc = host::InjectedFault(host::Call::DosGetInfoBlocks)) return rc;
  return kvt::Guarded(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
    if (pptib != nullptr) *pptib = &host::CallingThreadBlock().tib;
    if (pppib != nullptr) *pppib = host::TheProcessBlock();
    return NO_ERROR;
  });
}

// Any action but EXIT_THREAD ends the process: the call must not return.
extern "C" void DosExit(ULONG action, ULONG ulResult) {
  if (action == EXIT_THREAD) host::EndCallingThread();
  host::RunProcessEnd(TC_EXIT);
  host::RunEndHook();
  if (fflush(nullptr) != 0) host::Diag(host::FromErrno(errno), "DosExit: flushing the output failed");
  _exit(static_cast<int>(ulResult & 0xFF));
}

// Pid 0 and our own pid are refused: kill() would take them for the whole
// process group, and a process ends itself through DosExit. Pids beyond
// INT_MAX would be negative for kill(), that is process groups.
extern "C" APIRET DosKillProcess(ULONG action, PID pid) {
  if (APIRET rc = host::InjectedFault(host::Call::DosKillProcess)) return rc;
  if (action != DKP_PROCESS) return ERROR_INVALID_PARAMETER;
  if (pid == 0 || pid > INT_MAX || pid == static_cast<PID>(getpid())) return ERROR_INVALID_PROCID;
  if (kill(static_cast<pid_t>(pid), SIGTERM) != 0) return host::FromErrno(errno, ERROR_INVALID_PROCID);
  return NO_ERROR;
}

// A thread other than the caller is given by its kernel id and must belong
// to this process (ERROR_INVALID_PARAMETER otherwise); a process is 0 or
// our own pid. Deltas run from -31 to +31.
extern "C" APIRET DosSetPriority(ULONG scope, ULONG ulClass, LONG delta, ULONG PorTid) {
  if (APIRET rc = host::InjectedFault(host::Call::DosSetPriority)) return rc;
  if (ulClass > PRTYC_FOREGROUNDSERVER || delta < -31 || delta > 31) return ERROR_INVALID_PARAMETER;
  return kvt::Guarded(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
    if (scope == PRTYS_THREAD) return host::SetThreadPriority(ulClass, delta, PorTid);
    if (scope == PRTYS_PROCESS) return host::SetProcessPriority(ulClass, delta, PorTid);
    return ERROR_INVALID_PARAMETER;
  });
}

extern "C" APIRET DosSleep(ULONG msec) {
  return kvt::Guarded(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
    if (host::perf::IntervalSleep(msec)) return NO_ERROR;
    if (msec == 0) return sched_yield() == 0 ? NO_ERROR : host::FromErrno(errno);
    timespec ts{static_cast<time_t>(msec / 1000), static_cast<long>(msec % 1000) * 1000000L};
    // nanosleep leaves the time still to sleep in ts when a signal cuts it short.
    if (host::RetryEintr([&] { return nanosleep(&ts, &ts); }) != 0) return host::FromErrno(errno);
    return NO_ERROR;
  });
}

namespace {

struct WakeSleep {
  HEV hev;
  APIRET rc;  // of the wait: NO_ERROR when posted, ERROR_TIMEOUT when slept out
};

void SleepOrWake(ULONG msec, void *pv) {
  auto *p = static_cast<WakeSleep *>(pv);
  p->rc = host::WaitEventSem(p->hev, msec);
}

}  // namespace

extern "C" APIRET DosSleepWake(ULONG msec, HEV hevWake) {
  WakeSleep w{hevWake, ERROR_TIMEOUT};
  return kvt::Guarded(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
    if (!host::perf::IntervalSleep(msec, SleepOrWake, &w)) SleepOrWake(msec, &w);
    return w.rc == ERROR_TIMEOUT ? NO_ERROR : w.rc;
  });
}

extern "C" APIRET DosScanEnv(PCSZ pszName, PCSZ *ppszValue) {
  if (pszName == nullptr || ppszValue == nullptr) return ERROR_INVALID_PARAMETER;
  const char *psz = getenv(pszName);
  if (psz == nullptr) return ERROR_ENVVAR_NOT_FOUND;
  *ppszValue = psz;
  return NO_ERROR;
}

extern "C" int _beginthread(void (*start)(void *), void *, unsigned stack_size, void *arg) {
  if (host::InjectedFault(host::Call::BeginThread) != NO_ERROR) return -1;
  if (start == nullptr) return -1;
  return kvt::Guarded(-1, [&] { return host::StartThread(start, stack_size, arg); });
}

extern "C" void _endthread(void) { host::EndCallingThread(); }
