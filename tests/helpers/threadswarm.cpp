// A load for the machine tests: N threads that each wake every MS
// milliseconds and go back to sleep, until the process is killed. Prints
// "ready <N>" once every thread runs. Ends with the test that started it,
// also one that aborts, so that its threads never crowd a later test.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<int> g_nRunning{0};
long g_lMs = 200;

void *Wake(void *) {
  ++g_nRunning;
  timespec ts{g_lMs / 1000, (g_lMs % 1000) * 1000000L};
  for (;;) nanosleep(&ts, nullptr);
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: threadswarm THREADS MS\n");
    return 2;
  }
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() == 1) {
    fprintf(stderr, "threadswarm: not tied to the test that started it\n");
    return 1;
  }
  int n = atoi(argv[1]);
  g_lMs = atol(argv[2]);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  for (int i = 0; i < n; ++i) {
    pthread_t t;
    if (pthread_create(&t, &attr, Wake, nullptr) != 0) {
      fprintf(stderr, "threadswarm: thread %d cannot start\n", i);
      return 1;
    }
  }
  while (g_nRunning.load() < n) {
    timespec ts{0, 1000000};
    nanosleep(&ts, nullptr);
  }
  printf("ready %d\n", n);
  fflush(stdout);
  for (;;) {
    timespec ts{3600, 0};
    nanosleep(&ts, nullptr);
  }
}
