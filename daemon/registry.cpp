// The registry of sampled blocks: a circular list headed by Collect.sQ of
// group nodes and instance nodes, in creation order, which is also the
// order of their records in the stream.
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

void UnlinkNode(NODE *pNode) {
  pNode->pPrev->pNext = pNode->pNext;
  pNode->pNext->pPrev = pNode->pPrev;
}

APIRET ReleaseDataBlock(const NODE *pNode) {
  // The page's address from an address inside it: integer arithmetic on
  // purpose.
  const uintptr_t uPage = reinterpret_cast<uintptr_t>(pNode->pCurrData) & ~uintptr_t{4095};
  return DosFreeMem(reinterpret_cast<PVOID>(uPage));  // NOLINT(performance-no-int-to-ptr)
}

void ResetRegistry(void) {
  Collect.cWaitingNodes = 0;
  memset(&Collect.sQ, 0, sizeof Collect.sQ);
  Collect.sQ.pNext = &Collect.sQ;
  Collect.sQ.pPrev = &Collect.sQ;
}

void ResnapRegistry(void) {
  for (NODE *pNode = Collect.sQ.pNext; pNode != nullptr && pNode != &Collect.sQ; pNode = pNode->pNext)
    if (pNode->pPrevData != nullptr && pNode->pCurrData != nullptr)
      memcpy(pNode->pPrevData, pNode->pCurrData, pNode->ulDataBlkLen - DBH_LEN);
}

ULONG AddGroup(PVWTBH *pTextBlockHeader, ULONG ulTextBlockHeaderLen) {
  // 1. Make the group's data block readable.
  PARAM2 param;
  param.ulParam2 = TxtBlkBid(pTextBlockHeader);
  PVOID pData = nullptr;
  ULONG ulDataLen = 0;
  APIRET rc = DosAliasPerfCtrs(PVW_ALIAS_DATABLOCK, param, &pData, &ulDataLen);
  if (rc != NO_ERROR) {
    LogTextRc("Error, aliasing data block", rc);
    return 0;
  }
  // 2. Its node, if the group is enabled.
  NODE *pNode = nullptr;
  PVWDBH *pDbh = static_cast<PVWDBH *>(pData);
  if (AddNode(NODE_GROUP, pTextBlockHeader, ulTextBlockHeaderLen, pDbh, ulDataLen, nullptr, 0, &pNode) != 0)
    LogNum(MSG_NODE_ADD);
  // 3. Counting configured for the block, node or not.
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
  // 1-3. The enabled table entry of the block's group.
  const group *pGroup = EnabledGroup(TxtBlkGroupName(pPvwTBH, ulPvwTBHLen));
  if (pGroup == nullptr) {
    LogText("group ! found");
    return 4;
  }
  // 4. The node.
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
  // 5. The snapshot of the initial counters.
  if (ulPvwDBHLen > DBH_LEN && pNode->pCurrData != nullptr) {
    ULONG cb = ulPvwDBHLen - DBH_LEN;
    pNode->pPrevData = static_cast<PBYTE>(malloc(cb));
    if (pNode->pPrevData == nullptr)
      LogText("Error allocating pPrevData");
    else
      memcpy(pNode->pPrevData, pNode->pCurrData, cb);
    LogInitialData(pNode->pCurrData, cb);
  }
  // 6. No data block: no counters.
  if (pNode->ulDataBlkLen == 0) pNode->ulDataBlkLen = DBH_LEN;
  pNode->ulDataRecLen = DataRecordLen(pNode);
  // 7. Appended at the tail.
  pNode->pNext = &Collect.sQ;
  pNode->pPrev = Collect.sQ.pPrev;
  Collect.sQ.pPrev->pNext = pNode;
  Collect.sQ.pPrev = pNode;
  LogText("Exit addnode");
  return 0;
}

ULONG FindGroup(PRE *ppreLocal, PVWTBH **ppPvwTBH, ULONG *pulPvwTBHLen) {
  *ppPvwTBH = nullptr;
  *pulPvwTBHLen = 0;
  for (NODE *pNode = Collect.sQ.pNext; pNode != &Collect.sQ; pNode = pNode->pNext) {
    if (pNode->pTxtBlk == nullptr || pNode->usState != NODE_GROUP) continue;
    if ((TxtBlkBid(pNode->pTxtBlk) >> 16) == ppreLocal->pre_bidID.bid_usGroup) {
      *ppPvwTBH = pNode->pTxtBlk;
      *pulPvwTBHLen = pNode->ulTxtLen;
      break;
    }
  }
  return *pulPvwTBHLen == 0 ? 4 : 0;
}

ULONG FindNode(USHORT usGroup, USHORT usInstance, USHORT usType, NODE **ppReturnedPoint) {
  LogText("enter findnode");
  *ppReturnedPoint = nullptr;
  for (NODE *pNode = Collect.sQ.pNext; pNode != &Collect.sQ; pNode = pNode->pNext) {
    if (pNode->pInstTxtBlk != nullptr && pNode->usState == usType && pNode->Bid.bdd.usInstance == usInstance &&
        pNode->Bid.bdd.usGroup == usGroup) {
      *ppReturnedPoint = pNode;
      break;
    }
  }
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
}
