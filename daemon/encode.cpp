// The delta stream: once per interval the node list becomes a header, a
// birth, data and death record per node as due, and an end marker, in the
// shared buffer; dead nodes are removed here, after their last records.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os2asm.h"
#include "os2kvt.h"

PBYTE pNextRecord;

namespace {

constexpr USHORT kRecBirth = 1;
constexpr USHORT kRecDeath = 2;
constexpr USHORT kRecEnd = 0xFFFF;
constexpr ULONG kDeathLen = 16;
constexpr ULONG kEndLen = 2;

// ---- Writing at the cursor, little-endian ----------------------------------

void PutUs(USHORT us) {
  pNextRecord[0] = static_cast<BYTE>(us);
  pNextRecord[1] = static_cast<BYTE>(us >> 8);
  pNextRecord += 2;
}

void PutUl(ULONG ul) {
  for (int i = 0; i < 4; ++i) pNextRecord[i] = static_cast<BYTE>(ul >> (8 * i));
  pNextRecord += 4;
}

void PutSz(PCSZ psz) {
  size_t cb = strlen(psz) + 1;
  memcpy(pNextRecord, psz, cb);
  pNextRecord += cb;
}

// ---- Reading a counter's data; bytes past the area read as 0 ----------------

void ReadArea(const BYTE *pArea, ULONG cbArea, uint64_t off, void *pOut, ULONG cb) {
  memset(pOut, 0, cb);
  if (pArea == nullptr || off >= cbArea) return;
  ULONG cbHave = cbArea - static_cast<ULONG>(off);
  memcpy(pOut, pArea + off, cb < cbHave ? cb : cbHave);
}

ULONG LowWord(const BYTE *pArea, ULONG cbArea, uint64_t off) {
  BYTE ab[4];
  ReadArea(pArea, cbArea, off, ab, sizeof ab);
  return ULONG(ab[0]) | ULONG(ab[1]) << 8 | ULONG(ab[2]) << 16 | ULONG(ab[3]) << 24;
}

ULONG TimerAt(const BYTE *pArea, ULONG cbArea, uint64_t off, ULONG ulTime) {
  QWORD qw;
  qw.ulLo = LowWord(pArea, cbArea, off);
  qw.ulHi = LowWord(pArea, cbArea, off + 4);
  return NegAdj(&qw, &ulTime);
}

// A queue length counter: its timer value at T plus T times its length.
ULONG QueueAt(const BYTE *pArea, ULONG cbArea, uint64_t off, ULONG ulTime) {
  return TimerAt(pArea, cbArea, off, ulTime) + ulTime * LowWord(pArea, cbArea, off + 8);
}

// ---- Node properties ---------------------------------------------------------

// THD and FIL instances carry names, the process and the thread.
bool NamedInstance(const NODE *pNode) { return pNode->usRecType == 4 || pNode->usRecType == 6; }

bool Skipped(const NODE *pNode) {
  return (NamedInstance(pNode) && pNode->pInstTxtBlk == nullptr) || pNode->usRecType == 52 ||
         pNode->usRecType == 53;
}

ULONG CounterArea(const NODE *pNode) { return pNode->ulDataBlkLen - DBH_LEN; }

ULONG KindWidth(ULONG ulKind) {
  switch (ulKind) {
    case TBN_FL_CT_QLEN:
      return 8;
    case TBN_FL_CT_CNT:
    case TBN_FL_CT_TIMR:
    case TBN_FL_CT_BULKCT:
    case PERF_CTR_STATE:
    case PERF_TMR_STATE:
    case PERF_BULK_CTR_STATE:
    case PERF_IDLE_TIMER:
      return 4;
    default:
      return 0;
  }
}

PCSZ KindLabel(ULONG ulKind, bool bAbs) {
  switch (ulKind) {
    case TBN_FL_CT_CNT:
      return "TBN_FL_CT_CNT";
    case TBN_FL_CT_TIMR:
      return "TBN_FL_CT_TIMR";
    case TBN_FL_CT_QLEN:
      return "TBN_FL_CT_QLEN";
    case TBN_FL_CT_SUMSQ:
      return "TBN_FL_CT_SUMSQ";
    case TBN_FL_CT_BULKCT:
      return "TBN_FL_CT_BULKCT";
    case TBN_FL_UNKNOWN:
      return "UNKOWN";
    case PERF_CTR_STATE:
      return "PERF_CTR_STATE";
    case PERF_TMR_STATE:
      return bAbs ? "PERF_XLRTMR_STATE" : "PERF_TMR_STATE";
    case PERF_BULK_CTR_STATE:
      return "PERF_BULK_CTR_STATE";
    case PERF_IDLE_TIMER:
      return "PERF_IDLE_TIMER";
    default:
      return "UNDEFINED";
  }
}

PVWTBN InstEntry(const NODE *pNode, ULONG i) { return TxtBlkEntry(pNode->pInstTxtBlk, pNode->ulInstTxtLen, i); }

PCSZ InstName(const NODE *pNode, ULONG i) {
  return TxtBlkName(pNode->pInstTxtBlk, pNode->ulInstTxtLen, InstEntry(pNode, i).oName);
}

// The name area of a THD or FIL birth: names with their NUL (an empty one
// writes nothing), the process and thread ids, a closing NUL.
ULONG NameAreaLen(const NODE *pNode) {
  ULONG cb = 4 + 4 + 1;
  if (size_t cbName = strlen(InstName(pNode, 1))) cb += static_cast<ULONG>(cbName) + 1;
  if (pNode->usRecType == 6) {
    if (size_t cbName = strlen(InstName(pNode, 5))) cb += static_cast<ULONG>(cbName) + 1;
  }
  return cb;
}

ULONG BirthLen(const NODE *pNode) { return 8 + (NamedInstance(pNode) ? 4 + NameAreaLen(pNode) : 0); }

// ---- Records -------------------------------------------------------------------

void PutName(PCSZ pszName) {
  if (*pszName == '\0') return;
  LogText(pszName);
  PutSz(pszName);
}

void WriteBirth(NODE *pNode) {
  PutUs(kRecBirth);
  LogFmt("rec=%d", kRecBirth);
  PutUs(pNode->usRecType);
  LogFmt("rec=%d", pNode->usRecType);
  PutUl(pNode->Bid.bd);
  if (!NamedInstance(pNode)) return;
  PutUl(NameAreaLen(pNode));
  PutName(InstName(pNode, 1));
  pNode->pid = InstEntry(pNode, 2).ulFlags;
  PutUl(pNode->pid);
  pNode->tid = InstEntry(pNode, 3).ulFlags;
  PutUl(pNode->tid);
  if (pNode->usRecType == 6) PutName(InstName(pNode, 5));
  *pNextRecord++ = 0;
}

// One counter's bytes, in the difference form or (bAbs) the absolute form.
void WriteCounter(const NODE *pNode, ULONG ulKind, uint64_t off, bool bAbs, ULONG PerfCurr, ULONG PerfPrev) {
  const BYTE *pCur = pNode->pCurrData;
  const BYTE *pPrev = pNode->pPrevData;
  ULONG cb = CounterArea(pNode);
  switch (ulKind) {
    case TBN_FL_CT_CNT:
      PutUl(bAbs ? LowWord(pCur, cb, off) : LowWord(pCur, cb, off) - LowWord(pPrev, cb, off));
      break;
    case TBN_FL_CT_TIMR: {
      ULONG ul = TimerAt(pCur, cb, off, PerfCurr);
      if (!bAbs) {
        PutUl(ul - TimerAt(pPrev, cb, off, PerfPrev));
        break;
      }
      PutUl(ul);
      if (static_cast<double>(ul) < 1e-10) {
        LogFmt("instance %d,%d", pNode->Bid.bdd.usGroup, pNode->Bid.bdd.usInstance);
        LogFmt("pByte=%d", static_cast<int>(ul));
      }
      break;
    }
    case TBN_FL_CT_QLEN:
      PutUl(bAbs ? QueueAt(pCur, cb, off, PerfCurr)
                 : QueueAt(pCur, cb, off, PerfCurr) - QueueAt(pPrev, cb, off, PerfPrev));
      PutUl(LowWord(pCur, cb, off + 8));
      break;
    case TBN_FL_CT_BULKCT:
    case PERF_TMR_STATE:
      PutUl(TimerAt(pCur, cb, off, PerfCurr));
      break;
    case PERF_CTR_STATE:
    case PERF_BULK_CTR_STATE:
      PutUl(LowWord(pCur, cb, off));
      break;
    case PERF_IDLE_TIMER: {
      ULONG ul = TimerAt(pCur, cb, off, PerfCurr);
      if (bAbs) {
        PutUl(ul);
        break;
      }
      ul -= TimerAt(pPrev, cb, off, PerfPrev);
      PutUl(ul);
      printf("idletmr=%d\n", static_cast<int>(ul));
      break;
    }
    default:  // kinds without a value: the offset still moves on
      break;
  }
}

void WriteData(const NODE *pNode, bool bAbs, ULONG PerfCurr, ULONG PerfPrev) {
  PutUs(pNode->usRecType);
  LogFmt("rec=%d", pNode->usRecType);
  if (NamedInstance(pNode)) {
    PutUl(pNode->Bid.bd);
    PutUl(InstEntry(pNode, 2).ulFlags);
    PutUl(InstEntry(pNode, 3).ulFlags);
  }
  bool bTrace = LogMsgOn();
  ULONG culName = TxtBlkCount(pNode->pTxtBlk, pNode->ulTxtLen);
  uint64_t ulTotLen = 0;
  for (ULONG i = 1; i <= culName; ++i) {
    PVWTBN tbn = TxtBlkEntry(pNode->pTxtBlk, pNode->ulTxtLen, i);
    if (bTrace) {
      if (bAbs) LogFmt("iteration=%d", static_cast<int>(i));
      PCSZ pszName = TxtBlkName(pNode->pTxtBlk, pNode->ulTxtLen, tbn.oName);
      if (*pszName) LogText(pszName);
      LogText(KindLabel(tbn.ulFlags, bAbs));
    }
    WriteCounter(pNode, tbn.ulFlags, ulTotLen, bAbs, PerfCurr, PerfPrev);
    ulTotLen += tbn.usSize;
  }
}

void WriteDeath(const NODE *pNode) {
  PutUs(kRecDeath);
  PutUs(pNode->usRecType);
  PutUl(pNode->Bid.bd);
  PutUl(pNode->pid);
  PutUl(pNode->tid);
}

// Unlinks a dead node and frees it with what it owns.
void FreeNode(NODE *pNode) {
  pNode->pPrev->pNext = pNode->pNext;
  pNode->pNext->pPrev = pNode->pPrev;
  if (pNode->pInstTxtBlk) free(pNode->pInstTxtBlk);
  else LogText("unable to free pInstTxtBlk");
  if (pNode->pPrevData) free(pNode->pPrevData);
  else LogText("unable to free pPrevData");
  if (pNode->pCurrData) free(pNode->pCurrData);
  else LogText("unable to free pCurrData");
  free(pNode);
}

// What one node writes this time; decided before anything is written, so
// that a node that does not fit is left exactly as it was.
struct Plan {
  bool bBirth;  // its birth record
  bool bAbs;    // a data record in the absolute form (instead of the change test)
  bool bData;   // a data record
  bool bDeath;  // its death record
  ULONG cb;     // the bytes of all of them
};

Plan PlanNode(const NODE *pNode) {
  Plan plan{};
  plan.bDeath = pNode->usState == NODE_DEAD;
  if (!Skipped(pNode)) {
    plan.bBirth = pNode->bBirth;
    plan.bAbs = plan.bBirth && NamedInstance(pNode) && plan.bDeath;
    // Counters without a snapshot (it could not be allocated) have nothing
    // to take a difference from.
    bool bBase = CounterArea(pNode) == 0 || pNode->pPrevData != nullptr;
    plan.bData = plan.bAbs || (bBase && (pNode->usRecType == 5 ||
                                         Changed(pNode->pCurrData, pNode->pPrevData, CounterArea(pNode))));
  }
  plan.cb = (plan.bBirth ? BirthLen(pNode) : 0) + (plan.bData ? pNode->ulDataRecLen : 0) +
            (plan.bDeath ? kDeathLen : 0);
  return plan;
}

void EncodeNode(NODE *pNode, const Plan &plan, ULONG PerfCurr, ULONG PerfPrev) {
  if (!Skipped(pNode)) {
    LogText(" dump a node");
    if (plan.bBirth) {
      pNode->bBirth = FALSE;
      WriteBirth(pNode);
    }
    if (plan.bAbs) {
      LogText("datablock changed");
      WriteData(pNode, true, PerfCurr, PerfPrev);
    } else {
      LogText("changed ?");
      if (plan.bData) {
        LogText("datablock changed");
        WriteData(pNode, false, PerfCurr, PerfPrev);
      }
      if (pNode->pPrevData != nullptr) memcpy(pNode->pPrevData, pNode->pCurrData, CounterArea(pNode));
    }
  }
  if (plan.bDeath) {
    WriteDeath(pNode);
    LogText("free node");
    FreeNode(pNode);
  }
}

}  // namespace

ULONG DataRecordLen(const NODE *pNode) {
  ULONG cb = 2 + (NamedInstance(pNode) ? 12 : 0);
  ULONG culName = TxtBlkCount(pNode->pTxtBlk, pNode->ulTxtLen);
  for (ULONG i = 1; i <= culName; ++i) cb += KindWidth(TxtBlkEntry(pNode->pTxtBlk, pNode->ulTxtLen, i).ulFlags);
  return cb;
}

void EncodeDeltas(ULONG PerfCurr, ULONG PerfPrev) {
  // 1. The header's elapsed ticks; the length follows at the end.
  pNextRecord = pDeltaData + 4;
  PutUl(PerfCurr - PerfPrev);
  // 2. The nodes in list order. What does not fit waits for the next stream.
  const PBYTE pLimit = pDeltaData + ulBufSize - kEndLen;
  bool bFull = false;
  for (NODE *pNode = sQ.pNext; pNode != &sQ;) {
    NODE *pNext = pNode->pNext;
    Plan plan = PlanNode(pNode);
    if (plan.cb > static_cast<size_t>(pLimit - pNextRecord))
      bFull = true;
    else
      EncodeNode(pNode, plan, PerfCurr, PerfPrev);
    pNode = pNext;
  }
  if (bFull) LogText("delta buffer full: the nodes that did not fit wait for the next stream");
  // 3. The end marker and the length.
  PutUs(kRecEnd);
  ULONG ulLen = static_cast<ULONG>(pNextRecord - pDeltaData);
  PBYTE pSave = pNextRecord;
  pNextRecord = pDeltaData;
  PutUl(ulLen);
  pNextRecord = pSave;
  // 4. The trace log.
  if (trace && !WriteTraceLog(pDeltaData, ulLen)) printf("error writing to the logfile\n");
}
