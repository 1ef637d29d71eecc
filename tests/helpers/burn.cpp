// The program that preexec turns into: it burns a given CPU time by its own
// clock and says what that clock showed at its start and at its end (the
// clock goes on across the exec), on standard output, one write per line.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

long long ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void Say(const char *pszWhat, long long llUs) {
  char sz[96];
  int n = snprintf(sz, sizeof sz, "%s %d %lld\n", pszWhat, static_cast<int>(gettid()), llUs);
  if (n <= 0 || write(STDOUT_FILENO, sz, static_cast<size_t>(n)) != n) _exit(3);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: burn SECONDS\n");
    return 2;
  }
  long long llStart = ThreadCpuUs();
  Say("burn started", llStart);
  long long llUntil = llStart + static_cast<long long>(atof(argv[1]) * 1e6);
  volatile unsigned long ul = 0;
  while (ThreadCpuUs() < llUntil) ul = ul + 1;
  Say("burn ended", ThreadCpuUs());
  _exit(0);  // nothing runs after the last reading
}
