// The group table and the reading of a start request's body: which groups a
// list of names enables and under which record code their nodes report, the
// interval into gp, and that the walk over the names stays inside the
// received bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "blocks.h"

namespace {

using kvtblk::Bytes;
using kvtblk::HeapBlock;

// A start request's received bytes: code 2, the interval in seconds, the
// count of names and the names as given (each with its NUL unless the
// caller leaves it out, closing NUL included when bClose).
Bytes StartRequest(USHORT usSeconds, USHORT usCount, const std::vector<std::string> &names, bool bLastNul = true,
                   bool bClose = true) {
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

// ---- A start request, then the stream ------------------------------------

// Group nodes offered for a fixed set of names, as the facility offers its
// groups at set-up, after a start request; the stream then shows which
// were made and the record code each reports under.
class RequestThenStream : public testing::Test {
 protected:
  void SetUp() override {
    ResetDaemonState();
    buf_.reset(static_cast<BYTE *>(malloc(kBufSize)));
    ASSERT_NE(buf_, nullptr);
    Server.pDeltaData = buf_.get();
    Server.ulBufSize = kBufSize;
  }
  void TearDown() override {
    kvtblk::FreeListForTest();
    ResetDaemonState();
  }

  // A group node of that name with one count that rises by 5, if the table
  // has an enabled entry for it.
  void Offer(const std::string &name) {
    texts_.push_back(kvtblk::TextBlock(7, 0, name, {{TBN_FL_CT_CNT, 4, "count"}}));
    Bytes db = kvtblk::DataBlock(7, 0, kvtblk::Words({100}));
    data_.emplace_back(kvtblk::MallocCopy(db));
    NODE *pNode = nullptr;
    if (AddNode(NODE_GROUP, reinterpret_cast<PVWTBH *>(texts_.back().data()), static_cast<ULONG>(texts_.back().size()),
                reinterpret_cast<PVWDBH *>(data_.back().get()), static_cast<ULONG>(db.size()), nullptr, 0, &pNode) == 0)
      kvtblk::Set32(pNode->pCurrData, 105);
  }

  // The stream after offering every name of kOffered.
  Bytes StreamAfterOffers() {
    for (const char *psz : kOffered) Offer(psz);
    EncodeDeltas(3000, 1000);
    ULONG ulLen = kvtblk::Get32(Server.pDeltaData);
    EXPECT_GE(ulLen, 10u);
    EXPECT_LE(ulLen, Server.ulBufSize);
    if (ulLen < 10 || ulLen > Server.ulBufSize) return {};
    return Bytes(Server.pDeltaData, Server.pDeltaData + ulLen);
  }

  // The stream of group nodes born with their first change, one per code.
  static Bytes Want(const std::vector<USHORT> &codes) {
    Bytes b;
    kvtblk::Put32(b, 0);
    kvtblk::Put32(b, 2000);
    for (USHORT usCode : codes) {
      kvtblk::Put16(b, 1);
      kvtblk::Put16(b, usCode);
      kvtblk::Put32(b, 0);
      kvtblk::Put16(b, usCode);
      kvtblk::Put32(b, 5);
    }
    kvtblk::Put16(b, 0xFFFF);
    kvtblk::Set32(b.data(), static_cast<ULONG>(b.size()));
    return b;
  }

  static constexpr ULONG kBufSize = 4096;
  // Among them one name the table lacks, which never gets a node.
  static constexpr const char *kOffered[] = {"CPU",
                                             "THD",
                                             "MEM",
                                             "FIL",
                                             "FBC",
                                             "HPFS",
                                             "WorkingSet",
                                             "DISK 01",
                                             "DISK 02",
                                             "DISK 24",
                                             "Parallel Port Device Driver",
                                             "Parallel Port Device Driver 4",
                                             "COM1",
                                             "COM4",
                                             "CAL",
                                             "SPR",
                                             "NETWKST",
                                             "HPFS386",
                                             "NOPE"};
  HeapBlock buf_;
  std::deque<Bytes> texts_;
  std::vector<HeapBlock> data_;
};

// The first test of the file: what the process starts with.
TEST_F(RequestThenStream, NothingReportsBeforeARequest) {
  EXPECT_EQ(StreamAfterOffers(), Want({}));
  EXPECT_TRUE(kvtblk::ListNodes().empty());
}

std::vector<USHORT> NodeCodes() {
  std::vector<USHORT> v;
  for (const NODE *pNode : kvtblk::ListNodes()) v.push_back(pNode->usRecType);
  return v;
}

// The codes are those the stream's readers know each group by; the nodes
// and records come in the order the groups were offered, not the order
// they were named. The group nodes of THD and FIL (their instances report),
// CAL and SPR are made but write no records.
TEST_F(RequestThenStream, NamedGroupsReportUnderTheirCodes) {
  struct {
    const char *what;
    std::vector<std::string> names;
    std::vector<USHORT> nodes;     // the record codes of the nodes made
    std::vector<USHORT> reported;  // of the records in the stream
  } cases[] = {
      {"processors and memory", {"CPU", "MEM"}, {3, 5}, {3, 5}},
      {"threads and files", {"FIL", "THD", "FBC", "WorkingSet", "HPFS"}, {4, 6, 7, 9, 10}, {7, 9, 10}},
      {"the first and last disk, named last first", {"DISK 24", "DISK 01"}, {15, 38}, {15, 38}},
      {"a name that begins another",
       {"Parallel Port Device Driver 4", "Parallel Port Device Driver"},
       {42, 45},
       {42, 45}},
      {"ports", {"COM4", "SPR", "COM1", "CAL"}, {48, 51, 52, 53}, {48, 51}},
      {"the last groups", {"HPFS386", "NETWKST"}, {55, 56}, {55, 56}},
      {"no names", {}, {}, {}},
      {"names the table lacks", {"cpu", "DISK 1", "DISK 25", "NOPE"}, {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    kvtblk::FreeListForTest();
    ResetRegistry();
    ResetGroups();
    Bytes msg = StartRequest(1, static_cast<USHORT>(c.names.size()), c.names);
    kvtblk::HeapBlock p(kvtblk::MallocCopy(msg));
    ASSERT_EQ(ReadStartRequest(p.get(), static_cast<ULONG>(msg.size())), CFG_RET_OK);
    EXPECT_EQ(StreamAfterOffers(), Want(c.reported));
    EXPECT_EQ(NodeCodes(), c.nodes);
  }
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
      {"empty name: every empty-named entry, not the end marker", StartRequest(1, 1, {""}), 1, kEmptyNamed},
      // Counts larger than the names present stop at the end of the bytes.
      {"count above the names", StartRequest(1, 9, {"CPU", "THD"}, true, false), 9, {3, 4}},
      {"last name without its NUL", StartRequest(1, 2, {"CPU", "MEM"}, false), 2, {3}},
      {"only the header", StartRequest(1, 3, {}, true, false), 3, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ResetGroups();
    Enable(c.msg, c.usCount);
    EXPECT_EQ(EnabledSlots(), c.want);
  }
  ResetGroups();
}

TEST(EnableGroups, NamesAddUpOverRequests) {
  Enable(StartRequest(1, 2, {"CPU", "MEM"}), 2);
  Enable(StartRequest(1, 1, {"THD"}), 1);
  EXPECT_EQ(EnabledSlots(), (std::set<int>{3, 4, 5}));
  Enable(StartRequest(1, 0, {}), 0);
  EXPECT_EQ(EnabledSlots(), (std::set<int>{3, 4, 5})) << "a request never disables";
  ResetGroups();
}

TEST(ReadStartRequest, IntervalAndNames) {
  struct {
    USHORT usSeconds;
    ULONG rc;
    USHORT usGp;  // gp afterwards; 4321 is the value it had before
    std::set<int> want;
  } cases[] = {
      {0, CFG_RET_OK, 0, {3}},          {1, CFG_RET_OK, 1000, {3}},           {65, CFG_RET_OK, 65000, {3}},
      {66, CFG_RET_INTERVAL, 4321, {}}, {0xFFFF, CFG_RET_INTERVAL, 4321, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.usSeconds << " s");
    ResetGroups();
    Server.gp = 4321;
    Bytes msg = StartRequest(c.usSeconds, 1, {"CPU"});
    kvtblk::HeapBlock p(kvtblk::MallocCopy(msg));
    EXPECT_EQ(ReadStartRequest(p.get(), static_cast<ULONG>(msg.size())), c.rc);
    EXPECT_EQ(Server.gp, c.usGp);
    EXPECT_EQ(EnabledSlots(), c.want);
  }
  ResetGroups();
}

}  // namespace
