// Standard output sent away around the client library's calls: to standard
// error, or into an anonymous file that keeps the lines until a failure
// asks for them. stdio's buffer is flushed on both sides of the switch, so
// each line lands on the descriptor that was standard output when it was
// written.
#include "console.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kvtmon {

namespace {

bool g_bShow = false;  // set once by main before any library call
int g_fdCapture = -1;  // the kept lines; made at the first diversion

std::string Failed(const char *pszWhat) { return std::string(pszWhat) + ": " + strerror(errno); }

// Where standard output goes during a call; -1 with *pWhy on failure.
int Target(std::string *pWhy) {
  if (g_bShow) return STDERR_FILENO;
  // A daemon the library starts detached has its streams on /dev/null; one
  // it starts on this terminal would write into the capture, so main shows
  // the lines for that start instead.
  if (g_fdCapture < 0) g_fdCapture = memfd_create("kvtmon-console", MFD_CLOEXEC);
  if (g_fdCapture < 0) *pWhy = Failed("cannot keep the client library's lines");
  return g_fdCapture;
}

bool WriteAll(int fd, const char *p, size_t cb) {
  while (cb > 0) {
    ssize_t n = write(fd, p, cb);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    cb -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void ShowLibraryConsole(bool bShow) { g_bShow = bShow; }

void ShowLibraryLines() {
  if (g_fdCapture < 0) return;
  // Inside a call standard output is the capture: its buffer belongs there.
  if (fflush(stdout) != 0) clearerr(stdout);
  fflush(stderr);
  char buf[4096];
  off_t off = 0;
  for (;;) {
    ssize_t n = pread(g_fdCapture, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !WriteAll(STDERR_FILENO, buf, static_cast<size_t>(n))) break;
    off += n;
  }
  // Shown once: the next failure shows only what came after. The file's
  // offset (shared with a diverted standard output) starts again too.
  if (ftruncate(g_fdCapture, 0) == 0) lseek(g_fdCapture, 0, SEEK_SET);
}

bool ConsoleOnStderr::Divert(std::string *pWhy) {
  // kvtmon's own data goes out before the library's lines; a failure here
  // shows again at the next flush of the report, where it is handled.
  if (fflush(stdout) != 0) clearerr(stdout);
  int fdTarget = Target(pWhy);
  if (fdTarget < 0) return false;
  int fd = dup(STDOUT_FILENO);
  if (fd < 0) {
    *pWhy = Failed("cannot duplicate standard output");
    return false;
  }
  while (dup2(fdTarget, STDOUT_FILENO) < 0) {
    if (errno == EINTR) continue;
    *pWhy = Failed("cannot send standard output away");
    close(fd);
    return false;
  }
  fdSaved_ = fd;
  return true;
}

bool ConsoleOnStderr::Restore(std::string *pWhy) {
  if (fdSaved_ < 0) return true;
  // The library's lines are only for a person: losing them (standard error
  // closed) must not leave an error mark on the stream of kvtmon's data.
  if (fflush(stdout) != 0) clearerr(stdout);
  while (dup2(fdSaved_, STDOUT_FILENO) < 0) {
    if (errno == EINTR) continue;
    *pWhy = Failed("cannot give standard output back");
    return false;
  }
  close(fdSaved_);
  fdSaved_ = -1;
  return true;
}

}  // namespace kvtmon
