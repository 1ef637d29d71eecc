// The delta encoder, byte for byte: stream header, birth, data and death
// records, every counter kind in both forms, the skip rule, snapshots, the
// removal of dead nodes and the carry-over when the buffer is full; and the
// byte comparison and timer reading it is built on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "blocks.h"
#include "os2asm.h"
#include "textblock.h"

namespace {

using kvtblk::Bytes;
using kvtblk::Entry;
using kvtblk::HeapBlock;
using kvtblk::Put16;
using kvtblk::Put32;
using kvtblk::Words;

// ---- The helpers ---------------------------------------------------------

TEST(Changed, AnyDifferingByte) {
  const BYTE a[] = {1, 2, 3, 4};
  const BYTE same[] = {1, 2, 3, 4};
  const BYTE first[] = {9, 2, 3, 4};
  const BYTE last[] = {1, 2, 3, 5};
  EXPECT_EQ(Changed(a, same, 4), 0u);
  EXPECT_NE(Changed(a, first, 4), 0u);
  EXPECT_NE(Changed(a, last, 4), 0u);
  EXPECT_EQ(Changed(a, last, 3), 0u) << "bytes past n are not compared";
  EXPECT_EQ(Changed(a, first, 0), 0u);
}

TEST(NegAdj, RunningTimersAddTheTime) {
  struct {
    ULONG ulLo, ulHi, ulTime, ulWant;
  } cases[] = {
      {5, 0, 100, 5},
      {10, 0x7FFFFFFF, 100, 10},             // high word set, but not negative
      {0xFFFFFFF0, 0xFFFFFFFF, 0x20, 0x10},  // running: -16 at 32
      {10, 0x80000000, 0xFFFFFFFF, 9},       // the sum wraps modulo 2^32
      {0, 0x80000000, 7, 7},
  };
  for (const auto &c : cases) {
    QWORD q{c.ulLo, c.ulHi};
    ULONG ulTime = c.ulTime;
    EXPECT_EQ(NegAdj(&q, &ulTime), c.ulWant) << std::hex << c.ulLo << ":" << c.ulHi << " at " << c.ulTime;
  }
}

// ---- Expected streams ------------------------------------------------------

Bytes Birth(USHORT usType, ULONG ulBid) {
  Bytes b;
  Put16(b, 1);
  Put16(b, usType);
  Put32(b, ulBid);
  return b;
}

// The name area of a THD (no name5) or FIL birth; empty names write nothing.
Bytes NameArea(const std::string &name1, ULONG ulPid, ULONG ulTid, const std::string *pName5 = nullptr) {
  Bytes b;
  if (!name1.empty()) kvtblk::PutStr(b, name1);
  Put32(b, ulPid);
  Put32(b, ulTid);
  if (pName5 != nullptr && !pName5->empty()) kvtblk::PutStr(b, *pName5);
  b.push_back(0);
  return b;
}

Bytes InstBirth(USHORT usType, ULONG ulBid, const Bytes &area) {
  Bytes b = Birth(usType, ulBid);
  Put32(b, static_cast<ULONG>(area.size()));
  b.insert(b.end(), area.begin(), area.end());
  return b;
}

Bytes Data(USHORT usType, const std::vector<ULONG> &values) {
  Bytes b;
  Put16(b, usType);
  for (ULONG ul : values) Put32(b, ul);
  return b;
}

Bytes InstData(USHORT usType, ULONG ulBid, ULONG ulPid, ULONG ulTid, const std::vector<ULONG> &values) {
  Bytes b;
  Put16(b, usType);
  Put32(b, ulBid);
  Put32(b, ulPid);
  Put32(b, ulTid);
  for (ULONG ul : values) Put32(b, ul);
  return b;
}

Bytes Death(USHORT usType, ULONG ulBid, ULONG ulPid = 0, ULONG ulTid = 0) {
  Bytes b;
  Put16(b, 2);
  Put16(b, usType);
  Put32(b, ulBid);
  Put32(b, ulPid);
  Put32(b, ulTid);
  return b;
}

Bytes StreamOf(ULONG ulTicks, const std::vector<Bytes> &records) {
  Bytes b;
  Put32(b, 0);
  Put32(b, ulTicks);
  for (const Bytes &r : records) b.insert(b.end(), r.begin(), r.end());
  Put16(b, 0xFFFF);
  kvtblk::Set32(b.data(), static_cast<ULONG>(b.size()));
  return b;
}

std::string Hex(const Bytes &b) {
  std::string s;
  char sz[4];
  for (BYTE by : b) {
    snprintf(sz, sizeof sz, "%02X ", by);
    s += sz;
  }
  return s;
}

// ---- The fixture -----------------------------------------------------------

class Encode : public testing::Test {
 protected:
  void SetUp() override {
    ResetDaemonState();
    UseBuffer(KVT_DELTADATA_SIZE);
  }
  void TearDown() override {
    kvtblk::FreeListForTest();
    ResetDaemonState();
  }

  // A delta buffer of exactly ulSize bytes, so that a write past it is an
  // address-sanitizer error.
  void UseBuffer(ULONG ulSize) {
    buf_.reset(static_cast<BYTE *>(malloc(ulSize)));
    memset(buf_.get(), 0xEE, ulSize);
    Server.pDeltaData = buf_.get();
    Server.ulBufSize = ulSize;
  }

  // The stream as its length word gives it.
  Bytes Stream() const {
    ULONG ulLen = kvtblk::Get32(Server.pDeltaData);
    EXPECT_LE(ulLen, Server.ulBufSize);
    EXPECT_GE(ulLen, 10u);
    if (ulLen > Server.ulBufSize || ulLen < 10) return {};
    return Bytes(Server.pDeltaData, Server.pDeltaData + ulLen);
  }

  // Encodes and returns the hex of the stream.
  std::string Encoded(ULONG ulCurr = 3000, ULONG ulPrev = 1000) {
    EncodeDeltas(ulCurr, ulPrev);
    return Hex(Stream());
  }

  // A group text block the test keeps (the facility's, as at set-up).
  PVWTBH *GroupText(USHORT usGroup, const std::string &name, const std::vector<Entry> &entries) {
    texts_.push_back(kvtblk::TextBlock(usGroup, 0, name, entries));
    return reinterpret_cast<PVWTBH *>(texts_.back().data());
  }

  // A group node of slot iSlot (enabled here) with its own text block and a
  // data block of the given counters (none when empty).
  NODE *AddGroupNode(int iSlot, const std::vector<Entry> &entries, const Bytes &counters, USHORT usGroup = 7) {
    Group[iSlot].enabled = 1;
    PVWTBH *pTbh = GroupText(usGroup, Group[iSlot].pszName, entries);
    auto ulTbh = static_cast<ULONG>(texts_.back().size());
    PVWDBH *pDbh = nullptr;
    ULONG ulDbh = 0;
    DataFor(usGroup, 0, counters, &pDbh, &ulDbh);
    NODE *p = nullptr;
    EXPECT_EQ(AddNode(NODE_GROUP, pTbh, ulTbh, pDbh, ulDbh, nullptr, 0, &p), 0u);
    return p;
  }

  // An instance node of pGroupNode's group, as the birth handling makes it;
  // instEntries empty: no instance text block.
  NODE *AddInstance(NODE *pGroupNode, USHORT usInstance, const std::vector<Entry> &instEntries, const Bytes &counters) {
    USHORT usGroup = kvttest::ReadTextBlock(pGroupNode->pTxtBlk, pGroupNode->ulTxtLen).usGroup;
    PVWTBH *pInst = nullptr;
    ULONG ulInst = 0;
    if (!instEntries.empty()) {
      Bytes b = kvtblk::TextBlock(usGroup, usInstance, "inst", instEntries);
      pInst = reinterpret_cast<PVWTBH *>(kvtblk::MallocCopy(b));
      ulInst = static_cast<ULONG>(b.size());
    }
    PVWDBH *pDbh = nullptr;
    ULONG ulDbh = 0;
    DataFor(usGroup, usInstance, counters, &pDbh, &ulDbh);
    NODE *p = nullptr;
    EXPECT_EQ(AddNode(NODE_LIVE, pGroupNode->pTxtBlk, pGroupNode->ulTxtLen, pDbh, ulDbh, pInst, ulInst, &p), 0u);
    if (p != nullptr) p->Bid.bd = kvtblk::Bid(usGroup, usInstance);
    return p;
  }

  void DataFor(USHORT usGroup, USHORT usInstance, const Bytes &counters, PVWDBH **ppDbh, ULONG *pulDbh) {
    if (counters.empty()) return;
    Bytes b = kvtblk::DataBlock(usGroup, usInstance, counters);
    data_.emplace_back(kvtblk::MallocCopy(b));
    *ppDbh = reinterpret_cast<PVWDBH *>(data_.back().get());
    *pulDbh = static_cast<ULONG>(b.size());
  }

  HeapBlock buf_;
  std::deque<Bytes> texts_;
  std::vector<HeapBlock> data_;
};

// A THD or FIL instance text block: entry 1 the name, 2 the pid, 3 the tid,
// 4 unused, 5 the second name.
std::vector<Entry> InstEntries(const std::string &name1, ULONG ulPid, ULONG ulTid, const std::string &name5 = "") {
  return {{0x55, 0, name1}, {ulPid, 0, ""}, {ulTid, 0, ""}, {0x77, 0, "entry4"}, {0, 0, name5}};
}

const std::vector<Entry> kOneCount = {{TBN_FL_CT_CNT, 4, "count"}};

// ---- Streams ---------------------------------------------------------------

TEST_F(Encode, EmptyListIsTenBytesWithTheElapsedTicks) {
  struct {
    ULONG ulCurr, ulPrev, ulTicks;
  } cases[] = {
      {3000, 1000, 2000},
      {0x10, 0xFFFFFFF0, 0x20},  // the timer's low word wrapped
      {5, 5, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Encoded(c.ulCurr, c.ulPrev), Hex(StreamOf(c.ulTicks, {})));
    EXPECT_EQ(Stream().size(), 10u);
  }
}

TEST_F(Encode, NewGroupNodeWithOneCounterThatRose) {
  NODE *p = AddGroupNode(3, kOneCount, Words({100}));
  ASSERT_NE(p, nullptr);
  kvtblk::Set32(p->pCurrData, 105);
  EncodeDeltas(0x1234, 0x1000);
  const Bytes want = {0x18, 0, 0, 0, 0x34, 0x02, 0, 0, 1, 0, 3, 0, 0, 0, 0, 0, 3, 0, 5, 0, 0, 0, 0xFF, 0xFF};
  EXPECT_EQ(Hex(Stream()), Hex(want));
  EXPECT_EQ(p->bBirth, 0u);
}

// One counter of every kind, each with a current and a previous value. With
// PerfCurr 3000 and PerfPrev 1000: a running timer stored as -n reads
// 3000 - n now and 1000 - n then.
struct KindCase {
  ULONG ulKind;
  USHORT usSize;
  Bytes cur, prev;
  std::vector<ULONG> diff, abs;  // what each form writes
};

Bytes Timer(ULONG ulLo, ULONG ulHi, const std::vector<ULONG> &more = {}) {
  Bytes b;
  kvtblk::Put64(b, ulLo, ulHi);
  for (ULONG ul : more) Put32(b, ul);
  return b;
}

constexpr ULONG Neg(ULONG n) { return 0u - n; }

const std::vector<KindCase> &Kinds() {
  static const std::vector<KindCase> v = {
      {TBN_FL_CT_CNT, 4, Words({250}), Words({100}), {150}, {250}},
      // running now and then: 2700 - 200
      {TBN_FL_CT_TIMR, 8, Timer(Neg(300), 0xFFFFFFFF), Timer(Neg(800), 0xFFFFFFFF), {2500}, {2700}},
      // (5000 + 3000 * 3) - (4000 + 1000 * 2), then the length word
      {TBN_FL_CT_QLEN, 12, Timer(5000, 0, {3}), Timer(4000, 0, {2}), {8000, 3}, {14000, 3}},
      {TBN_FL_CT_SUMSQ, 8, Words({1, 2}), Words({3, 4}), {}, {}},
      {TBN_FL_CT_BULKCT, 8, Timer(Neg(100), 0xFFFFFFFF), Timer(5, 0), {2900}, {2900}},
      {TBN_FL_UNKNOWN, 4, Words({6}), Words({5}), {}, {}},
      {PERF_CTR_STATE, 4, Words({42}), Words({40}), {42}, {42}},
      {PERF_TMR_STATE, 8, Timer(123456, 0), Timer(1, 0), {123456}, {123456}},
      {PERF_BULK_CTR_STATE, 4, Words({9}), Words({1}), {9}, {9}},
      {PERF_IDLE_TIMER, 8, Timer(Neg(1000), 0xFFFFFFFF), Timer(300, 0), {1700}, {2000}},
      {10, 4, Words({8}), Words({7}), {}, {}},
      {0xFFFFFFFF, 4, Words({8}), Words({7}), {}, {}},
      // after every kind that writes nothing, still at its own offset
      {TBN_FL_CT_CNT, 4, Words({7}), Words({2}), {5}, {7}},
  };
  return v;
}

std::vector<Entry> KindEntries() {
  std::vector<Entry> v;
  for (const KindCase &k : Kinds()) v.push_back({k.ulKind, k.usSize, "k" + std::to_string(k.ulKind)});
  return v;
}

Bytes KindArea(bool bCur) {
  Bytes b;
  for (const KindCase &k : Kinds()) {
    const Bytes &part = bCur ? k.cur : k.prev;
    EXPECT_EQ(part.size(), k.usSize);
    b.insert(b.end(), part.begin(), part.end());
  }
  return b;
}

std::vector<ULONG> KindValues(bool bAbs) {
  std::vector<ULONG> v;
  for (const KindCase &k : Kinds()) {
    const auto &part = bAbs ? k.abs : k.diff;
    v.insert(v.end(), part.begin(), part.end());
  }
  return v;
}

TEST_F(Encode, EveryCounterKindInTheDifferenceForm) {
  NODE *p = AddGroupNode(3, KindEntries(), KindArea(false));
  ASSERT_NE(p, nullptr);
  Bytes cur = KindArea(true);
  memcpy(p->pCurrData, cur.data(), cur.size());
  testing::internal::CaptureStdout();
  EncodeDeltas(3000, 1000);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Hex(Stream()), Hex(StreamOf(2000, {Birth(3, 0), Data(3, KindValues(false))})));
  EXPECT_EQ(out, "idletmr=1700\n");
}

TEST_F(Encode, EveryCounterKindInTheAbsoluteForm) {
  // A THD instance born and dead before its first encoding.
  NODE *pGroupNode = AddGroupNode(4, KindEntries(), {}, 9);
  ASSERT_NE(pGroupNode, nullptr);
  EncodeDeltas(1000, 500);  // announces the group node
  NODE *p = AddInstance(pGroupNode, 2, InstEntries("t1", 0x11, 0x22), KindArea(false));
  ASSERT_NE(p, nullptr);
  kvtblk::Die(p, KindArea(true));
  testing::internal::CaptureStdout();
  EncodeDeltas(3000, 1000);
  std::string out = testing::internal::GetCapturedStdout();
  ULONG ulBid = kvtblk::Bid(9, 2);
  EXPECT_EQ(Hex(Stream()),
            Hex(StreamOf(2000, {InstBirth(4, ulBid, NameArea("t1", 0x11, 0x22)),
                                InstData(4, ulBid, 0x11, 0x22, KindValues(true)), Death(4, ulBid, 0x11, 0x22)})));
  EXPECT_EQ(out, "") << "no idle printout in the absolute form";
  EXPECT_EQ(kvtblk::ListNodes(), std::vector<NODE *>{pGroupNode});
  EXPECT_EQ(Encoded(), Hex(StreamOf(2000, {}))) << "nothing of the dead node later";
}

// All but the last two bytes.
Bytes Half(Bytes b) {
  b.resize(b.size() - 2);
  return b;
}

TEST_F(Encode, CountersPastTheEndOfTheAreaReadAsZero) {
  struct {
    const char *what;
    ULONG ulKind;
    USHORT usSize;
    Bytes cur, prev;
    std::vector<ULONG> want;
  } cases[] = {
      {"count, two bytes left", TBN_FL_CT_CNT, 4, {0x34, 0x12}, {0x30, 0x12}, {4}},
      // no high word: not a running timer
      {"timer, low word only", TBN_FL_CT_TIMR, 8, Words({Neg(5)}), Words({Neg(8)}), {3}},
      // length words 0x0103 and 0x0002 from the two bytes left of each
      {"queue length, half a length word",
       TBN_FL_CT_QLEN,
       12,
       Half(Timer(5000, 0, {0x0103})),
       Half(Timer(4000, 0, {0x0002})),
       {(5000 + 3000 * 0x103) - (4000 + 1000 * 2), 0x103}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    NODE *p = AddGroupNode(3, {{c.ulKind, c.usSize, "c"}}, c.prev);
    ASSERT_NE(p, nullptr);
    memcpy(p->pCurrData, c.cur.data(), c.cur.size());
    EXPECT_EQ(Encoded(), Hex(StreamOf(2000, {Birth(3, 0), Data(3, c.want)})));
    kvtblk::FreeListForTest();
  }
}

// ---- Births, deaths and instance data ------------------------------------

TEST_F(Encode, InstanceBirthsCarryTheirNames) {
  std::string name5 = "rw";
  std::string none;
  struct {
    int iSlot;
    std::vector<Entry> inst;
    Bytes area;
  } cases[] = {
      {4, InstEntries("worker", 0x1234, 7), NameArea("worker", 0x1234, 7)},
      {4, InstEntries("", 0x10, 0x20), NameArea("", 0x10, 0x20)},
      {6, InstEntries("C:\\data.bin", 0x31, 0x32, "rw"), NameArea("C:\\data.bin", 0x31, 0x32, &name5)},
      {6, InstEntries("f", 0x41, 0x42, ""), NameArea("f", 0x41, 0x42, &none)},
      {6, InstEntries("", 0x51, 0x52, "rw"), NameArea("", 0x51, 0x52, &name5)},
      // Entries the block does not have read as empty names and zero ids.
      {4, {{0x55, 0, "lone"}}, NameArea("lone", 0, 0)},
      {6, {{0x55, 0, "f"}, {0x61, 0, ""}, {0x62, 0, ""}}, NameArea("f", 0x61, 0x62, &none)},
  };
  EXPECT_EQ(cases[1].area.size(), 9u);
  USHORT usInstance = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "slot " << c.iSlot << " " << Hex(c.area));
    // The group node of THD or FIL has no instance text block: never
    // announced, only its instances are.
    NODE *pGroupNode = AddGroupNode(c.iSlot, kOneCount, {}, 9);
    ASSERT_NE(pGroupNode, nullptr);
    NODE *p = AddInstance(pGroupNode, ++usInstance, c.inst, Words({5}));
    ASSERT_NE(p, nullptr);
    USHORT usType = static_cast<USHORT>(c.iSlot);
    ULONG ulBid = kvtblk::Bid(9, usInstance);
    ULONG ulPid = c.inst.size() > 1 ? c.inst[1].ulFlags : 0, ulTid = c.inst.size() > 2 ? c.inst[2].ulFlags : 0;
    EXPECT_EQ(Encoded(), Hex(StreamOf(2000, {InstBirth(usType, ulBid, c.area)})));
    EXPECT_EQ(p->pid, ulPid);
    EXPECT_EQ(p->tid, ulTid);
    kvtblk::Die(p, Words({5}));
    EXPECT_EQ(Encoded(), Hex(StreamOf(2000, {Death(usType, ulBid, ulPid, ulTid)})));
    kvtblk::FreeListForTest();
  }
}

TEST_F(Encode, InstanceDataRecordsReadPidAndTidFromTheTextBlock) {
  for (int iSlot : {4, 6}) {
    SCOPED_TRACE(testing::Message() << "slot " << iSlot);
    auto usType = static_cast<USHORT>(iSlot);
    NODE *pGroupNode = AddGroupNode(iSlot, kOneCount, {}, 9);
    ASSERT_NE(pGroupNode, nullptr);
    NODE *p = AddInstance(pGroupNode, 3, InstEntries("n", 0x1234, 0x99), Words({10}));
    ASSERT_NE(p, nullptr);
    ULONG ulBid = kvtblk::Bid(9, 3);
    Encoded();
    kvtblk::Set32(p->pCurrData, 14);
    // The data record takes entries 2 and 3 from the block as it is now;
    // the death record repeats what the birth stored in the node.
    kvttest::TextFields t = kvttest::ReadTextBlock(p->pInstTxtBlk, p->ulInstTxtLen);
    ASSERT_EQ(t.fault, "");
    ASSERT_GE(t.entries.size(), 2u);
    ASSERT_EQ(t.entries[1].ulFlags, 0x1234u);
    kvtblk::Set32(reinterpret_cast<BYTE *>(p->pInstTxtBlk) + t.oEntries[1] + offsetof(PVWTBN, ulFlags), 0x5678);
    EXPECT_EQ(Encoded(), Hex(StreamOf(2000, {InstData(usType, ulBid, 0x5678, 0x99, {4})})));
    kvtblk::Die(p, Words({14}));
    EXPECT_EQ(Encoded(), Hex(StreamOf(2000, {Death(usType, ulBid, 0x1234, 0x99)})));
    kvtblk::FreeListForTest();
  }
}

TEST_F(Encode, NodesDyingAfterTheirBirthWasAnnounced) {
  NODE *pGroupNode = AddGroupNode(3, kOneCount, Words({1}), 7);
  ASSERT_NE(pGroupNode, nullptr);
  NODE *pMoved = AddInstance(pGroupNode, 1, {}, Words({100}));
  NODE *pStill = AddInstance(pGroupNode, 2, {}, Words({200}));
  ASSERT_TRUE(pMoved && pStill);
  ULONG ulBid1 = kvtblk::Bid(7, 1), ulBid2 = kvtblk::Bid(7, 2);
  EXPECT_EQ(Encoded(), Hex(StreamOf(2000, {Birth(3, 0), Birth(3, ulBid1), Birth(3, ulBid2)})));
  kvtblk::Set32(pGroupNode->pCurrData, 3);
  kvtblk::Die(pMoved, Words({103}));
  kvtblk::Die(pStill, Words({200}));
  EXPECT_EQ(Encoded(), Hex(StreamOf(2000, {Data(3, {2}), Data(3, {3}), Death(3, ulBid1), Death(3, ulBid2)})));
  EXPECT_EQ(kvtblk::ListNodes(), std::vector<NODE *>{pGroupNode});
  EXPECT_EQ(Encoded(), Hex(StreamOf(2000, {})));
}

TEST_F(Encode, OtherTypesBornAndDeadUseTheDifferenceForm) {
  NODE *pGroupNode = AddGroupNode(3, kOneCount, {}, 7);
  ASSERT_NE(pGroupNode, nullptr);
  Encoded();
  NODE *pMoved = AddInstance(pGroupNode, 1, InstEntries("x", 1, 2), Words({100}));
  NODE *pStill = AddInstance(pGroupNode, 2, InstEntries("y", 1, 2), Words({200}));
  ASSERT_TRUE(pMoved && pStill);
  kvtblk::Die(pMoved, Words({103}));
  kvtblk::Die(pStill, Words({200}));
  ULONG ulBid1 = kvtblk::Bid(7, 1), ulBid2 = kvtblk::Bid(7, 2);
  EXPECT_EQ(
      Encoded(),
      Hex(StreamOf(2000, {Birth(3, ulBid1), Data(3, {3}), Death(3, ulBid1), Birth(3, ulBid2), Death(3, ulBid2)})));
}

TEST_F(Encode, SkippedNodesOnlyEverYieldTheirDeath) {
  NODE *pCal = AddGroupNode(52, kOneCount, Words({1}), 52);
  NODE *pSpr = AddGroupNode(53, kOneCount, Words({1}), 53);
  NODE *pThd = AddGroupNode(4, kOneCount, {}, 4);
  NODE *pFil = AddGroupNode(6, kOneCount, {}, 6);
  ASSERT_TRUE(pCal && pSpr && pThd && pFil);
  // The group nodes of THD and FIL have no instance text block either.
  EXPECT_EQ(Encoded(), Hex(StreamOf(2000, {})));
  NODE *pCalInst = AddInstance(pCal, 1, InstEntries("c", 5, 6), Words({1}));
  NODE *pThdBare = AddInstance(pThd, 2, {}, Words({1}));
  NODE *pFilBare = AddInstance(pFil, 3, {}, Words({1}));
  ASSERT_TRUE(pCalInst && pThdBare && pFilBare);
  kvtblk::Set32(pCal->pCurrData, 2);
  kvtblk::Set32(pSpr->pCurrData, 2);
  kvtblk::Set32(pThdBare->pCurrData, 2);
  kvtblk::Set32(pFilBare->pCurrData, 2);
  EXPECT_EQ(Encoded(), Hex(StreamOf(2000, {})));
  EXPECT_NE(pCal->bBirth, 0u) << "a skipped node keeps its pending birth";
  EXPECT_NE(pThdBare->bBirth, 0u);
  kvtblk::Die(pCalInst, Words({3}));
  kvtblk::Die(pThdBare, Words({3}));
  kvtblk::Die(pFilBare, Words({3}));
  EXPECT_EQ(
      Encoded(),
      Hex(StreamOf(2000, {Death(52, kvtblk::Bid(52, 1)), Death(4, kvtblk::Bid(4, 2)), Death(6, kvtblk::Bid(6, 3))})));
  EXPECT_EQ(kvtblk::ListNodes(), (std::vector<NODE *>{pCal, pSpr, pThd, pFil}));
}

// ---- Data records and snapshots --------------------------------------------

TEST_F(Encode, SnapshotIsRefreshedAtEveryEncoding) {
  NODE *p = AddGroupNode(3, kOneCount, Words({0xFFFFFFF0}));
  ASSERT_NE(p, nullptr);
  kvtblk::Set32(p->pCurrData, 0x10);
  EXPECT_EQ(Encoded(), Hex(StreamOf(2000, {Birth(3, 0), Data(3, {0x20})})));
  kvtblk::Set32(p->pCurrData, 0x15);
  EXPECT_EQ(Encoded(), Hex(StreamOf(2000, {Data(3, {5})})));
  EXPECT_EQ(kvtblk::Get32(p->pPrevData), 0x15u);
  EXPECT_EQ(Encoded(), Hex(StreamOf(2000, {}))) << "unchanged: no data record";
  // A change in the last byte of the area alone counts.
  NODE *pWide = AddGroupNode(3, {{TBN_FL_CT_CNT, 4, "a"}, {TBN_FL_CT_CNT, 4, "b"}}, Words({1, 0}), 8);
  ASSERT_NE(pWide, nullptr);
  Encoded();
  pWide->pCurrData[7] = 0x01;
  EXPECT_EQ(Encoded(), Hex(StreamOf(2000, {Data(3, {0, 0x01000000})})));
}

TEST_F(Encode, MemoryGroupIsWrittenEveryStream) {
  NODE *p = AddGroupNode(5, kOneCount, Words({7}));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Encoded(), Hex(StreamOf(2000, {Birth(5, 0), Data(5, {0})})));
  EXPECT_EQ(Encoded(), Hex(StreamOf(2000, {Data(5, {0})})));
  kvtblk::Set32(p->pCurrData, 9);
  EXPECT_EQ(Encoded(), Hex(StreamOf(2000, {Data(5, {2})})));
}

TEST_F(Encode, EmptyGroupTextBlockWritesTheRecordHeadAlone) {
  NODE *pMem = AddGroupNode(5, {}, Words({1}));
  NODE *pThd = AddGroupNode(4, {}, {}, 9);
  ASSERT_TRUE(pMem && pThd);
  NODE *p = AddInstance(pThd, 1, InstEntries("t", 3, 4), Words({1}));
  ASSERT_NE(p, nullptr);
  Encoded();
  kvtblk::Set32(p->pCurrData, 2);
  EXPECT_EQ(Encoded(), Hex(StreamOf(2000, {Data(5, {}), InstData(4, kvtblk::Bid(9, 1), 3, 4, {})})));
}

TEST_F(Encode, NodeWithoutSnapshotYieldsNoData) {
  // Also the memory group, written every stream otherwise: there is
  // nothing to take its differences from.
  for (int iSlot : {3, 5}) {
    SCOPED_TRACE(testing::Message() << "slot " << iSlot);
    auto usType = static_cast<USHORT>(iSlot);
    // The group node has its snapshot: unchanged, only MEM's is written.
    NODE *pGroupNode = AddGroupNode(iSlot, kOneCount, Words({0}), 7);
    ASSERT_NE(pGroupNode, nullptr);
    Bytes groupData = iSlot == 5 ? Data(5, {0}) : Bytes{};
    NODE *p = AddInstance(pGroupNode, 1, {}, Words({1}));
    ASSERT_NE(p, nullptr);
    // As after a failed snapshot allocation.
    free(p->pPrevData);
    p->pPrevData = nullptr;
    kvtblk::Set32(p->pCurrData, 4);
    ULONG ulBid = kvtblk::Bid(7, 1);
    EXPECT_EQ(Encoded(), Hex(StreamOf(2000, {Birth(usType, 0), groupData, Birth(usType, ulBid)})));
    EXPECT_EQ(Encoded(), Hex(StreamOf(2000, {groupData})));
    kvtblk::Die(p, Words({6}));
    EXPECT_EQ(Encoded(), Hex(StreamOf(2000, {groupData, Death(usType, ulBid)})));
    kvtblk::FreeListForTest();
  }
}

// ---- A full buffer ---------------------------------------------------------

TEST_F(Encode, NodesThatDoNotFitWaitForTheNextStream) {
  // List order: CPU, THD (skipped), the THD instance, MEM.
  NODE *pCpu = AddGroupNode(3, kOneCount, Words({10}), 3);
  NODE *pThd = AddGroupNode(4, kOneCount, {}, 4);
  ASSERT_TRUE(pCpu && pThd);
  NODE *pInst = AddInstance(pThd, 1, InstEntries("a-thread-with-a-long-name", 8, 9), Words({100}));
  NODE *pMem = AddGroupNode(5, kOneCount, Words({20}), 5);
  ASSERT_TRUE(pInst && pMem);
  kvtblk::Set32(pCpu->pCurrData, 15);
  kvtblk::Set32(pInst->pCurrData, 102);
  Bytes cpuRecs = Birth(3, 0), memRecs = Birth(5, 0);
  Bytes cpuData = Data(3, {5}), memData = Data(5, {0});
  cpuRecs.insert(cpuRecs.end(), cpuData.begin(), cpuData.end());
  memRecs.insert(memRecs.end(), memData.begin(), memData.end());
  // Room for the CPU and MEM records and the end marker, not for the
  // instance's birth and data between them.
  UseBuffer(static_cast<ULONG>(10 + cpuRecs.size() + memRecs.size()));
  EXPECT_EQ(Encoded(), Hex(StreamOf(2000, {cpuRecs, memRecs})));
  EXPECT_NE(pInst->bBirth, 0u);
  EXPECT_EQ(kvtblk::Get32(pInst->pPrevData), 100u) << "the snapshot of a node left out is kept";

  // The next stream carries it, with the rise since its creation.
  UseBuffer(KVT_DELTADATA_SIZE);
  kvtblk::Set32(pInst->pCurrData, 105);
  kvtblk::Set32(pCpu->pCurrData, 16);
  ULONG ulBid = kvtblk::Bid(4, 1);
  EXPECT_EQ(Encoded(),
            Hex(StreamOf(2000, {Data(3, {1}), InstBirth(4, ulBid, NameArea("a-thread-with-a-long-name", 8, 9)),
                                InstData(4, ulBid, 8, 9, {5}), Data(5, {0})})));
}

TEST_F(Encode, DeadNodeThatDoesNotFitStaysUntilItFits) {
  NODE *pGroupNode = AddGroupNode(3, kOneCount, {}, 7);
  ASSERT_NE(pGroupNode, nullptr);
  Encoded();
  NODE *p = AddInstance(pGroupNode, 4, {}, Words({1}));
  ASSERT_NE(p, nullptr);
  kvtblk::Die(p, Words({2}));
  ULONG ulBid = kvtblk::Bid(7, 4);
  Bytes want = StreamOf(2000, {Birth(3, ulBid), Data(3, {1}), Death(3, ulBid)});
  // One byte short: the node and its records wait.
  UseBuffer(static_cast<ULONG>(want.size() - 1));
  EXPECT_EQ(Encoded(), Hex(StreamOf(2000, {})));
  EXPECT_EQ(kvtblk::ListNodes(), (std::vector<NODE *>{pGroupNode, p}));
  EXPECT_EQ(p->usState, NODE_DEAD);
  EXPECT_NE(p->bBirth, 0u);
  // Exactly its size: all of it, and the node is gone.
  UseBuffer(static_cast<ULONG>(want.size()));
  EXPECT_EQ(Encoded(), Hex(want));
  EXPECT_EQ(kvtblk::ListNodes(), std::vector<NODE *>{pGroupNode});
}

}  // namespace
