// The thread group's costs. (1) 20,000 threads of about 5 ms made in
// bursts by 8 processes at once: how many fork and exit events the
// source's listener receives and loses, beside a plain listener with the
// socket's default receive buffer and one receive per message, in the same
// run, and the CPU each spends per event. (2) At the machine's own thread
// count, and with 10,000 more threads (in a process of their own) that
// sleep throughout or that all run in every interval: the task part's CPU
// per refresh in this process, and the real daemon's CPU per 1-second
// interval beside pidstat -t 1 (sysstat) sampling every thread at the same
// time and a bare loop that reads every thread's stat once.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "barestat.h"
#include "counters/linux/procevents.h"
#include "counters/linux/provider.h"
#include "counters/store.h"
#include "daemonrun.h"
#include "threadload.h"

namespace {

using namespace host::perf;
using namespace host::perf::lnx;

constexpr int kProcesses = 8;
constexpr int kThreadsEach = 2500;  // 20,000 in all
constexpr int kBurst = 100;         // threads alive at once in one process

double NowSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A thread's CPU time so far, from its schedstat (ns precision).
double ThreadCpuSeconds(pid_t tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
  FILE *pf = fopen(path.c_str(), "r");
  if (pf == nullptr) return 0;
  unsigned long long ullRun = 0;
  if (fscanf(pf, "%llu", &ullRun) != 1) ullRun = 0;
  fclose(pf);
  return static_cast<double>(ullRun) / 1e9;
}

void *Short(void *) {
  timespec ts{0, 5'000'000};
  nanosleep(&ts, nullptr);
  return nullptr;
}

// One of the 8 processes: bursts of kBurst threads of 5 ms each.
[[noreturn]] void Burster() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  std::vector<pthread_t> burst(kBurst);
  int nMade = 0;
  while (nMade < kThreadsEach) {
    int n = 0;
    for (; n < kBurst && nMade < kThreadsEach; ++n, ++nMade)
      if (pthread_create(&burst[n], &attr, Short, nullptr) != 0) _exit(2);
    for (int i = 0; i < n; ++i) pthread_join(burst[i], nullptr);
  }
  _exit(0);
}

size_t ListThreadsCount() {
  size_t n = 0;
  DIR *pd = opendir("/proc");
  if (pd == nullptr) return 0;
  while (dirent *pe = readdir(pd)) {
    if (pe->d_name[0] < '0' || pe->d_name[0] > '9') continue;
    DIR *pt = opendir((std::string("/proc/") + pe->d_name + "/task").c_str());
    if (pt == nullptr) continue;
    while (dirent *pte = readdir(pt))
      if (pte->d_name[0] != '.') ++n;
    closedir(pt);
  }
  closedir(pd);
  return n;
}

struct Tally {
  uint64_t ullForks = 0, ullExits = 0;  // events of the bursters' threads
};

Tally Count(const std::vector<ProcEvent> &events, const std::set<pid_t> &children) {
  Tally t;
  for (const ProcEvent &e : events) {
    if (children.count(e.tgid) == 0 || e.tid == e.tgid) continue;
    if (e.kind == ProcEvent::kFork) ++t.ullForks;
    if (e.kind == ProcEvent::kExit) ++t.ullExits;
  }
  return t;
}

void Report(const char *pszName, ProcEventListener &l, const std::set<pid_t> &children, double dCpuBefore) {
  Taken taken;
  l.Take(&taken);
  Tally t = Count(taken.events, children);
  ListenerCounts c = l.Counts();
  double dCpu = ThreadCpuSeconds(c.tidThread) - dCpuBefore;
  printf(
      "%-8s rcvbuf %8d B%s batch %2s: forks %5llu exits %5llu of %d each; lost: %llu overruns, %llu missing "
      "in sequence; %llu messages, %llu receive calls, %llu exit statistics; CPU %.1f ms = %.2f us per message\n",
      pszName, c.cbRcvBuf, c.bForced ? " (forced)" : "", pszName[0] == 's' ? "64" : "1",
      static_cast<unsigned long long>(t.ullForks), static_cast<unsigned long long>(t.ullExits),
      kProcesses * kThreadsEach, static_cast<unsigned long long>(c.ullOverruns),
      static_cast<unsigned long long>(c.ullSeqLost), static_cast<unsigned long long>(c.ullMessages),
      static_cast<unsigned long long>(c.ullReceiveCalls), static_cast<unsigned long long>(c.ullExitStats), dCpu * 1e3,
      c.ullMessages ? dCpu * 1e6 / static_cast<double>(c.ullMessages) : 0.0);
}

void EventBench() {
  std::string why;
  auto source = ProcEventListener::Start(ListenerOptions(), &why);
  ListenerOptions plain;
  plain.cbRcvBuf = 0;
  plain.bForce = false;
  plain.uBatch = 1;
  plain.bExitStats = false;
  plain.bLookUps = false;
  auto baseline = ProcEventListener::Start(plain, &why);
  if (source == nullptr || baseline == nullptr) {
    printf("events: the process connector is not available here (%s): skipped\n", why.c_str());
    return;
  }
  timespec settle{0, 100'000'000};
  nanosleep(&settle, nullptr);
  Taken drop;
  source->Take(&drop);
  baseline->Take(&drop);
  double dSourceCpu = ThreadCpuSeconds(source->Counts().tidThread);
  double dBaseCpu = ThreadCpuSeconds(baseline->Counts().tidThread);
  double dStart = NowSeconds(CLOCK_MONOTONIC);
  std::set<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = fork();
    if (pid == 0) Burster();
    if (pid < 0) {
      perror("fork");
      exit(1);
    }
    children.insert(pid);
  }
  int nFailed = 0;
  for (pid_t pid : children) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || status != 0) ++nFailed;
  }
  double dElapsed = NowSeconds(CLOCK_MONOTONIC) - dStart;
  nanosleep(&settle, nullptr);
  nanosleep(&settle, nullptr);
  printf("events: %d processes made %d threads of 5 ms in bursts of %d in %.2f s%s\n", kProcesses,
         kProcesses * kThreadsEach, kBurst, dElapsed, nFailed ? " (some processes failed)" : "");
  Report("source", *source, children, dSourceCpu);
  Report("baseline", *baseline, children, dBaseCpu);
}

// ---- (2) the part and the daemon at thousands of threads ---------------------------

double CpuNow() { return NowSeconds(CLOCK_THREAD_CPUTIME_ID); }

// CPU per round of a bare pread of every thread's stat through descriptors
// kept open (the cheapest way there is to read them all); *pnRead: how many.
double BareStat(int nRounds, size_t *pnRead) {
  kvtbench::StatFloor floor;
  double d = 0;
  for (int r = 0; r < nRounds; ++r) d += floor.Pass();
  *pnRead = floor.Count();
  return d / nRounds;
}

// The part in this process, on the facility's own store: its load, then
// per 1-second interval its births and deaths and its refresh.
void PartAlone(double *pdLoad, double *pdSleep, double *pdRefresh) {
  constexpr int kRounds = 5;
  StoreImpl store([] { return uint64_t{0}; });
  Settings settings;
  auto part = MakeTaskPart(settings);
  double d0 = CpuNow();
  part->Load(store);
  *pdLoad = CpuNow() - d0;
  part->OnCollectionSetUp(store);  // the first reading of every thread
  double dSleep = 0, dRefresh = 0;
  timespec interval{1, 0};
  for (int r = 0; r < kRounds; ++r) {
    nanosleep(&interval, nullptr);
    double da = CpuNow();
    part->OnIntervalSleep(store);
    double db = CpuNow();
    part->Refresh(store);
    double dc = CpuNow();
    dSleep += db - da;
    dRefresh += dc - db;
  }
  *pdSleep = dSleep / kRounds;
  *pdRefresh = dRefresh / kRounds;
}

void LoadBench(int nThreads, bool bChanging, int nIntervals) {
  kvtbench::ThreadLoad load(nThreads, bChanging);
  if (load.Failed()) {
    perror("load");
    return;
  }
  size_t nTasks = ListThreadsCount(), nRead = 0;
  double dBare = BareStat(5, &nRead);
  double dLoad = 0, dSleep = 0, dRefresh = 0;
  PartAlone(&dLoad, &dSleep, &dRefresh);
  std::vector<std::string> pidstat;
  if (access("/usr/bin/pidstat", X_OK) == 0) pidstat = {"/usr/bin/pidstat", "-t", "1", std::to_string(nIntervals + 1)};
  kvtbench::DaemonRun r = kvtbench::RunDaemon({"THD", "FIL"}, {"KVT_TRACE=0"}, nIntervals, pidstat,
                                              std::to_string(nThreads) + (bChanging ? "c" : "i"));
  std::string what = load.What();
  printf("%s (%zu threads on the machine):\n", what.c_str(), nTasks);
  printf(
      "  daemon (THD and FIL, KVT_TRACE=0) %.2f ms of CPU per interval, intervals of %.3f s, %.0f bytes per "
      "stream, %d descriptors open\n",
      r.dDaemonMs, r.dIntervalS, r.dStreamBytes, r.nDescriptors);
  printf("  pidstat -t 1 %.2f ms per sample; bare loop reading every thread's stat (%zu) once %.2f ms\n", r.dBaselineMs,
         nRead, dBare * 1e3);
  printf("  daemon/pidstat %.3f, daemon/bare stat %.3f\n", r.dBaselineMs > 0 ? r.dDaemonMs / r.dBaselineMs : 0.0,
         dBare > 0 ? r.dDaemonMs / (dBare * 1e3) : 0.0);
  printf("  the part alone in this process: load %.1f ms; per interval births and deaths %.2f ms + refresh %.2f ms\n",
         dLoad * 1e3, dSleep * 1e3, dRefresh * 1e3);
}

}  // namespace

int main(int argc, char **argv) {
  bool bEvents = argc < 2 || strcmp(argv[1], "part") != 0;
  bool bPart = argc < 2 || strcmp(argv[1], "events") != 0;
  int nIntervals = argc > 2 && atoi(argv[2]) > 0 ? atoi(argv[2]) : 10;
  // Descriptors enough to keep one open per thread for the bare loop.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  unsetenv("KVT_SCENARIO");
  if (bEvents) EventBench();
  if (bPart) {
    LoadBench(0, false, nIntervals);  // the machine as it is
    LoadBench(10000, false, nIntervals);
    LoadBench(10000, true, nIntervals);
  }
  return 0;
}
