// The options, each value checked whole: a typo never starts a daemon.
#include "options.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace kvtexport {

namespace {

constexpr unsigned kMaxSeconds = 65;  // the longest interval the daemon takes
// The messages in ParseOptions and the help text spell out both limits as literals: change them
// together.
constexpr unsigned kMaxTop = 100000;

// Digits only: a sign, a blank or an empty text fails, and *pul is then left alone. Leading zeros
// pass, "007" being 7.
bool ParseNumber(std::string_view text, uint64_t ulMax, uint64_t *pul) {
  if (text.empty()) return false;
  uint64_t ul = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    ul = ul * 10 + static_cast<uint64_t>(c - '0');
    // Checked at each digit, so a long text cannot overflow: with a limit of 65, "6500" goes 6,
    // 65, 650 and stops there.
    if (ul > ulMax) return false;
  }
  *pul = ul;
  return true;
}

// The value of option argv[*pi]: glued on ("-i5", "--top=5") or the next
// argument. False when there is none.
bool ValueOf(int argc, char **argv, int *pi, size_t cbName, std::string *pValue) {
  const char *psz = argv[*pi];
  // Only long options take '='. "--top=5" has cbName 5 and gives "5"; "-i=5" falls to the next
  // case and gives "=5", which ParseNumber refuses.
  if (psz[cbName] == '=' && psz[1] == '-') {
    *pValue = psz + cbName + 1;
    return true;
  }
  if (psz[cbName] != '\0' && psz[1] != '-') {
    *pValue = psz + cbName;
    return true;
  }
  if (psz[cbName] != '\0') return false;
  // The next argument is taken whatever it looks like: in "-i --top" the value is "--top", refused
  // later as a number. Moving *pi makes the caller's loop skip it.
  if (*pi + 1 >= argc) return false;
  *pValue = argv[++*pi];
  return true;
}

// "-i5" matches "-i", but "--topmost" does not match "--top" and ends as an unknown option.
bool Is(const char *psz, const char *pszName) {
  const size_t cb = strlen(pszName);
  if (strncmp(psz, pszName, cb) != 0) return false;
  // Short options take glued values; long ones '=' or nothing after.
  return psz[cb] == '\0' || (pszName[1] == '-' ? psz[cb] == '=' : true);
}

}  // namespace

// Stops at the first error, with the options before it already stored. A repeated option takes its
// last value, and -h does not end the parsing, so a bad option after it still fails.
bool ParseOptions(int argc, char **argv, Options *pOptions, std::string *pWhy) {
  for (int i = 1; i < argc; ++i) {
    const char *psz = argv[i];
    std::string value;
    uint64_t ul = 0;
    if (strcmp(psz, "-h") == 0 || strcmp(psz, "--help") == 0) {
      pOptions->bHelp = true;
    } else if (strcmp(psz, "--version") == 0) {
      pOptions->bVersion = true;
    } else if (Is(psz, "-i") || Is(psz, "--interval")) {
      const size_t cb = psz[1] == '-' ? strlen("--interval") : 2;
      if (!ValueOf(argc, argv, &i, cb, &value)) return *pWhy = "-i needs a number of seconds", false;
      // ParseNumber checks only the upper limit, so zero is refused here. --top accepts it: every
      // process then goes into "other".
      if (!ParseNumber(value, kMaxSeconds, &ul) || ul == 0)
        return *pWhy = "-i " + value + ": the interval is 1 to 65 seconds", false;
      pOptions->uSeconds = static_cast<unsigned>(ul);
    } else if (Is(psz, "--top")) {
      if (!ValueOf(argc, argv, &i, strlen("--top"), &value)) return *pWhy = "--top needs a number", false;
      if (!ParseNumber(value, kMaxTop, &ul)) return *pWhy = "--top " + value + ": 0 to 100000 processes", false;
      pOptions->uTop = static_cast<unsigned>(ul);
    } else if (Is(psz, "--listen")) {
      // "--listen=" yields an empty value, hence the second test. The address itself is checked
      // later, by OpenListener.
      if (!ValueOf(argc, argv, &i, strlen("--listen"), &value) || value.empty())
        return *pWhy = "--listen needs ADDR:PORT", false;
      pOptions->listen = value;
    } else {
      *pWhy = std::string("unknown option \"") + psz + "\"";
      return false;
    }
  }
  return true;
}

const char *UsageLine() {
  return "usage: kvtexport [-i SECONDS] [--listen ADDR:PORT] [--top N] [-h]\n"
         "       kvtexport --version\n";
}

// The defaults shown here are literals too and have to follow those in options.h.
const char *HelpText() {
  return "Serves this machine's counters, threads and processes for Prometheus at GET /metrics.\n"
         "  -i, --interval SECONDS  collect every SECONDS (1 to 65, default 1)\n"
         "  --listen ADDR:PORT      serve on ADDR:PORT (default 127.0.0.1:9714; [::1]:PORT for IPv6;\n"
         "                          port 0: any free one, told on standard error)\n"
         "  --top N                 the N busiest processes of the last interval by pid and comm,\n"
         "                          the others summed as comm=\"other\" (0 to 100000, default 50)\n"
         "  -h, --help              this text\n"
         "  --version               the version: \"kvtexport VERSION\"\n"
         "KVT_NAMESPACE: the daemon's namespace, unset: kvtexport.\n"
         "Exit status: 0 stopped by SIGTERM, SIGINT or SIGHUP; 1 the daemon or the server failed,\n"
         "or the daemon ended; 2 a bad option.\n";
}

}  // namespace kvtexport
