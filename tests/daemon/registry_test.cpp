// The sample node registry: which groups AddNode accepts, what a new node
// holds, the list order, and which nodes FindGroup and FindNode return.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "blocks.h"
#include "support.h"

namespace {

using kvtblk::Bytes;
using kvtblk::Entry;
using kvtblk::HeapBlock;

class Registry : public testing::Test {
 protected:
  void SetUp() override { ResetDaemonState(); }
  void TearDown() override {
    kvtblk::FreeListForTest();
    ResetDaemonState();
  }

  // A group text block that the test keeps (the facility's, as at set-up).
  PVWTBH *Text(USHORT usGroup, const std::string &name, const std::vector<Entry> &entries = {}) {
    texts_.push_back(kvtblk::TextBlock(usGroup, 0, name, entries));
    return reinterpret_cast<PVWTBH *>(texts_.back().data());
  }
  ULONG TextLen() const { return static_cast<ULONG>(texts_.back().size()); }

  // A data block the test keeps, exactly its size on the heap.
  PVWDBH *Data(USHORT usGroup, USHORT usInstance, const Bytes &counters) {
    Bytes b = kvtblk::DataBlock(usGroup, usInstance, counters);
    lastDataLen_ = static_cast<ULONG>(b.size());
    data_.emplace_back(kvtblk::MallocCopy(b));
    return reinterpret_cast<PVWDBH *>(data_.back().get());
  }

  NODE *AddGroupNode(USHORT usGroup, const std::string &name) {
    PVWTBH *pTbh = Text(usGroup, name);
    NODE *p = nullptr;
    EXPECT_EQ(AddNode(NODE_GROUP, pTbh, TextLen(), nullptr, 0, nullptr, 0, &p), 0u) << name;
    return p;
  }

  // An instance node as the birth handling makes it: the registry takes the
  // text-block copy (none when bInstText is false), the Bid is set after.
  NODE *AddInstance(PVWTBH *pGroupTbh, ULONG ulGroupLen, USHORT usGroup, USHORT usInstance, bool bInstText = true) {
    PVWTBH *pInst = nullptr;
    ULONG ulInst = 0;
    if (bInstText) {
      Bytes b = kvtblk::TextBlock(usGroup, usInstance, "inst", {{0, 0, "x"}});
      pInst = reinterpret_cast<PVWTBH *>(kvtblk::MallocCopy(b));
      ulInst = static_cast<ULONG>(b.size());
    }
    NODE *p = nullptr;
    EXPECT_EQ(AddNode(NODE_LIVE, pGroupTbh, ulGroupLen, nullptr, 0, pInst, ulInst, &p), 0u);
    if (p != nullptr) {
      p->Bid.bd = kvtblk::Bid(usGroup, usInstance);
      IndexNode(p);
    }
    return p;
  }

  std::deque<Bytes> texts_;
  std::vector<HeapBlock> data_;
  ULONG lastDataLen_ = 0;
};

struct MatchCase {
  std::vector<int> enabledSlots;
  std::string name;  // the group name in the text block
  ULONG rc;          // AddNode's result
  USHORT usRecType;  // the node's record type when rc is 0
};

// Slots 3 to 56 only, the first enabled entry with the same bytes.
const MatchCase kMatchCases[] = {
    {{3}, "CPU", 0, 3},
    {{}, "CPU", 4, 0},
    {{5}, "CPU", 4, 0},
    {{3}, "cpu", 4, 0},
    {{3}, "CPU ", 4, 0},
    {{3}, " CPU", 4, 0},
    {{15}, "DISK 01", 0, 15},
    {{38}, "DISK 24", 0, 38},
    {{15}, "DISK 1", 4, 0},
    {{15}, "DISK  01", 4, 0},
    {{10}, "workingset", 4, 0},
    {{56}, "HPFS386", 0, 56},
    {{42}, "Parallel Port Device Driver", 0, 42},
    {{42}, "Parallel Port Device Driver 2", 4, 0},
    {{43}, "Parallel Port Device Driver", 4, 0},
    // Empty names: slots 0 to 2 and the end marker are never matched; 39 and
    // 40 have the same (empty) name, disabled they do not stop the search.
    {{0, 1, 2, 57}, "", 4, 0},
    {{54}, "", 0, 54},
    {{40, 54}, "", 0, 0},
    // Out of the matched range even when enabled.
    {{58}, "", 4, 0},
};

TEST_F(Registry, AddNodeAcceptsOnlyEnabledGroupsOfTheMatchedSlots) {
  for (const MatchCase &c : kMatchCases) {
    std::string what = "name \"" + c.name + "\", enabled";
    for (int i : c.enabledSlots) what += " " + std::to_string(i);
    SCOPED_TRACE(what);
    ResetGroups();
    for (int i : c.enabledSlots) Group[i].enabled = 1;
    PVWTBH *pTbh = Text(7, c.name);
    NODE *pSentinel = reinterpret_cast<NODE *>(&texts_);
    NODE *p = pSentinel;
    size_t before = kvtblk::ListNodes().size();
    ASSERT_EQ(AddNode(NODE_GROUP, pTbh, TextLen(), nullptr, 0, nullptr, 0, &p), c.rc);
    if (c.rc == 0) {
      ASSERT_NE(p, pSentinel);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->usRecType, c.usRecType);
      EXPECT_EQ(kvtblk::ListNodes().size(), before + 1);
    } else {
      EXPECT_EQ(p, pSentinel) << "a failed AddNode stores nothing";
      EXPECT_EQ(kvtblk::ListNodes().size(), before);
    }
  }
}

TEST_F(Registry, UnknownGroupIsTraced) {
  LogMsgInit("os2kvt.trc");
  NODE *p = nullptr;
  PVWTBH *pTbh = Text(7, "NOSUCH");
  EXPECT_EQ(AddNode(NODE_GROUP, pTbh, TextLen(), nullptr, 0, nullptr, 0, &p), 4u);
  LogMsgStop();
  std::string log = kvttest::ReadFile(std::string(getenv("KVT_TRACE_DIR")) + "/os2kvt.trc");
  EXPECT_NE(log.find(" msg=0 rc=0 group ! found\n"), std::string::npos) << log;
}

TEST_F(Registry, GroupNodeWithDataBlock) {
  Group[3].enabled = 1;
  PVWTBH *pTbh = Text(7, "CPU", {{TBN_FL_CT_CNT, 4, "a"}, {TBN_FL_CT_CNT, 4, "b"}});
  ULONG ulTbh = TextLen();
  PVWDBH *pDbh = Data(7, 0, kvtblk::Words({1, 2}));
  NODE *p = nullptr;
  ASSERT_EQ(AddNode(NODE_GROUP, pTbh, ulTbh, pDbh, lastDataLen_, nullptr, 0, &p), 0u);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->usState, NODE_GROUP);
  EXPECT_EQ(p->usRecType, 3);
  EXPECT_EQ(p->pTxtBlk, pTbh);
  EXPECT_EQ(p->ulTxtLen, ulTbh);
  EXPECT_EQ(p->pInstTxtBlk, nullptr);
  EXPECT_EQ(p->ulInstTxtLen, 0u);
  EXPECT_EQ(p->pDataBlk, pDbh);
  EXPECT_EQ(p->ulDataBlkLen, 32u);
  EXPECT_EQ(p->pCurrData, reinterpret_cast<PBYTE>(pDbh) + DBH_LEN);
  ASSERT_NE(p->pPrevData, nullptr);
  EXPECT_EQ(kvtblk::Get32(p->pPrevData), 1u);
  EXPECT_EQ(kvtblk::Get32(p->pPrevData + 4), 2u);
  EXPECT_EQ(p->Bid.bd, 0u);
  EXPECT_EQ(p->pid, 0u);
  EXPECT_EQ(p->tid, 0u);
  EXPECT_NE(p->bBirth, 0u);
  // The snapshot is a copy, not the live area.
  kvtblk::Set32(p->pCurrData, 99);
  EXPECT_EQ(kvtblk::Get32(p->pPrevData), 1u);
}

TEST_F(Registry, NodesWithoutDataBlockAndInstanceNodes) {
  Group[4].enabled = 1;
  PVWTBH *pTbh = Text(9, "THD");
  ULONG ulTbh = TextLen();
  NODE *pGroupNode = nullptr;
  ASSERT_EQ(AddNode(NODE_GROUP, pTbh, ulTbh, nullptr, 0, nullptr, 0, &pGroupNode), 0u);
  ASSERT_NE(pGroupNode, nullptr);
  EXPECT_EQ(pGroupNode->pDataBlk, nullptr);
  EXPECT_EQ(pGroupNode->ulDataBlkLen, static_cast<ULONG>(DBH_LEN));
  EXPECT_EQ(pGroupNode->pCurrData, nullptr);
  EXPECT_EQ(pGroupNode->pPrevData, nullptr);

  // The registry keeps the instance text block it is given, not a copy.
  Bytes inst = kvtblk::TextBlock(9, 3, "THD", {{0, 0, "t"}, {100, 0, ""}, {200, 0, ""}});
  auto *pInst = reinterpret_cast<PVWTBH *>(kvtblk::MallocCopy(inst));
  NODE *p = nullptr;
  ASSERT_EQ(AddNode(NODE_LIVE, pTbh, ulTbh, nullptr, 0, pInst, static_cast<ULONG>(inst.size()), &p), 0u);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->usState, NODE_LIVE);
  EXPECT_EQ(p->usRecType, 4);
  EXPECT_EQ(p->pTxtBlk, pTbh);
  EXPECT_EQ(p->pInstTxtBlk, pInst);
  EXPECT_EQ(p->ulInstTxtLen, inst.size());
  EXPECT_EQ(p->ulDataBlkLen, static_cast<ULONG>(DBH_LEN));
  EXPECT_EQ(p->pid, 0u) << "pid is filled by the encoder, not at creation";
  EXPECT_NE(p->bBirth, 0u);
}

TEST_F(Registry, NodesAreAppendedInCreationOrder) {
  Group[3].enabled = 1;
  Group[5].enabled = 1;
  Group[6].enabled = 1;
  std::vector<NODE *> made = {AddGroupNode(1, "MEM"), AddGroupNode(2, "CPU"), AddGroupNode(3, "FIL")};
  EXPECT_EQ(kvtblk::ListNodes(), made);
  // The backward links walk the same list in reverse.
  std::vector<NODE *> back;
  for (NODE *p = Collect.sQ.pPrev; p != &Collect.sQ; p = p->pPrev) back.push_back(p);
  EXPECT_EQ(back, std::vector<NODE *>(made.rbegin(), made.rend()));
  EXPECT_EQ(made[0]->pPrev, &Collect.sQ);
  EXPECT_EQ(made[2]->pNext, &Collect.sQ);
}

TEST_F(Registry, FindGroupReturnsTheOldestGroupNodeOfTheRecordsGroup) {
  Group[3].enabled = 1;
  Group[4].enabled = 1;
  // In list order: a group node of another group, an instance node whose
  // text block has the record's group, then two group nodes of that group.
  NODE *pOther = AddGroupNode(8, "CPU");
  PVWTBH *pDecoy = Text(7, "THD", {{0, 4, "a"}});
  NODE *pInst = AddInstance(pDecoy, TextLen(), 7, 1);
  PVWTBH *pFirst = Text(7, "THD", {{0, 4, "first"}});
  ULONG ulFirst = TextLen();
  NODE *pOld = nullptr;
  ASSERT_EQ(AddNode(NODE_GROUP, pFirst, ulFirst, nullptr, 0, nullptr, 0, &pOld), 0u);
  NODE *pNew = AddGroupNode(7, "THD");
  ASSERT_TRUE(pOther && pInst && pOld && pNew);

  Bytes rec = kvtblk::QueueRecord(PRE_BIRTH, 7, 5, {});
  PVWTBH *pFound = nullptr;
  ULONG ulFound = 0;
  EXPECT_EQ(FindGroup(reinterpret_cast<PRE *>(rec.data()), &pFound, &ulFound), 0u);
  EXPECT_EQ(pFound, pFirst);
  EXPECT_EQ(ulFound, ulFirst);

  Bytes none = kvtblk::QueueRecord(PRE_BIRTH, 9, 5, {});
  pFound = pFirst;
  ulFound = 1;
  EXPECT_EQ(FindGroup(reinterpret_cast<PRE *>(none.data()), &pFound, &ulFound), 4u);
  EXPECT_EQ(pFound, nullptr);
  EXPECT_EQ(ulFound, 0u);
}

TEST_F(Registry, FindNodeByStateAndBlockId) {
  Group[3].enabled = 1;
  NODE *pGroupNode = AddGroupNode(7, "CPU");
  ASSERT_NE(pGroupNode, nullptr);
  PVWTBH *pTbh = pGroupNode->pTxtBlk;
  ULONG ulTbh = pGroupNode->ulTxtLen;
  NODE *pLive = AddInstance(pTbh, ulTbh, 7, 1);
  NODE *pNoText = AddInstance(pTbh, ulTbh, 7, 2, false);
  NODE *pDead = AddInstance(pTbh, ulTbh, 7, 3);
  NODE *pLive3 = AddInstance(pTbh, ulTbh, 7, 3);
  ASSERT_TRUE(pLive && pNoText && pDead && pLive3);
  pDead->usState = NODE_DEAD;

  struct {
    USHORT usGroup, usInstance, usType;
    NODE *pWant;
  } cases[] = {
      {7, 1, NODE_LIVE, pLive},   {7, 1, NODE_DEAD, nullptr},
      {1, 7, NODE_LIVE, nullptr},                               // group and instance are not interchangeable
      {7, 2, NODE_LIVE, nullptr},                               // no instance text block: never found
      {7, 3, NODE_LIVE, pLive3},                                // the dead one before it does not count
      {7, 3, NODE_DEAD, pDead},   {0, 0, NODE_GROUP, nullptr},  // group nodes have no instance text block
      {7, 4, NODE_LIVE, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.usGroup << ":" << c.usInstance << " state " << c.usType);
    NODE *p = pGroupNode;
    EXPECT_EQ(FindNode(c.usGroup, c.usInstance, c.usType, &p), c.pWant ? 0u : 4u);
    EXPECT_EQ(p, c.pWant);
  }
}

// A busy machine: 60,000 threads, and a queue read of 50,000 deaths. Each
// death costs a lookup of a few nodes, not a walk of the list; so does the
// birth of a group that came after all those instances.
TEST_F(Registry, LookupsCostTheSameWhateverTheRegistrysSize) {
  Group[3].enabled = 1;
  Group[4].enabled = 1;
  NODE *pGroupNode = AddGroupNode(7, "CPU");
  ASSERT_NE(pGroupNode, nullptr);
  constexpr int kNodes = 60000, kDeaths = 50000;
  for (int i = 1; i <= kNodes; ++i)
    ASSERT_NE(AddInstance(pGroupNode->pTxtBlk, pGroupNode->ulTxtLen, 7, static_cast<USHORT>(i)), nullptr);
  ASSERT_NE(AddGroupNode(8, "THD"), nullptr);

  Bytes queue;
  for (int i = kNodes - kDeaths + 1; i <= kNodes; ++i) {
    Bytes rec = kvtblk::QueueRecord(PRE_DEATH, 7, static_cast<USHORT>(i),
                                    kvtblk::DataBlock(7, static_cast<USHORT>(i), kvtblk::Words({ULONG(i)})));
    queue.insert(queue.end(), rec.begin(), rec.end());
  }
  Collect.cVisits = 0;
  WalkQueue(queue.data(), static_cast<ULONG>(queue.size()));
  EXPECT_LT(Collect.cVisits, 4u * kDeaths);
  int nDead = 0;
  for (NODE *p : kvtblk::ListNodes()) {
    if (p->usState != NODE_DEAD) continue;
    ++nDead;
    ASSERT_NE(p->pCurrData, nullptr);
    EXPECT_EQ(kvtblk::Get32(p->pCurrData), p->Bid.bdd.usInstance);  // its own last counters
  }
  EXPECT_EQ(nDead, kDeaths);

  Bytes birth = kvtblk::QueueRecord(PRE_BIRTH, 8, 1, {});
  PVWTBH *pFound = nullptr;
  ULONG ulFound = 0;
  Collect.cVisits = 0;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(FindGroup(reinterpret_cast<PRE *>(birth.data()), &pFound, &ulFound), 0u);
  EXPECT_LT(Collect.cVisits, 4000u);
}

// A node taken out of the list is no longer found; a node born again under
// the same id is, and of two live ones the older.
TEST_F(Registry, AnUnlinkedNodeLeavesTheIndex) {
  Group[3].enabled = 1;
  NODE *pGroupNode = AddGroupNode(7, "CPU");
  ASSERT_NE(pGroupNode, nullptr);
  NODE *pOld = AddInstance(pGroupNode->pTxtBlk, pGroupNode->ulTxtLen, 7, 5);
  NODE *pNew = AddInstance(pGroupNode->pTxtBlk, pGroupNode->ulTxtLen, 7, 5);
  ASSERT_TRUE(pOld && pNew);
  NODE *p = nullptr;
  EXPECT_EQ(FindNode(7, 5, NODE_LIVE, &p), 0u);
  EXPECT_EQ(p, pOld);
  UnlinkNode(pOld);
  free(pOld->pInstTxtBlk);
  free(pOld->pPrevData);
  free(pOld);
  EXPECT_EQ(FindNode(7, 5, NODE_LIVE, &p), 0u);
  EXPECT_EQ(p, pNew);
  UnlinkNode(pNew);
  EXPECT_EQ(FindNode(7, 5, NODE_LIVE, &p), 4u);
  free(pNew->pInstTxtBlk);
  free(pNew->pPrevData);
  free(pNew);
  EXPECT_EQ(Collect.cIndexed, 1u);  // the group node
}

// Every unit test and fuzz input starts from ResetDaemonState: the state as
// the process starts it, whatever the last one left behind.
// The facility keeps up to date the blocks that a reader holds: the
// registry holds a group's data block only while the group has a node, and
// gives back every one when it is freed. The facility is built once per
// process, at its first call: this test needs a process of its own (ctest
// runs each test in one).
TEST_F(Registry, AGroupsDataBlockIsHeldOnlyWhileItHasANode) {
  static bool bFirst = true;
  if (!bFirst) GTEST_SKIP() << "needs a process of its own";
  bFirst = false;
  const std::string scenario = kvttest::WriteFile(kvttest::TempDir(), "two.json", R"({"groups": [
      {"name": "CPU", "group": 3, "counters": [{"name": "busy", "kind": 0, "size": 4}]},
      {"name": "MEM", "group": 5, "counters": [{"name": "free", "kind": 6, "size": 4}]}]})");
  setenv("KVT_SCENARIO", scenario.c_str(), 1);
  Group[3].enabled = 1;  // CPU; MEM is not asked for
  auto alias = [](USHORT usGroup) {
    PARAM2 param;
    param.ulParam2 = ULONG(usGroup) << 16;
    PVOID p = nullptr;
    ULONG cb = 0;
    EXPECT_EQ(DosAliasPerfCtrs(PVW_ALIAS_DATABLOCK, param, &p, &cb), NO_ERROR) << usGroup;
    return p;
  };
  auto held = [](PVOID p) {
    ULONG cb = 0, fl = 0;
    return DosQueryMem(p, &cb, &fl) == NO_ERROR;
  };
  PVOID pCpu = alias(3), pMem = alias(5);
  ASSERT_TRUE(held(pCpu));
  ASSERT_TRUE(held(pMem));
  PARAM2 param;
  param.ulParam2 = 0;
  PVOID p = nullptr;
  ULONG cb = 0;
  int nGroups = 0;
  while (DosAliasPerfCtrs(PVW_ALIAS_TEXTBLOCK, param, &p, &cb) == NO_ERROR) {
    EXPECT_EQ(AddGroup(static_cast<PVWTBH *>(p), cb), 0u);
    param.ulParam2 = static_cast<PVWTBH *>(p)->bidID.usGroup << 16;
    ++nGroups;
  }
  ASSERT_EQ(nGroups, 2);
  ASSERT_NE(Collect.sQ.pNext, &Collect.sQ);
  EXPECT_EQ(Collect.sQ.pNext->pDataBlk, pCpu);
  EXPECT_TRUE(held(pCpu));
  EXPECT_FALSE(held(pMem));
  FreeRegistry();
  EXPECT_FALSE(held(pCpu));
  unsetenv("KVT_SCENARIO");
}

TEST_F(Registry, ResetDaemonStatePutsTheStartStateBack) {
  NODE other{};
  BYTE abDelta[16];
  Server = SERVERSTATE{1, 2, 3, 4, abDelta, 1u << 20, 5000, 6, TRUE, 7, 8, 9, abDelta};
  Collect.sQ.pNext = Collect.sQ.pPrev = &other;
  Collect.sQ.usState = NODE_LIVE;
  Collect.pNextRecord = abDelta + 8;
  Collect.cWaitingNodes = 3;
  Collect.cnt = 1;
  for (int i : {0, 3, 57, GROUP_SLOTS - 1}) Group[i].enabled = 1;
  ResetDaemonState();
  // Taken before any check, so that a list not emptied is never walked.
  const NODE *apLinks[] = {Collect.sQ.pNext, Collect.sQ.pPrev};
  USHORT usHeadState = Collect.sQ.usState;
  ResetRegistry();
  EXPECT_EQ(apLinks[0], &Collect.sQ);
  EXPECT_EQ(apLinks[1], &Collect.sQ);
  EXPECT_EQ(usHeadState, 0);
  EXPECT_EQ(Collect.pNextRecord, nullptr);
  EXPECT_EQ(Collect.cWaitingNodes, 0u);
  EXPECT_EQ(Collect.cnt, 0);
  const ULONG aulServer[] = {
      static_cast<ULONG>(Server.trace),       Server.hevClient,   Server.hevStop, Server.hevKvt,  Server.gp, Server.tid,
      static_cast<ULONG>(Server.bCollecting), Server.hConfigPipe, Server.hevWake, Server.pidOwner};
  for (size_t i = 0; i < std::size(aulServer); ++i) EXPECT_EQ(aulServer[i], 0u) << "field " << i;
  EXPECT_EQ(Server.pDeltaData, nullptr);
  EXPECT_EQ(Server.pRunning, nullptr);
  EXPECT_EQ(Server.ulBufSize, static_cast<ULONG>(KVT_DELTADATA_SIZE));
  for (int i = 0; i < GROUP_SLOTS; ++i) EXPECT_EQ(Group[i].enabled, 0) << "slot " << i;
}

}  // namespace
