// The test support's own readers: what they build reads back whole, and a
// block or stream that is cut or points outside itself is refused with the
// field named, never read past its end (each is read from a heap copy of
// exactly its size, so the address sanitizer sees a read beyond it).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kvtcoding.h"
#include "textblock.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Text blocks -------------------------------------------------------------

const std::vector<kvttest::TextEntry> kEntries = {{TBN_FL_CT_TIMR, 8, "busy"}, {PERF_IDLE_TIMER, 4, ""}, {77, 0, "pid"}};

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
      {"entry name far outside", kEntry1Name, 0x80000000u, "entry 1's name at +2147483648 lies outside the block of 98 bytes"},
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

}  // namespace
