// The terminal's size: asked of the terminal, else taken from the
// environment as curses does, else the classic 80 by 24.
#include "terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kvtmon {

namespace {

constexpr unsigned kDefaultColumns = 80;
constexpr unsigned kDefaultLines = 24;
constexpr unsigned long kMaxSize = 10000;  // more than any screen; a larger value is a mistake

// A size from the environment: digits only, 1 to kMaxSize, else uDefault.
unsigned FromEnv(const char *pszName, unsigned uDefault) {
  const char *psz = getenv(pszName);
  if (psz == nullptr || *psz < '0' || *psz > '9') return uDefault;
  char *pEnd = nullptr;
  errno = 0;
  const unsigned long ul = strtoul(psz, &pEnd, 10);
  if (errno != 0 || *pEnd != '\0' || ul == 0 || ul > kMaxSize) return uDefault;
  return static_cast<unsigned>(ul);
}

}  // namespace

Terminal AskTerminal(int fd) {
  Terminal terminal;
  if (!isatty(fd)) return terminal;
  terminal.bTerminal = true;
  struct winsize ws {};
  // A pseudo-terminal nobody sized says 0 by 0.
  const bool bSize = ioctl(fd, TIOCGWINSZ, &ws) == 0;
  terminal.uColumns = bSize && ws.ws_col > 0 ? ws.ws_col : FromEnv("COLUMNS", kDefaultColumns);
  terminal.uLines = bSize && ws.ws_row > 0 ? ws.ws_row : FromEnv("LINES", kDefaultLines);
  return terminal;
}

}  // namespace kvtmon
