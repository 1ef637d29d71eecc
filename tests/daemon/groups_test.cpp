// The group table and the reading of a start request's body: the table's
// slots, which entries a list of names enables, the interval into gp, and
// that the walk over the names stays inside the received bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "blocks.h"

namespace {

using kvtblk::Bytes;

struct Slot {
  USHORT usOrdNum;
  const char *pszName;
};

// Slots 0 to 57 as the daemon must know them; DISK 01 to DISK 24 (slots 15
// to 38) are filled in by ExpectedSlots.
const Slot kNamed[] = {
    {0, ""},         {1, ""},           {2, ""},       {3, "CPU"},     {4, "THD"},
    {5, "MEM"},      {6, "FIL"},        {7, "FBC"},    {8, "RESRV00"}, {9, "HPFS"},
    {10, "WorkingSet"}, {11, "RESRV01"}, {12, "RESRV02"}, {13, "RESRV03"}, {14, "RESRV04"},
};
const Slot kTail[] = {
    {0, ""},
    {0, ""},
    {41, "RESRV05"},
    {42, "Parallel Port Device Driver"},
    {43, "Parallel Port Device Driver 2"},
    {44, "Parallel Port Device Driver 3"},
    {45, "Parallel Port Device Driver 4"},
    {46, "RESRV06"},
    {47, "RESRV07"},
    {48, "COM1"},
    {49, "COM2"},
    {50, "COM3"},
    {51, "COM4"},
    {52, "CAL"},
    {53, "SPR"},
    {54, ""},
    {55, "NETWKST"},
    {56, "HPFS386"},
    {GROUP_END, ""},
};

std::vector<std::pair<USHORT, std::string>> ExpectedSlots() {
  std::vector<std::pair<USHORT, std::string>> v;
  for (const Slot &s : kNamed) v.emplace_back(s.usOrdNum, s.pszName);
  for (int i = 15; i <= 38; ++i) {
    char sz[16];
    snprintf(sz, sizeof sz, "DISK %02d", i - 14);
    v.emplace_back(static_cast<USHORT>(i), sz);
  }
  for (const Slot &s : kTail) v.emplace_back(s.usOrdNum, s.pszName);
  return v;
}

TEST(GroupTable, EverySlot) {
  auto want = ExpectedSlots();
  ASSERT_EQ(want.size(), 58u);
  for (int i = 0; i < GROUP_SLOTS; ++i) {
    SCOPED_TRACE(testing::Message() << "slot " << i);
    EXPECT_EQ(Group[i].enabled, 0) << "nothing is enabled when the process starts";
    if (i < 58) {
      EXPECT_EQ(Group[i].usOrdNum, want[i].first);
      ASSERT_NE(Group[i].pszName, nullptr) << "an empty name is \"\", not null";
      EXPECT_STREQ(Group[i].pszName, want[i].second.c_str());
    } else {
      EXPECT_EQ(Group[i].usOrdNum, 0);
      EXPECT_EQ(Group[i].pszName, nullptr);
    }
  }
}

// A start request's received bytes: code 2, the interval in seconds, the
// count of names and the names as given (each with its NUL unless the
// caller leaves it out, closing NUL included when bClose).
Bytes StartRequest(USHORT usSeconds, USHORT usCount, const std::vector<std::string> &names,
                   bool bLastNul = true, bool bClose = true) {
  Bytes b{CFG_REQ_START};
  kvtblk::Put16(b, usSeconds);
  kvtblk::Put16(b, usCount);
  for (size_t i = 0; i < names.size(); ++i) kvtblk::PutStr(b, names[i], bLastNul || i + 1 < names.size());
  if (bClose && bLastNul) b.push_back(0);
  return b;
}

std::set<int> EnabledSlots() {
  std::set<int> s;
  for (int i = 0; i < GROUP_SLOTS; ++i)
    if (Group[i].enabled != 0) s.insert(i);
  return s;
}

// The received bytes, and only they, on the heap: a read past cbMsg is an
// address-sanitizer error.
void Enable(const Bytes &msg, USHORT usCount) {
  kvtblk::HeapBlock p(kvtblk::MallocCopy(msg));
  EnableGroups(p.get(), static_cast<ULONG>(msg.size()), usCount);
}

const std::set<int> kEmptyNamed = {0, 1, 2, 39, 40, 54};

TEST(EnableGroups, EnablesTheNamedEntries) {
  struct {
    const char *what;
    Bytes msg;
    USHORT usCount;
    std::set<int> want;
  } cases[] = {
      {"two names, the last counts", StartRequest(1, 2, {"CPU", "MEM"}), 2, {3, 5}},
      {"count below the names present", StartRequest(1, 1, {"CPU", "MEM"}), 1, {3}},
      {"count 0", StartRequest(1, 0, {"CPU"}), 0, {}},
      {"case counts", StartRequest(1, 1, {"cpu"}), 1, {}},
      {"spaces count", StartRequest(1, 2, {"DISK 1", "DISK 01 "}), 2, {}},
      {"disks", StartRequest(1, 2, {"DISK 24", "DISK 01"}), 2, {15, 38}},
      {"unknown names ignored", StartRequest(1, 3, {"NOPE", "HPFS386", "X"}), 3, {56}},
      {"empty name: every empty-named entry, not the end marker", StartRequest(1, 1, {""}), 1,
       kEmptyNamed},
      // Counts larger than the names present stop at the end of the bytes.
      {"count above the names", StartRequest(1, 9, {"CPU", "THD"}, true, false), 9, {3, 4}},
      {"last name without its NUL", StartRequest(1, 2, {"CPU", "MEM"}, false), 2, {3}},
      {"only the header", StartRequest(1, 3, {}, true, false), 3, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    kvtblk::DisableAllGroups();
    Enable(c.msg, c.usCount);
    EXPECT_EQ(EnabledSlots(), c.want);
  }
  kvtblk::DisableAllGroups();
}

TEST(EnableGroups, NamesAddUpOverRequests) {
  Enable(StartRequest(1, 2, {"CPU", "MEM"}), 2);
  Enable(StartRequest(1, 1, {"THD"}), 1);
  EXPECT_EQ(EnabledSlots(), (std::set<int>{3, 4, 5}));
  Enable(StartRequest(1, 0, {}), 0);
  EXPECT_EQ(EnabledSlots(), (std::set<int>{3, 4, 5})) << "a request never disables";
  kvtblk::DisableAllGroups();
}

TEST(ReadStartRequest, IntervalAndNames) {
  struct {
    USHORT usSeconds;
    ULONG rc;
    USHORT usGp;  // gp afterwards; 4321 is the value it had before
    std::set<int> want;
  } cases[] = {
      {0, CFG_RET_OK, 0, {3}},
      {1, CFG_RET_OK, 1000, {3}},
      {65, CFG_RET_OK, 65000, {3}},
      {66, CFG_RET_INTERVAL, 4321, {}},
      {0xFFFF, CFG_RET_INTERVAL, 4321, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.usSeconds << " s");
    kvtblk::DisableAllGroups();
    gp = 4321;
    Bytes msg = StartRequest(c.usSeconds, 1, {"CPU"});
    kvtblk::HeapBlock p(kvtblk::MallocCopy(msg));
    EXPECT_EQ(ReadStartRequest(p.get(), static_cast<ULONG>(msg.size())), c.rc);
    EXPECT_EQ(gp, c.usGp);
    EXPECT_EQ(EnabledSlots(), c.want);
  }
  kvtblk::DisableAllGroups();
}

}  // namespace
