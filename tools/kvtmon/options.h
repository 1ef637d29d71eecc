// kvtmon's command line: what to collect, how often, for how long, and how
// to show it. Parsing only; nothing here looks at the counter source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive.h"
#include "report.h"

namespace kvtmon {

// Exit statuses, also listed by --help and the manual page.
constexpr int kExitDone = 0;     // the count reached, a clean stop after a signal, or the output closed
constexpr int kExitFailure = 1;  // the daemon ended or could not be started or asked
constexpr int kExitUsage = 2;    // a bad option or an unknown group
constexpr int kExitBusy = 3;     // --shared: the daemon serves another application

constexpr unsigned kMinSeconds = 1;
constexpr unsigned kMaxSeconds = 65;  // the longest interval the daemon takes

struct Options {
  std::vector<std::string> groups;  // as named with -g, in order, without repeats
  bool bAllGroups = false;          // -g all
  unsigned uSeconds = 1;            // -i
  uint64_t ulCount = 0;             // -n; 0: until a signal
  kvt::ReportOptions report;        // -f, -P, --top, --columns
  bool bWide = false;               // -w: every column, whatever the width
  unsigned uWidth = 0;              // --width; 0: the terminal's
  std::string catalogPath;          // --save-catalog, empty: none
  std::string scenarioPath;         // --scenario, empty: none
  bool bShared = false;             // --shared: the namespace's daemon or none
  std::vector<uint32_t> pids;       // -p, in order, without repeats; empty: every process
  bool bVerbose = false;            // -v: the client library's own lines on standard error
  bool bHelp = false;               // -h, --help
  bool bVersion = false;            // --version

  // --record FILE: the archive, its bound per file (0: the default) and
  // the rotated files kept; -q: nothing on standard output.
  std::string recordPath;
  uint64_t ulRecordBytes = 0;
  unsigned uRecordKeep = kvt::kDefaultArchiveKeep;
  bool bRecordKeepGiven = false;  // --record-keep given
  bool bQuiet = false;
};

// Fills *pOptions from argv. False with *pWhy naming the option and the
// value that was wrong ("-i 66: ...").
bool ParseOptions(int argc, char **argv, Options *pOptions, std::string *pWhy);

// The synopsis, and the whole help text (options and exit statuses).
const char *UsageLine();
const char *HelpText();

}  // namespace kvtmon
