// pvwalk: shows the counter facility at work. It walks the text blocks and
// prints every group with its counters and values, then attaches a queue
// semaphore, sleeps a few intervals and prints after each one the timer,
// the queued records and the values that changed.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hostns.h"
#include "kvtcoding.h"
#include "kvtversion.h"
#include "os2.h"
#include "pv.h"

namespace {

// Usage prints this alone on standard error; --help prints it on standard output with kHelp
// straight after, which is why kHelp opens with a blank line.
const char kUsage[] =
    "usage: pvwalk [--scenario FILE] [--intervals N] [--interval-ms MS]\n"
    "       pvwalk -h | --version\n";

// The numbers and words here are written by hand and must follow the code: the defaults in Args,
// the limits in ReadArgs, the kinds in KindName and the exit codes below.
const char kHelp[] =
    "\n"
    "Walks the counter facility of this process directly, without the daemon:\n"
    "every group with its counters, their kinds, sizes and values now; then it\n"
    "attaches the facility's queue, sleeps a few intervals and prints after each\n"
    "the timer, the queued records (births, deaths, ...) and the values that\n"
    "changed.\n"
    "\n"
    "Options:\n"
    "  --scenario FILE    serve a scenario file instead of this machine's counters\n"
    "                     (sets KVT_SCENARIO)\n"
    "  --intervals N      how many intervals to watch, 0 to 1000000 (default 3)\n"
    "  --interval-ms MS   the length of one, 0 to 65535 milliseconds (default 500)\n"
    "  -h, --help         this text\n"
    "  --version          the version: \"pvwalk VERSION\"\n"
    "\n"
    "Kinds: count, timer, queue (a timer and a length), sum of squares, bulk timer,\n"
    "unknown, level, timer level, bulk level, idle timer; a timer shown\n"
    "\"(running)\" has its start in it and runs still.\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  a call of the facility failed, or a text block is malformed\n"
    "  2  usage: a bad option or value, a bad KVT_NAMESPACE, or a scenario that\n"
    "     gives no groups (its own message comes first)\n";

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// One entry of a text block's name array. For a group's counter ulKind is its kind; for an
// instance's entry the same field holds a plain value such as a pid, which PrintRecord prints as a
// number.
struct Counter {
  std::string name;
  ULONG ulKind;
  USHORT usSize;
};

// A text block read into plain fields; false when it is malformed.
struct Text {
  USHORT usGroup = 0, usInstance = 0;
  std::string group;
  std::vector<Counter> entries;  // counters of a group, entries of an instance
};

// Copies the zero-terminated name at off. An offset past the block, or a name with no terminator
// before the block's end, gives "?", so the search does not read beyond cb bytes.
std::string NameAt(const BYTE *pb, ULONG cb, ULONG off) {
  if (off >= cb) return "?";
  const BYTE *pEnd = static_cast<const BYTE *>(memchr(pb + off, 0, cb - off));
  if (pEnd == nullptr) return "?";
  return std::string(reinterpret_cast<const char *>(pb + off), static_cast<size_t>(pEnd - (pb + off)));
}

// Offsets in the block count from pb, its first byte. Entries are appended, so *pt should be a
// fresh Text; on false it may be partly filled. A bad name offset only turns that name into "?",
// while an array that does not fit makes the whole block malformed.
bool ReadText(const BYTE *pb, ULONG cb, Text *pt) {
  if (cb < sizeof(PVWTBH)) return false;
  pt->usInstance = GetLe16(pb + offsetof(PVWTBH, bidID) + offsetof(PVWBID, usInstance));
  pt->usGroup = GetLe16(pb + offsetof(PVWTBH, bidID) + offsetof(PVWBID, usGroup));
  pt->group = NameAt(pb, cb, GetLe32(pb + offsetof(PVWTBH, tbnGroup) + offsetof(PVWTBN, oName)));
  ULONG culName = GetLe32(pb + offsetof(PVWTBH, culName));
  ULONG oArray = GetLe32(pb + offsetof(PVWTBH, oatbnName));
  // The order matters: once oArray is known to be at most cb, the subtraction cannot wrap, and
  // dividing the rest avoids a product of culName and the entry size that could overflow.
  if (oArray > cb || culName > (cb - oArray) / sizeof(PVWTBN)) return false;
  for (ULONG i = 0; i < culName; ++i) {
    const BYTE *pe = pb + oArray + i * sizeof(PVWTBN);
    pt->entries.push_back(Counter{NameAt(pb, cb, GetLe32(pe + offsetof(PVWTBN, oName))),
                                  GetLe32(pe + offsetof(PVWTBN, ulFlags)), GetLe16(pe + offsetof(PVWTBN, usSize))});
  }
  return true;
}

// What a kind measures, in the words of --help; "kind N" for one the
// facility does not define.
std::string KindName(ULONG ulKind) {
  static const char *const names[] = {"count",   "timer", "queue",       "sum of squares", "bulk timer",
                                      "unknown", "level", "timer level", "bulk level",     "idle timer"};
  // The table has ten names, so kinds 0 to 9 are looked up and 10 comes out as "kind 10". The
  // names must stay in the order of the kinds' numbers.
  if (ulKind < sizeof names / sizeof names[0]) return names[ulKind];
  return "kind " + std::to_string(ulKind);
}

// Shown asks this for values of 8 to 11 bytes, to tell a negative timer, which is running, from
// another kind of value that happens to be negative.
bool IsTimer(ULONG ulKind) {
  return ulKind == TBN_FL_CT_TIMR || ulKind == TBN_FL_CT_QLEN || ulKind == TBN_FL_CT_BULKCT ||
         ulKind == PERF_TMR_STATE || ulKind == PERF_IDLE_TIMER;
}

// One counter's bytes as people read them.
std::string Shown(const Counter &c, const BYTE *p) {
  // Room enough for the longest text, a running timer with its length: a 64-bit number of up to 20
  // characters, a 32-bit one of up to 10, and the words around them.
  char sz[96];
  // Comes before p is read, since a counter of no bytes may stand at the very end of the block.
  if (c.usSize == 0) return "-";
  // From 12 bytes on, the value is a 64-bit time followed by a 32-bit length at offset 8, whatever
  // the kind says.
  if (c.usSize >= 12) {
    int64_t t = static_cast<int64_t>(GetLe64(p));
    snprintf(sz, sizeof sz, "t=%" PRId64 "%s len=%" PRIu32, t, t < 0 ? " (running)" : "", GetLe32(p + 8));
  } else if (c.usSize >= 8) {
    int64_t v = static_cast<int64_t>(GetLe64(p));
    snprintf(sz, sizeof sz, v < 0 && IsTimer(c.ulKind) ? "%" PRId64 " (running)" : "%" PRId64, v);
  } else {
    uint64_t v = 0;
    // Little-endian bytes of any size from 1 to 7, taken from the highest down: for the two bytes
    // 34 12 (hex), v is 0x12, then 0x12 shifted by 8 with 0x34 added, 0x1234, shown as 4660.
    for (int i = c.usSize - 1; i >= 0; --i) v = v << 8 | p[i];
    snprintf(sz, sizeof sz, "%" PRIu64, v);
  }
  return sz;
}

// A block whose values are followed: a group, or a live instance.
struct Block {
  std::string label;       // "CPU" or "THD 4:7"
  // Points into g_groups. A std::map does not move its elements when others are inserted, so the
  // pointer holds as long as the group is not erased.
  const Text *pgroup;      // its group's counters
  BYTE *pData = nullptr;   // the aliased data block
  std::vector<BYTE> prev;  // the counters last printed
};

// Keyed by group number and filled by WalkGroups alone; records for a group that is not in here
// are printed, but their instances are not followed.
std::map<USHORT, Text> g_groups;
// Keyed by block id. Follow adds a block, and PrintRecord erases it at its death record, after
// which PrintChanges no longer reads its memory.
std::map<ULONG, Block> g_blocks;

// The group in the high 16 bits, the instance in the low: group 4, instance 7 is 0x00040007.
// Instance 0 stands for the group itself. The cast comes before the shift because a USHORT would
// become a signed int, too small for groups from 0x8000 up.
ULONG Bid(USHORT usGroup, USHORT usInstance) { return ULONG(usGroup) << 16 | usInstance; }

// Gets the alias of a block's data and keeps a first copy of its counters in g_blocks. On failure
// it prints why and leaves g_blocks as it was, so callers look the block up only after true.
bool Follow(ULONG bid, const std::string &label, const Text *pgroup) {
  PVOID p = nullptr;
  ULONG cb = 0;
  PARAM2 param;
  param.ulParam2 = bid;
  APIRET rc = DosAliasPerfCtrs(PVW_ALIAS_DATABLOCK, param, &p, &cb);
  if (rc != NO_ERROR) {
    printf("  %s: no data block (rc=%u)\n", label.c_str(), static_cast<unsigned>(rc));
    return false;
  }
  Block b{label, pgroup, static_cast<BYTE *>(p), {}};
  // The counters follow the header; a block no longer than its header has none, and the test keeps
  // the unsigned subtraction from wrapping.
  ULONG cbCounters = cb > sizeof(PVWDBH) ? cb - static_cast<ULONG>(sizeof(PVWDBH)) : 0;
  // Callers print this copy and not the live block, so the values first shown are the very ones
  // that later changes are measured from.
  b.prev.assign(b.pData + sizeof(PVWDBH), b.pData + sizeof(PVWDBH) + cbCounters);
  g_blocks[bid] = std::move(b);
  return true;
}

// Columns as wide as the group's longest name and kind, so that a long
// counter name moves the columns rather than breaking them.
void PrintValues(const Text &group, const BYTE *pCounters, size_t cb, const char *indent) {
  int cxName = 14, cxKind = 10;
  for (const Counter &c : group.entries) {
    // The width stops growing at 200, so one huge name does not pad every line; such a name is
    // still printed whole and shifts only its own line.
    cxName = std::max(cxName, static_cast<int>(std::min<size_t>(c.name.size(), 200)));
    cxKind = std::max(cxKind, static_cast<int>(KindName(c.ulKind).size()));
  }
  size_t off = 0;
  for (const Counter &c : group.entries) {
    // Counters lie packed in the order of the entries, so each offset is the sum of the sizes
    // before it. Sizes 8, 12 and 4 give offsets 0, 8 and 20; with cb 20 the third would end at 24
    // and is shown as "?".
    std::string v = off + c.usSize <= cb ? Shown(c, pCounters + off) : "?";
    printf("%s%-*s  %-*s %5u bytes  %s\n", indent, cxName, c.name.c_str(), cxKind, KindName(c.ulKind).c_str(),
           static_cast<unsigned>(c.usSize), v.c_str());
    off += c.usSize;
  }
}

// Compares each followed block's live bytes with the copy from the last time, counter by counter,
// and prints the old and new value of those that differ.
void PrintChanges() {
  for (auto &[bid, b] : g_blocks) {
    const BYTE *pCur = b.pData + sizeof(PVWDBH);
    size_t off = 0;
    for (const Counter &c : b.pgroup->entries) {
      // The copy's size is the bound for both sides, as it was taken from the block's own size in
      // Follow. A counter that does not fit is passed over.
      if (off + c.usSize <= b.prev.size() && memcmp(pCur + off, b.prev.data() + off, c.usSize) != 0)
        printf("  %s %s: %s -> %s\n", b.label.c_str(), c.name.c_str(), Shown(c, b.prev.data() + off).c_str(),
               Shown(c, pCur + off).c_str());
      off += c.usSize;
    }
    // The live bytes become the next base, so a change is shown against the previous interval and
    // not against the start.
    memcpy(b.prev.data(), pCur, b.prev.size());
  }
}

// Needs cb to be at least the size of a PRE, or cbBody would wrap; PrintQueue checks that before
// it calls. The entity type is tested as bits, birth before death before the rest.
void PrintRecord(const BYTE *p, ULONG cb) {
  USHORT usInstance = GetLe16(p + offsetof(PRE, pre_bidID) + offsetof(BID, bid_usInstance));
  USHORT usGroup = GetLe16(p + offsetof(PRE, pre_bidID) + offsetof(BID, bid_usGroup));
  ULONG ulEntity = GetLe32(p + offsetof(PRE, pre_ulEntityType));
  const BYTE *pBody = p + sizeof(PRE);
  ULONG cbBody = cb - static_cast<ULONG>(sizeof(PRE));
  auto git = g_groups.find(usGroup);
  std::string group = git != g_groups.end() ? git->second.group : "?";
  if (ulEntity & PRE_BIRTH) {
    Text t;
    // A birth's body has the same layout as the text blocks that WalkGroups reads.
    if (!ReadText(pBody, cbBody, &t)) {
      printf("  birth %u:%u: malformed text block\n", usGroup, usInstance);
      return;
    }
    // Instance 0 is the birth of a group as a whole: it is reported, and no data block is followed
    // for it here.
    if (usInstance == 0) {
      printf("  birth of group %u \"%s\"\n", usGroup, t.group.c_str());
      return;
    }
    printf("  birth %u:%u of %s:", usGroup, usInstance, t.group.c_str());
    // Entry 1 names the instance; the others are named values (pid, tid, ...).
    for (size_t i = 0; i < t.entries.size(); ++i) {
      const Counter &e = t.entries[i];
      if (i == 0 || e.ulKind == 0)
        printf(" \"%s\"", e.name.c_str());
      else
        printf(" %s=%u", e.name.c_str(), static_cast<unsigned>(e.ulKind));
    }
    printf("\n");
    std::string label = group + " " + std::to_string(usGroup) + ":" + std::to_string(usInstance);
    if (git != g_groups.end() && Follow(Bid(usGroup, usInstance), label, &git->second))
      PrintValues(git->second, g_blocks[Bid(usGroup, usInstance)].prev.data(),
                  g_blocks[Bid(usGroup, usInstance)].prev.size(), "    ");
  } else if (ulEntity & PRE_DEATH) {
    printf("  death %u:%u of %s, final values:\n", usGroup, usInstance, group.c_str());
    if (cbBody >= sizeof(PVWDBH) && git != g_groups.end()) {
      ULONG ulTotLen = GetLe32(pBody + offsetof(PVWDBH, ulTotLen));
      // The body's own length counts its header too. When it is shorter than the header or longer
      // than what the record holds, no counter bytes are trusted and the values come out as "?".
      size_t cbCounters = ulTotLen >= sizeof(PVWDBH) && ulTotLen <= cbBody ? ulTotLen - sizeof(PVWDBH) : 0;
      PrintValues(git->second, pBody + sizeof(PVWDBH), cbCounters, "    ");
    }
    // Done even when the final values could not be printed. The entry goes whether or not
    // DosFreeMem succeeds, so that PrintChanges does not touch a dead instance's block.
    auto bit = g_blocks.find(Bid(usGroup, usInstance));
    if (bit != g_blocks.end()) {
      APIRET rc = DosFreeMem(bit->second.pData);
      if (rc != NO_ERROR) printf("  DosFreeMem of its data block: rc=%u\n", static_cast<unsigned>(rc));
      g_blocks.erase(bit);
    }
  } else {
    static const struct {
      ULONG bit;
      const char *name;
    } kinds[] = {{PRE_SNAPSHOT, "snapshot"},
                 {PRE_MARK, "mark"},
                 {PRE_FILEHEADER, "file header"},
                 {PRE_TIMESYNC, "time sync"},
                 {PRE_QUEOVERFLOW, "queue overflow"}};
    const char *name = "undefined";
    // The first bit that matches names the record, so the table's order decides when several are
    // set; with none set it stays "undefined".
    for (const auto &k : kinds)
      if (ulEntity & k.bit) {
        name = k.name;
        break;
      }
    printf("  record 0x%04x (%s) %u:%u, %u bytes\n", static_cast<unsigned>(ulEntity), name, usGroup, usInstance,
           static_cast<unsigned>(cb));
  }
}

bool ParseCount(const char *psz, unsigned long ulMax, unsigned long *pul) {
  // strtoul by itself would skip blanks and accept a sign, turning "-1" into a huge number, hence
  // the test for a leading digit. On false *pul is left alone.
  if (psz == nullptr || *psz < '0' || *psz > '9') return false;
  char *pEnd = nullptr;
  // strtoul reports overflow only through errno and does not clear it on success, so an old value
  // must go first.
  errno = 0;
  unsigned long v = strtoul(psz, &pEnd, 10);
  if (errno != 0 || *pEnd != '\0' || v > ulMax) return false;
  *pul = v;
  return true;
}

// Reports a call that failed where pvwalk can go on without it.
void Warn(const char *pszWhat, APIRET rc) {
  if (rc != NO_ERROR) fprintf(stderr, "pvwalk: %s failed, rc=%u\n", pszWhat, static_cast<unsigned>(rc));
}

// Returns the exit status so that a caller can report and set it in one step. A null pszArg leaves
// out the colon and the argument.
int Usage(const char *pszWhy, const char *pszArg) {
  fprintf(stderr, "pvwalk: %s%s%s\n%s", pszWhy, pszArg ? ": " : "", pszArg ? pszArg : "", kUsage);
  return kExitUsage;
}

struct Args {
  unsigned long ulIntervals = 3, ulMs = 500;
};

// False with *piExit when pvwalk ends here: help or the version asked for,
// or a bad option.
bool ReadArgs(int argc, char **argv, Args *pArgs, int *piExit) {
  *piExit = 0;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "--help" || opt == "-h") {
      // Help was asked for, so it goes to standard output; the flush brings out a failed write,
      // such as on a full disk, which then ends in status 1 and not 0.
      fputs(kUsage, stdout);
      fputs(kHelp, stdout);
      *piExit = fflush(stdout) == 0 ? 0 : kExitFailure;
      return false;
    }
    if (opt == "--version") {
      printf("pvwalk %s\n", KVT_VERSION);
      *piExit = fflush(stdout) == 0 ? 0 : kExitFailure;
      return false;
    }
    // Past this test every option takes a value, so an unknown one at the end of the line is
    // reported as unknown and not as missing its value.
    if (opt != "--scenario" && opt != "--intervals" && opt != "--interval-ms") {
      *piExit = Usage("unknown option", argv[i]);
      return false;
    }
    if (i + 1 >= argc) {
      *piExit = Usage("missing value after", argv[i]);
      return false;
    }
    // Takes the next argument as it is, even one that starts with a dash, and moves i so that the
    // loop does not read it as an option.
    const char *pszValue = argv[++i];
    // The name travels through the environment, set before main makes its first call of the
    // facility. ScenarioGaveGroups reads it there too, so a KVT_SCENARIO that was already set is
    // treated alike.
    if (opt == "--scenario") {
      if (*pszValue == '\0')
        *piExit = Usage("empty file name after", "--scenario");
      else
        setenv("KVT_SCENARIO", pszValue, 1);
    } else if (opt == "--intervals") {
      if (!ParseCount(pszValue, 1000000, &pArgs->ulIntervals))
        *piExit = Usage("--intervals takes a count from 0 to 1000000, not", pszValue);
    } else if (!ParseCount(pszValue, 65535, &pArgs->ulMs)) {
      *piExit = Usage("--interval-ms takes milliseconds from 0 to 65535, not", pszValue);
    }
    if (*piExit != 0) return false;
  }
  return true;
}

// The walk: each group's text block, in ascending block id order; false
// on a malformed block.
bool WalkGroups() {
  PARAM2 param;
  param.ulParam2 = 0;
  for (;;) {
    PVOID p = nullptr;
    ULONG cb = 0;
    // The walk passes the id of the last block read, starting from 0, and ends at the first call
    // that does not succeed.
    if (DosAliasPerfCtrs(PVW_ALIAS_TEXTBLOCK, param, &p, &cb) != NO_ERROR) break;
    Text t;
    if (!ReadText(static_cast<const BYTE *>(p), cb, &t)) {
      fprintf(stderr, "pvwalk: malformed text block after %u\n", static_cast<unsigned>(param.ulParam2));
      return false;
    }
    printf("group %u \"%s\": %zu counters\n", t.usGroup, t.group.c_str(), t.entries.size());
    // Stored before Follow is called, because the Block keeps a pointer to this Text and t is gone
    // after the loop's turn. From here on only stored may be used, as t has been moved from.
    Text &stored = g_groups[t.usGroup] = std::move(t);
    ULONG bid = Bid(stored.usGroup, 0);
    if (Follow(bid, stored.group, &stored))
      PrintValues(stored, g_blocks[bid].prev.data(), g_blocks[bid].prev.size(), "  ");
    // Done for a group whether or not its data block could be followed; a failure is printed and
    // the walk goes on.
    if (APIRET rc = DosConfigurePerf(PVW_CFG_BLOCK, bid, 0, 0, 0))
      printf("  configuring group %u failed, rc=%u\n", stored.usGroup, static_cast<unsigned>(rc));
    // Moves the walk on; without it the next call would ask for the same block again.
    param.ulParam2 = bid;
  }
  if (g_groups.empty()) printf("no groups\n");
  return true;
}

// A scenario that gives no groups did not load (the facility said why on
// standard error) or holds none: either way not what was asked for.
bool ScenarioGaveGroups() {
  // Makes sense only after WalkGroups has filled g_groups. An empty variable counts as no
  // scenario, and then a walk without groups is no error.
  const char *psz = getenv("KVT_SCENARIO");
  if (psz == nullptr || *psz == '\0' || !g_groups.empty()) return true;
  fprintf(stderr, "pvwalk: the scenario %s gives no groups\n", psz);
  return false;
}

// A queue semaphore attached, and the queue's size; false when either fails.
bool AttachQueue(HEV *phev, ULONG *pulQueueSize) {
  if (APIRET rc = DosCreateEventSem(nullptr, phev, DC_SEM_SHARED, FALSE)) {
    fprintf(stderr, "pvwalk: DosCreateEventSem failed, rc=%u\n", static_cast<unsigned>(rc));
    return false;
  }
  if (APIRET rc = DosConfigurePerf(PVW_CFG_ATTACH_QUEUE, *phev, 0, 0, 0)) {
    fprintf(stderr, "pvwalk: attaching the queue failed, rc=%u\n", static_cast<unsigned>(rc));
    return false;
  }
  PARAM2 param;
  param.ulParam2 = 0;
  // Asks for the size alone: no buffer and a length of 0, so "insufficient buffer" is an expected
  // answer. The caller sets *pulQueueSize to 0 first, so a call that leaves it untouched fails the
  // size test.
  APIRET rcSize = DosAliasPerfCtrs(PVW_ALIAS_MSGQUEUE, param, nullptr, pulQueueSize);
  if ((rcSize != NO_ERROR && rcSize != ERROR_INSUFFICIENT_BUFFER) || *pulQueueSize < sizeof(PRE)) {
    fprintf(stderr, "pvwalk: queue size query failed, rc=%u size=%u\n", static_cast<unsigned>(rcSize),
            static_cast<unsigned>(*pulQueueSize));
    return false;
  }
  return true;
}

// Prints the queued records, read only when the semaphore was posted.
void PrintQueue(HEV hev, std::vector<BYTE> *pQueue) {
  ULONG ulPosts = 0;
  // Resetting before the read means that a post arriving during the read counts for the next
  // interval and is not wiped out. Several posts still lead to one read, and "already reset" just
  // means that there were none.
  APIRET rc = DosResetEventSem(hev, &ulPosts);
  if (rc != NO_ERROR && rc != ERROR_ALREADY_RESET)
    fprintf(stderr, "pvwalk: resetting the queue semaphore failed, rc=%u\n", static_cast<unsigned>(rc));
  if (ulPosts == 0) return;
  std::vector<BYTE> &queue = *pQueue;
  PVOID p = queue.data();
  ULONG cb = 0;
  PARAM2 param;
  param.ulParam2 = static_cast<ULONG>(queue.size());
  rc = DosAliasPerfCtrs(PVW_ALIAS_MSGQUEUE, param, &p, &cb);
  if (rc != NO_ERROR) fprintf(stderr, "pvwalk: reading the queue failed, rc=%u\n", static_cast<unsigned>(rc));
  for (ULONG off = 0; rc == NO_ERROR && off + sizeof(PRE) <= cb;) {
    ULONG cbRec = GetLe32(queue.data() + off + offsetof(PRE, pre_ulTotLen));
    // A length below the header's size would stall the loop or split a record, and one past the
    // end would read beyond the data: with cb 100 and off 60, a length of 50 is refused as 40
    // bytes are left. The next record cannot be found without a good length, so reading stops.
    if (cbRec < sizeof(PRE) || cbRec > cb - off) {
      printf("  malformed record at %u\n", static_cast<unsigned>(off));
      break;
    }
    PrintRecord(queue.data() + off, cbRec);
    off += cbRec;
  }
}

// Each interval: the timer, the queued records, the values that changed.
void WatchIntervals(const Args &args, HEV hev, std::vector<BYTE> *pQueue) {
  QWORD qwPrev{};
  Warn("DosTmrQueryTime", DosTmrQueryTime(&qwPrev));
  for (unsigned long n = 1; n <= args.ulIntervals; ++n) {
    Warn("DosSleep", DosSleep(static_cast<ULONG>(args.ulMs)));
    QWORD qw{};
    Warn("DosTmrQueryTime", DosTmrQueryTime(&qw));
    // The ticks passed come from the low halves alone, where unsigned subtraction survives a
    // carry: from 0xFFFFFFF0 to 0x00000010 gives 32. This holds while fewer than 2^32 ticks pass
    // between two readings.
    printf("interval %lu: timer %" PRIu64 " (+%u ticks)\n", n, uint64_t(qw.ulHi) << 32 | qw.ulLo,
           static_cast<unsigned>(qw.ulLo - qwPrev.ulLo));
    qwPrev = qw;
    // The queue goes first: births add blocks and deaths remove theirs, so PrintChanges then works
    // on the blocks that remain.
    PrintQueue(hev, pQueue);
    PrintChanges();
  }
}

}  // namespace

int main(int argc, char **argv) {
  Args args;
  int iExit = 0;
  if (!ReadArgs(argc, argv, &args, &iExit)) return iExit;
  CHAR szWhy[256];
  // Checked before the timer and counter calls, so that a bad namespace ends with its own message
  // and the usage status.
  if (HostCheckNamespace(szWhy, sizeof szWhy) != NO_ERROR) {
    fprintf(stderr, "pvwalk: %s\n", szWhy);
    return kExitUsage;
  }
  ULONG ulHz = 0;
  if (APIRET rc = DosTmrQueryFreq(&ulHz)) {
    fprintf(stderr, "pvwalk: DosTmrQueryFreq failed, rc=%u\n", static_cast<unsigned>(rc));
    return kExitFailure;
  }
  printf("counter facility, timer %u Hz\n", static_cast<unsigned>(ulHz));
  // A failure here, as in the same call at the end, is only a warning and does not change the exit
  // status.
  Warn("DosConfigurePerf(0, 4)", DosConfigurePerf(PVW_CFG_REMOVE, 0, 0, 0, 0));
  if (!WalkGroups()) return kExitFailure;
  if (!ScenarioGaveGroups()) return kExitUsage;
  HEV hev = 0;
  ULONG ulQueueSize = 0;
  if (!AttachQueue(&hev, &ulQueueSize)) return kExitFailure;
  // Sized once from the facility's answer and used again for every interval; PrintQueue passes its
  // size along as the room there is.
  std::vector<BYTE> queue(ulQueueSize);
  printf("queue attached, %u bytes\n", static_cast<unsigned>(ulQueueSize));
  WatchIntervals(args, hev, &queue);
  Warn("DosConfigurePerf(0, 4)", DosConfigurePerf(PVW_CFG_REMOVE, 0, 0, 0, 0));
  // Closed last, since AttachQueue handed this semaphore to the facility.
  Warn("DosCloseEventSem", DosCloseEventSem(hev));
  return 0;
}
