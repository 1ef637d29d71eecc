// A process for the exec tests: its first thread and, with a second time
// above 0, a second thread named "sidekick" each burn their CPU time; each
// says what its own clock showed when it was done, on standard output, one
// write per line. Then the first thread execs the given program (burn),
// which ends the sidekick. With "wait" it first says "ready" and waits for
// SIGUSR1, so that a test sees it born before it burns.
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long long ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void Say(const char *pszWhat, long long llValue) {
  char sz[96];
  int n = snprintf(sz, sizeof sz, "%s %d %lld\n", pszWhat, static_cast<int>(gettid()), llValue);
  if (n <= 0 || write(STDOUT_FILENO, sz, static_cast<size_t>(n)) != n) _exit(3);
}

void Burn(double dSeconds) {
  long long llUntil = ThreadCpuUs() + static_cast<long long>(dSeconds * 1e6);
  volatile unsigned long ul = 0;
  while (ThreadCpuUs() < llUntil) ul = ul + 1;
}

double g_dSidekick = 0;
pthread_mutex_t g_m = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_cv = PTHREAD_COND_INITIALIZER;
bool g_bGo = false, g_bSidekickDone = false;

void *Sidekick(void *) {
  pthread_setname_np(pthread_self(), "sidekick");
  pthread_mutex_lock(&g_m);
  while (!g_bGo) pthread_cond_wait(&g_cv, &g_m);
  pthread_mutex_unlock(&g_m);
  Burn(g_dSidekick);
  Say("sidekick", ThreadCpuUs());
  pthread_mutex_lock(&g_m);
  g_bSidekickDone = true;
  pthread_cond_broadcast(&g_cv);
  pthread_mutex_unlock(&g_m);
  for (;;) pause();  // until the exec ends it
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5 || argc > 6 || (argc == 6 && strcmp(argv[5], "wait") != 0)) {
    fprintf(stderr, "usage: preexec SECONDS SIDEKICK_SECONDS PROGRAM PROGRAM_SECONDS [wait]\n");
    return 2;
  }
  double dMain = atof(argv[1]);
  g_dSidekick = atof(argv[2]);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the sidekick inherits the mask
  pthread_t t;
  if (g_dSidekick > 0 && pthread_create(&t, nullptr, Sidekick, nullptr) != 0) return 4;
  if (argc == 6) {
    Say("ready", g_dSidekick > 0 ? 2 : 1);
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return 5;
  }
  pthread_mutex_lock(&g_m);
  g_bGo = true;
  pthread_cond_broadcast(&g_cv);
  pthread_mutex_unlock(&g_m);
  Burn(dMain);
  if (g_dSidekick > 0) {
    pthread_mutex_lock(&g_m);
    while (!g_bSidekickDone) pthread_cond_wait(&g_cv, &g_m);
    pthread_mutex_unlock(&g_m);
  }
  Say("preexec", ThreadCpuUs());
  execl(argv[3], "burn", argv[4], static_cast<char *>(nullptr));
  Say("exec failed", errno);
  return 6;
}
