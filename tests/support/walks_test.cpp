// The test support's own readers: what is built reads back whole, and a
// text block or stream that is cut or points outside itself is refused with
// the field named, never read past its end (each is read from a heap copy
// of exactly its size, so the address sanitizer sees a read beyond it).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "daemon_e2e.h"
#include "kvtcoding.h"
#include "streamwalk.h"
#include "textblock.h"

namespace {

using kvtdaemon::Bytes;

// ---- Text blocks -------------------------------------------------------------

const std::vector<kvttest::TextEntry> kEntries = {
    {TBN_FL_CT_TIMR, 8, "busy"}, {PERF_IDLE_TIMER, 4, ""}, {77, 0, "pid"}};

// The block read from a heap copy of exactly its bytes.
kvttest::TextFields ReadCopy(const Bytes &b) {
  std::unique_ptr<uint8_t[]> p(new uint8_t[b.size() + (b.empty() ? 1 : 0)]);
  if (!b.empty()) memcpy(p.get(), b.data(), b.size());
  return kvttest::ReadTextBlock(p.get(), b.size());
}

TEST(TextBlockWalk, WhatIsBuiltReadsBackWhole) {
  Bytes b = kvttest::BuildTextBlock(4, 9, "THD", kEntries);
  ASSERT_EQ(b.size(), 48u + 3 * 12 + 4 + 5 + 1 + 4);
  kvttest::TextFields t = ReadCopy(b);
  EXPECT_EQ(t.fault, "");
  EXPECT_EQ(t.ulVersion, static_cast<ULONG>(PVW_TB_VERSION));
  EXPECT_EQ(t.usGroup, 4u);
  EXPECT_EQ(t.usInstance, 9u);
  EXPECT_EQ(t.group, "THD");
  EXPECT_EQ(t.entries, kEntries);
  EXPECT_EQ(t.oEntries, (std::vector<ULONG>{48, 60, 72}));
  // The layout itself: the header's fields where the facility has them.
  EXPECT_EQ(GetLe32(&b[offsetof(PVWTBH, culName)]), 3u);
  EXPECT_EQ(GetLe32(&b[offsetof(PVWTBH, oatbnName)]), 48u);
  EXPECT_EQ(GetLe32(&b[offsetof(PVWTBH, tbnGroup.oName)]), 84u);
  EXPECT_STREQ(reinterpret_cast<const char *>(&b[84]), "THD");
}

TEST(TextBlockWalk, EveryCutBlockIsRefused) {
  Bytes whole = kvttest::BuildTextBlock(4, 9, "THD", kEntries);
  for (size_t cb = 0; cb < whole.size(); ++cb) {
    SCOPED_TRACE(cb);
    kvttest::TextFields t = ReadCopy(Bytes(whole.begin(), whole.begin() + cb));
    EXPECT_NE(t.fault, "");
  }
}

TEST(TextBlockWalk, FieldsPointingOutsideAreNamed) {
  struct Case {
    const char *pszWhat;
    size_t off;  // the ULONG changed
    ULONG ul;
    std::string fault;
  };
  const size_t kEntry1Name = 48 + 12 + offsetof(PVWTBN, oName);
  const std::vector<Case> cases = {
      {"group name past the end", offsetof(PVWTBH, tbnGroup.oName), 98,
       "the group name at +98 lies outside the block of 98 bytes"},
      {"group name on the last byte, a NUL", offsetof(PVWTBH, tbnGroup.oName), 97, ""},
      {"entry array past the end", offsetof(PVWTBH, oatbnName), 99,
       "the array of 3 entries at +99 runs past the block's 98 bytes"},
      {"entry array reaching past the end", offsetof(PVWTBH, oatbnName), 64,
       "the array of 3 entries at +64 runs past the block's 98 bytes"},
      {"a count that overflows", offsetof(PVWTBH, culName), 0xFFFFFFFF,
       "the array of 4294967295 entries at +48 runs past the block's 98 bytes"},
      {"entry name far outside", kEntry1Name, 0x80000000u,
       "entry 1's name at +2147483648 lies outside the block of 98 bytes"},
  };
  Bytes whole = kvttest::BuildTextBlock(4, 9, "THD", kEntries);
  ASSERT_EQ(whole.size(), 98u);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    Bytes b = whole;
    PutLe32(&b[c.off], c.ul);
    EXPECT_EQ(ReadCopy(b).fault, c.fault);
  }
  // A last name without its NUL runs into the block's end.
  Bytes b = whole;
  b.back() = 'x';
  EXPECT_EQ(ReadCopy(b).fault, "entry 2's name at +94 has no NUL before the block's end at 98");
}

// ---- Stream records --------------------------------------------------------------

// CPU (3) data records carry two ULONGs, THD (4) data records one.
size_t TwoCpuOneThd(uint16_t usGroup) { return usGroup == 3 ? 2 : usGroup == 4 ? 1 : kvttest::kNoSuchGroup; }

// A stream of every kind of record: a group's birth, a thread's birth with
// its name area, the group's data, the thread's data and its death.
Bytes EveryKind() {
  using namespace kvtdaemon;
  const uint32_t bid = Bid(4, 1);
  return Stream(1234, Cat({GroupBirth(3), NamedBirth(4, bid, "w", 10, 11), Data(3, Out().U32(5).U32(6).b),
                           NamedData(4, bid, 10, 11, Out().U32(7).b), Death(4, bid, 10, 11)}));
}

TEST(StreamWalk, EveryKindOfRecordReadsBack) {
  Bytes s = EveryKind();
  ASSERT_EQ(s.size(), 85u);
  kvttest::StreamRecords w = kvttest::WalkStream(Bytes(s), TwoCpuOneThd);
  EXPECT_EQ(w.fault, "");
  EXPECT_EQ(w.ulLen, 85u);
  EXPECT_EQ(w.ulTicks, 1234u);
  const uint32_t bid = 4u << 16 | 1;
  const Bytes area = {'w', 0, 10, 0, 0, 0, 11, 0, 0, 0, 0};
  const std::vector<kvttest::StreamRecord> want = {{8, KVT_REC_BIRTH, 3, 0, 0, 0, {}, {}},
                                                   {16, KVT_REC_BIRTH, 4, bid, 0, 0, area, {}},
                                                   {39, 3, 3, 0, 0, 0, {}, {5, 6}},
                                                   {49, 4, 4, bid, 10, 11, {}, {7}},
                                                   {67, KVT_REC_DEATH, 4, bid, 10, 11, {}, {}}};
  EXPECT_EQ(w.records, want);
}

// Each cut keeps a length word that agrees with it, so that the walk must
// find the cut in the records themselves.
TEST(StreamWalk, EveryCutStreamIsRefused) {
  Bytes whole = EveryKind();
  for (size_t cb = 0; cb < whole.size(); ++cb) {
    SCOPED_TRACE(cb);
    Bytes s(whole.begin(), whole.begin() + cb);
    if (cb >= 4) PutLe32(s.data(), static_cast<uint32_t>(cb));
    kvttest::StreamRecords w = kvttest::WalkStream(s, TwoCpuOneThd);
    EXPECT_NE(w.fault, "");
  }
}

TEST(StreamWalk, DamageIsNamedWhereItIs) {
  struct Case {
    const char *pszWhat;
    size_t off;  // the bytes changed, little-endian
    uint32_t ul;
    int cb;
    std::string fault;
    size_t cRecords;  // read before the fault
  };
  const std::vector<Case> cases = {
      {"a length word one short", 0, 84, 4, "the length word says 84 of a stream of 85", 0},
      {"a data record of a group not expected", 39, 9, 2,
       "a data record of group 9 at +39: not a group this stream should hold", 2},
      {"a name area beyond the stream", 24, 0xFFFFFFF0u, 4,
       "a birth of group 4's name area at +28 needs 4294967280 bytes, 57 left", 1},
      {"a death where the end marker was", 83, KVT_REC_DEATH, 2, "a death at +83 needs 16 bytes, 2 left", 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    Bytes s = EveryKind();
    if (c.cb == 4)
      PutLe32(&s[c.off], c.ul);
    else
      PutLe16(&s[c.off], static_cast<uint16_t>(c.ul));
    kvttest::StreamRecords w = kvttest::WalkStream(s, TwoCpuOneThd);
    EXPECT_EQ(w.fault, c.fault);
    EXPECT_EQ(w.records.size(), c.cRecords);
  }
  // Bytes after the end marker, inside the length word.
  Bytes s = EveryKind();
  s.push_back(0);
  s.push_back(0);
  PutLe32(s.data(), static_cast<uint32_t>(s.size()));
  EXPECT_EQ(kvttest::WalkStream(s, TwoCpuOneThd).fault, "the end marker at +83 is not the stream's last two bytes");
}

}  // namespace
