// The trace's settings from the environment (tracesettings.h): the
// directory, never the current one unless KVT_TRACE_DIR names it, and the
// bound of a file's size.
#include "tracesettings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace svclib {

// An absolute path, not empty.
static bool Absolute(const char *psz) { return psz != nullptr && psz[0] == '/'; }

// The trace directory: KVT_TRACE_DIR; else $XDG_STATE_HOME/kvt; else
// $HOME/.local/state/kvt (XDG_STATE_HOME and HOME only as absolute paths).
// False with the reason when there is none.
bool TraceDir(std::string *pdir, std::string *pwhy) {
  const char *psz = getenv("KVT_TRACE_DIR");
  if (psz != nullptr && *psz != '\0') {
    *pdir = psz;
    return true;
  }
  psz = getenv("XDG_STATE_HOME");
  if (Absolute(psz)) {
    *pdir = std::string(psz) + "/kvt";
    return true;
  }
  psz = getenv("HOME");
  if (Absolute(psz)) {
    *pdir = std::string(psz) + "/.local/state/kvt";
    return true;
  }
  *pwhy = "no trace directory: KVT_TRACE_DIR is not set, and neither XDG_STATE_HOME nor HOME is an absolute path";
  return false;
}

// Creates dir and its missing parents, each of mode 0700.
bool MakeDirs(const std::string &dir, std::string *pwhy) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *pwhy = "the trace directory " + dir + " is not a directory";
    return false;
  }
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *pwhy = "the trace directory " + dir + " cannot be created: " + part + ": " + strerror(errno);
      return false;
    }
  }
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *pwhy = "the trace directory " + dir + " cannot be created";
    return false;
  }
  return true;
}

// KVT_TRACE_MAX_BYTES: decimal bytes, 0 for no bound; anything else is
// told about and the default used.
unsigned long long MaxBytes(std::string *pcomplaint) {
  const char *psz = getenv("KVT_TRACE_MAX_BYTES");
  if (psz == nullptr) return kDefaultMaxBytes;
  bool bDigits = *psz != '\0' && strlen(psz) <= 19;
  for (const char *p = psz; bDigits && *p; ++p) bDigits = *p >= '0' && *p <= '9';
  if (!bDigits) {
    char sz[300];
    snprintf(sz, sizeof sz,
             "KVT_TRACE_MAX_BYTES=\"%.200s\" is not a number of bytes; the default of %llu bytes is used", psz,
             kDefaultMaxBytes);
    *pcomplaint = sz;
    return kDefaultMaxBytes;
  }
  return strtoull(psz, nullptr, 10);
}

}  // namespace svclib
