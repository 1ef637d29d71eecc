// Platform object names -> Linux names private to this user and namespace,
// inside a directory that only this user can make names in: a name in a
// directory that anyone may write to (/dev/shm itself) could be taken by
// another user before our creator comes, and keep it from ever starting.
#include "internal/names.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "boundary.h"
#include "hostns.h"
#include "internal/diag.h"
#include "internal/errors.h"
#include "nodestroy.h"

namespace host {
namespace {

constexpr size_t kMaxName = 200;
// A longer XDG_RUNTIME_DIR would leave too little of a socket's 107 bytes
// for the pipes' names.
constexpr size_t kMaxRuntimeDir = 64;

constexpr size_t kMaxNamespace = HOST_NAMESPACE_MAX;
constexpr size_t kShownNamespace = 60;  // of a longer value, this much is shown

bool NamespaceChar(unsigned char c) { return isalnum(c) || c == '_' || c == '-'; }

bool ValidNamespace(const char *psz) {
  size_t n = strlen(psz);
  if (n == 0 || n > kMaxNamespace) return false;
  for (size_t i = 0; i < n; ++i)
    if (!NamespaceChar(static_cast<unsigned char>(psz[i]))) return false;
  return true;
}

// A byte as a person can read it in a one-line message: 'x' or 0xNN.
std::string ShownByte(unsigned char c) {
  char sz[8];
  if (c >= 0x20 && c < 0x7F)
    snprintf(sz, sizeof sz, "'%c'", c);
  else
    snprintf(sz, sizeof sz, "0x%02X", c);
  return sz;
}

// The value in quotes, its unprintable bytes as \xNN, a long one cut short.
std::string ShownValue(const char *psz) {
  std::string s = "\"";
  size_t i = 0;
  for (; psz[i] != '\0' && i < kShownNamespace; ++i) {
    unsigned char c = static_cast<unsigned char>(psz[i]);
    char sz[8];
    snprintf(sz, sizeof sz, "\\x%02X", c);
    s += c >= 0x20 && c < 0x7F && c != '"' && c != '\\' ? std::string(1, static_cast<char>(c)) : std::string(sz);
  }
  if (psz[i] != '\0') s += "...";
  return s + "\"";
}

// What is wrong with a namespace, or "" when nothing is.
std::string NamespaceFault(const char *psz) {
  size_t n = strlen(psz);
  if (n == 0) return "is set but empty";
  if (n > kMaxNamespace) return ShownValue(psz) + " has " + std::to_string(n) + " characters";
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(psz[i]);
    if (!NamespaceChar(c)) return ShownValue(psz) + " holds " + ShownByte(c) + " at position " + std::to_string(i + 1);
  }
  return "";
}

// Case-insensitive test that psz begins with prefix (an upper-case text).
bool HasPrefix(const char *psz, const char *prefix) {
  for (; *prefix; ++prefix, ++psz) {
    if (*psz == '\0' || toupper(static_cast<unsigned char>(*psz)) != *prefix) return false;
  }
  return true;
}

// XDG_RUNTIME_DIR is only taken when nobody but this user can make names in it.
bool PrivateRuntimeDir(const char *psz) {
  if (psz == nullptr || psz[0] != '/' || strlen(psz) > kMaxRuntimeDir) return false;
  struct stat st;
  return stat(psz, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

std::string ChosenDir() {
  const char *psz = getenv("XDG_RUNTIME_DIR");
  if (PrivateRuntimeDir(psz)) return std::string(psz) + "/kvt";
  return "/dev/shm/kvt." + std::to_string(geteuid());
}

// "uid 65534 (nobody)", or "uid 65534" when the name cannot be had.
std::string Owner(uid_t uid) {
  std::string s = "uid " + std::to_string(uid);
  char buf[1024];
  passwd pw{};
  passwd *ppw = nullptr;
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &ppw) == 0 && ppw != nullptr) s += std::string(" (") + ppw->pw_name + ")";
  return s;
}

const char *KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  return "a special file";
}

// Why path could not be opened as a directory (errno of the open): what
// stands there and whose it is, where that is the reason.
std::string WhyNotOpened(const std::string &path, int err) {
  if (err != ELOOP && err != ENOTDIR && err != EACCES) return std::string("cannot be opened: ") + strerror(err);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::string("cannot be looked at: ") + strerror(errno);
  return std::string("is ") + KindOf(st.st_mode) + " of " + Owner(st.st_uid) + ", not a directory of this user";
}

// One report per process and trouble: every call fails alike until it is
// fixed, and a caller that retries must not fill the trace.
void ReportOnce(const std::string &text) {
  static std::mutex m;
  static kvt::NoDestroy<std::string> last;  // used until the very end of the process
  {
    std::lock_guard<std::mutex> g(m);
    if (*last == text) return;
    *last = text;
  }
  Diag(ERROR_DIRECTORY,
       "named objects: the directory %s; no semaphore, shared memory or pipe of this user can be made or opened",
       text.c_str());
}

APIRET Refuse(const std::string &dir, const std::string &why) {
  kvt::GuardedElse([&] { ReportOnce(dir + " " + why); },
                   [&] { Diag(ERROR_DIRECTORY, "named objects: the directory %s cannot be used", dir.c_str()); });
  return ERROR_DIRECTORY;
}

// The directory checked through a descriptor of it, so that what is checked
// is what is there: nobody else can rename or remove it afterwards, in
// /dev/shm (sticky) or in a runtime directory of this user alone.
APIRET CheckedDir(const std::string &dir) {
  bool bMade = mkdir(dir.c_str(), 0700) == 0;
  if (!bMade && errno != EEXIST) return Refuse(dir, std::string("cannot be made: ") + strerror(errno));
  int fd = RetryEintr([&] { return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return Refuse(dir, WhyNotOpened(dir, errno));
  struct stat st;
  APIRET rc = NO_ERROR;
  if (fstat(fd, &st) != 0) {
    rc = Refuse(dir, std::string("cannot be looked at: ") + strerror(errno));
  } else if (st.st_uid != geteuid()) {
    rc = Refuse(dir, "belongs to " + Owner(st.st_uid) + ", not to this user, " + Owner(geteuid()));
  } else if (bMade && fchmod(fd, 0700) != 0) {
    // The umask may have taken the owner's own bits.
    rc = Refuse(dir, std::string("cannot be given mode 0700: ") + strerror(errno));
  } else if (!bMade && (st.st_mode & 077) != 0) {
    char sz[80];
    snprintf(sz, sizeof sz, "has mode 0%03o: open to other users, where it must be 0700",
             static_cast<unsigned>(st.st_mode & 07777));
    rc = Refuse(dir, "of " + Owner(st.st_uid) + " " + sz);
  }
  if (close(fd) != 0 && errno != EINTR) Diag(FromErrno(errno), "named objects: close of %s failed", dir.c_str());
  return rc;
}

}  // namespace

APIRET NamespacePrefix(std::string *pout) {
  const char *psz = getenv("KVT_NAMESPACE");
  if (psz == nullptr) psz = "default";
  if (!ValidNamespace(psz)) return ERROR_INVALID_NAME;
  *pout = std::string(psz) + ".";
  return NO_ERROR;
}

APIRET MapName(NameKind kind, const char *pszName, std::string *pout) {
  if (pszName == nullptr) return ERROR_INVALID_NAME;
  const char *prefix = kind == NameKind::Sem ? "\\SEM32\\" : kind == NameKind::Shm ? "\\SHAREMEM\\" : "\\PIPE\\";
  const char *tag = kind == NameKind::Sem ? "sem." : kind == NameKind::Shm ? "shm." : "pipe.";
  if (!HasPrefix(pszName, prefix)) return ERROR_INVALID_NAME;
  const char *rest = pszName + strlen(prefix);
  size_t n = strlen(rest);
  if (n == 0 || n > kMaxName) return ERROR_INVALID_NAME;
  std::string mapped;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (c == '\\')
      mapped += '#';
    else if (isalnum(c) || c == '_' || c == '-' || c == '.')
      mapped += static_cast<char>(tolower(c));
    else
      return ERROR_INVALID_NAME;
  }
  // "." and ".." alone would be directory names; a leading dot is harmless
  // behind our prefix, but keep names plain.
  if (mapped == "." || mapped == "..") return ERROR_INVALID_NAME;
  std::string ns;
  if (APIRET rc = NamespacePrefix(&ns)) return rc;
  *pout = ns + tag + mapped;
  return NO_ERROR;
}

APIRET ObjectDir(std::string *pdir) {
  return kvt::Guarded(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
    std::string dir = ChosenDir();
    if (APIRET rc = CheckedDir(dir)) return rc;
    *pdir = std::move(dir);
    return NO_ERROR;
  });
}

APIRET ObjectPath(const std::string &name, std::string *ppath) {
  std::string dir;
  if (APIRET rc = ObjectDir(&dir)) return rc;
  return kvt::Guarded(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
    *ppath = dir + "/" + name;
    return NO_ERROR;
  });
}

}  // namespace host

extern "C" APIRET HostCheckNamespace(PSZ pszWhy, ULONG cbWhy) {
  if (pszWhy != nullptr && cbWhy != 0) pszWhy[0] = '\0';
  const char *psz = getenv("KVT_NAMESPACE");
  if (psz == nullptr) return NO_ERROR;
  return kvt::Guarded(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET {
    std::string fault = host::NamespaceFault(psz);
    if (fault.empty()) return NO_ERROR;
    if (pszWhy != nullptr && cbWhy != 0)
      snprintf(pszWhy, cbWhy, "KVT_NAMESPACE %s; a namespace is " HOST_NAMESPACE_RULE, fault.c_str());
    return ERROR_INVALID_NAME;
  });
}
