// A load for the tests of threads past the end of the THD instance
// numbers: THREADS threads that each burn SECONDS of their own CPU time,
// one step at each SIGUSR1, each step said on standard output. The first
// signal starts them, each naming itself "crowd NN" ("started N": the
// process's threads then, a sanitizer's own among them); the second makes
// them burn, after which every other one ends at once ("burnt" when all
// have burnt); the third ends the rest, and the process ends after "done
// US": what its threads' own clocks showed at their ends, with its first
// thread's time since the first signal, in microseconds. Ends with the
// test that started it.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::mutex g_m;
std::condition_variable g_cv;
int g_iStep = 0;            // 1: burn; 2: end
int g_nBurnt = 0;           // threads that have burnt
long long g_llEndedUs = 0;  // the ended threads' own CPU time at their ends

long long ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void Say(const char *psz) {
  char sz[64];
  int n = snprintf(sz, sizeof sz, "%s\n", psz);
  if (n <= 0 || write(STDOUT_FILENO, sz, static_cast<size_t>(n)) != n) _exit(3);
}

int ThreadsNow() {
  int n = 0;
  if (DIR *pd = opendir("/proc/self/task")) {
    while (dirent *pe = readdir(pd)) n += pe->d_name[0] != '.';
    closedir(pd);
  }
  return n;
}

void Crowd(int i, long long llBurnUs) {
  char szName[16];
  snprintf(szName, sizeof szName, "crowd %02d", i);
  pthread_setname_np(pthread_self(), szName);
  std::unique_lock<std::mutex> lk(g_m);
  g_cv.wait(lk, [] { return g_iStep >= 1; });
  lk.unlock();
  long long llUntil = ThreadCpuUs() + llBurnUs;
  volatile unsigned long ul = 0;
  while (ThreadCpuUs() < llUntil) ul = ul + 1;
  lk.lock();
  ++g_nBurnt;
  g_cv.notify_all();
  if (i % 2 == 0) g_cv.wait(lk, [] { return g_iStep >= 2; });
  g_llEndedUs += ThreadCpuUs();  // as it ends
}

void Step(int iStep) {
  std::lock_guard<std::mutex> g(g_m);
  g_iStep = iStep;
  g_cv.notify_all();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: threadcrowd THREADS SECONDS\n");
    return 2;
  }
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() == 1) {
    fprintf(stderr, "threadcrowd: not tied to the test that started it\n");
    return 1;
  }
  const int n = atoi(argv[1]);
  const auto llBurnUs = static_cast<long long>(atof(argv[2]) * 1e6);
  // Blocked before any thread starts, so that every one inherits it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return 1;
  Say("ready");
  int sig = 0;
  if (sigwait(&set, &sig) != 0) return 1;
  const long long llFirstUs = ThreadCpuUs();
  std::vector<std::thread> crowd;
  for (int i = 0; i < n; ++i) crowd.emplace_back(Crowd, i, llBurnUs);
  char sz[64];
  snprintf(sz, sizeof sz, "started %d", ThreadsNow());
  Say(sz);
  if (sigwait(&set, &sig) != 0) return 1;
  Step(1);
  {
    std::unique_lock<std::mutex> lk(g_m);
    g_cv.wait(lk, [n] { return g_nBurnt == n; });
  }
  Say("burnt");
  if (sigwait(&set, &sig) != 0) return 1;
  Step(2);
  for (std::thread &t : crowd) t.join();
  snprintf(sz, sizeof sz, "done %lld", g_llEndedUs + ThreadCpuUs() - llFirstUs);
  Say(sz);
  _exit(0);  // nothing runs after the last reading
}
