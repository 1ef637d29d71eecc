// The counter store's data blocks: an instance's block is a slot in pages
// shared with others, each its own bytes, given back at its death (or at
// its reader's release) and used again; a group's block keeps its page.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "counters/source.h"
#include "counters/store.h"
#include "os2.h"
#include "pvwxport.h"

namespace {

using host::perf::CounterDef;
using host::perf::GroupDef;
using host::perf::InstanceDef;
using host::perf::MakeBid;
using host::perf::StoreImpl;

constexpr USHORT kGroup = 4;
constexpr ULONG kCounterBytes = 40;  // a thread's: 24 + 40 bytes in all

class Store : public testing::Test {
 protected:
  void SetUp() override {
    GroupDef def;
    def.usGroup = kGroup;
    def.name = "THD";
    for (int i = 0; i < 10; ++i) def.counters.push_back(CounterDef{"c", 0, 4});
    ASSERT_EQ(store_.DefineGroup(def), NO_ERROR);
  }

  BYTE *Born(USHORT usInstance) {
    InstanceDef def;
    def.bid = MakeBid(kGroup, usInstance);
    EXPECT_EQ(store_.Birth(def), NO_ERROR);
    PVOID pv = nullptr;
    ULONG cb = 0;
    EXPECT_EQ(store_.AliasDataBlock(def.bid, &pv, &cb), NO_ERROR);
    EXPECT_EQ(cb, 24u + kCounterBytes);
    return static_cast<BYTE *>(pv);
  }

  StoreImpl store_{[] { return uint64_t{0}; }};
};

TEST_F(Store, InstancesSharePagesEachWithItsOwnBytes) {
  constexpr int kInstances = 2000;
  std::vector<BYTE *> blocks;
  std::set<uintptr_t> pages;
  for (int i = 1; i <= kInstances; ++i) {
    BYTE *p = Born(static_cast<USHORT>(i));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    blocks.push_back(p);
    pages.insert(reinterpret_cast<uintptr_t>(p) / 4096);
  }
  // 64 bytes each: 64 to a page, where a page each would be 2,000.
  EXPECT_LE(pages.size(), size_t{kInstances * 64 / 4096 + 2});
  for (int i = 0; i < kInstances; ++i) {
    ULONG ul = 0xA0000000u + static_cast<ULONG>(i);
    BYTE ab[kCounterBytes];
    for (ULONG off = 0; off < kCounterBytes; off += 4) memcpy(ab + off, &ul, 4);
    ASSERT_EQ(store_.SetCounters(MakeBid(kGroup, static_cast<USHORT>(i + 1)), 0, ab, kCounterBytes), NO_ERROR);
  }
  for (int i = 0; i < kInstances; ++i) {
    BYTE *p = blocks[static_cast<size_t>(i)];
    ULONG ulLen = 0;
    memcpy(&ulLen, p, 4);
    EXPECT_EQ(ulLen, 24u + kCounterBytes) << i;
    USHORT usInstance = 0;
    memcpy(&usInstance, p + 4, 2);
    EXPECT_EQ(usInstance, i + 1);
    for (ULONG off = 0; off < kCounterBytes; off += 4) {
      ULONG ul = 0;
      memcpy(&ul, p + 24 + off, 4);
      ASSERT_EQ(ul, 0xA0000000u + static_cast<ULONG>(i)) << "instance " << i + 1 << " offset " << off;
    }
  }
  for (BYTE *p : blocks) EXPECT_EQ(DosFreeMem(p), NO_ERROR);
}

// A dead instance's slot serves the next birth only once its reader has let
// go, and comes back zeroed; a group's block still has a page to itself.
TEST_F(Store, ASlotIsUsedAgainOnlyAfterItsReaderLetsGo) {
  BYTE *pFirst = Born(1);
  ASSERT_NE(pFirst, nullptr);
  BYTE ab[kCounterBytes];
  memset(ab, 0x5A, sizeof ab);
  ASSERT_EQ(store_.SetCounters(MakeBid(kGroup, 1), 0, ab, sizeof ab), NO_ERROR);
  ASSERT_EQ(store_.Death(MakeBid(kGroup, 1)), NO_ERROR);
  BYTE *pSecond = Born(2);
  EXPECT_NE(pSecond, pFirst) << "the reader still reads the dead one's last counters";
  EXPECT_EQ(pFirst[24], 0x5A);
  ASSERT_EQ(DosFreeMem(pFirst), NO_ERROR);
  BYTE *pThird = Born(3);
  ASSERT_EQ(pThird, pFirst);
  for (ULONG off = 0; off < kCounterBytes; ++off) ASSERT_EQ(pThird[24 + off], 0) << off;
  EXPECT_EQ(DosFreeMem(pSecond), NO_ERROR);
  EXPECT_EQ(DosFreeMem(pThird), NO_ERROR);

  PVOID pv = nullptr;
  ULONG cb = 0;
  ASSERT_EQ(store_.AliasDataBlock(MakeBid(kGroup, 0), &pv, &cb), NO_ERROR);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pv) % 4096, 0u);
  EXPECT_EQ(DosFreeMem(pv), NO_ERROR);
}

}  // namespace
