// The places the client library takes the daemon program from, as it takes
// them: the bin directory beside the library's own directory, then every
// absolute directory of PATH.
#include "daemonpath.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "console.h"
#include "kvtapi.h"
#include "os2proc.h"

namespace kvtmon {

namespace {

constexpr char kProgram[] = "os2kvt";

std::atomic<bool> g_bArmed{false};  // set around KvtApiInit by the main thread; read at the exit

bool IsProgram(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// <the library's directory>/../bin/os2kvt, made plain; "" when the
// library's file cannot be told.
std::string BesideLibrary() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&KvtApiInit), &info) == 0 || info.dli_fname == nullptr) return "";
  std::error_code ec;
  std::filesystem::path lib = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) return "";
  return (lib.parent_path().parent_path() / "bin" / kProgram).string();
}

bool OnPath() {
  const char *psz = getenv("PATH");
  if (psz == nullptr) return false;
  std::string all(psz);
  for (size_t from = 0; from <= all.size();) {
    size_t to = all.find(':', from);
    if (to == std::string::npos) to = all.size();
    if (to > from && all[from] == '/' && IsProgram(all.substr(from, to - from) + "/" + kProgram)) return true;
    from = to + 1;
  }
  return false;
}

void OnExit(ULONG) {
  if (!g_bArmed.load()) return;
  // The library ends the process when it cannot start a daemon: its lines,
  // kept so far, explain that end.
  ShowLibraryLines();
  std::string note = DaemonPathNote();
  if (note.empty()) return;
  // After the library's own line, still waiting in standard output's buffer
  // when it goes to standard error.
  fflush(stdout);
  fprintf(stderr, "%s\n", note.c_str());
}

}  // namespace

std::string DaemonPathNote() {
  std::string beside = BesideLibrary();
  if ((!beside.empty() && IsProgram(beside)) || OnPath()) return "";
  const char *pszPath = getenv("PATH");
  return std::string("kvtmon: the collector daemon ") + kProgram + " was looked for" +
         (beside.empty() ? std::string(" beside the client library") : " as " + beside) +
         " and in the absolute directories of PATH (" + (pszPath != nullptr ? pszPath : "unset") +
         "); it is in none of them";
}

bool ArmDaemonPathNote(std::string *pWhy) {
  if (APIRET rc = DosExitList(EXLST_ADD, OnExit)) {
    *pWhy = "cannot add an exit-list routine, rc=" + std::to_string(rc);
    return false;
  }
  g_bArmed.store(true);
  return true;
}

void DisarmDaemonPathNote() { g_bArmed.store(false); }

}  // namespace kvtmon
