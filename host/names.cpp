// Platform object names -> Linux names private to this user and namespace.
#include "internal/names.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace host {
namespace {

constexpr size_t kMaxName = 200;

bool ValidNamespace(const char *psz) {
  size_t n = strlen(psz);
  if (n == 0 || n > 48) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(psz[i]);
    if (!isalnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// Case-insensitive test that psz begins with prefix (an upper-case text).
bool HasPrefix(const char *psz, const char *prefix) {
  for (; *prefix; ++prefix, ++psz) {
    if (*psz == '\0' || toupper(static_cast<unsigned char>(*psz)) != *prefix) return false;
  }
  return true;
}

}  // namespace

APIRET NamespacePrefix(std::string *pout) {
  const char *psz = getenv("KVT_NAMESPACE");
  if (psz == nullptr) psz = "default";
  if (!ValidNamespace(psz)) return ERROR_INVALID_NAME;
  *pout = "kvt." + std::to_string(geteuid()) + "." + psz + ".";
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

}  // namespace host
