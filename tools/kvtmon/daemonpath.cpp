// kvtmon's note of where the client library looked for the daemon program
// (daemonplaces.h), given when the library could not start it.
#include "daemonpath.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "console.h"
#include "daemonplaces.h"
#include "kvtapi.h"
#include "os2proc.h"

namespace kvtmon {

namespace {

std::atomic<bool> g_bArmed{false};  // set around KvtApiInit by the main thread; read at the exit

// The client library's file, made plain; "" when it cannot be told.
std::string LibraryFile() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&KvtApiInit), &info) == 0 || info.dli_fname == nullptr) return "";
  std::error_code ec;
  std::filesystem::path lib = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) return "";
  return lib.string();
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
  std::string lib = LibraryFile();
  const char *pszPath = getenv("PATH");
  if (!kvt::FindDaemonProgram(lib.c_str(), pszPath).empty()) return "";
  std::vector<std::string> places = kvt::DaemonPlaces(lib.c_str());
  std::string said;
  for (size_t i = 0; i < places.size(); ++i) said += (i == 0 ? "" : ", ") + places[i];
  return std::string("kvtmon: the collector daemon ") + kvt::kDaemonProgram + " was looked for" +
         (lib.empty() ? std::string(" beside the client library (whose file cannot be told),") : "") + " as " + said +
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
