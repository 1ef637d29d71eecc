// kvtmon: the live monitor. It learns the counter groups from this
// process's own counter facility, starts the collector daemon through the
// client library, and shows each interval's stream as a table, JSON lines
// or CSV until the count is reached or a signal asks it to stop.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive.h"
#include "catalog.h"
#include "cfgpipe.h"
#include "collect.h"
#include "columns.h"
#include "console.h"
#include "daemonpath.h"
#include "hostns.h"
#include "kvtapi.h"
#include "kvtversion.h"
#include "options.h"
#include "os2def.h"
#include "signals.h"
#include "streamwait.h"
#include "terminal.h"

namespace {

using kvtmon::kExitBusy;
using kvtmon::kExitDone;
using kvtmon::kExitFailure;
using kvtmon::kExitUsage;

constexpr char kNamespaceEnv[] = "KVT_NAMESPACE";
constexpr size_t kMaxNamespace = HOST_NAMESPACE_MAX;

int Fail(const std::string &what, int code = kExitFailure) {
  fprintf(stderr, "kvtmon: %s\n", what.c_str());
  return code;
}

// A failure of, or after, a call of the client library: its own lines,
// kept until now, come first, as they tell what it did.
int FailCall(const std::string &what, int code = kExitFailure) {
  kvtmon::ShowLibraryLines();
  return Fail(what, code);
}

// OS2KVTEXEC=F starts the daemon on this terminal: it would inherit the
// capture of the library's lines as its standard output.
bool DaemonOnTerminal() {
  const char *psz = getenv("OS2KVTEXEC");
  return psz != nullptr && psz[0] == 'F';
}

// The daemon prints on its standard output at every interval (a line per
// processor). Only -v keeps a daemon started on the terminal there;
// otherwise it is started detached, its output going nowhere.
bool KeepDaemonOffTerminal(bool bVerbose, std::string *pWhy) {
  if (bVerbose || !DaemonOnTerminal() || unsetenv("OS2KVTEXEC") == 0) return true;
  *pWhy = std::string("cannot unset OS2KVTEXEC: ") + strerror(errno);
  return false;
}

// The scenario's path as the daemon will see it, whatever its directory.
bool UseScenario(const std::string &path, std::string *pWhy) {
  FILE *pf = fopen(path.c_str(), "r");
  if (pf == nullptr) {
    *pWhy = "--scenario \"" + path + "\": " + strerror(errno);
    return false;
  }
  fclose(pf);
  std::string full = path;
  if (path[0] != '/') {
    char szCwd[PATH_MAX];
    if (getcwd(szCwd, sizeof szCwd) == nullptr) {
      *pWhy = std::string("--scenario: cannot tell the current directory: ") + strerror(errno);
      return false;
    }
    full = std::string(szCwd) + "/" + path;
  }
  if (setenv("KVT_SCENARIO", full.c_str(), 1) != 0) {
    *pWhy = std::string("--scenario: cannot set KVT_SCENARIO: ") + strerror(errno);
    return false;
  }
  return true;
}

bool IsDefaultGroup(const std::string &name) {
  return name == "CPU" || name == "MEM" || name == "NETWKST" || name.compare(0, 5, "DISK ") == 0;
}

// The names to start with, spelled as the catalogue spells them. A name
// that matches no group exactly may still match one but for case, or name
// a disk's device ("vda").
bool ChooseGroups(const kvtmon::Options &options, const kvt::Catalog &catalog, std::vector<std::string> *pNames,
                  std::string *pWhy) {
  std::vector<std::string> named;
  for (const std::string &want : options.groups) {
    const kvt::Group *pGroup = catalog.Find(want);
    if (pGroup == nullptr) {
      *pWhy = "no group \"" + want + "\" here; known groups: " + catalog.Names();
      return false;
    }
    bool bSeen = false;
    for (const std::string &s : named) bSeen = bSeen || s == pGroup->name;
    if (!bSeen) named.push_back(pGroup->name);
  }
  pNames->clear();
  if (options.bAllGroups) {
    for (const kvt::Group &g : catalog.groups) pNames->push_back(g.name);
  } else if (!named.empty()) {
    *pNames = named;
  } else {
    // -p asks about processes: their threads and files come too.
    for (const kvt::Group &g : catalog.groups)
      if (IsDefaultGroup(g.name) || (!options.pids.empty() && kvt::IsTaskCode(g.usCode))) pNames->push_back(g.name);
    if (pNames->empty())
      for (const kvt::Group &g : catalog.groups) pNames->push_back(g.name);
  }
  return true;
}

bool IsPipeError(USHORT rc) {
  return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_BROKEN_PIPE || rc == ERROR_BAD_PIPE || rc == ERROR_PIPE_BUSY ||
         rc == ERROR_PIPE_NOT_CONNECTED;
}

const char *InitFailure(USHORT rc) {
  switch (rc) {
    case KVTAPI_ERR_SVCLIB:
      return " (the service library or its CallPipe is missing)";
    case KVTAPI_ERR_INIT_TIMEOUT:
      return " (no collector daemon came up in time; see KVT_INIT_TIMEOUT_MS)";
    default:
      return "";
  }
}

// The namespace of a daemon of this kvtmon's own: the shared one's name
// and "-mon<pid>", the shared part cut so that the whole stays within the
// platform's 48 characters. The same process (pid) always derives the same.
std::string PrivateSuffix() { return "-mon" + std::to_string(getpid()); }

std::string PrivateNamespace() {
  const char *psz = getenv(kNamespaceEnv);
  std::string ns = psz != nullptr ? psz : "default";
  std::string suffix = PrivateSuffix();
  if (ns.size() > kMaxNamespace - suffix.size()) ns.resize(kMaxNamespace - suffix.size());
  return ns + suffix;
}

// Whether this kvtmon is the one StartPrivate started: it then runs in the
// namespace derived from its own pid, which exec keeps.
bool InPrivateNamespace() {
  const char *psz = getenv(kNamespaceEnv);
  std::string suffix = PrivateSuffix();
  size_t cb = psz != nullptr ? strlen(psz) : 0;
  return cb > suffix.size() && suffix == psz + cb - suffix.size();
}

// The shared daemon serves another application. A normal exit would run
// the library's exit routine, which ends that daemon and with it the other
// application's collection: this process leaves by exec or _exit instead.
[[noreturn]] void LeaveBusy(int code) {
  fflush(nullptr);
  _exit(code);
}

// kvtmon again, from the start, in a private namespace, so that the
// library there starts and later ends a daemon of its own. The stop
// signals stay blocked across the exec (InstallStopSignals in the new
// image unblocks them), so that one sent meanwhile is not lost and ends
// nothing half-made. Returns only when that cannot be done.
std::string StartPrivate(char **argv) {
  sigset_t set = kvt::StopSignals(), old;
  if (int err = pthread_sigmask(SIG_BLOCK, &set, &old)) return std::string("cannot block signals: ") + strerror(err);
  if (kvt::g_bStop != 0) LeaveBusy(kExitDone);
  std::string ns = PrivateNamespace();
  const char *pszShared = getenv(kNamespaceEnv);
  fprintf(stderr,
          "kvtmon: the collector daemon of namespace \"%s\" serves another application; "
          "starting one of kvtmon's own in namespace \"%s\" (--shared: exit instead)\n",
          pszShared != nullptr ? pszShared : "default", ns.c_str());
  if (setenv(kNamespaceEnv, ns.c_str(), 1) != 0) return std::string("cannot set KVT_NAMESPACE: ") + strerror(errno);
  fflush(nullptr);
  execv("/proc/self/exe", argv);
  std::string why = std::string("cannot start kvtmon again: ") + strerror(errno);
  (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return why;
}

// The machine's name for the archive's header; empty when it cannot be told.
std::string HostName() {
  char sz[HOST_NAME_MAX + 1] = {};
  if (gethostname(sz, sizeof sz - 1) != 0) return std::string();
  return sz;
}

// Opened once the daemon serves this process: a kvtmon that goes on in a
// private namespace (exec) would otherwise find its own first file there.
bool OpenRecording(const kvtmon::Options &options, const kvt::Catalog &catalog, ULONG cbBuffer,
                   kvt::ArchiveWriter *pWriter, std::string *pWhy) {
  if (options.recordPath.empty()) return true;
  const uint64_t cbLimit = options.ulRecordBytes != 0 ? options.ulRecordBytes : kvt::kDefaultArchiveBytes;
  if (pWriter->Open(options.recordPath, catalog, HostName(), cbBuffer, cbLimit, options.uRecordKeep, pWhy)) return true;
  const std::string named = options.recordPath + ": ";
  if (pWhy->compare(0, named.size(), named) == 0) pWhy->erase(0, named.size());
  *pWhy = "--record \"" + options.recordPath + "\": " + *pWhy;
  return false;
}

int Stop() {
  USHORT rc = 0;
  std::string why;
  if (!kvtmon::OnStderr([&] { rc = KvtApiStop(); }, &why)) return FailCall(why);
  if (rc != 0) return FailCall("KvtApiStop failed with " + std::to_string(rc) + kvt::DaemonEndNote());
  return kExitDone;
}

// The daemon publishes nothing in its first interval, and then a stream of
// both: the first table would come after two intervals. So a first
// collection runs at an interval of 0, its first stream (of next to no
// ticks) is thrown away, and the one asked for starts after it, publishing
// from its first interval. The daemon's server takes a second after each
// request before it takes the next, so the stop and the second start cost
// two seconds: worth it from three seconds on. A scenario's timeline
// counts the daemon's interval sleeps, so with one the daemon's own first
// interval stays.
constexpr unsigned kPipeSecondsOfASkip = 2;

bool FirstStreamAtOnce(unsigned uSeconds) {
  const char *psz = getenv("KVT_SCENARIO");
  return uSeconds > kPipeSecondsOfASkip && (psz == nullptr || *psz == '\0');
}

// Waits out the collection at interval 0 and stops it: -1 to go on, else
// the exit status.
int SkipFirstInterval(kvtmon::Collection *pCollection) {
  std::string why;
  switch (kvtmon::WaitFirstStream(*pCollection, &kvt::g_bStop, &why)) {
    case kvtmon::Outcome::Count:
      break;
    case kvtmon::Outcome::DaemonGone:
      return FailCall("the collector daemon ended: " + kvt::DaemonEndReason());
    case kvtmon::Outcome::Signalled:
      return Stop();
    default:
      Stop();
      return Fail(why);
  }
  int code = Stop();
  return code == kExitDone ? -1 : code;
}

int Run(const kvtmon::Options &options, char **argv) {
  std::string why;
  char szWhy[256];
  if (HostCheckNamespace(szWhy, sizeof szWhy) != NO_ERROR) return Fail(szWhy, kExitUsage);
  if (!options.scenarioPath.empty() && !UseScenario(options.scenarioPath, &why)) return Fail(why, kExitUsage);
  // A kvtmon started again for a private daemon comes with the stop signals
  // blocked (StartPrivate), so that one sent meanwhile waits for the
  // handler instead of ending it half-way.
  if (!kvt::InstallStopSignals(true, &why)) return Fail(why);

  kvt::Catalog catalog;
  if (!kvt::CatalogFromFacility(&catalog, &why)) return Fail("cannot learn the counter groups: " + why);
  if (catalog.groups.empty()) {
    // A scenario's own message (a file that does not parse) came before.
    const char *pszScenario = getenv("KVT_SCENARIO");
    if (pszScenario != nullptr && *pszScenario != '\0')
      return Fail(std::string("the scenario ") + pszScenario + " gives no group that the collector knows", kExitUsage);
    return Fail("the counter source offers no group that the collector knows");
  }
  std::vector<std::string> names;
  if (!ChooseGroups(options, catalog, &names, &why)) return Fail(why, kExitUsage);
  if (!kvt::CheckColumns(catalog, names, options.report.columns, &why)) return Fail(why, kExitUsage);
  if (!options.catalogPath.empty() && !kvt::SaveCatalog(catalog, options.catalogPath, &why)) {
    // The reason may begin with the path already: it is named once.
    const std::string named = options.catalogPath + ": ";
    if (why.compare(0, named.size(), named) == 0) why.erase(0, named.size());
    return Fail("--save-catalog \"" + options.catalogPath + "\": " + why);
  }
  if (kvt::g_bStop != 0) return kExitDone;

  // A daemon this process starts gets room for every thread of a busy
  // machine in one stream (unless the user chose a size).
  if (getenv(KVT_BUFFER_SIZE_ENV) == nullptr && setenv(KVT_BUFFER_SIZE_ENV, kvt::kBufferSize, 1) != 0)
    return Fail(std::string("cannot set ") + KVT_BUFFER_SIZE_ENV + ": " + strerror(errno));
  // A recording runs for hours: the traces of a daemon it starts would
  // outgrow its bounded archive many times, so they are off unless asked for.
  if (!options.recordPath.empty() && getenv("KVT_TRACE") == nullptr && setenv("KVT_TRACE", "0", 1) != 0)
    return Fail(std::string("cannot set KVT_TRACE: ") + strerror(errno));
  USHORT rc = 0;
  if (!kvtmon::ArmDaemonPathNote(&why)) return Fail(why);
  bool bInit = kvtmon::OnStderr([&] { rc = KvtApiInit(); }, &why);
  kvtmon::DisarmDaemonPathNote();
  if (!bInit) return FailCall(why);
  if (rc != 0) return FailCall("KvtApiInit failed with " + std::to_string(rc) + InitFailure(rc));
  kvt::WatchDaemon();
  // Stopped already: the start is still asked for, as only its answer
  // tells whether the daemon serves another application, which the end of
  // this process (it ends the daemon) must not stop. A start that succeeds
  // is stopped at once by the reading loop.

  std::vector<PSZ> apszNames;
  apszNames.reserve(names.size());
  for (std::string &name : names) apszNames.push_back(name.data());
  PVOID pBuffer = nullptr;
  kvtmon::Collection collection;
  auto start = [&](USHORT usSeconds) {
    return kvtmon::OnStderr(
        [&] {
          rc = KvtApiStart(apszNames.data(), static_cast<USHORT>(apszNames.size()), usSeconds, &pBuffer,
                           &collection.hevClient, &collection.hevServer, 0);
        },
        &why);
  };
  const bool bFirstAtOnce = FirstStreamAtOnce(options.uSeconds);
  if (!start(bFirstAtOnce ? 0 : static_cast<USHORT>(options.uSeconds))) return FailCall(why);
  switch (rc) {
    case 0:
      break;
    case CFG_RET_COLLECTING:
      if (!options.bShared && !InPrivateNamespace()) {
        why = StartPrivate(argv);
        fprintf(stderr, "kvtmon: %s\n", why.c_str());
        LeaveBusy(kExitFailure);
      }
      kvtmon::ShowLibraryLines();
      fprintf(stderr,
              "kvtmon: the collector daemon is serving another application (it serves one at a time); "
              "try again when that one has stopped\n");
      LeaveBusy(kExitBusy);
    case CFG_RET_INTERVAL:
      return FailCall("the collector daemon refused the interval of " + std::to_string(options.uSeconds) +
                      " seconds (it takes 1 to " + std::to_string(CFG_MAX_SECONDS) + ")");
    default:
      if (IsPipeError(rc))
        return FailCall("the collector daemon did not answer (rc=" + std::to_string(rc) + ")" + kvt::DaemonEndNote());
      return FailCall("KvtApiStart failed with " + std::to_string(rc) + kvt::DaemonEndNote());
  }
  collection.pBuffer = pBuffer;
  if (bFirstAtOnce) {
    if (int code = SkipFirstInterval(&collection); code >= 0) return code;
    if (!start(static_cast<USHORT>(options.uSeconds))) return FailCall(why);
    if (rc != 0) return FailCall("KvtApiStart failed with " + std::to_string(rc) + kvt::DaemonEndNote());
    collection.pBuffer = pBuffer;
  }
  kvt::ArchiveWriter archive;
  ULONG cbBuffer = 0;
  if (!options.recordPath.empty() && !kvtmon::BufferBytes(pBuffer, &cbBuffer)) {
    Stop();
    return Fail("the delta buffer's size cannot be learnt");
  }
  if (!OpenRecording(options, catalog, cbBuffer, &archive, &why)) {
    Stop();
    return Fail(why);
  }

  kvtmon::Outcome outcome =
      kvtmon::Collect(collection, catalog, options.report, options.pids, options.ulCount, &kvt::g_bStop, stdout,
                      kvtmon::Recording{options.recordPath.empty() ? nullptr : &archive, options.bQuiet}, &why);
  switch (outcome) {
    case kvtmon::Outcome::DaemonGone:
      // Nothing would answer a stop; the exit routine finds no daemon.
      return FailCall("the collector daemon ended: " + kvt::DaemonEndReason());
    case kvtmon::Outcome::WaitFailed:
    case kvtmon::Outcome::OutputFailed:
      Stop();
      return Fail(why);
    case kvtmon::Outcome::Count:
    case kvtmon::Outcome::Signalled:
    case kvtmon::Outcome::OutputGone:
      break;
  }
  // The daemon then ends with this process, through the exit routine.
  const int code = Stop();
  if (!archive.Close(&why)) return Fail("--record: " + why);
  return code;
}

}  // namespace

int main(int argc, char **argv) {
  // Whole streams go out in as few writes as possible; each is flushed.
  static char szOut[1 << 16];
  setvbuf(stdout, szOut, _IOFBF, sizeof szOut);

  kvtmon::Options options;
  std::string why;
  if (!kvtmon::ParseOptions(argc, argv, &options, &why)) {
    fprintf(stderr, "kvtmon: %s\n%s", why.c_str(), kvtmon::UsageLine());
    return kExitUsage;
  }
  // A table on a terminal shows the columns that fit its width, and its
  // headers again only when they change or once a screenful. Into a pipe or
  // a file every column goes, so that nothing is lost to a program reading it.
  const kvtmon::Terminal terminal = kvtmon::AskTerminal(STDOUT_FILENO);
  if (terminal.bTerminal) options.report.uScreenLines = terminal.uLines;
  if (options.uWidth != 0) {
    options.report.uWidth = options.uWidth;
  } else if (terminal.bTerminal && !options.bWide) {
    options.report.uWidth = terminal.uColumns;
  }
  if (options.bHelp) {
    fputs(kvtmon::UsageLine(), stdout);
    fputs("\n", stdout);
    fputs(kvtmon::HelpText(), stdout);
    return fflush(stdout) == 0 ? kExitDone : kExitFailure;
  }
  if (options.bVersion) {
    printf("kvtmon %s\n", KVT_VERSION);
    return fflush(stdout) == 0 ? kExitDone : kExitFailure;
  }
  if (!KeepDaemonOffTerminal(options.bVerbose, &why)) {
    fprintf(stderr, "kvtmon: %s\n", why.c_str());
    return kExitFailure;
  }
  kvtmon::ShowLibraryConsole(options.bVerbose || DaemonOnTerminal());
  return Run(options, argv);
}
