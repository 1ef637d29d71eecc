// The counter facility through its two calls and the sleep and timer that
// drive it, against small scenario files. The scenario loads once per
// process, so every TEST uses its own (ctest runs each TEST in a process).
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hostdiag.h"
#include "os2.h"
#include "pv.h"
#include "support.h"
#include "textblock.h"

namespace {

// Loads scenario text as this process's facility (empty: no scenario);
// false, and the test is skipped, when another test of this process has
// used the facility already.
bool UseScenario(const std::string &text) {
  // The flag lives as long as the process and is set before the file is written, so the first
  // caller uses up the process's one turn even if its test fails later.
  static bool bUsed = false;
  if (bUsed) return false;
  bUsed = true;
  if (text.empty()) {
    // Unset rather than set to an empty string, so that a value inherited from the shell cannot
    // reach the facility.
    unsetenv("KVT_SCENARIO");
    return true;
  }
  // The environment carries only a path, so the file has to be written before the test makes its
  // first facility call; a test may build its text earlier, but must not call the facility before
  // SCENARIO.
  std::string path = kvttest::WriteFile(kvttest::TempDir(), "scenario.json", text);
  setenv("KVT_SCENARIO", path.c_str(), 1);
  return true;
}
// A macro, because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper and the test body would run on. The do-while makes it a single statement.
#define SCENARIO(text)                                                                   \
  do {                                                                                   \
    if (!UseScenario(text)) GTEST_SKIP() << "needs a process of its own (run by ctest)"; \
  } while (0)

// Puts the value together byte by byte, low byte first, so p needs no alignment and the host's
// byte order does not matter: 78 56 34 12 gives 0x12345678.
uint32_t Get32(const BYTE *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Get16(const BYTE *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Wraps the one number DosAliasPerfCtrs takes beside its command. For text and data blocks it is a
// block id, for the message queue the size of the caller's buffer.
PARAM2 Param(ULONG ul) {
  PARAM2 p;
  p.ulParam2 = ul;
  return p;
}
// The group is the high word and the instance the low one, so ids sort by group first: Bid(4, 7)
// is 0x00040007, above every id of group 3. An instance of 0 names the group itself.
ULONG Bid(USHORT usGroup, USHORT usInstance) { return ULONG(usGroup) << 16 | usInstance; }

// Joins both words of the timer, so that differences stay right when the low word wraps:
// 4294967000 + 32768 is read as high word 1, low word 32472.
uint64_t Now() {
  QWORD qw{};
  EXPECT_EQ(DosTmrQueryTime(&qw), NO_ERROR);
  return uint64_t(qw.ulHi) << 32 | qw.ulLo;
}

// Gives the block that follows bid in the walk, not the block of bid itself: TextBlock(0) is the
// first group's. The result is a copy, and it is empty, with the test marked as failed, when the
// call gives no block.
std::vector<BYTE> TextBlock(ULONG bid) {
  PVOID p = nullptr;
  ULONG cb = 0;
  EXPECT_EQ(DosAliasPerfCtrs(PVW_ALIAS_TEXTBLOCK, Param(bid), &p, &cb), NO_ERROR);
  if (p == nullptr) return {};
  return std::vector<BYTE>(static_cast<BYTE *>(p), static_cast<BYTE *>(p) + cb);
}

// Returns the facility's own mapping, not a copy, so a pointer kept by a test shows the values
// that later intervals write. It may be null after a failure, since EXPECT_EQ does not stop the
// test; callers check it before reading.
BYTE *DataBlock(ULONG bid, ULONG *pcb = nullptr) {
  PVOID p = nullptr;
  ULONG cb = 0;
  EXPECT_EQ(DosAliasPerfCtrs(PVW_ALIAS_DATABLOCK, Param(bid), &p, &cb), NO_ERROR);
  if (pcb) *pcb = cb;
  return static_cast<BYTE *>(p);
}

// One queue record taken apart. In memory it is a 20-byte preamble: length at 0, instance at 4,
// group at 6, entity at 8, the stamp's low word at 12 and high word at 16. The body is whatever
// follows, and may be empty.
struct Record {
  ULONG ulEntity;
  USHORT usGroup, usInstance;
  uint64_t ullStamp;
  std::vector<BYTE> body;
};

// Splits a read's bytes into records; every record must lie inside.
std::vector<Record> Split(const BYTE *p, ULONG cb) {
  std::vector<Record> v;
  // The length field is the only link to the next record, and it counts the preamble too, so a
  // bare record moves off by 20.
  for (ULONG off = 0; off < cb;) {
    EXPECT_GE(cb - off, sizeof(PRE));
    ULONG cbRec = Get32(p + off);
    EXPECT_GE(cbRec, sizeof(PRE));
    EXPECT_LE(cbRec, cb - off);
    EXPECT_EQ(cbRec % 4, 0u) << "records keep 4-byte alignment";
    // The expectations above only record a failure. This test is what ends the loop: a length of 0
    // would otherwise repeat for ever, and one past the end would copy bytes outside the buffer.
    if (cbRec < sizeof(PRE) || cbRec > cb - off) break;
    const BYTE *r = p + off;
    v.push_back(Record{Get32(r + 8), Get16(r + 6), Get16(r + 4), uint64_t(Get32(r + 16)) << 32 | Get32(r + 12),
                       std::vector<BYTE>(r + 20, r + cbRec)});
    off += cbRec;
  }
  return v;
}

// Reads as many whole records as fit cbBuf and takes them off the queue. An empty queue is a
// success with 0 bytes, which comes back as an empty vector.
std::vector<Record> ReadQueue(ULONG cbBuf = 65536) {
  std::vector<BYTE> buf(cbBuf);
  PVOID p = buf.data();
  // Starts at a wrong length so that a call which leaves cb alone cannot pass for an empty read.
  // With a 64-byte buffer 12345 breaks the limit below; with the default size the zeroed buffer
  // gives Split a record of length 0.
  ULONG cb = 12345;
  EXPECT_EQ(DosAliasPerfCtrs(PVW_ALIAS_MSGQUEUE, Param(cbBuf), &p, &cb), NO_ERROR);
  EXPECT_LE(cb, cbBuf);
  return Split(buf.data(), cb);
}

// Looks at the posts since the last reset without clearing them, so it can be called repeatedly.
ULONG PostCount(HEV hev) {
  ULONG ul = 0;
  EXPECT_EQ(DosQueryEventSem(hev, &ul), NO_ERROR);
  return ul;
}

// Tests call this without knowing whether a post has come in, so a semaphore that is already reset
// counts as success.
void Reset(HEV hev) {
  ULONG ul = 0;
  APIRET rc = DosResetEventSem(hev, &ul);
  EXPECT_TRUE(rc == NO_ERROR || rc == ERROR_ALREADY_RESET) << rc;
}

// Creates the semaphore unposted, so a count seen afterwards comes from the facility. The attach
// also makes the calling thread the one whose DosSleep calls count as intervals; it must therefore
// run on the thread that will sleep.
HEV Attach() {
  HEV hev = 0;
  EXPECT_EQ(DosCreateEventSem(nullptr, &hev, DC_SEM_SHARED, FALSE), NO_ERROR);
  EXPECT_EQ(DosConfigurePerf(256, 0, hev, 0, 0, 0), NO_ERROR);
  return hev;
}

// An instance text block as the layout gives it: header, entries, names
// (group name first), padded with NULs to a multiple of 4.
std::vector<BYTE> ExpectedText(USHORT usGroup, USHORT usInstance, const char *pszGroup,
                               const std::vector<kvttest::TextEntry> &entries) {
  std::vector<BYTE> v = kvttest::BuildTextBlock(usGroup, usInstance, pszGroup, entries);
  while (v.size() % 4) v.push_back(0);
  return v;
}

// The fields of a text block, read within its cb bytes.
kvttest::TextFields ReadText(const void *p, size_t cb) {
  kvttest::TextFields t = kvttest::ReadTextBlock(p, cb);
  EXPECT_EQ(t.fault, "");
  return t;
}

TEST(PerfWalk, AscendingBlockIdsAndTextBlockLayout) {
  // The groups are listed as 7, 3, 5, so a walk in file order would show up. Group 5 has no data
  // block and must still appear, because the walk concerns text blocks.
  SCENARIO(R"({"groups": [
    {"name": "MEM", "group": 7, "counters": []},
    {"name": "CPU", "group": 3, "counters": [{"name": "busy", "kind": 1, "size": 8}, {"kind": 9, "size": 4}]},
    {"name": "DISK 01", "group": 5, "data": false, "counters": [{"name": "q", "kind": 2, "size": 16}]}]})");
  std::vector<USHORT> order;
  ULONG bid = 0;
  PVOID p = nullptr;
  ULONG cb = 0;
  APIRET rc;
  // Each call returns the first group above bid, so feeding back the id just received steps
  // through 3, 5 and 7 until the call reports the end.
  while ((rc = DosAliasPerfCtrs(PVW_ALIAS_TEXTBLOCK, Param(bid), &p, &cb)) == NO_ERROR) {
    kvttest::TextFields t = ReadText(p, cb);
    EXPECT_EQ(t.usInstance, 0u) << "the walk returns groups only";
    order.push_back(t.usGroup);
    bid = Bid(t.usGroup, t.usInstance);
  }
  EXPECT_EQ(rc, static_cast<APIRET>(PVW_ERROR_NO_MORE_BLOCKS));
  EXPECT_EQ(order, (std::vector<USHORT>{3, 5, 7}));

  // The second counter has no name in the scenario; it keeps its entry, with an empty name.
  EXPECT_EQ(TextBlock(0), ExpectedText(3, 0, "CPU", {{1, 8, "busy"}, {9, 4, ""}}));
  EXPECT_EQ(TextBlock(Bid(3, 0)), ExpectedText(5, 0, "DISK 01", {{2, 16, "q"}}));
  // 0x00050009 lies above group 5's own id 0x00050000 and below 0x00070000, so group 7 is next.
  EXPECT_EQ(TextBlock(Bid(5, 9)), ExpectedText(7, 0, "MEM", {})) << "an instance id walks on to the next group";

  // The block stays where it was, readable, for the whole process.
  PVOID p1 = nullptr, p2 = nullptr;
  ASSERT_EQ(DosAliasPerfCtrs(PVW_ALIAS_TEXTBLOCK, Param(0), &p1, &cb), NO_ERROR);
  ASSERT_EQ(DosAliasPerfCtrs(PVW_ALIAS_TEXTBLOCK, Param(0), &p2, &cb), NO_ERROR);
  EXPECT_EQ(p1, p2);
}

TEST(PerfData, HeaderValuesAndPageAlignment) {
  SCENARIO(R"({"groups": [{"name": "CPU", "group": 3, "reserved0": 4,
    "counters": [{"kind": 0, "size": 4}, {"kind": 1, "size": 8}], "values": [305419896, -2]}]})");
  ULONG cb = 0;
  BYTE *pb = DataBlock(Bid(3, 0), &cb);
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pb) % 4096, 0u);
  // A 24-byte header, then the counters packed without gaps: 4 + 8 = 12.
  EXPECT_EQ(cb, 24u + 12);
  // The header holds the length (36) at 0, the instance at 4, the group at 6 and reserved0 at 8.
  // The values start at 24, low byte first: 305419896 is 0x12345678, and -2 is sign-extended over
  // all eight bytes of its counter.
  const std::vector<BYTE> want = {36,   0,    0,    0,    0,    0,    3,    0,    4,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                                  0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::vector<BYTE>(pb, pb + cb), want);
  // The same block again, and DosFreeMem on the page of its counters
  // releases it (once).
  EXPECT_EQ(DataBlock(Bid(3, 0)), pb);
  // Rounding pb + 24 down to its page gives pb again, since the block starts on a page boundary. A
  // reader that kept only the address of the counters can free the block this way.
  EXPECT_EQ(DosFreeMem(reinterpret_cast<PVOID>(reinterpret_cast<uintptr_t>(pb + 24) & ~uintptr_t{4095})), NO_ERROR);
  // The block was aliased twice but freed once, and that was enough: aliases of one block are not
  // counted.
  EXPECT_EQ(DosFreeMem(pb), static_cast<APIRET>(ERROR_INVALID_ADDRESS));
}

TEST(PerfData, AliasFailures) {
  SCENARIO(R"({"groups": [{"name": "A", "group": 3, "data": false, "counters": [{"kind": 0, "size": 4}]},
                          {"name": "B", "group": 4, "alias_fail": 8, "counters": []}]})");
  PVOID p = nullptr;
  ULONG cb = 0;
  // Three ways to have no block give the same error: a group declared without data, an unknown
  // group 9, and an instance that group 3 does not have. Group 4 instead returns the number given
  // as its alias_fail.
  EXPECT_EQ(DosAliasPerfCtrs(PVW_ALIAS_DATABLOCK, Param(Bid(3, 0)), &p, &cb), static_cast<APIRET>(PVW_ERROR_NO_BLOCK));
  EXPECT_EQ(DosAliasPerfCtrs(PVW_ALIAS_DATABLOCK, Param(Bid(4, 0)), &p, &cb), 8u);
  EXPECT_EQ(DosAliasPerfCtrs(PVW_ALIAS_DATABLOCK, Param(Bid(9, 0)), &p, &cb), static_cast<APIRET>(PVW_ERROR_NO_BLOCK));
  EXPECT_EQ(DosAliasPerfCtrs(PVW_ALIAS_DATABLOCK, Param(Bid(3, 1)), &p, &cb), static_cast<APIRET>(PVW_ERROR_NO_BLOCK));
  // The failed calls have to leave the caller's pointer as it was.
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(DosAliasPerfCtrs(12, Param(0), &p, &cb), static_cast<APIRET>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(DosAliasPerfCtrs(PVW_ALIAS_TEXTBLOCK, Param(0), nullptr, &cb),
            static_cast<APIRET>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(DosAliasPerfCtrs(PVW_ALIAS_TEXTBLOCK, Param(0), &p, nullptr), static_cast<APIRET>(ERROR_INVALID_PARAMETER));
  // A size of 0 with a null buffer is a proper query for the queue size, as the last call here
  // shows; what makes this one invalid is the null length pointer.
  EXPECT_EQ(DosAliasPerfCtrs(PVW_ALIAS_MSGQUEUE, Param(0), nullptr, nullptr),
            static_cast<APIRET>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(DosAliasPerfCtrs(PVW_ALIAS_MSGQUEUE, Param(64), nullptr, &cb),
            static_cast<APIRET>(ERROR_INVALID_PARAMETER));
  ULONG ulSize = 0;
  // The size query answers through the length and still returns an error code, so a caller must
  // take this code as the normal reply.
  EXPECT_EQ(DosAliasPerfCtrs(PVW_ALIAS_MSGQUEUE, Param(0), nullptr, &ulSize),
            static_cast<APIRET>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(ulSize, 65536u) << "the default queue size";
}

TEST(PerfConfigure, CallsAndInjectedFailures) {
  // The keys of configure_fail are the first two arguments of DosConfigurePerf: "0,3" makes the
  // call with 0, 3 return 31.
  SCENARIO(R"({"queue_size": 4000,
    "configure_fail": {"0,3": 31, "1,1": 5},
    "groups": [{"name": "A", "group": 3, "counters": []}, {"name": "B", "group": 4, "config_fail": 6, "counters": []}]})");
  EXPECT_EQ(DosConfigurePerf(0, 4, 0, 0, 0, 0), NO_ERROR);
  EXPECT_EQ(DosConfigurePerf(32, 0, 0, 0, 0, 0), NO_ERROR);
  EXPECT_EQ(DosConfigurePerf(0, 3, 0, 0, 0, 0), 31u);
  EXPECT_EQ(DosConfigurePerf(1, 1, Bid(3, 0), 0, 0, 0), 5u);
  // Both failures apply to this call, 5 from "1,1" and 6 from group 4, and the group's wins.
  EXPECT_EQ(DosConfigurePerf(1, 1, Bid(4, 0), 0, 0, 0), 6u) << "a group's own failure comes first";
  // Calls that must be refused: an unknown command, accepted commands with a wrong second argument
  // or a stray later one, and an attach without a semaphore. Only the failure is required, not a
  // particular code.
  for (auto args : std::vector<std::vector<ULONG>>{
           {7, 7, 7, 0, 0, 0}, {0, 4, 0, 1, 0, 0}, {32, 1, 0, 0, 0, 0}, {0, 4, 0, 0, 0, 9}, {256, 0, 0, 0, 0, 0}}) {
    APIRET rc = DosConfigurePerf(args[0], args[1], args[2], args[3], args[4], args[5]);
    EXPECT_NE(rc, NO_ERROR) << args[0] << "," << args[1] << "," << args[2];
  }
  EXPECT_EQ(DosConfigurePerf(256, 0, 0xDEAD, 0, 0, 0), static_cast<APIRET>(ERROR_INVALID_HANDLE));
  ULONG ulSize = 0;
  EXPECT_EQ(DosAliasPerfCtrs(PVW_ALIAS_MSGQUEUE, Param(0), nullptr, &ulSize),
            static_cast<APIRET>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(ulSize, 4000u);
}

TEST(PerfConfigure, PerBlockConfiguration) {
  SCENARIO(R"({"groups": [{"name": "A", "group": 3, "counters": []}]})");
  EXPECT_EQ(DosConfigurePerf(1, 1, Bid(3, 0), 0, 0, 0), NO_ERROR);
  EXPECT_EQ(DosConfigurePerf(1, 1, Bid(8, 0), 0, 0, 0), static_cast<APIRET>(PVW_ERROR_NO_BLOCK));
}

// Events of interval 0 have taken effect by the time of the attach, before any sleep. Instance 9
// is born ahead of 2, so that birth order and numeric order differ, and 5 is born and dies before
// anyone can see it.
const char kThreads[] = R"({"sleep": "virtual", "groups": [
  {"name": "THD", "group": 4, "counters": [{"name": "cpu", "kind": 1, "size": 8}, {"name": "sw", "kind": 0, "size": 4}]}],
  "events": [
   {"interval": 0, "birth": {"group": 4, "instance": 9, "text": [{"name": "main"}, {"name": "pid", "flags": 77}, {"name": "tid", "flags": 1}]}},
   {"interval": 0, "birth": {"group": 4, "instance": 2, "text": [{"name": "worker"}], "data": false}},
   {"interval": 0, "birth": {"group": 4, "instance": 5, "text": []}},
   {"interval": 0, "death": {"group": 4, "instance": 5}}
  ]})";

TEST(PerfQueue, BirthsOfLiveInstancesAtAttach) {
  SCENARIO(kThreads);
  // Nothing is queued while no semaphore is attached.
  HEV hev = Attach();
  // Two births are waiting but the semaphore was posted once: a post says that records are there,
  // not how many.
  EXPECT_EQ(PostCount(hev), 1u);
  std::vector<Record> recs = ReadQueue();
  ASSERT_EQ(recs.size(), 2u) << "4:5 died before the attach";
  EXPECT_EQ(recs[0].ulEntity, static_cast<ULONG>(PRE_BIRTH));
  EXPECT_EQ(recs[0].usGroup, 4u);
  EXPECT_EQ(recs[0].usInstance, 9u) << "births come in birth order";
  // An instance's text block carries its group's name, THD, and its entries hold the flags with a
  // size of 0; flags left out are 0.
  EXPECT_EQ(recs[0].body, ExpectedText(4, 9, "THD", {{0, 0, "main"}, {77, 0, "pid"}, {1, 0, "tid"}}));
  EXPECT_EQ(recs[1].usInstance, 2u);
  EXPECT_EQ(recs[1].body, ExpectedText(4, 2, "THD", {{0, 0, "worker"}}));
  EXPECT_EQ(ReadQueue().size(), 0u);
  // An instance without data cannot be aliased; a live one can.
  PVOID p = nullptr;
  ULONG cb = 0;
  EXPECT_EQ(DosAliasPerfCtrs(PVW_ALIAS_DATABLOCK, Param(Bid(4, 2)), &p, &cb), static_cast<APIRET>(PVW_ERROR_NO_BLOCK));
  EXPECT_EQ(DosAliasPerfCtrs(PVW_ALIAS_DATABLOCK, Param(Bid(4, 5)), &p, &cb), static_cast<APIRET>(PVW_ERROR_NO_BLOCK));
  BYTE *pb = DataBlock(Bid(4, 9), &cb);
  ASSERT_NE(pb, nullptr);
  // The instance has the counters of its group: 24 for the header, then 8 + 4.
  EXPECT_EQ(cb, 36u);
  EXPECT_EQ(Get16(pb + 4), 9u);
  EXPECT_EQ(Get16(pb + 6), 4u);
  EXPECT_EQ(DosConfigurePerf(0, 4, 0, 0, 0, 0), NO_ERROR);
  EXPECT_EQ(ReadQueue().size(), 0u) << "deconfigure empties the queue";
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

TEST(PerfTimeline, ValuesBirthsDeathsAndRecords) {
  SCENARIO(R"({"sleep": "virtual", "timer_start": 1000, "groups": [
    {"name": "CPU", "group": 3, "counters": [{"kind": 0, "size": 4}]},
    {"name": "THD", "group": 4, "counters": [{"kind": 1, "size": 8}, {"kind": 0, "size": 4}]}],
    "events": [
     {"interval": 1, "set": {"group": 3, "values": [11]}},
     {"interval": 1, "birth": {"group": 4, "instance": 7, "text": [{"name": "w"}], "values": [-5, 1]}},
     {"interval": 2, "set": {"group": 3, "values": [22]}},
     {"interval": 2, "set": {"group": 4, "instance": 7, "values": [100, 2]}},
     {"interval": 3, "death": {"group": 4, "instance": 7, "values": [300, 3]}},
     {"interval": 3, "record": {"entity": 2048, "group": 4}},
     {"interval": 3, "record": {"entity": 1536, "group": 4, "instance": 7}},
     {"interval": 3, "record": {"entity": 1, "group": 3, "instance": 2}},
     {"interval": 4, "birth": {"group": 3, "instance": 0}}
    ]})");
  // Aliased before the attach and kept through the test, to show that values change in place under
  // an old pointer.
  BYTE *pCpu = DataBlock(Bid(3, 0));
  ASSERT_NE(pCpu, nullptr);
  HEV hev = Attach();
  EXPECT_EQ(PostCount(hev), 0u) << "no live instances, nothing queued";

  ASSERT_EQ(DosSleep(250), NO_ERROR);
  EXPECT_EQ(Get32(pCpu + 24), 11u) << "the interval's values show once its sleep has ended";
  EXPECT_EQ(PostCount(hev), 1u);
  Reset(hev);
  std::vector<Record> recs = ReadQueue();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].ulEntity, static_cast<ULONG>(PRE_BIRTH));
  // No timer_hz is given, and the timer runs at 1,000,000 ticks a second, so 250 ms add 250000 to
  // the start of 1000.
  EXPECT_EQ(recs[0].ullStamp, 1000u + 250000u) << "stamped with the facility's timer";
  EXPECT_EQ(recs[0].body, ExpectedText(4, 7, "THD", {{0, 0, "w"}}));
  BYTE *pThd = DataBlock(Bid(4, 7));
  ASSERT_NE(pThd, nullptr);
  // -5 in eight bytes is 0xFFFFFFFFFFFFFFFB, with its low half at 24 and its high half at 28; the
  // 4-byte counter follows at 32.
  EXPECT_EQ(Get32(pThd + 24), 0xFFFFFFFBu);
  EXPECT_EQ(Get32(pThd + 28), 0xFFFFFFFFu);
  EXPECT_EQ(Get32(pThd + 32), 1u);

  ASSERT_EQ(DosSleep(250), NO_ERROR);
  EXPECT_EQ(Get32(pCpu + 24), 22u);
  EXPECT_EQ(Get32(pThd + 24), 100u);
  EXPECT_EQ(Get32(pThd + 28), 0u);
  // Means something only because the semaphore was reset after the first interval; otherwise the
  // earlier post would still count.
  EXPECT_EQ(PostCount(hev), 0u) << "values alone queue nothing";

  ASSERT_EQ(DosSleep(250), NO_ERROR);
  recs = ReadQueue();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].ulEntity, static_cast<ULONG>(PRE_DEATH));
  EXPECT_EQ(recs[0].usInstance, 7u);
  // 44, 1 is 300 (44 + 256) in the 8-byte counter, followed by 3 in the 4-byte one. The body is
  // the whole data block with its own header, after the record's preamble.
  const std::vector<BYTE> finalBlock = {36, 0, 0, 0, 7, 0, 4,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0,  0, 0, 0, 0, 0, 44, 1, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(recs[0].body, finalBlock) << "the death carries the data block with the final values";
  EXPECT_EQ(std::vector<BYTE>(pThd, pThd + 36), finalBlock) << "the aliased block stays mapped with its final values";
  const std::vector<std::tuple<ULONG, USHORT, USHORT>> others = {{2048, 4, 0}, {1536, 4, 7}, {1, 3, 2}};
  for (size_t i = 0; i < others.size(); ++i) {
    EXPECT_EQ(recs[i + 1].ulEntity, std::get<0>(others[i]));
    EXPECT_EQ(recs[i + 1].usGroup, std::get<1>(others[i]));
    EXPECT_EQ(recs[i + 1].usInstance, std::get<2>(others[i]));
    EXPECT_TRUE(recs[i + 1].body.empty());
    EXPECT_EQ(recs[i + 1].ullStamp, 1000u + 750000u);
  }
  PVOID p = nullptr;
  ULONG cb = 0;
  // A dead instance cannot be aliased anew, although the mapping taken while it lived can still be
  // read.
  EXPECT_EQ(DosAliasPerfCtrs(PVW_ALIAS_DATABLOCK, Param(Bid(4, 7)), &p, &cb), static_cast<APIRET>(PVW_ERROR_NO_BLOCK));
  EXPECT_EQ(DosFreeMem(pThd), NO_ERROR) << "DosFreeMem releases the dead instance's block";
  EXPECT_EQ(DosFreeMem(pThd), static_cast<APIRET>(ERROR_INVALID_ADDRESS));
  ULONG cbHeld = 0, flHeld = 0;
  EXPECT_NE(DosQueryMem(pThd, &cbHeld, &flHeld), NO_ERROR) << "and the facility holds it no more";

  ASSERT_EQ(DosSleep(250), NO_ERROR);
  recs = ReadQueue();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].ulEntity, static_cast<ULONG>(PRE_BIRTH));
  // The event names instance 0 of group 3, which is the group itself. TextBlock(0) gives the same
  // text because 3 is the lowest group.
  EXPECT_EQ(recs[0].body, TextBlock(0)) << "a group's birth carries its text block";
}

TEST(PerfQueue, LeftoversWaitAndTheSemaphoreIsPostedAgain) {
  SCENARIO(R"({"sleep": "virtual", "groups": [{"name": "G", "group": 2, "counters": []}],
    "events": [
     {"interval": 1, "record": {"entity": 2048, "group": 2, "instance": 1}},
     {"interval": 1, "record": {"entity": 4096, "group": 2, "instance": 2}},
     {"interval": 1, "record": {"entity": 8192, "group": 2, "instance": 3}},
     {"interval": 1, "record": {"entity": 16384, "group": 2, "instance": 4}},
     {"interval": 1, "record": {"entity": 32768, "group": 2, "instance": 5}}]})");
  HEV hev = Attach();
  // Sleeps are counted, not their length: one millisecond is a full interval and brings its five
  // records.
  ASSERT_EQ(DosSleep(1), NO_ERROR);
  std::vector<USHORT> seen;
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_GE(PostCount(hev), 1u) << "records wait: pass " << pass;
    // The reset has to come before the read. A read that leaves records behind posts the semaphore
    // again, and a reset after it would wipe out that post and leave the rest unnoticed.
    Reset(hev);
    // Two records take 40 of the 45 bytes and the last 5 cannot hold a third, which stays queued
    // whole. Five records thus come out as 2, 2 and 1.
    std::vector<Record> recs = ReadQueue(45);  // room for two 20-byte records
    EXPECT_EQ(recs.size(), pass < 2 ? 2u : 1u);
    for (const Record &r : recs) seen.push_back(r.usInstance);
  }
  EXPECT_EQ(PostCount(hev), 0u) << "nothing left, no new post";
  EXPECT_EQ(seen, (std::vector<USHORT>{1, 2, 3, 4, 5}));
  // One byte short of the 20-byte preamble, so not even an overflow record could be returned.
  std::vector<BYTE> tiny(19);
  PVOID p = tiny.data();
  ULONG cb = 0;
  EXPECT_NE(DosAliasPerfCtrs(PVW_ALIAS_MSGQUEUE, Param(19), &p, &cb), NO_ERROR) << "no room for a preamble";
}

// At namespace scope because Capture is given no context through which to reach a test's own
// string. It adds to the text, so a search covers every message received.
std::string g_diag;
void Capture(ULONG, PCSZ psz) { g_diag += psz; }

TEST(PerfQueue, ARecordLargerThanTheBufferBecomesAnOverflowRecord) {
  SCENARIO(R"({"sleep": "virtual", "groups": [{"name": "G", "group": 2, "counters": []}],
    "events": [
     {"interval": 1, "birth": {"group": 2, "instance": 6, "text": [{"name": "a rather long instance name"}]}},
     {"interval": 1, "record": {"entity": 2048, "group": 2, "instance": 1}}]})");
  HEV hev = Attach();
  ASSERT_EQ(DosSleep(1), NO_ERROR);
  Reset(hev);
  HostSetDiagSink(Capture);
  // The birth is replaced, not kept for a larger read: its 20-byte overflow record and the 20-byte
  // record behind it both fit in 64 bytes, so this one read empties the queue.
  std::vector<Record> recs = ReadQueue(64);
  HostSetDiagSink(nullptr);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].ulEntity, static_cast<ULONG>(PRE_QUEOVERFLOW));
  EXPECT_EQ(recs[0].usGroup, 2u);
  EXPECT_EQ(recs[0].usInstance, 6u);
  EXPECT_TRUE(recs[0].body.empty());
  EXPECT_EQ(recs[1].ulEntity, 2048u);
  EXPECT_NE(g_diag.find("does not fit a 64-byte read"), std::string::npos) << g_diag;
  EXPECT_EQ(PostCount(hev), 0u);
}

TEST(PerfTimer, StartsAtTimerStartWrapsAndAdvancesOnlyByIntervalSleeps) {
  SCENARIO(R"({"sleep": "virtual", "timer_hz": 32768, "timer_start": 4294967000, "groups": []})");
  ULONG ulHz = 0;
  ASSERT_EQ(DosTmrQueryFreq(&ulHz), NO_ERROR);
  EXPECT_EQ(ulHz, 32768u);
  // 296 below 2^32, so the first interval of 32768 ticks must carry into the high word.
  const uint64_t ullStart = 4294967000u;
  EXPECT_EQ(Now(), ullStart);
  ASSERT_EQ(DosSleep(1), NO_ERROR);
  EXPECT_EQ(Now(), ullStart) << "not attached: an ordinary sleep does not move the timer";

  HEV hev = Attach();
  ASSERT_EQ(DosSleep(1000), NO_ERROR);
  EXPECT_EQ(Now(), ullStart + 32768);
  QWORD qw{};
  ASSERT_EQ(DosTmrQueryTime(&qw), NO_ERROR);
  EXPECT_EQ(qw.ulHi, 1u);
  EXPECT_EQ(qw.ulLo, static_cast<ULONG>(ullStart + 32768)) << "the low word wrapped";
  ASSERT_EQ(DosSleep(250), NO_ERROR);
  EXPECT_EQ(Now(), ullStart + 32768 + 8192) << "exactly gp * timer_hz / 1000";

  // Another thread's sleeps are not interval sleeps.
  std::thread other([] { EXPECT_EQ(DosSleep(5), NO_ERROR); });
  // Joined before the timer is read, so that the other thread's sleep has certainly ended when the
  // timer is found unmoved.
  other.join();
  EXPECT_EQ(Now(), ullStart + 32768 + 8192);
  // A virtual interval sleep of an hour returns at once; only the clock says so.
  ASSERT_EQ(DosSleep(3600000), NO_ERROR);
  // 3600000 ms times 32768 is about 118 thousand million, far beyond 32 bits, so this also checks
  // that the ticks are worked out in a wider type.
  EXPECT_EQ(Now(), ullStart + 32768 + 8192 + 3600ull * 32768);
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

// Interval sleeps keep to a clock: each interval's work (300 ms of the
// timer here) comes out of the next sleep, so 1,000 intervals end exactly
// 1,000 s on, and none is longer than the interval.
TEST(PerfTimer, IntervalSleepsKeepToAClockWhateverTheWorkTakes) {
  SCENARIO(R"({"sleep": "virtual", "work_ms": 300, "groups": []})");
  HEV hev = Attach();
  const uint64_t ullStart = Now();
  for (uint64_t k = 1; k <= 1000; ++k) {
    ASSERT_EQ(DosSleep(1000), NO_ERROR);
    // The 300000 is the first interval's work, which no earlier sleep could absorb. After that
    // each call adds 700 ms of sleep and 300 ms of work: 1300000 for k = 1, 2300000 for k = 2. An
    // exact match lets no drift build up.
    ASSERT_EQ(Now(), ullStart + k * 1000000 + 300000) << "interval " << k;
  }
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

// Work longer than the interval: the sleeps shrink to nothing and the
// intervals last as long as the work, never two streams back to back to
// make up for the time lost.
TEST(PerfTimer, WorkLongerThanTheIntervalIsNotMadeUpFor) {
  SCENARIO(R"({"sleep": "virtual", "work_ms": 1500, "groups": []})");
  HEV hev = Attach();
  // Kept out of the measurement, because no earlier work shortens the first sleep.
  ASSERT_EQ(DosSleep(1000), NO_ERROR);
  uint64_t ullLast = Now();
  for (int k = 0; k < 20; ++k) {
    ASSERT_EQ(DosSleep(1000), NO_ERROR);
    // 1500 ms of work and no sleep at all. Making up for lost time would show as a smaller
    // difference.
    ASSERT_EQ(Now() - ullLast, 1500000u) << "interval " << k;
    ullLast = Now();
  }
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

TEST(PerfTimeline, IntervalCountGoesOnAcrossCollectionRuns) {
  SCENARIO(R"({"sleep": "virtual", "groups": [{"name": "THD", "group": 4, "counters": [{"kind": 0, "size": 4}]}],
    "events": [
     {"interval": 1, "birth": {"group": 4, "instance": 1}},
     {"interval": 2, "birth": {"group": 4, "instance": 2}},
     {"interval": 3, "death": {"group": 4, "instance": 1, "values": [9]}},
     {"interval": 4, "record": {"entity": 4096, "group": 4}}]})");
  HEV hev = Attach();
  ASSERT_EQ(DosSleep(100), NO_ERROR);
  ASSERT_EQ(DosSleep(100), NO_ERROR);
  std::vector<Record> recs = ReadQueue();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].usInstance, 2u);
  // Ends the first run but not the timeline: the instances stay alive and the interval count stays
  // at 2.
  EXPECT_EQ(DosConfigurePerf(0, 4, 0, 0, 0, 0), NO_ERROR);
  uint64_t ullAfterRun = Now();
  EXPECT_EQ(ullAfterRun, 200000u);

  // A second run on another thread: the births of the instances still
  // alive are queued again, and the timeline goes on with interval 3.
  std::thread run([] {
    // Attaching here makes this thread the interval thread in place of the first; its sleeps now
    // move the timer.
    HEV hev2 = Attach();
    std::vector<Record> births = ReadQueue();
    // A failed ASSERT returns from the lambda only, so the join below is still reached.
    ASSERT_EQ(births.size(), 2u);
    EXPECT_EQ(births[0].usInstance, 1u);
    EXPECT_EQ(births[1].usInstance, 2u);
    EXPECT_EQ(births[0].ulEntity, static_cast<ULONG>(PRE_BIRTH));
    ASSERT_EQ(DosSleep(100), NO_ERROR);
    std::vector<Record> deaths = ReadQueue();
    ASSERT_EQ(deaths.size(), 1u);
    EXPECT_EQ(deaths[0].ulEntity, static_cast<ULONG>(PRE_DEATH));
    EXPECT_EQ(deaths[0].usInstance, 1u);
    // The death's data block: 24 bytes of header and one 4-byte counter, which holds the final
    // value 9.
    ASSERT_EQ(deaths[0].body.size(), 28u);
    EXPECT_EQ(Get32(deaths[0].body.data() + 24), 9u);
    ASSERT_EQ(DosSleep(100), NO_ERROR);
    std::vector<Record> last = ReadQueue();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].ulEntity, 4096u);
    EXPECT_EQ(DosCloseEventSem(hev2), NO_ERROR);
  });
  run.join();
  EXPECT_EQ(Now(), ullAfterRun + 200000u);
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

TEST(PerfData, LiveBlockFreedByTheReaderStaysUsable) {
  SCENARIO(R"({"sleep": "virtual", "groups": [{"name": "CPU", "group": 3, "counters": [{"kind": 0, "size": 4}]}],
    "events": [{"interval": 1, "set": {"group": 3, "values": [5]}}]})");
  BYTE *pb = DataBlock(Bid(3, 0));
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(DosFreeMem(pb), NO_ERROR);
  HEV hev = Attach();
  ASSERT_EQ(DosSleep(1), NO_ERROR);  // writes the group's counters after the reader let go
  // Aliased afresh, since pb is no longer the reader's to use. The address is not compared; what
  // counts is that the value set meanwhile is there.
  BYTE *pAgain = DataBlock(Bid(3, 0));
  ASSERT_NE(pAgain, nullptr);
  EXPECT_EQ(Get32(pAgain + 24), 5u);
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

TEST(PerfSource, BadScenarioGivesAFacilityWithoutGroups) {
  // Three bytes hold at most 16777215, so this value is the first that is too large. One bad value
  // discards the scenario as a whole; it is neither cut to size nor dropped alone.
  SCENARIO(R"({"groups": [{"name": "CPU", "group": 3, "counters": [{"kind": 0, "size": 3}], "values": [16777216]}]})");
  // Set before the first facility call, because the scenario is loaded, and its fault reported,
  // during that call.
  HostSetDiagSink(Capture);
  PVOID p = nullptr;
  ULONG cb = 0;
  EXPECT_EQ(DosAliasPerfCtrs(PVW_ALIAS_TEXTBLOCK, Param(0), &p, &cb), static_cast<APIRET>(PVW_ERROR_NO_MORE_BLOCKS));
  HostSetDiagSink(nullptr);
  EXPECT_NE(g_diag.find("groups[0].values[0]: 16777216 does not fit the counter's 3 bytes"), std::string::npos)
      << g_diag;
}

TEST(PerfSource, WithoutAScenarioTheMachineIsServed) {
  SCENARIO("");
  // Every Linux machine has /proc/stat: the walk begins with its CPU group.
  PVOID p = nullptr;
  ULONG cb = 0;
  ASSERT_EQ(DosAliasPerfCtrs(PVW_ALIAS_TEXTBLOCK, Param(0), &p, &cb), NO_ERROR);
  EXPECT_EQ(ReadText(p, cb).group, "CPU");
  ULONG ulHz = 0;
  ASSERT_EQ(DosTmrQueryFreq(&ulHz), NO_ERROR);
  EXPECT_EQ(ulHz, 1000000u);
  // The real clock moves by itself.
  uint64_t t0 = Now();
  // Waits for a change instead of comparing two readings, which could fall within the same tick.
  EXPECT_TRUE(kvttest::WaitUntil([&] { return Now() > t0; }));
}

}  // namespace

namespace {

// One thread runs the intervals while another walks, aliases, configures
// and asks for the queue size: the store's lock keeps both consistent.
TEST(PerfThreads, IntervalsAndCallsFromAnotherThread) {
  const int kIntervals = 60;
  std::string events;
  // Interval i sets group 3's counter to i, gives birth to instance i and ends instance i - 1.
  // Interval 1 has nothing to end, so instance 60 is still alive when the timeline is over.
  for (int i = 1; i <= kIntervals; ++i) {
    events += std::string(i == 1 ? "" : ",") + R"({"interval": )" + std::to_string(i) +
              R"(, "set": {"group": 3, "values": [)" + std::to_string(i) + "]}}";
    events +=
        R"(, {"interval": )" + std::to_string(i) + R"(, "birth": {"group": 4, "instance": )" + std::to_string(i) + "}}";
    if (i > 1)
      events += R"(, {"interval": )" + std::to_string(i) + R"(, "death": {"group": 4, "instance": )" +
                std::to_string(i - 1) + "}}";
  }
  SCENARIO(R"({"sleep": "virtual", "groups": [{"name": "CPU", "group": 3, "counters": [{"kind": 0, "size": 4}]},
    {"name": "THD", "group": 4, "counters": [{"kind": 0, "size": 4}]}], "events": [)" +
           events + "]}");
  std::atomic<bool> bDone{false};
  std::atomic<int> nCalls{0};
  std::thread other([&] {
    // This thread does not sleep, so the intervals stay with the main thread. It asks only for
    // groups, which live throughout, so its answers do not depend on the interval reached.
    while (!bDone.load()) {
      std::vector<BYTE> tb = TextBlock(0);
      EXPECT_EQ(ReadText(tb.data(), tb.size()).usGroup, 3u);
      PVOID p = nullptr;
      ULONG cb = 0;
      EXPECT_EQ(DosAliasPerfCtrs(PVW_ALIAS_DATABLOCK, Param(Bid(3, 0)), &p, &cb), NO_ERROR);
      EXPECT_EQ(DosConfigurePerf(1, 1, Bid(4, 0), 0, 0, 0), NO_ERROR);
      ULONG ulSize = 0;
      EXPECT_EQ(DosAliasPerfCtrs(PVW_ALIAS_MSGQUEUE, Param(0), nullptr, &ulSize),
                static_cast<APIRET>(ERROR_INSUFFICIENT_BUFFER));
      ++nCalls;
    }
  });
  HEV hev = Attach();
  BYTE *pCpu = DataBlock(Bid(3, 0));
  ASSERT_NE(pCpu, nullptr);
  int nBirths = 0, nDeaths = 0;
  for (int i = 1; i <= kIntervals; ++i) {
    ASSERT_EQ(DosSleep(10), NO_ERROR);
    EXPECT_EQ(Get32(pCpu + 24), static_cast<ULONG>(i));
    Reset(hev);
    for (const Record &r : ReadQueue()) {
      if (r.ulEntity == PRE_BIRTH) {
        // The counter doubles as the next instance expected, so a birth that is lost, repeated or
        // out of order fails here and not just in the totals.
        EXPECT_EQ(r.usInstance, ++nBirths);
      } else {
        EXPECT_EQ(r.ulEntity, static_cast<ULONG>(PRE_DEATH));
        EXPECT_EQ(r.usInstance, ++nDeaths);
      }
    }
    // Let the other thread in between intervals, whatever the machine's load.
    int n = nCalls.load();
    // Virtual sleeps return at once, so without this wait the 60 intervals could be over before
    // the other thread had made a single round.
    EXPECT_TRUE(kvttest::WaitUntil([&] { return nCalls.load() > n; }));
  }
  bDone = true;
  other.join();
  EXPECT_EQ(nBirths, kIntervals);
  // One fewer than the births, for instance 60.
  EXPECT_EQ(nDeaths, kIntervals - 1);
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

}  // namespace
