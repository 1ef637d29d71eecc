// The places the client library takes the daemon program from, in the
// order it tries them, written once for the library and for kvtmon's note
// when none holds it. The current directory is never one of them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kvtpaths.h"

namespace kvt {

inline constexpr char kDaemonProgram[] = "os2kvt";

inline bool IsDaemonProgram(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// For the library file pszLibrary (its real path): the bin directory beside
// the library's directory, which is a build tree's layout; the program's
// installed path pszInstalled; and the installed bin directory reached from
// the library's directory by pszLibToBin, for an installed tree that was
// moved as a whole. Places named twice are tried once. With pszLibrary
// null or empty, the installed path alone.
inline std::vector<std::string> DaemonPlaces(const char *pszLibrary, const char *pszInstalled,
                                             const char *pszLibToBin) {
  std::vector<std::string> places;
  auto add = [&places](const std::filesystem::path &p) {
    std::string s = p.lexically_normal().string();
    for (const std::string &have : places)
      if (have == s) return;
    places.push_back(s);
  };
  std::filesystem::path dir;
  bool bLibrary = pszLibrary != nullptr && *pszLibrary == '/';
  if (bLibrary) {
    dir = std::filesystem::path(pszLibrary).parent_path();
    add(dir / ".." / "bin" / kDaemonProgram);
  }
  if (pszInstalled != nullptr && *pszInstalled == '/') add(pszInstalled);
  if (bLibrary && pszLibToBin != nullptr && *pszLibToBin != '\0') add(dir / pszLibToBin / kDaemonProgram);
  return places;
}

// The places as this build configured them.
inline std::vector<std::string> DaemonPlaces(const char *pszLibrary) {
  return DaemonPlaces(pszLibrary, KVT_INSTALLED_DAEMON, KVT_LIBDIR_TO_BINDIR);
}

// The program in the absolute directories of a PATH value, in order. Empty
// and relative entries are skipped: the current directory, or one below
// it, is never searched.
inline std::vector<std::string> DaemonPathPlaces(const char *pszPath) {
  std::vector<std::string> places;
  if (pszPath == nullptr) return places;
  std::string all(pszPath);
  for (size_t from = 0; from <= all.size();) {
    size_t to = all.find(':', from);
    if (to == std::string::npos) to = all.size();
    if (to > from && all[from] == '/') places.push_back(all.substr(from, to - from) + "/" + kDaemonProgram);
    from = to + 1;
  }
  return places;
}

// The first of the places, then of PATH's, that holds the program; "" when
// none does.
inline std::string FindDaemonProgram(const char *pszLibrary, const char *pszPath) {
  for (const std::string &p : DaemonPlaces(pszLibrary))
    if (IsDaemonProgram(p)) return p;
  for (const std::string &p : DaemonPathPlaces(pszPath))
    if (IsDaemonProgram(p)) return p;
  return "";
}

}  // namespace kvt
