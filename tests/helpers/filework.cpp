// File I/O whose every byte and call the process knows, for the FIL tests.
// It runs its steps in order and then reports and ends at once. A report is
// one line of a fixed length written to descriptor 3 (a pipe of the test's,
// so that it dirties no page of a file), with the process's /proc/self/io
// counts as they stand once that line is written, and the thread's CPU time.
//
//   write PATH MIB    MIB times: 1 MiB read from /dev/zero, written to PATH
//   direct PATH MIB   the same with O_DIRECT, as dd oflag=direct does
//   read MIB          MIB reads of 1 MiB from /dev/zero
//   burn SECONDS      CPU time by the thread's own clock
//   report            a report
//   wait              a report ("ready"), then waits for SIGUSR1
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kMiB = 1 << 20;
constexpr size_t kReportBytes = 192;
constexpr int kReportFd = 3;

[[noreturn]] void Fail(const char *pszWhat) {
  fprintf(stderr, "filework: %s: %s\n", pszWhat, strerror(errno));
  _exit(2);
}

long long ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

unsigned long long Field(const char *psz, const char *pszKey) {
  const char *p = strstr(psz, pszKey);
  if (p == nullptr) Fail("/proc/self/io lacks a count");
  return strtoull(p + strlen(pszKey), nullptr, 10);
}

// One read of /proc/self/io (whose counts are taken before that read is
// added to them) and one write of the line: both are in the line.
void Report(const char *pszTag) {
  char szIo[1024];
  int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("open /proc/self/io");
  ssize_t n = read(fd, szIo, sizeof szIo - 1);
  if (n <= 0) Fail("read /proc/self/io");
  close(fd);
  szIo[n] = '\0';
  char sz[kReportBytes + 1];
  int cb = snprintf(sz, sizeof sz, "%s %llu %llu %llu %llu %llu %llu %lld", pszTag,
                    Field(szIo, "rchar: ") + static_cast<unsigned long long>(n), Field(szIo, "wchar: ") + kReportBytes,
                    Field(szIo, "syscr: ") + 1, Field(szIo, "syscw: ") + 1, Field(szIo, "read_bytes: "),
                    Field(szIo, "write_bytes: "), ThreadCpuUs());
  if (cb <= 0 || static_cast<size_t>(cb) >= kReportBytes) Fail("report too long");
  memset(sz + cb, ' ', kReportBytes - 1 - static_cast<size_t>(cb));
  sz[kReportBytes - 1] = '\n';
  if (write(kReportFd, sz, kReportBytes) != static_cast<ssize_t>(kReportBytes)) Fail("write the report");
}

void Copy(const char *pszPath, long lMiB, bool bDirect) {
  void *pv = nullptr;
  if (posix_memalign(&pv, 4096, kMiB) != 0) Fail("posix_memalign");
  int fdZero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  int fd = open(pszPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (bDirect ? O_DIRECT : 0), 0600);
  if (fdZero < 0 || fd < 0) Fail(pszPath);
  for (long i = 0; i < lMiB; ++i) {
    if (read(fdZero, pv, kMiB) != static_cast<ssize_t>(kMiB)) Fail("read /dev/zero");
    if (write(fd, pv, kMiB) != static_cast<ssize_t>(kMiB)) Fail("write");
  }
  close(fd);
  close(fdZero);
  free(pv);
}

void ReadZero(long lMiB) {
  static char buf[kMiB];
  int fd = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("/dev/zero");
  for (long i = 0; i < lMiB; ++i)
    if (read(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) Fail("read /dev/zero");
  close(fd);
}

void Burn(double dSeconds) {
  long long llUntil = ThreadCpuUs() + static_cast<long long>(dSeconds * 1e6);
  volatile unsigned long ul = 0;
  while (ThreadCpuUs() < llUntil) ul = ul + 1;
}

}  // namespace

int main(int argc, char **argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    if ((step == "write" || step == "direct") && i + 2 < argc) {
      Copy(argv[i + 1], atol(argv[i + 2]), step == "direct");
      i += 2;
    } else if (step == "read" && i + 1 < argc) {
      ReadZero(atol(argv[++i]));
    } else if (step == "burn" && i + 1 < argc) {
      Burn(atof(argv[++i]));
    } else if (step == "report") {
      Report("report");
    } else if (step == "wait") {
      Report("ready");
      int sig = 0;
      if (sigwait(&set, &sig) != 0) Fail("sigwait");
    } else {
      fprintf(stderr, "filework: unknown step \"%s\"\n", argv[i]);
      return 2;
    }
  }
  Report("final");
  _exit(0);  // nothing after the last report: no exit handler reads or writes
}
