// The walk over the records read from the counter facility's queue: births
// become nodes, deaths mark nodes dead with their last counters. The records
// come from outside the daemon, so every length and offset is checked
// before it is used.
#include <cstdlib>
#include <cstring>

#include "os2kvt.h"

namespace {

// A heap copy of a birth's text block, checked; null (and traced) when the
// block is damaged or there is no memory.
PVWTBH *CopyTextBlock(const PRE &pre, const BYTE *pBody, ULONG cbBody, bool *pbDamaged) {
  *pbDamaged = false;
  PVWTBH *pCopy = static_cast<PVWTBH *>(malloc(cbBody ? cbBody : 1));
  if (pCopy == nullptr) return nullptr;
  memcpy(pCopy, pBody, cbBody);
  if (TxtBlkValid(pCopy, cbBody)) return pCopy;
  LogFmt("birth of block %u:%u dropped: its %lu-byte text block is damaged", pre.pre_bidID.bid_usGroup,
         pre.pre_bidID.bid_usInstance, static_cast<unsigned long>(cbBody));
  free(pCopy);
  *pbDamaged = true;
  return nullptr;
}

// 2. A group: its copy becomes the text block of the group node, if one is made.
void GroupBirth(const PRE &pre, const BYTE *pBody, ULONG cbBody) {
  bool bDamaged;
  PVWTBH *pCopy = CopyTextBlock(pre, pBody, cbBody, &bDamaged);
  if (pCopy == nullptr) return;
  AddGroup(pCopy, cbBody);
  if (Collect.sQ.pPrev != &Collect.sQ && Collect.sQ.pPrev->pTxtBlk == pCopy)
    Collect.sQ.pPrev->bOwnTxtBlk = TRUE;
  else
    free(pCopy);
}

void InstanceBirth(PRE &pre, const BYTE *pBody, ULONG cbBody) {
  USHORT usGroup = pre.pre_bidID.bid_usGroup;
  USHORT usInstance = pre.pre_bidID.bid_usInstance;
  // 3. The instance's own copy of its text block (none without memory).
  LogText("allocate node");
  bool bDamaged;
  PVWTBH *pCopy = CopyTextBlock(pre, pBody, cbBody, &bDamaged);
  if (bDamaged) return;
  ULONG ulCopyLen = pCopy ? cbBody : 0;
  // 4. The group node's text block.
  PVWTBH *pGroupTxt;
  ULONG ulGroupTxtLen;
  APIRET rc = FindGroup(&pre, &pGroupTxt, &ulGroupTxtLen);
  if (pCopy != nullptr) LogText(TxtBlkGroupName(pCopy, ulCopyLen));
  if (rc != 0) {
    LogText("error, unable to find group");
    free(pCopy);
    return;
  }
  // 5. Its data block.
  LogText("alias data block");
  PARAM2 param;
  param.bidParam2.usGroup = usGroup;
  param.bidParam2.usInstance = usInstance;
  PVOID pData = nullptr;
  ULONG ulDataLen = 0;
  rc = DosAliasPerfCtrs(PVW_ALIAS_DATABLOCK, param, &pData, &ulDataLen);
  if (rc != NO_ERROR) {
    LogNum(MSG_QUEUE_READ);
    LogTextNum("rc=", rc);
    LogFmt("\nSample Group Instance <%d,%d> was not aliased", usGroup, usInstance);
    pData = nullptr;
    ulDataLen = 0;
  }
  // 6-7. The node.
  LogText("add node");
  if (pData != nullptr) LogFmt("Sample Group Instance <%d,%d> was aliased", usGroup, usInstance);
  NODE *pNode = nullptr;
  if (AddNode(NODE_LIVE, pGroupTxt, ulGroupTxtLen, static_cast<PVWDBH *>(pData), ulDataLen, pCopy, ulCopyLen, &pNode) !=
      0) {
    LogNum(MSG_NODE_ADD);
    free(pCopy);
    if (pData != nullptr) (void)DosFreeMem(pData);
    return;
  }
  // 8. Its block id.
  pNode->Bid.bdd.usInstance = usInstance;
  pNode->Bid.bdd.usGroup = usGroup;
  IndexNode(pNode);
  LogFmt("instance %d,%d", pNode->Bid.bdd.usGroup, pNode->Bid.bdd.usInstance);
}

void Birth(PRE &pre, const BYTE *pBody, ULONG cbBody) {
  LogText("birth");
  if (pre.pre_bidID.bid_usInstance == 0)
    GroupBirth(pre, pBody, cbBody);
  else
    InstanceBirth(pre, pBody, cbBody);
}

void Death(const BYTE *pBody, ULONG cbBody) {
  LogText("death");
  if (cbBody < DBH_LEN) {
    LogFmt("death record dropped: its %lu-byte data block is shorter than its header",
           static_cast<unsigned long>(cbBody));
    return;
  }
  PVWDBH dbh;
  memcpy(&dbh, pBody, sizeof dbh);
  LogFmt("instance %d,%d death occurred", dbh.bidID.usGroup, dbh.bidID.usInstance);
  LogText("find node");
  NODE *pNode;
  if (FindNode(dbh.bidID.usGroup, dbh.bidID.usInstance, NODE_LIVE, &pNode) != 0) {
    LogNum(MSG_DEATH_UNKNOWN);
    return;
  }
  if (pNode->pCurrData != nullptr) {
    if (APIRET rc = ReleaseDataBlock(pNode)) LogTextRc("error freeing pCurrData", rc);
  }
  pNode->usState = NODE_DEAD;
  // The last counters, as many as the record holds; the rest of the node's
  // counter area reads 0. A node that never had a data block (an instance
  // born and dead before its birth was read) takes the record's counters.
  ULONG cbHeld = (dbh.ulTotLen < cbBody ? dbh.ulTotLen : cbBody);
  cbHeld = cbHeld > DBH_LEN ? cbHeld - DBH_LEN : 0;
  if (pNode->pDataBlk == nullptr) pNode->ulDataBlkLen = DBH_LEN + cbHeld;
  ULONG cbArea = pNode->ulDataBlkLen - DBH_LEN;
  pNode->pCurrData = cbArea ? static_cast<PBYTE>(calloc(1, cbArea)) : nullptr;
  if (pNode->pCurrData != nullptr) memcpy(pNode->pCurrData, pBody + DBH_LEN, cbHeld < cbArea ? cbHeld : cbArea);
}

}  // namespace

void WalkQueue(const BYTE *pBuf, ULONG ulLen) {
  ULONG ulOff = 0;
  while (ulOff < ulLen) {
    PRE pre;
    if (ulLen - ulOff < PRE_LEN) {
      LogFmt("queue walk ended: %lu bytes at offset %lu are shorter than a record preamble",
             static_cast<unsigned long>(ulLen - ulOff), static_cast<unsigned long>(ulOff));
      return;
    }
    memcpy(&pre, pBuf + ulOff, sizeof pre);
    if (pre.pre_ulTotLen < PRE_LEN || pre.pre_ulTotLen > ulLen - ulOff) {
      LogFmt("queue walk ended: the record at offset %lu gives a length of %lu, %lu bytes remain",
             static_cast<unsigned long>(ulOff), static_cast<unsigned long>(pre.pre_ulTotLen),
             static_cast<unsigned long>(ulLen - ulOff));
      return;
    }
    const BYTE *pBody = pBuf + ulOff + PRE_LEN;
    ULONG cbBody = pre.pre_ulTotLen - PRE_LEN;
    // The first kind bit decides; only births and deaths are acted on.
    if (pre.pre_ulEntityType & PRE_BIRTH)
      Birth(pre, pBody, cbBody);
    else if (pre.pre_ulEntityType & PRE_DEATH)
      Death(pBody, cbBody);
    ulOff += pre.pre_ulTotLen;
  }
}
