// Standard output sent to standard error around the client library's calls.
// stdio's buffer is flushed on both sides of the switch, so each line lands
// on the descriptor that was standard output when it was written.
#include "console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kvtmon {

namespace {

std::string Failed(const char *pszWhat) { return std::string(pszWhat) + ": " + strerror(errno); }

}  // namespace

bool ConsoleOnStderr::Divert(std::string *pWhy) {
  // kvtmon's own data goes out before the library's lines; a failure here
  // shows again at the next flush of the report, where it is handled.
  if (fflush(stdout) != 0) clearerr(stdout);
  int fd = dup(STDOUT_FILENO);
  if (fd < 0) {
    *pWhy = Failed("cannot duplicate standard output");
    return false;
  }
  while (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    if (errno == EINTR) continue;
    *pWhy = Failed("cannot send standard output to standard error");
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
