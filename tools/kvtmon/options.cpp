// kvtmon's command line. Short options take their value as the next
// argument or glued on ("-i5"), long ones also after '=' ("--top=5"); a
// value is checked as strictly as the daemon will take it, so a typo never
// starts a collection.
#include "options.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace kvtmon {

namespace {

// A billion streams: more than 31 years at one second, and a number a
// person can read in the message.
constexpr uint64_t kMaxCount = 1000000000;
// Fits in unsigned, so Apply can narrow an accepted value without losing bits. The same holds for
// the limits on width, seconds and kept files.
constexpr unsigned kMaxTop = 100000;
constexpr uint64_t kMaxPid = UINT64_C(1) << 22;  // the kernel's highest pid_max
constexpr uint64_t kMinWidth = 20;               // a row's label
constexpr uint64_t kMaxWidth = 10000;

// Links a row of kSpellings to its case in Apply. A new option needs all three: the value here, a
// row, and a case. Without the case, the option is found in the table and then reported as
// unknown.
enum class Opt {
  Group,
  Interval,
  Count,
  Format,
  Instances,
  Human,
  Top,
  Wide,
  Width,
  Columns,
  SaveCatalog,
  Scenario,
  Shared,
  Pid,
  Verbose,
  Help,
  Version,
  Record,
  RecordSize,
  RecordKeep,
  Quiet
};

// The options, each spelled in up to two ways.
struct Spelling {
  Opt opt;
  // ParseOptions skips rows with 0 here when it looks up a short option.
  char cShort;          // 0: long only
  const char *pszLong;  // without the dashes
  // Decides whether ParseOptions takes the next argument as the value when none is attached, and
  // whether an attached one is an error.
  bool bValue;          // takes a value
};
// Both lookups in ParseOptions run through the whole table without stopping at a match, so with a
// repeated spelling the later row would win. Long names must match in full: "--col" does not stand
// for "--columns".
constexpr Spelling kSpellings[] = {
    {Opt::Group, 'g', "group", true},
    {Opt::Interval, 'i', "interval", true},
    {Opt::Count, 'n', "count", true},
    {Opt::Format, 'f', "format", true},
    {Opt::Instances, 'P', "instances", false},
    {Opt::Human, 0, "human", false},
    {Opt::Top, 0, "top", true},
    {Opt::Wide, 'w', "wide", false},
    {Opt::Width, 0, "width", true},
    {Opt::Columns, 0, "columns", true},
    {Opt::SaveCatalog, 0, "save-catalog", true},
    {Opt::Scenario, 0, "scenario", true},
    {Opt::Shared, 0, "shared", false},
    {Opt::Pid, 'p', "pid", true},
    {Opt::Verbose, 'v', "verbose", false},
    {Opt::Help, 'h', "help", false},
    {Opt::Version, 0, "version", false},
    {Opt::Record, 0, "record", true},
    {Opt::RecordSize, 0, "record-size", true},
    {Opt::RecordKeep, 0, "record-keep", true},
    {Opt::Quiet, 'q', "quiet", false},
};

// A whole number of digits only: no sign, no spaces, no suffix.
bool ParseNumber(std::string_view text, uint64_t ulMax, uint64_t *pul) {
  // Without this, an empty text would skip the loop and pass as 0.
  if (text.empty()) return false;
  uint64_t ul = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t ulDigit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so ul never exceeds ulMax and cannot wrap. With ulMax 65 and "66",
    // ul is 6 at the second digit and (65 - 6) / 10 is 5, so it is refused; for "65" the bound is
    // (65 - 5) / 10 = 6 and it passes. The subtraction needs ulMax to be at least 9, which holds
    // for every caller here.
    if (ul > (ulMax - ulDigit) / 10) return false;
    ul = ul * 10 + ulDigit;
  }
  *pul = ul;
  return true;
}

// An archive file of at least 64 KiB (a header and a few streams) and at
// most 1 TiB.
constexpr uint64_t kMinRecordBytes = uint64_t{64} << 10;
// A multiple of each unit ParseSize knows, so dividing it by the unit there leaves no remainder
// and the limit is exact for each suffix.
constexpr uint64_t kMaxRecordBytes = uint64_t{1} << 40;
constexpr unsigned kMaxRecordKeep = 1000;

// "64M", "500k", "2G", "1048576": bytes, with an optional binary suffix.
bool ParseSize(std::string_view text, uint64_t *pul) {
  // Stays 1 when there is no known suffix, which also tells the code below that there is nothing
  // to strip.
  uint64_t ulUnit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k':
      case 'K':
        ulUnit = uint64_t{1} << 10;
        break;
      case 'm':
      case 'M':
        ulUnit = uint64_t{1} << 20;
        break;
      case 'g':
      case 'G':
        ulUnit = uint64_t{1} << 30;
        break;
      default:
        break;
    }
    // Only a known letter is removed. Any other, as in "1T", stays in the text and makes
    // ParseNumber fail, and a bare "k" leaves an empty text, which fails too.
    if (ulUnit != 1) text.remove_suffix(1);
  }
  uint64_t ul = 0;
  // The limit is divided by the unit instead of checking the product afterwards, so the
  // multiplication cannot overflow. For "G" the limit is 2^40 / 2^30 = 1024: "1024G" passes and
  // "1025G" does not.
  if (!ParseNumber(text, kMaxRecordBytes / ulUnit, &ul)) return false;
  *pul = ul * ulUnit;
  // The result is already stored when the minimum is tested: "63k" writes 64512 and still returns
  // false. Callers must not use *pul after a failure.
  return *pul >= kMinRecordBytes;
}

// Built by appends: GCC 12 warns falsely (-Wrestrict) on "\"" + std::string.
std::string Quoted(std::string_view text) {
  std::string s(1, '"');
  s.append(text);
  s.push_back('"');
  return s;
}

// Each of a comma-separated list, without the spaces around it, in order
// and without repeats; false for an empty one.
bool AddColumns(std::string_view list, std::vector<std::string> *pColumns) {
  // For "user, free KiB" the first pass takes characters 0 to 3, the second starts at 5 and runs
  // to the end at 14, and trimming drops the space before "free KiB". Spaces inside a name are
  // kept.
  for (size_t uStart = 0;;) {
    // find gives npos when no comma is left; min turns that into the end of the list, so the last
    // name needs no special case.
    const size_t uEnd = std::min(list.find(',', uStart), list.size());
    std::string_view name = list.substr(uStart, uEnd - uStart);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    // Catches an empty list, "a,,b" and a trailing comma as in "a,": there uStart equals the size,
    // for which substr still returns an empty view. Names before the gap have been added by then.
    if (name.empty()) return false;
    // Compares with what earlier --columns options added as well, so repeats are dropped across
    // the whole command line. The comparison is exact, so "user" and "USER" both stay.
    if (std::find(pColumns->begin(), pColumns->end(), name) == pColumns->end()) pColumns->emplace_back(name);
    // Must come before uStart moves on: one past the end plus one would make substr throw.
    if (uEnd == list.size()) return true;
    uStart = uEnd + 1;
  }
}

// Applies one option with its value (empty for those without one).
bool Apply(const Spelling &sp, const std::string &shown, const std::string &value, Options *pOptions,
           std::string *pWhy) {
  // The start of most messages, for example -i "66". Cases where only an empty value can be wrong
  // use shown alone.
  const std::string named = shown + " " + Quoted(value);
  uint64_t ul = 0;
  // There is no default, and every case returns, so the code after the switch is reached only by
  // an option without a case.
  switch (sp.opt) {
    case Opt::Group:
      if (value.empty()) {
        *pWhy = shown + ": a group name is empty";
        return false;
      }
      // "all" sets a flag and is not stored as a name. Groups named before or after it stay in the
      // list beside the flag.
      if (value == "all") {
        pOptions->bAllGroups = true;
      } else if (std::find(pOptions->groups.begin(), pOptions->groups.end(), value) == pOptions->groups.end()) {
        pOptions->groups.push_back(value);
      }
      return true;
    case Opt::Interval:
      // 0 gets through ParseNumber, which knows only an upper limit, and is refused by the second
      // test.
      if (!ParseNumber(value, kMaxSeconds, &ul) || ul < kMinSeconds) {
        *pWhy = named + ": the interval is a whole number of seconds from " + std::to_string(kMinSeconds) + " to " +
                std::to_string(kMaxSeconds);
        return false;
      }
      pOptions->uSeconds = static_cast<unsigned>(ul);
      return true;
    case Opt::Count:
      // 0 is refused because ulCount 0 already means no limit; accepting it would turn "-n 0" into
      // an endless run.
      if (!ParseNumber(value, kMaxCount, &ul) || ul == 0) {
        *pWhy = named + ": the count of streams is a whole number from 1 to " + std::to_string(kMaxCount);
        return false;
      }
      pOptions->ulCount = ul;
      return true;
    case Opt::Format:
      if (!kvt::ParseFormat(value, &pOptions->report.format)) {
        *pWhy = named + ": the format is table, json or csv";
        return false;
      }
      return true;
    case Opt::Instances:
      pOptions->report.bInstances = true;
      return true;
    case Opt::Human:
      pOptions->report.bHuman = true;
      return true;
    case Opt::Top:
      // Unlike the count, 0 is a valid number here, so there is no lower test.
      if (!ParseNumber(value, kMaxTop, &ul)) {
        *pWhy = named + ": the number of busiest threads and processes is a whole number from 0 to " +
                std::to_string(kMaxTop);
        return false;
      }
      pOptions->report.uTop = static_cast<unsigned>(ul);
      return true;
    case Opt::Wide:
      pOptions->bWide = true;
      return true;
    case Opt::Width:
      // The minimum also keeps 0 out, so a nonzero uWidth proves that --width was given. The check
      // against -w in ParseOptions relies on this.
      if (!ParseNumber(value, kMaxWidth, &ul) || ul < kMinWidth) {
        *pWhy = named + ": the width is a whole number of characters from " + std::to_string(kMinWidth) + " to " +
                std::to_string(kMaxWidth);
        return false;
      }
      pOptions->uWidth = static_cast<unsigned>(ul);
      return true;
    case Opt::Columns:
      // Adds to the columns already there, so a repeated --columns extends the list instead of
      // replacing it.
      if (!AddColumns(value, &pOptions->report.columns)) {
        *pWhy = named + ": a column name is empty (the names are separated by commas)";
        return false;
      }
      return true;
    // Both take a plain file name and differ only in the field that receives it. The name is not
    // opened or looked up here.
    case Opt::SaveCatalog:
    case Opt::Scenario:
      if (value.empty()) {
        *pWhy = shown + ": the file name is empty";
        return false;
      }
      (sp.opt == Opt::SaveCatalog ? pOptions->catalogPath : pOptions->scenarioPath) = value;
      return true;
    case Opt::Shared:
      pOptions->bShared = true;
      return true;
    case Opt::Pid:
      if (!ParseNumber(value, kMaxPid, &ul) || ul == 0) {
        *pWhy = named + ": a process id is a whole number from 1 to " + std::to_string(kMaxPid);
        return false;
      }
      // ul is at most 2^22 here, so the cast to 32 bits keeps its value, and comparing the 64-bit
      // number with the stored ones is exact.
      if (std::find(pOptions->pids.begin(), pOptions->pids.end(), ul) == pOptions->pids.end())
        pOptions->pids.push_back(static_cast<uint32_t>(ul));
      return true;
    case Opt::Verbose:
      pOptions->bVerbose = true;
      return true;
    case Opt::Help:
      pOptions->bHelp = true;
      return true;
    case Opt::Version:
      pOptions->bVersion = true;
      return true;
    case Opt::Record:
      if (value.empty()) {
        *pWhy = shown + ": the file name is empty";
        return false;
      }
      pOptions->recordPath = value;
      return true;
    case Opt::RecordSize:
      // An accepted size is at least 64 KiB, so a nonzero ulRecordBytes doubles as the sign that
      // --record-size was given.
      if (!ParseSize(value, &pOptions->ulRecordBytes)) {
        *pWhy = named + ": the size of one archive file is a number of bytes, with k, M or G after it, from 64k to " +
                "1024G";
        return false;
      }
      return true;
    case Opt::RecordKeep:
      if (!ParseNumber(value, kMaxRecordKeep, &ul)) {
        *pWhy = named + ": the number of earlier archive files kept is a whole number from 0 to " +
                std::to_string(kMaxRecordKeep);
        return false;
      }
      pOptions->uRecordKeep = static_cast<unsigned>(ul);
      // The number alone cannot show that the option was used: 0 is a valid value and the field
      // starts with a default. ParseOptions needs the flag to refuse --record-keep without
      // --record.
      pOptions->bRecordKeepGiven = true;
      return true;
    case Opt::Quiet:
      pOptions->bQuiet = true;
      return true;
  }
  *pWhy = "unknown option " + Quoted(shown);
  return false;
}

}  // namespace

// Works from left to right and stops at the first error, leaving the options before it applied, so
// *pOptions is of use only after true. A repeated single-valued option overwrites the earlier one,
// while groups, columns and process ids accumulate. -h and --version only set flags: a later bad
// option still fails.
bool ParseOptions(int argc, char **argv, Options *pOptions, std::string *pWhy) {
  bool bOptionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // No operands are accepted, so anything after "--" is an error, as are an empty argument and a
    // lone "-". The size test also guarantees that arg[1] exists below.
    if (bOptionsEnd || arg.size() < 2 || arg[0] != '-') {
      *pWhy = "unexpected argument " + Quoted(arg) + " (groups are named with -g)";
      return false;
    }
    // Has to be tested before the long options, where it would be looked up as an option with an
    // empty name.
    if (arg == "--") {
      bOptionsEnd = true;
      continue;
    }
    const Spelling *pSp = nullptr;
    std::string shown, value;
    // Kept apart from value because an attached value may be empty: "--scenario=" must reach Apply
    // and fail there, not take the next argument.
    bool bHasValue = false;
    if (arg[1] == '-') {
      std::string name = arg.substr(2);
      // Splits at the first '=' only, so a value may contain more of them: "--scenario=a=b" gives
      // "a=b".
      size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        bHasValue = true;
      }
      for (const Spelling &sp : kSpellings)
        if (name == sp.pszLong) pSp = &sp;
      shown = "--" + name;
      // An unknown name is left to the common check below, which quotes the whole argument.
      if (pSp != nullptr && !pSp->bValue && bHasValue) {
        *pWhy = shown + " takes no value (" + Quoted(value) + " given)";
        return false;
      }
    } else {
      for (const Spelling &sp : kSpellings)
        if (sp.cShort != 0 && arg[1] == sp.cShort) pSp = &sp;
      shown = arg.substr(0, 2);
      // "-i5" becomes "-i" with the value "5". A '=' is not skipped for short options: "-i=5"
      // gives "=5", which ParseNumber refuses.
      if (pSp != nullptr && arg.size() > 2) {
        // Short options cannot be bundled: "-Pw" is an error, not -P and -w.
        if (!pSp->bValue) {
          *pWhy = "unknown option " + Quoted(arg) + " (" + shown + " takes no value)";
          return false;
        }
        value = arg.substr(2);
        bHasValue = true;
      }
    }
    if (pSp == nullptr) {
      *pWhy = "unknown option " + Quoted(arg);
      return false;
    }
    if (pSp->bValue && !bHasValue) {
      if (i + 1 >= argc) {
        *pWhy = shown + " needs a value";
        return false;
      }
      // Takes the next argument whatever it looks like, even with a leading dash: in "-g -P" the
      // group is "-P". The increment keeps the loop from reading it again as an option.
      value = argv[++i];
    }
    if (!Apply(*pSp, shown, value, pOptions, pWhy)) return false;
  }
  // Checks on combinations wait until the whole command line is read, so the order of the options
  // does not matter.
  if (pOptions->bWide && pOptions->uWidth != 0) {
    *pWhy = "-w shows every column and --width fits them to a width: give one of them";
    return false;
  }
  // With both options given but no --record, the message names --record-size only.
  if (pOptions->recordPath.empty() && (pOptions->ulRecordBytes != 0 || pOptions->bRecordKeepGiven)) {
    *pWhy = std::string(pOptions->ulRecordBytes != 0 ? "--record-size" : "--record-keep") +
            " bounds the archive of --record FILE: give --record as well";
    return false;
  }
  if (pOptions->bQuiet && pOptions->recordPath.empty()) {
    *pWhy = "-q shows nothing, which is of use only beside --record FILE";
    return false;
  }
  return true;
}

// Returns a string literal: it lives as long as the program and the caller must not free it.
const char *UsageLine() {
  return "usage: kvtmon [-g GROUP]... [-i SECONDS] [-n COUNT] [-f table|json|csv] [-P] [--top N]\n"
         "              [-w | --width N] [--columns NAME,...] [-p PID]... [--shared]\n"
         "              [--save-catalog FILE] [--scenario FILE] [-v]\n"
         "              [--record FILE [--record-size SIZE] [--record-keep N] [-q]]\n"
         "       kvtmon -h | --version\n";
}

// The ranges in this text are typed in, not built from the constants: 1 to 65 seconds, a width of
// 20 to 10000, 64k to 1024G, 0 to 1000 files. Whoever changes a limit or an exit status has to
// change it here too. The messages in Apply take most limits from the constants, but the one for
// --record-size spells them out as well.
const char *HelpText() {
  return "kvtmon: watch the collector's counters live, one stream per interval.\n"
         "\n"
         "Options:\n"
         "  -g, --group GROUP     collect this group (repeatable), a disk's also by its device\n"
         "                        (\"-g vda\"); \"-g all\": every group the counter source\n"
         "                        offers. Default: CPU, MEM, NETWKST and every DISK nn there\n"
         "                        is, or every group when none of these is there\n"
         "  -i, --interval SECS   the interval, 1 to 65 seconds (default 1)\n"
         "  -n, --count COUNT     stop after COUNT streams (default: until Ctrl-C)\n"
         "  -f, --format FORMAT   table (default), json (one object per stream and line)\n"
         "                        or csv\n"
         "  -P, --instances       table: a row for every instance (each processor, ...),\n"
         "                        not only the group's totals\n"
         "      --human           table: sizes (MEM's KiB) with their unit in every cell\n"
         "                        (1.6Mi); without it whole KiB, as vmstat shows them\n"
         "      --top N           table: the N busiest threads and processes (default 10)\n"
         "  -w, --wide            table: every column of every group, however long the lines get\n"
         "      --width N         table: lines of at most N characters (20 to 10000), of the\n"
         "                        columns that matter most, whatever the output is. Without\n"
         "                        -w or --width: on a terminal its width (else COLUMNS, else\n"
         "                        80); into a pipe or a file every column, as with -w\n"
         "      --columns NAME,...\n"
         "                        table: these columns (repeatable), in this order, whatever\n"
         "                        the width; a group none of them names shows its own choice.\n"
         "                        A name is a header's without its %, /s or avg (user,\n"
         "                        \"free KiB\", \"context switches\"), a disk's without its\n"
         "                        device, or qualified by its group (CPU/user); any case\n"
         "  -p, --pid PID         THD and FIL: only the threads and files of process PID\n"
         "                        (repeatable), their births and deaths too; a PID that is\n"
         "                        not there shows no rows. Without -g: THD and FIL are\n"
         "                        collected beside the default groups\n"
         "      --shared          use the daemon of KVT_NAMESPACE only: exit 3 when it serves\n"
         "                        another application. Without it kvtmon then starts a daemon\n"
         "                        of its own in a private namespace (KVT_NAMESPACE-mon<pid>)\n"
         "      --save-catalog FILE\n"
         "                        write the groups' names, record codes and counters to FILE,\n"
         "                        for reading a trace log later (kvtdump --catalog FILE);\n"
         "                        created 0600; a link or file of another user there is\n"
         "                        refused (a link of your own or root's is followed)\n"
         "      --scenario FILE   serve the counters of a scenario file instead of this\n"
         "                        machine's (sets KVT_SCENARIO, also for the daemon);\n"
         "                        at most 32 MiB\n"
         "      --record FILE     also write every stream, with its wall-clock time, to the\n"
         "                        archive FILE, which kvtdump reads without a catalogue (it\n"
         "                        holds one, the host name and the timer's frequency). An\n"
         "                        existing FILE is kept as FILE.1. Created 0600; a link or\n"
         "                        file of another user there is refused. Traces are off\n"
         "                        (KVT_TRACE=0) unless KVT_TRACE is set\n"
         "      --record-size SIZE\n"
         "                        at SIZE bytes (k, M, G: binary; 64k to 1024G; default 64M)\n"
         "                        FILE is renamed FILE.1, FILE.1 FILE.2 and so on, and a new\n"
         "                        FILE begun\n"
         "      --record-keep N   keep N such files (0 to 1000, default 4), the oldest\n"
         "                        removed: at most SIZE x (N + 1) bytes in all\n"
         "  -q, --quiet           with --record: record only, print nothing\n"
         "  -v, --verbose         show the client library's own lines (\"enter kvtapistart\",\n"
         "                        ...) on standard error; without it they are shown only\n"
         "                        when a call of the library fails. With OS2KVTEXEC=F the\n"
         "                        daemon's own lines too; without -v it is started detached\n"
         "  -h, --help            this text\n"
         "      --version         the version: \"kvtmon VERSION\"\n"
         "\n"
         "Timers are shares of the interval on one processor, 0 to 100 as mpstat shows\n"
         "them: a group's own row (CPU's all) is the mean of its processors, in the\n"
         "table, JSON and CSV alike; JSON and CSV keep the raw ticks beside it. A\n"
         "processor's shares are of the time its own counters cover, so they add up to\n"
         "100 (99.9 or 100.1 by rounding). Disks read as iostat's r/s, w/s, rkB/s,\n"
         "wkB/s, r_await and w_await (ms), %util and aqu-sz, labelled by device.\n"
         "\n"
         "Standard output holds only the table, JSON lines or CSV. The table's first\n"
         "stream counts the threads and other instances there are; births and deaths\n"
         "are named from the second on. On a terminal its headers repeat only when the\n"
         "groups shown change, and once a screenful.\n"
         "\n"
         "Exit status:\n"
         "  0  done: the count reached, stopped by Ctrl-C or SIGTERM, or the output closed\n"
         "  1  failure: the collector daemon ended or did not answer, or a start failed\n"
         "  2  usage: a bad option or a group the counter source does not offer\n"
         "  3  --shared: the collector daemon serves another application; try again later\n";
}

}  // namespace kvtmon
