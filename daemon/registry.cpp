// The registry of sampled blocks: a circular list headed by Collect.sQ of
// group nodes and instance nodes, in creation order, which is also the
// order of their records in the stream, and an index that finds a node by
// its group and instance without walking that list.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os2kvt.h"

namespace {

// The enabled table entry of that name, among the slots the registry matches.
const group *EnabledGroup(PCSZ pszName) {
  for (int i = GROUP_FIRST_MATCH; i <= GROUP_LAST_MATCH; ++i) {
    if (Group[i].enabled && strcmp(Group[i].pszName, pszName) == 0) return &Group[i];
  }
  return nullptr;
}

// "initial data=" is followed by one line of the counter words; a line that
// would not fit the 500-byte message area ends in "...".
void LogInitialData(const BYTE *pb, ULONG cb) {
  LogText("initial data=");
  if (!LogMsgOn()) return;
  char szLine[500];
  size_t ulUsed = 0;
  szLine[0] = '\0';
  for (ULONG off = 0; off + 4 <= cb; off += 4) {
    LONG l;
    memcpy(&l, pb + off, sizeof l);
    char szNum[16];
    int n = snprintf(szNum, sizeof szNum, ulUsed ? " %d" : "%d", static_cast<int>(l));
    if (ulUsed + static_cast<size_t>(n) + 4 >= sizeof szLine) {
      memcpy(szLine + ulUsed, " ...", 5);
      break;
    }
    memcpy(szLine + ulUsed, szNum, static_cast<size_t>(n) + 1);
    ulUsed += static_cast<size_t>(n);
  }
  LogText(szLine);
}

}  // namespace

// ---- The index ------------------------------------------------------------------

namespace {

constexpr ULONG kFirstIndexSlots = 1024;

ULONG NodeKey(const NODE *pNode) {
  if (pNode->usState == NODE_GROUP) return TxtBlkBid(pNode->pTxtBlk) & 0xFFFF0000u;
  return pNode->Bid.bd;
}

ULONG Slot(ULONG ulKey, ULONG cSlots) {
  // Fibonacci hashing: instance numbers of one group are dense, and the
  // top bits of the product spread them over every slot.
  const int iBits = __builtin_ctz(cSlots);
  return static_cast<ULONG>((ulKey * 0x9E3779B97F4A7C15ull) >> (64 - iBits));
}

// At the chain's end, so that nodes of one key stay in list order.
void ChainAtEnd(NODE **apSlots, ULONG cSlots, NODE *pNode) {
  NODE **ppAt = &apSlots[Slot(NodeKey(pNode), cSlots)];
  while (*ppAt != nullptr) ppAt = &(*ppAt)->pIndexNext;
  pNode->pIndexNext = nullptr;
  *ppAt = pNode;
}

// Twice the slots once there are as many nodes as slots. Each old chain
// is moved in its order, so equal keys keep theirs.
void GrowIndex(void) {
  ULONG cSlots = Collect.cIndexSlots ? Collect.cIndexSlots * 2 : kFirstIndexSlots;
  NODE **apSlots = static_cast<NODE **>(calloc(cSlots, sizeof(NODE *)));
  if (apSlots == nullptr) {
    if (Collect.apIndex == nullptr) LogText("no memory for the registry's index: nodes are looked up in the list");
    return;
  }
  for (ULONG i = 0; i < Collect.cIndexSlots; ++i) {
    NODE *pNode = Collect.apIndex[i];
    while (pNode != nullptr) {
      NODE *pNext = pNode->pIndexNext;
      ChainAtEnd(apSlots, cSlots, pNode);
      pNode = pNext;
    }
  }
  free(Collect.apIndex);
  Collect.apIndex = apSlots;
  Collect.cIndexSlots = cSlots;
}

void AddToIndex(NODE *pNode) {
  if (Collect.cIndexed >= Collect.cIndexSlots) GrowIndex();
  // Without a table the list walk finds every node anyway.
  if (Collect.apIndex == nullptr) return;
  ChainAtEnd(Collect.apIndex, Collect.cIndexSlots, pNode);
  pNode->bIndexed = TRUE;
  ++Collect.cIndexed;
}

void RemoveFromIndex(NODE *pNode) {
  if (!pNode->bIndexed) return;
  NODE **ppAt = &Collect.apIndex[Slot(NodeKey(pNode), Collect.cIndexSlots)];
  while (*ppAt != nullptr && *ppAt != pNode) ppAt = &(*ppAt)->pIndexNext;
  if (*ppAt == pNode) *ppAt = pNode->pIndexNext;
  pNode->pIndexNext = nullptr;
  pNode->bIndexed = FALSE;
  --Collect.cIndexed;
}

// The first node of that key that bMatch takes: from its chain, or where
// there is no index from the list, in list order either way.
template <typename Match>
NODE *LookUp(ULONG ulKey, Match bMatch) {
  if (Collect.apIndex == nullptr) {
    for (NODE *pNode = Collect.sQ.pNext; pNode != &Collect.sQ; pNode = pNode->pNext) {
      ++Collect.cVisits;
      if (bMatch(pNode)) return pNode;
    }
    return nullptr;
  }
  for (NODE *pNode = Collect.apIndex[Slot(ulKey, Collect.cIndexSlots)]; pNode != nullptr; pNode = pNode->pIndexNext) {
    ++Collect.cVisits;
    if (NodeKey(pNode) == ulKey && bMatch(pNode)) return pNode;
  }
  return nullptr;
}

}  // namespace

void IndexNode(NODE *pNode) {
  if (!pNode->bIndexed) AddToIndex(pNode);
}

void UnlinkNode(NODE *pNode) {
  RemoveFromIndex(pNode);
  pNode->pPrev->pNext = pNode->pNext;
  pNode->pNext->pPrev = pNode->pPrev;
}

// The block starts at its header, just before the counters. Instances'
// blocks share pages, so the page of the counters is not the block.
APIRET ReleaseDataBlock(const NODE *pNode) { return DosFreeMem(pNode->pCurrData - DBH_LEN); }

void ResetRegistry(void) {
  Collect.cWaitingNodes = 0;
  memset(&Collect.sQ, 0, sizeof Collect.sQ);
  Collect.sQ.pNext = &Collect.sQ;
  Collect.sQ.pPrev = &Collect.sQ;
  if (Collect.apIndex != nullptr) memset(Collect.apIndex, 0, Collect.cIndexSlots * sizeof(NODE *));
  Collect.cIndexed = 0;
}

void ResnapRegistry(void) {
  for (NODE *pNode = Collect.sQ.pNext; pNode != nullptr && pNode != &Collect.sQ; pNode = pNode->pNext)
    if (pNode->pPrevData != nullptr && pNode->pCurrData != nullptr)
      memcpy(pNode->pPrevData, pNode->pCurrData, pNode->ulDataBlkLen - DBH_LEN);
}

ULONG AddGroup(PVWTBH *pTextBlockHeader, ULONG ulTextBlockHeaderLen) {
  // The group's data block made readable.
  PARAM2 param;
  param.ulParam2 = TxtBlkBid(pTextBlockHeader);
  PVOID pData = nullptr;
  ULONG ulDataLen = 0;
  APIRET rc = DosAliasPerfCtrs(PVW_ALIAS_DATABLOCK, param, &pData, &ulDataLen);
  if (rc != NO_ERROR) {
    LogTextRc("Error, aliasing data block", rc);
    return 0;
  }
  // Its node, if the group is enabled.
  NODE *pNode = nullptr;
  PVWDBH *pDbh = static_cast<PVWDBH *>(pData);
  if (AddNode(NODE_GROUP, pTextBlockHeader, ulTextBlockHeaderLen, pDbh, ulDataLen, nullptr, 0, &pNode) != 0)
    LogNum(MSG_NODE_ADD);
  // Counting configured for the block, node or not.
  ULONG ulReserved0 = 0;
  if (pDbh != nullptr && ulDataLen >= DBH_LEN) ulReserved0 = pDbh->ulReserved0;
  if (!(ulReserved0 & PVW_DB_NOCONFIG)) {
    if (DosConfigurePerf(PVW_CFG_BLOCK, param.ulParam2, 0, 0, 0) != NO_ERROR) LogNum(MSG_PERF_RESET_OR_BLOCK);
  }
  // The block of a group without a node goes back: the facility keeps the
  // blocks that a reader holds up to date, and this one nobody reads.
  if (pNode == nullptr) {
    if (APIRET rcFree = DosFreeMem(pData)) LogTextRc("error giving back the data block of a group not sampled", rcFree);
  }
  return 0;
}

ULONG AddNode(USHORT usSampleType, PVWTBH *pPvwTBH, ULONG ulPvwTBHLen, PVWDBH *pPvwDBH, ULONG ulPvwDBHLen,
              PVWTBH *pPvwINST, ULONG ulPvwINSTLen, NODE **ppSamplePoint) {
  // The encoder walks the group text block's entries without further checks.
  if (!TxtBlkValid(pPvwTBH, ulPvwTBHLen)) {
    LogText("group text block with offsets outside it: no node");
    return 4;
  }
  // The enabled table entry of the block's group.
  const group *pGroup = EnabledGroup(TxtBlkGroupName(pPvwTBH, ulPvwTBHLen));
  if (pGroup == nullptr) {
    LogText("group ! found");
    return 4;
  }
  // The node.
  LogText("in addnode");
  LogText("allocate node");
  NODE *pNode = static_cast<NODE *>(calloc(1, sizeof(NODE)));
  if (pNode == nullptr) {
    LogNum(MSG_NODE_ALLOC);
    return 4;
  }
  *ppSamplePoint = pNode;
  // A data block shorter than its header has no counters.
  if (pPvwDBH != nullptr && ulPvwDBHLen < DBH_LEN) ulPvwDBHLen = DBH_LEN;
  pNode->usState = usSampleType;
  pNode->pTxtBlk = pPvwTBH;
  pNode->ulTxtLen = ulPvwTBHLen;
  pNode->pInstTxtBlk = pPvwINST;
  pNode->ulInstTxtLen = ulPvwINSTLen;
  pNode->pDataBlk = pPvwDBH;
  pNode->ulDataBlkLen = ulPvwDBHLen;
  pNode->usRecType = pGroup->usOrdNum;
  pNode->bBirth = TRUE;
  if (pPvwDBH != nullptr) pNode->pCurrData = reinterpret_cast<PBYTE>(pPvwDBH) + DBH_LEN;
  // The snapshot of the initial counters.
  if (ulPvwDBHLen > DBH_LEN && pNode->pCurrData != nullptr) {
    ULONG cb = ulPvwDBHLen - DBH_LEN;
    pNode->pPrevData = static_cast<PBYTE>(malloc(cb));
    if (pNode->pPrevData == nullptr)
      LogText("Error allocating pPrevData");
    else
      memcpy(pNode->pPrevData, pNode->pCurrData, cb);
    LogInitialData(pNode->pCurrData, cb);
  }
  // No data block: no counters.
  if (pNode->ulDataBlkLen == 0) pNode->ulDataBlkLen = DBH_LEN;
  pNode->ulDataRecLen = DataRecordLen(pNode);
  // Appended at the tail; a group node is indexed at once, an instance
  // once its caller has given it its block id.
  pNode->pNext = &Collect.sQ;
  pNode->pPrev = Collect.sQ.pPrev;
  Collect.sQ.pPrev->pNext = pNode;
  Collect.sQ.pPrev = pNode;
  if (usSampleType == NODE_GROUP) IndexNode(pNode);
  LogText("Exit addnode");
  return 0;
}

ULONG FindGroup(PRE *ppreLocal, PVWTBH **ppPvwTBH, ULONG *pulPvwTBHLen) {
  *ppPvwTBH = nullptr;
  *pulPvwTBHLen = 0;
  const USHORT usGroup = ppreLocal->pre_bidID.bid_usGroup;
  const NODE *pNode = LookUp(ULONG{usGroup} << 16, [usGroup](const NODE *p) {
    return p->pTxtBlk != nullptr && p->usState == NODE_GROUP && (TxtBlkBid(p->pTxtBlk) >> 16) == usGroup;
  });
  if (pNode != nullptr) {
    *ppPvwTBH = pNode->pTxtBlk;
    *pulPvwTBHLen = pNode->ulTxtLen;
  }
  return *pulPvwTBHLen == 0 ? 4 : 0;
}

ULONG FindNode(USHORT usGroup, USHORT usInstance, USHORT usType, NODE **ppReturnedPoint) {
  LogText("enter findnode");
  *ppReturnedPoint = LookUp(ULONG{usGroup} << 16 | usInstance, [=](const NODE *p) {
    return p->pInstTxtBlk != nullptr && p->usState == usType && p->Bid.bdd.usInstance == usInstance &&
           p->Bid.bdd.usGroup == usGroup;
  });
  LogText("exit findnode");
  return *ppReturnedPoint == nullptr ? 4 : 0;
}

// Every block a node owns goes; the aliases of the groups' and the live
// instances' data blocks go back to the facility, which then no longer
// keeps them up to date. The text blocks of the set-up walk stay the
// facility's.
void FreeRegistry(void) {
  NODE *pNode = Collect.sQ.pNext;
  while (pNode != nullptr && pNode != &Collect.sQ) {
    NODE *pNext = pNode->pNext;
    UnlinkNode(pNode);
    if (pNode->usState == NODE_GROUP && pNode->pDataBlk != nullptr) {
      // Two nodes of one group hold its block once: the second is refused.
      APIRET rc = DosFreeMem(pNode->pDataBlk);
      if (rc != NO_ERROR && rc != ERROR_INVALID_ADDRESS) LogTextRc("error giving back a group's data block", rc);
    }
    if (pNode->usState == NODE_LIVE && pNode->pDataBlk != nullptr) (void)ReleaseDataBlock(pNode);
    if (pNode->usState == NODE_DEAD) free(pNode->pCurrData);
    if (pNode->bOwnTxtBlk) free(pNode->pTxtBlk);
    free(pNode->pInstTxtBlk);
    free(pNode->pPrevData);
    free(pNode);
    pNode = pNext;
  }
  ResetRegistry();
  free(Collect.apIndex);
  Collect.apIndex = nullptr;
  Collect.cIndexSlots = 0;
}
