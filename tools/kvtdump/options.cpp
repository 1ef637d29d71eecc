// Parsing kvtdump's options with getopt_long, its own messages in place of
// getopt's, so that every mistake names the option and what was wrong.
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace kvtdump {

namespace {

// The numbering starts at 256, above every character value, because getopt_long returns a short
// option as its character. Both kinds can then share one switch, and Spelled tells them apart by
// comparing with kTop, so kTop has to stay the first and lowest of these.
enum LongOnly { kTop = 256, kCatalog, kScenario, kSvg, kCounter, kHuman, kVersion };

// An entry whose last field is a letter ends in the same case as the short option: "--group" and
// "-g" both arrive as 'g'. The null third field makes getopt_long return that value instead of
// storing it. The entry of zeros ends the table for getopt_long, and new options go above it.
const option kLong[] = {
    {"format", required_argument, nullptr, 'f'},
    {"group", required_argument, nullptr, 'g'},
    {"instances", no_argument, nullptr, 'P'},
    {"human", no_argument, nullptr, kHuman},
    {"top", required_argument, nullptr, kTop},
    {"catalog", required_argument, nullptr, kCatalog},
    {"scenario", required_argument, nullptr, kScenario},
    {"svg", required_argument, nullptr, kSvg},
    {"counter", required_argument, nullptr, kCounter},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// The option as the user wrote it, for messages: "--top" or "-f".
std::string Spelled(int c, char *pszArg) {
  // Codes from kTop up have no letter to show, so the name is looked up in the table. That gives
  // the full name even for a shortened word: getopt_long takes "--to" for "--top", and the message
  // says "--top".
  if (c >= kTop) {
    for (const option &o : kLong)
      if (o.name != nullptr && o.val == c) return std::string("--") + o.name;
  }
  // An option with a letter may still have been written long. The word is then cut at its '=', so
  // "--format=xml" gives "--format"; without '=' find returns npos and substr keeps the whole
  // word.
  if (pszArg != nullptr && std::string_view(pszArg).substr(0, 2) == "--") {
    std::string_view s(pszArg);
    return std::string(s.substr(0, s.find('=')));
  }
  return std::string("-") + static_cast<char>(c);
}

// Takes decimal digits alone, from 0 to 1000000. *pu is written only on success, so a refused
// value leaves the caller's default in place.
bool ParseCount(const char *psz, unsigned *pu) {
  if (*psz < '0' || *psz > '9') return false;  // strtoul would take " 5", "-5" and "+5"
  // strtoul sets errno on overflow but never clears it, so an old error would otherwise make a
  // good number fail.
  errno = 0;
  char *pEnd = nullptr;
  unsigned long ul = strtoul(psz, &pEnd, 10);
  // "12x" stops at the 'x', so *pEnd is not the terminator and the value is refused. The upper
  // limit also keeps the cast to unsigned from losing bits.
  if (errno != 0 || *pEnd != '\0' || ul > 1000000) return false;
  *pu = static_cast<unsigned>(ul);
  return true;
}

}  // namespace

// Works in three steps: the loop takes the options, then exactly one log name must remain, then
// combinations that make no sense are refused. Those checks come last because options may stand in
// any order. When an option that holds one value is repeated, the last one counts, while -g and
// --counter collect.
bool ParseOptions(int argc, char **argv, Options *pOptions, std::string *pWhy) {
  // Silences getopt_long's own messages; the texts in *pWhy replace them.
  opterr = 0;
  optind = 1;
  // Options may follow the log; a log whose name starts with '-' comes
  // after "--". The leading ':' tells a missing value from an unknown option.
  const char *pszShort = ":f:g:Ph";
  for (;;) {
    int c = getopt_long(argc, argv, pszShort, kLong, nullptr);
    // By now getopt_long has moved the words that are not options to the end of argv: "run.kvt -P"
    // leaves "run.kvt" at argv[optind].
    if (c == -1) break;
    // The word just taken, for messages about a long option.
    char *pszWritten = optind > 0 && optind <= argc ? argv[optind - 1] : nullptr;
    switch (c) {
      case 'f':
        if (!kvt::ParseFormat(optarg, &pOptions->report.format)) {
          *pWhy = Spelled(c, pszWritten) + ": \"" + optarg + "\" is not a format (table, json or csv)";
          return false;
        }
        // Kept apart from the format because "-f table" asks for the default: Run prints beside a
        // chart only if -f was given.
        pOptions->bFormatGiven = true;
        break;
      case 'g':
        // Whether the group exists is checked later by ChooseGroups, since no catalogue is loaded
        // yet.
        if (*optarg == '\0') {
          *pWhy = Spelled(c, pszWritten) + ": a group name is empty";
          return false;
        }
        pOptions->groups.emplace_back(optarg);
        break;
      case 'P':
        pOptions->report.bInstances = true;
        break;
      case kHuman:
        pOptions->report.bHuman = true;
        break;
      case 'h':
        pOptions->bHelp = true;
        // Returning here skips the checks below, so "--help" needs no log. A mistake in an earlier
        // option is still reported first.
        return true;
      case kVersion:
        pOptions->bVersion = true;
        return true;
      case kTop:
        if (!ParseCount(optarg, &pOptions->report.uTop)) {
          *pWhy = std::string("--top: \"") + optarg + "\" is not a count (0 to 1000000)";
          return false;
        }
        break;
      case kCatalog:
        pOptions->catalog = optarg;
        break;
      case kScenario:
        pOptions->scenario = optarg;
        break;
      case kSvg:
        pOptions->svg = optarg;
        break;
      case kCounter:
        // The order is kept: ResolveAllSeries makes series i from counter i.
        pOptions->counters.emplace_back(optarg);
        break;
      // optopt holds the code of the option that lacks its value, for long options too: a final
      // "--top" leaves kTop there, and Spelled turns it back into the name.
      case ':':
        *pWhy =
            (optopt != 0 ? Spelled(optopt, pszWritten) : std::string(pszWritten ? pszWritten : "?")) + " needs a value";
        return false;
      default:  // '?'
        // An unknown letter is left in optopt, so "-Px" names only the x. An unknown long word
        // leaves 0, and the word itself is quoted.
        if (optopt != 0)
          *pWhy = std::string("unknown option -") + static_cast<char>(optopt);
        else
          *pWhy = std::string("unknown option ") + (pszWritten ? pszWritten : "?");
        return false;
    }
  }
  if (optind >= argc) {
    *pWhy = "no log named";
    return false;
  }
  // At least two words remain here, so argv[optind + 1] exists.
  if (argc - optind > 1) {
    *pWhy = std::string("one log at a time (\"") + argv[optind + 1] + "\" is one too many)";
    return false;
  }
  pOptions->log = argv[optind];
  if (pOptions->log.empty()) {
    *pWhy = "the log's name is empty";
    return false;
  }
  // LoadTheCatalog returns before it looks at the scenario when a catalogue file is named, so the
  // scenario would be ignored without a word.
  if (!pOptions->catalog.empty() && !pOptions->scenario.empty()) {
    *pWhy = "--scenario chooses the counter source, which --catalog replaces: give one of them";
    return false;
  }
  if (!pOptions->svg.empty() && pOptions->counters.empty()) {
    *pWhy = "--svg needs at least one --counter GROUP/COUNTER to draw";
    return false;
  }
  // Without a chart file the counters would be resolved and filled but never drawn.
  if (pOptions->svg.empty() && !pOptions->counters.empty()) {
    *pWhy = "--counter chooses what --svg draws: give --svg FILE as well";
    return false;
  }
  return true;
}

// The caller picks the stream: Run sends this to standard error, below the message that tells the
// mistake.
void PrintUsage(FILE *pOut) {
  fputs(
      "usage: kvtdump [-f table|json|csv] [-g GROUP]... [-P] [--top N]\n"
      "               [--catalog FILE | --scenario FILE] [--svg FILE --counter NAME...] ARCHIVE|LOG\n"
      "       kvtdump --help for more, kvtdump --version for the version\n",
      pOut);
}

// fputs does no formatting, so a '%' in the text needs no doubling. Write errors are not reported
// here; Run finds them when it flushes. The formats, the count's default and the exit statuses are
// plain text, so a change to them in the code has to be repeated here.
void PrintHelp(FILE *pOut) {
  fputs(
      "usage: kvtdump [options] ARCHIVE|LOG\n"
      "       kvtdump -h | --version\n"
      "\n"
      "Reads a recording of kvtmon --record ARCHIVE, or a trace log (perfdat.log,\n"
      "which os2kvt LOG=Y writes in its working directory: every stream it\n"
      "published, back to back), and prints its streams, or draws chosen counters\n"
      "over time as an SVG chart. An archive is told by its first bytes; it holds\n"
      "its own catalogue and the wall-clock time of every stream, which the table\n"
      "shows with the date and the zone of TZ, JSON as time and time_iso (ISO 8601\n"
      "with the offset), CSV in its last column, the chart on its x axis. A trace\n"
      "log holds no clock: its times are relative to its start (\"+12.00 s\").\n"
      "\n"
      "A trace log carries no counter names and no counter kinds: only record codes and\n"
      "values. To read it, kvtdump needs the catalogue of the counter source that\n"
      "wrote it, the groups with their counters in order. Either\n"
      "  --catalog FILE    a catalogue file (at most 32 MiB); save one beside the log\n"
      "                    while it is written, with kvtmon --save-catalog FILE\n"
      "or, without --catalog, the counter source of this process: this machine's\n"
      "counters, or the scenario of KVT_SCENARIO or --scenario. That is right only\n"
      "when it is the source that wrote the log (same machine, same disks, same\n"
      "scenario); a different one shows as decoding errors or wrong names.\n"
      "  --scenario FILE   take the catalogue from this scenario file (at most 32 MiB)\n"
      "\n"
      "ARCHIVE or LOG is a file or a pipe (\"-\": standard input), read a piece at a\n"
      "time: a file of any size takes the memory of a few streams. A pipe in which no\n"
      "stream turns up within 16 MiB is given up with an error; devices\n"
      "(/dev/zero, a terminal) are refused.\n"
      "\n"
      "Output:\n"
      "  -f, --format FMT  table (default), json (one object per stream) or csv\n"
      "  -g, --group GROUP print this group only (repeatable), named as kvtmon -g\n"
      "                    names it: \"DISK 01\", or a disk by its device, \"vda\"\n"
      "  -P, --instances   table: a row for every instance of CPU and the like\n"
      "  --human           table: sizes (MEM's KiB) with their unit in every cell\n"
      "  --top N           table: the N busiest THD and FIL instances (default 10)\n"
      "\n"
      "Chart:\n"
      "  --svg FILE        write an SVG chart of the counters below over the log's\n"
      "                    time; nothing is printed then unless -f is given too.\n"
      "                    Created 0600; a link or file of another user there is\n"
      "                    refused (a link of your own or root's is followed)\n"
      "  --counter NAME    a counter to draw, repeatable:\n"
      "                      GROUP/COUNTER     the group's own node: \"CPU/user\",\n"
      "                                        \"DISK 01/vda reads\", \"vda/reads\"\n"
      "                      cpuN/COUNTER      processor N: \"cpu2/user\"\n"
      "                      GROUP#N/COUNTER   instance N of the group: \"CPU#3/user\"\n"
      "                                        (cpu2), \"THD#12/user time\"\n"
      "                    Counts are drawn per second, timers as a share of the\n"
      "                    interval on one processor (a group's own node: the mean\n"
      "                    of its instances), queues as their average length, levels\n"
      "                    as they stand; a disk's sectors as kB/s, its times\n"
      "                    reading and writing as the wait per request in ms.\n"
      "  -h, --help        this text\n"
      "  --version         the version: \"kvtdump VERSION\"\n"
      "\n"
      "A damaged stream is reported on standard error with its offset in the log\n"
      "and decoding goes on with the next whole stream.\n"
      "Exit status: 0 all decoded; 1 the log had errors, or a file could not be\n"
      "read or written; 2 a mistake in the options or a counter that is not there.\n"
      "\n"
      "Example: ten minutes recorded, then a chart of them:\n"
      "  kvtmon -q -n 600 -g CPU -g MEM --record run.kvt\n"
      "  kvtdump --svg cpu.svg --counter CPU/user --counter CPU/system run.kvt\n",
      pOut);
}

}  // namespace kvtdump
