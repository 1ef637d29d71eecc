// Starting the daemon: os2kvt from the first of its places (daemonplaces.h:
// beside a build tree's library, where it was installed, then PATH), with
// a fixed argument list and no shell.
// "detach" puts it in a session of its own with its standard streams on
// /dev/null; "start" leaves it on the caller's terminal. Either way the
// call returns once the program runs, and a grandchild leaves no zombie.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemonplaces.h"
#include "kvtlib.h"

extern char **environ;

namespace {

const char kAnchor = 0;  // an address inside this library, for dladdr

// This library's file, made real ("" when it cannot be told): the places
// of a build tree and of a moved installed tree are found from it.
std::string LibraryFile() {
  Dl_info info{};
  if (dladdr(&kAnchor, &info) == 0 || info.dli_fname == nullptr) return "";
  char *pszReal = realpath(info.dli_fname, nullptr);
  if (pszReal == nullptr) return "";
  std::string lib(pszReal);
  free(pszReal);
  return lib;
}

// The first place of daemonplaces.h that holds the program, then PATH's.
bool FindDaemon(std::string *ppath) {
  PCSZ pszPath = nullptr;
  if (DosScanEnv("PATH", &pszPath) != NO_ERROR) pszPath = nullptr;
  *ppath = kvt::FindDaemonProgram(LibraryFile().c_str(), pszPath);
  return !ppath->empty();
}

// ---- Between fork and exec: async-signal-safe calls only -----------------

[[noreturn]] void ReportAndEnd(int fdReport, int err) {
  ssize_t w = write(fdReport, &err, sizeof err);
  (void)w;  // the parent then reads a short report or none: a failure either way
  _exit(127);
}

void StreamsToNull(int fdReport) {
  int fd = open("/dev/null", O_RDWR);
  if (fd < 0) ReportAndEnd(fdReport, errno);
  for (int fdStd = 0; fdStd <= 2; ++fdStd)
    if (dup2(fd, fdStd) < 0) ReportAndEnd(fdReport, errno);
  if (fd > 2) close(fd);
}

// The daemon must end by SIGTERM and run its exit list, whatever the
// application did with the signals.
void DefaultSignals(int fdReport) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  const int aSignals[] = {SIGTERM, SIGINT, SIGHUP};
  for (int sig : aSignals)
    if (sigaction(sig, &sa, nullptr) != 0) ReportAndEnd(fdReport, errno);
  sigset_t none;
  sigemptyset(&none);
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) ReportAndEnd(fdReport, errno);
}

// The daemon gets the standard streams and its start claim, nothing else
// of the application's: every other descriptor closes at the exec (the
// report pipe among them, which is how the caller learns that it ran).
void CloseOthersOnExec(int fdClaim, int fdReport) {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Without close_range: every descriptor up to the limit, by hand.
    long lMax = sysconf(_SC_OPEN_MAX);
    if (lMax < 0 || lMax > 1 << 20) lMax = 1 << 20;
    for (int fd = 3; fd < lMax; ++fd)
      if (fd != fdReport && fd != fdClaim) close(fd);
  }
  if (fdClaim >= 0 && fcntl(fdClaim, F_SETFD, 0) != 0) ReportAndEnd(fdReport, errno);
}

[[noreturn]] void RunDaemonChild(char *const *argv, BOOL bDetach, int fdClaim, int fdReport) {
  if (bDetach && setsid() < 0) ReportAndEnd(fdReport, errno);
  pid_t pid = _Fork();
  if (pid < 0) ReportAndEnd(fdReport, errno);
  if (pid > 0) _exit(0);
  // The grandchild: its parent's end hands it to init at once.
  if (bDetach) StreamsToNull(fdReport);
  CloseOthersOnExec(fdClaim, fdReport);
  DefaultSignals(fdReport);
  execve(argv[0], argv, environ);
  ReportAndEnd(fdReport, errno);
}

// ---- The caller's side -----------------------------------------------------

// 0 once the program runs, else the errno of the step that failed. The
// report pipe is closed on exec: end of file means the exec succeeded.
int SpawnDaemon(const std::string &path, BOOL bDetach, int fdClaim) {
  std::string program = path;
  char *argv[] = {program.data(), nullptr};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  fflush(nullptr);  // nothing buffered is written twice
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(fds[0]);
    close(fds[1]);
    return err;
  }
  if (pid == 0) RunDaemonChild(argv, bDetach, fdClaim, fds[1]);
  close(fds[1]);
  int status = 0;
  // ECHILD: an application that ignores SIGCHLD has it reaped already.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    n = read(fds[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  int errRead = errno;
  close(fds[0]);
  if (n == 0) return 0;
  if (n < 0) return errRead;
  return n == static_cast<ssize_t>(sizeof err) && err != 0 ? err : EIO;
}

// 0 when the daemon was started.
int Launch(BOOL bDetach, HFILE hfClaim) {
  std::string path;
  if (!FindDaemon(&path)) {
    fprintf(stderr, "kvtapi: %s is neither beside the library, nor where it was installed (%s), nor on PATH\n",
            kvt::kDaemonProgram, KVT_INSTALLED_DAEMON);
    return ENOENT;
  }
  int err = SpawnDaemon(path, bDetach, hfClaim == KVT_NO_CLAIM ? -1 : static_cast<int>(hfClaim));
  if (err != 0) fprintf(stderr, "kvtapi: cannot start %s: %s\n", path.c_str(), strerror(err));
  return err;
}

// A client without a daemon cannot serve: it ends, with a failing status.
[[noreturn]] void LaunchFailed() {
  printf("Error loading os2kvt.exe\n");
  DosExit(EXIT_PROCESS, 1);
}

}  // namespace

void StartDaemon(HFILE hfClaim) {
  PCSZ pszMode = nullptr;
  BOOL bSet = DosScanEnv("OS2KVTEXEC", &pszMode) == NO_ERROR;
  if (bSet && pszMode[0] == 'F') {
    LogText("start kvt in foreground");
    if (Launch(FALSE, hfClaim) != 0) LaunchFailed();
    return;
  }
  LogText("start kvt in background");
  if (Launch(TRUE, hfClaim) != 0) {
    if (bSet) LogText("error loading kvt");
    LaunchFailed();
  }
  // "xkvt" is the trace's own text for a start without the claim, kept as
  // it stands: readers of the trace match on it.
  LogText(bSet ? "kvt started in background" : "xkvt started in background");
}
