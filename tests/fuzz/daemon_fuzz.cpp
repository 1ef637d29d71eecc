// Fuzz target for the collector daemon's handling of outside bytes: a
// configuration-pipe start request, then a buffer of counter-queue records
// walked into the registry and encoded into two delta streams (make fuzz).
//
// Input: the first CFG_MSG_SIZE bytes (or fewer) are the request as received;
// whatever follows is the queue buffer. Byte 0 (the request code, which the
// start-request reader never looks at) also sets up the run:
//   0x80  a delta buffer of 16 + 8 * (byte 0 & 0x3F) bytes instead of the full
//         KVT_DELTADATA_SIZE, which most streams overflow; it ends where its
//         allocation ends, so that a write past it lands in the redzone;
//   0x40  no group nodes of the fixture: the queue's own group births make
//         them, with text blocks from the fuzzer and, for the groups of the
//         scenario below, the facility's data blocks.
// Besides ASan and UBSan, checks abort on a start request that changes what
// it must not, a stream without its frame, and a node list that is broken or
// keeps dead nodes. With KVT_FUZZ_SEEDS naming a directory, the target first
// writes its seed inputs there.
#include <sanitizer/asan_interface.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "os2kvt.h"
#include "textblock.h"

static_assert(std::endian::native == std::endian::little, "the records are built in host order");

namespace {

// ---- Building records ------------------------------------------------------

using Bytes = std::vector<BYTE>;

void Put(Bytes &v, size_t off, const void *p, size_t cb) {
  if (v.size() < off + cb) v.resize(off + cb);
  memcpy(v.data() + off, p, cb);
}
void Put16(Bytes &v, size_t off, USHORT us) { Put(v, off, &us, sizeof us); }
void Put32(Bytes &v, size_t off, ULONG ul) { Put(v, off, &ul, sizeof ul); }

struct Entry {
  const char *pszName;
  ULONG ulFlags;  // a group's counter kind, or an instance entry's value
  USHORT usSize;  // bytes of the counter in the counter area
};

// A text block in the facility's layout (the test support builds it).
Bytes TextBlock(USHORT usGroup, USHORT usInstance, const char *pszGroup, std::initializer_list<Entry> entries) {
  std::vector<kvttest::TextEntry> v;
  for (const Entry &e : entries) v.push_back({e.ulFlags, e.usSize, e.pszName});
  return kvttest::BuildTextBlock(usGroup, usInstance, pszGroup, v);
}

// A data block: header and cbCounters bytes of counters, all 0.
Bytes DataBlock(USHORT usGroup, USHORT usInstance, ULONG cbCounters) {
  Bytes v(sizeof(PVWDBH) + cbCounters, 0);
  Put32(v, offsetof(PVWDBH, ulTotLen), static_cast<ULONG>(v.size()));
  Put16(v, offsetof(PVWDBH, bidID.usInstance), usInstance);
  Put16(v, offsetof(PVWDBH, bidID.usGroup), usGroup);
  Put32(v, offsetof(PVWDBH, ulReserved0), PVW_DB_NOCONFIG);
  return v;
}

// Appends one queue record (preamble and body) to a queue buffer.
void Record(Bytes &q, ULONG ulEntity, USHORT usGroup, USHORT usInstance, const Bytes &body) {
  size_t off = q.size();
  Put32(q, off + offsetof(PRE, pre_ulTotLen), static_cast<ULONG>(sizeof(PRE) + body.size()));
  Put16(q, off + offsetof(PRE, pre_bidID.bid_usInstance), usInstance);
  Put16(q, off + offsetof(PRE, pre_bidID.bid_usGroup), usGroup);
  Put32(q, off + offsetof(PRE, pre_ulEntityType), ulEntity);
  Put32(q, off + offsetof(PRE, pre_tmStamp.qw_ulLo), 0x1000);
  Put32(q, off + sizeof(PRE) - 4, 0);
  if (!body.empty()) Put(q, off + sizeof(PRE), body.data(), body.size());
}

// ---- The fixture: group nodes made before every input ------------------------

// The groups whose table entries start enabled and that get a group node with
// a data block per input. Their counters cover every kind, of the sizes the
// facility gives them, and one kind the encoder does not know. The THD and
// FIL group nodes never report (they have no instance text block); they are
// there for the births of their instances.
struct Fixture {
  const char *pszName;
  USHORT usGroup;  // the block id's group, as births name it
  Bytes txt;       // the group text block
  Bytes data;      // its data block, rewritten per input
};

std::vector<Fixture> &Fixtures() {
  static std::vector<Fixture> v = [] {
    std::vector<Fixture> f;
    auto Add = [&f](const char *pszName, USHORT usGroup, std::initializer_list<Entry> entries) {
      ULONG cb = 0;
      for (const Entry &e : entries) cb += e.usSize;
      f.push_back({pszName, usGroup, TextBlock(usGroup, 0, pszName, entries), DataBlock(usGroup, 0, cb)});
    };
    Add("CPU", 1, {{"busy", TBN_FL_CT_TIMR, 8}, {"idle", PERF_IDLE_TIMER, 8}});
    Add("MEM", 2,
        {{"free", PERF_CTR_STATE, 4},
         {"committed", PERF_BULK_CTR_STATE, 4},
         {"faults", TBN_FL_CT_CNT, 4},
         {"squares", TBN_FL_CT_SUMSQ, 4},
         {"", TBN_FL_UNKNOWN, 4}});
    Add("DISK 01", 3,
        {{"reads", TBN_FL_CT_CNT, 4},
         {"queue", TBN_FL_CT_QLEN, 12},
         {"bulk", TBN_FL_CT_BULKCT, 8},
         {"busy state", PERF_TMR_STATE, 8},
         {"future", 12, 4}});
    Add("THD", 4, {{"cpu time", TBN_FL_CT_TIMR, 8}, {"switches", TBN_FL_CT_CNT, 4}});
    Add("FIL", 5, {{"reads", TBN_FL_CT_CNT, 4}, {"bytes", TBN_FL_CT_CNT, 4}, {"open", PERF_BULK_CTR_STATE, 4}});
    Add("", 7, {{"", TBN_FL_CT_CNT, 4}});
    // A data block shorter than its text block says: the counters past its
    // end must read as 0, never from beyond the block.
    Add("COM1", 8, {{"bytes", TBN_FL_CT_CNT, 4}, {"state", PERF_CTR_STATE, 4}, {"busy", TBN_FL_CT_TIMR, 8}});
    Bytes &com = f.back().data;
    com = Bytes(com.begin(), com.end() - 6);  // allocated to its new size, so ASan sees its end
    Put32(com, offsetof(PVWDBH, ulTotLen), static_cast<ULONG>(com.size()));
    return f;
  }();
  return v;
}

const Bytes &GroupText(const char *pszName) {
  for (const Fixture &f : Fixtures())
    if (strcmp(f.pszName, pszName) == 0) return f.txt;
  abort();
}

USHORT g_ausEnabled[GROUP_SLOTS];  // the table's enabled flags after set-up
BYTE *g_pbRequest;                 // CFG_MSG_SIZE bytes, as the pipe buffer
BYTE *g_pbDelta;                   // KVT_DELTADATA_SIZE bytes

// A failed check: abort so that libFuzzer keeps the input.
#define FUZZ_CHECK(cond, ...)                                    \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "daemon_fuzz: check failed: " #cond ": "); \
      fprintf(stderr, __VA_ARGS__);                              \
      fprintf(stderr, "\n");                                     \
      abort();                                                   \
    }                                                            \
  } while (0)

// The counters move between streams so that the group nodes report, in the
// difference form, values that wrap and timers that run.
void MoveCounters(ULONG ulPass) {
  for (Fixture &f : Fixtures()) {
    for (size_t off = sizeof(PVWDBH); off + 4 <= f.data.size(); off += 4) {
      ULONG ul;
      memcpy(&ul, f.data.data() + off, sizeof ul);
      ul = ulPass == 0 ? 0xFFFFFFF0u + static_cast<ULONG>(off) : ul + ulPass * 0x11u;
      memcpy(f.data.data() + off, &ul, sizeof ul);
    }
    if (ulPass == 2 && f.data.size() >= sizeof(PVWDBH) + 8) f.data[sizeof(PVWDBH) + 7] |= 0x80;  // a running timer
  }
}

void AddGroupNodes() {
  for (Fixture &f : Fixtures()) {
    NODE *pNode = nullptr;
    ULONG rc =
        AddNode(NODE_GROUP, reinterpret_cast<PVWTBH *>(f.txt.data()), static_cast<ULONG>(f.txt.size()),
                reinterpret_cast<PVWDBH *>(f.data.data()), static_cast<ULONG>(f.data.size()), nullptr, 0, &pNode);
    FUZZ_CHECK(rc == 0 && pNode != nullptr, "group node \"%s\" not made (rc %lu)", f.pszName,
               static_cast<unsigned long>(rc));
  }
}

// ---- Checks ---------------------------------------------------------------------

// Whether the received names region holds pszName, NUL-terminated, starting
// at a name boundary: what any entry newly enabled must have been named by.
bool NamedInRequest(const BYTE *pb, ULONG cb, PCSZ pszName) {
  size_t cbName = strlen(pszName) + 1;
  for (ULONG off = CFG_START_NAMES; off + cbName <= cb; ++off) {
    if (off > CFG_START_NAMES && pb[off - 1] != '\0') continue;
    if (memcmp(pb + off, pszName, cbName) == 0) return true;
  }
  return false;
}

void CheckRequest(const BYTE *pb, ULONG cb, ULONG rc, USHORT gpBefore, const USHORT *pausBefore) {
  FUZZ_CHECK(rc == CFG_RET_OK || rc == CFG_RET_INTERVAL, "ReadStartRequest returned %lu",
             static_cast<unsigned long>(rc));
  bool bChanged = false;
  for (int i = 0; i < GROUP_SLOTS; ++i) {
    FUZZ_CHECK(!pausBefore[i] || Group[i].enabled, "slot %d was disabled by a start request", i);
    if (Group[i].enabled && !pausBefore[i]) {
      bChanged = true;
      FUZZ_CHECK(NamedInRequest(pb, cb, Group[i].pszName), "slot %d (\"%s\") enabled but not named in %lu bytes", i,
                 Group[i].pszName, static_cast<unsigned long>(cb));
    }
  }
  if (rc == CFG_RET_INTERVAL) {
    FUZZ_CHECK(!bChanged && Server.gp == gpBefore, "a refused start request changed the interval or the groups");
  } else if (cb >= 3) {
    USHORT usSeconds;
    memcpy(&usSeconds, pb + 1, sizeof usSeconds);
    FUZZ_CHECK(usSeconds <= CFG_MAX_SECONDS, "interval %u s accepted", usSeconds);
    FUZZ_CHECK(Server.gp == usSeconds * 1000u, "interval %u s gave gp %u", usSeconds, Server.gp);
  }
}

// The stream's frame: its length in range, the elapsed ticks, the end marker.
void CheckStream(ULONG PerfCurr, ULONG PerfPrev) {
  ULONG ulLen, ulTicks;
  memcpy(&ulLen, Server.pDeltaData, sizeof ulLen);
  memcpy(&ulTicks, Server.pDeltaData + 4, sizeof ulTicks);
  FUZZ_CHECK(ulLen >= 10 && ulLen <= Server.ulBufSize, "stream length %lu in a %lu-byte buffer",
             static_cast<unsigned long>(ulLen), static_cast<unsigned long>(Server.ulBufSize));
  FUZZ_CHECK(ulTicks == PerfCurr - PerfPrev, "elapsed ticks %lu", static_cast<unsigned long>(ulTicks));
  FUZZ_CHECK(Server.pDeltaData[ulLen - 2] == 0xFF && Server.pDeltaData[ulLen - 1] == 0xFF, "no end marker at %lu",
             static_cast<unsigned long>(ulLen - 2));
}

// The list's links agree both ways; with bNoDead, no dead node is left.
void CheckList(bool bNoDead) {
  ULONG cNodes = 0;
  for (NODE *pNode = Collect.sQ.pNext; pNode != &Collect.sQ; pNode = pNode->pNext) {
    FUZZ_CHECK(pNode->pNext->pPrev == pNode && pNode->pPrev->pNext == pNode, "broken links at node %lu",
               static_cast<unsigned long>(cNodes));
    FUZZ_CHECK(!bNoDead || pNode->usState != NODE_DEAD, "dead node %lu left after a stream with room",
               static_cast<unsigned long>(cNodes));
    FUZZ_CHECK(++cNodes < 1000000, "the list does not end");
  }
}

// ---- Seeds ------------------------------------------------------------------------

Bytes StartRequest(BYTE bCode, USHORT usSeconds, std::initializer_list<const char *> names, bool bFull) {
  Bytes v;
  v.push_back(bCode);
  Put16(v, 1, usSeconds);
  Put16(v, 3, static_cast<USHORT>(names.size()));
  for (const char *psz : names) Put(v, v.size(), psz, strlen(psz) + 1);
  v.push_back(0);
  v.push_back(0);
  if (bFull) v.resize(CFG_MSG_SIZE, 0);
  return v;
}

Bytes ThdText(USHORT usInstance, const char *pszName) {
  return TextBlock(4, usInstance, "THD", {{pszName, 0, 0}, {"pid", 412, 0}, {"tid", usInstance, 0}});
}

Bytes Counters(USHORT usGroup, USHORT usInstance, std::initializer_list<ULONG> values) {
  Bytes v = DataBlock(usGroup, usInstance, static_cast<ULONG>(values.size() * 4));
  size_t off = sizeof(PVWDBH);
  for (ULONG ul : values) {
    Put32(v, off, ul);
    off += 4;
  }
  return v;
}

void WriteSeed(const std::string &dir, const char *pszName, const Bytes &req, const Bytes &queue) {
  std::string path = dir + "/seed-" + pszName;
  FILE *pf = fopen(path.c_str(), "wb");
  if (pf == nullptr) {
    perror(path.c_str());
    return;
  }
  if (fwrite(req.data(), 1, req.size(), pf) != req.size() ||
      (!queue.empty() && fwrite(queue.data(), 1, queue.size(), pf) != queue.size()))
    perror(path.c_str());
  fclose(pf);
}

void WriteSeeds(const std::string &dir) {
  mkdir(dir.c_str(), 0777);
  WriteSeed(dir, "request", StartRequest(CFG_REQ_START, 5, {"CPU", "MEM", "DISK 01"}, false), {});
  WriteSeed(dir, "request-long-interval", StartRequest(CFG_REQ_START, 66, {"COM1"}, false), {});

  Bytes req = StartRequest(CFG_REQ_START, 1, {"THD", "FIL", "DISK 02"}, true);
  Bytes q;
  Record(q, PRE_BIRTH, 4, 1, ThdText(1, "main"));
  WriteSeed(dir, "thd-birth", req, q);

  q.clear();
  Record(q, PRE_BIRTH, 4, 2, ThdText(2, "worker"));
  Record(q, PRE_DEATH, 4, 2, Counters(4, 2, {370000, 0, 41}));
  Record(q, PRE_BIRTH, 5, 1,
         TextBlock(5, 1, "FIL",
                   {{"app.log", 0, 0}, {"pid", 412, 0}, {"tid", 2, 0}, {"mode", 1, 0}, {"/var/log/app.log", 0, 0}}));
  Record(q, PRE_DEATH, 5, 1, Counters(5, 1, {20, 81920}));
  WriteSeed(dir, "births-and-deaths", req, q);

  // The scenario's live instances and groups: real data blocks.
  q.clear();
  Record(q, PRE_BIRTH, 4, 1, ThdText(1, "main"));
  Record(q, PRE_BIRTH, 3, 1, TextBlock(3, 1, "DISK 01", {{"sda", 0, 0}}));
  Record(q, PRE_BIRTH, 3, 0, GroupText("DISK 01"));
  Record(q, PRE_DEATH, 3, 1, Counters(3, 1, {10, 0, 0, 3}));
  Record(q, PRE_DEATH, 4, 1, Counters(4, 1, {1, 2}));
  WriteSeed(dir, "aliased", req, q);
  q.clear();
  Record(q, PRE_BIRTH, 4, 0, TextBlock(4, 0, "THD", {{"cpu time", TBN_FL_CT_TIMR, 8}, {"switches", 0, 4}}));
  Record(q, PRE_BIRTH, 3, 0, GroupText("DISK 01"));
  Record(q, PRE_BIRTH, 4, 1, ThdText(1, "main"));
  Record(q, PRE_BIRTH, 3, 1, TextBlock(3, 1, "DISK 01", {{"sda", 0, 0}}));
  Record(q, PRE_DEATH, 4, 1, Counters(4, 1, {1, 2, 3}));
  Record(q, PRE_DEATH, 3, 1, Counters(3, 1, {10, 0, 0, 3}));
  req[0] = 0x40 | CFG_REQ_START;
  WriteSeed(dir, "aliased-own-groups", req, q);
  req[0] = CFG_REQ_START;

  q.clear();
  Record(q, PRE_BIRTH, 4, 0, TextBlock(4, 0, "THD", {{"cpu time", TBN_FL_CT_TIMR, 8}, {"switches", 0, 4}}));
  Record(q, PRE_BIRTH, 2, 1, TextBlock(2, 1, "MEM", {{"pool", 0, 0}}));
  Record(q, PRE_BIRTH, 3, 1, TextBlock(3, 1, "DISK 01", {{"sda", 0, 0}}));
  Record(q, PRE_DEATH, 3, 1, Counters(3, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9}));
  Record(q, PRE_BIRTH, 7, 3, TextBlock(7, 3, "", {}));
  Record(q, PRE_SNAPSHOT, 4, 0, {});
  Record(q, PRE_MARK | PRE_QUEOVERFLOW, 1, 0, {});
  Record(q, 0, 1, 0, {});
  Record(q, PRE_DEATH, 2, 1, Counters(2, 1, {}));
  WriteSeed(dir, "kinds", req, q);
  req[0] = 0x80 | 2;  // a delta buffer too small for the stream
  WriteSeed(dir, "kinds-small-buffer", req, q);
}

// The counter facility serves a small scenario, so that births of its live
// instances (THD 4:1 and DISK 01 3:1, laid out as the fixture's groups) and
// of its groups alias real data blocks; every other block id has none. The
// file is read at the facility's first call, made here, and removed then.
const char kScenario[] = R"({
  "sleep": "virtual",
  "groups": [
    { "name": "THD", "group": 4,
      "counters": [ {"name": "cpu time", "kind": 1, "size": 8}, {"name": "switches", "kind": 0, "size": 4} ],
      "values": [ 5000, 7 ] },
    { "name": "DISK 01", "group": 3,
      "counters": [ {"name": "reads", "kind": 0, "size": 4}, {"name": "queue", "kind": 2, "size": 12},
                    {"name": "bulk", "kind": 4, "size": 8}, {"name": "busy state", "kind": 7, "size": 8},
                    {"name": "future", "kind": 12, "size": 4} ] }
  ],
  "events": [
    {"interval": 0, "birth": {"group": 4, "instance": 1,
       "text": [{"name": "main"}, {"name": "pid", "flags": 412}, {"name": "tid", "flags": 1}],
       "values": [-4000, 3]}},
    {"interval": 0, "birth": {"group": 3, "instance": 1, "text": [{"name": "sda"}],
       "values": [9, [-100, 2], 300, 400, 0]}}
  ]
})";

void LoadScenario() {
  const char *pszTmp = getenv("TMPDIR");
  std::string path = std::string(pszTmp && *pszTmp ? pszTmp : "/tmp") + "/kvt-fuzz-XXXXXX";
  int fd = mkstemp(path.data());
  FILE *pf = fd < 0 ? nullptr : fdopen(fd, "w");
  if (pf == nullptr || fputs(kScenario, pf) < 0 || fclose(pf) != 0) {
    perror("daemon_fuzz: scenario file");
    abort();
  }
  setenv("KVT_SCENARIO", path.c_str(), 1);
  PARAM2 param;
  param.bidParam2.usGroup = 4;
  param.bidParam2.usInstance = 1;
  PVOID pData = nullptr;
  ULONG ulLen = 0;
  APIRET rc = DosAliasPerfCtrs(PVW_ALIAS_DATABLOCK, param, &pData, &ulLen);
  unlink(path.c_str());
  FUZZ_CHECK(rc == NO_ERROR && ulLen == DBH_LEN + 12, "the scenario's instance 4:1 has no data block (rc %lu)",
             static_cast<unsigned long>(rc));
  (void)DosFreeMem(pData);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The daemon's console lines (one per idle timer reported) would drown
  // libFuzzer's own, which go to standard error.
  if (freopen("/dev/null", "w", stdout) == nullptr) perror("daemon_fuzz: stdout");
  LoadScenario();
  ResetDaemonState();
  for (int i = 0; i < GROUP_SLOTS && Group[i].usOrdNum != GROUP_END; ++i) {
    for (const Fixture &f : Fixtures())
      if (strcmp(Group[i].pszName, f.pszName) == 0) Group[i].enabled = 1;
  }
  for (int i = 0; i < GROUP_SLOTS; ++i) g_ausEnabled[i] = Group[i].enabled;
  g_pbRequest = static_cast<BYTE *>(malloc(CFG_MSG_SIZE));
  g_pbDelta = static_cast<BYTE *>(malloc(KVT_DELTADATA_SIZE));
  if (g_pbRequest == nullptr || g_pbDelta == nullptr) abort();
  if (const char *pszDir = getenv("KVT_FUZZ_SEEDS")) WriteSeeds(pszDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Every input starts from the same state: the daemon's as the process
  // starts it, the set-up's enabled groups and fresh group nodes.
  ResetDaemonState();
  for (int i = 0; i < GROUP_SLOTS; ++i) Group[i].enabled = g_ausEnabled[i];
  BYTE bSetUp = size ? data[0] : 0;
  MoveCounters(0);
  if (!(bSetUp & 0x40)) AddGroupNodes();

  // The request: the bytes after the received ones are poisoned, so that a
  // read past the message is reported, as it would read stale pipe data.
  auto cbReq = static_cast<ULONG>(size < CFG_MSG_SIZE ? size : CFG_MSG_SIZE);
  memset(g_pbRequest, 0, CFG_MSG_SIZE);
  if (cbReq) memcpy(g_pbRequest, data, cbReq);
  USHORT ausBefore[GROUP_SLOTS];
  for (int i = 0; i < GROUP_SLOTS; ++i) ausBefore[i] = Group[i].enabled;
  USHORT gpBefore = Server.gp;
  ASAN_POISON_MEMORY_REGION(g_pbRequest + cbReq, CFG_MSG_SIZE - cbReq);
  ULONG rc = ReadStartRequest(g_pbRequest, cbReq);
  ASAN_UNPOISON_MEMORY_REGION(g_pbRequest + cbReq, CFG_MSG_SIZE - cbReq);
  CheckRequest(g_pbRequest, cbReq, rc, gpBefore, ausBefore);

  // The queue buffer, exactly as long as the records read; freed before the
  // streams, since the daemon overwrites it with the next read.
  size_t cbQueue = size - cbReq;
  auto *pbQueue = static_cast<BYTE *>(malloc(cbQueue ? cbQueue : 1));
  if (pbQueue == nullptr) abort();
  if (cbQueue) memcpy(pbQueue, data + cbReq, cbQueue);
  WalkQueue(pbQueue, static_cast<ULONG>(cbQueue));
  free(pbQueue);
  CheckList(false);

  // Two streams: births and deaths, then what changed since; the timer's low
  // word wraps between them.
  Server.ulBufSize = bSetUp & 0x80 ? 16 + (bSetUp & 0x3F) * 8u : KVT_DELTADATA_SIZE;
  Server.pDeltaData = g_pbDelta + KVT_DELTADATA_SIZE - Server.ulBufSize;
  MoveCounters(1);
  EncodeDeltas(0xFFFFFF00u, 0xFFFF0000u);
  CheckStream(0xFFFFFF00u, 0xFFFF0000u);
  CheckList(Server.ulBufSize == KVT_DELTADATA_SIZE);
  MoveCounters(2);
  EncodeDeltas(0x00000400u, 0xFFFFFF00u);
  CheckStream(0x00000400u, 0xFFFFFF00u);
  CheckList(Server.ulBufSize == KVT_DELTADATA_SIZE);

  FreeRegistry();
  FUZZ_CHECK(Collect.sQ.pNext == &Collect.sQ && Collect.sQ.pPrev == &Collect.sQ,
             "the list is not empty after FreeRegistry");
  return 0;
}
