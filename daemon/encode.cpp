// The delta stream: once per interval the node list becomes a header, a
// birth, data and death record per node as due, and an end marker, in the
// shared buffer; dead nodes are removed here, after their last records.
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os2asm.h"
#include "os2kvt.h"

namespace {

constexpr USHORT kRecBirth = KVT_REC_BIRTH;
constexpr USHORT kRecDeath = KVT_REC_DEATH;
constexpr USHORT kRecEnd = KVT_REC_END;
constexpr ULONG kDeathLen = KVT_DEATH_LEN;
constexpr ULONG kEndLen = KVT_END_LEN;

// The stream, the counter areas and the text blocks are little-endian, as
// this machine is: values move by plain copies.
static_assert(std::endian::native == std::endian::little, "the stream is little-endian");

// Whether this stream's steps go to the trace; taken once per stream, as the
// trace calls would otherwise cost more than the encoding of a quiet node.
bool bTrace;

void Trace(PCSZ pszText) {
  if (bTrace) LogText(pszText);
}

// ---- Writing at the cursor -----------------------------------------------------

PBYTE Put32(PBYTE p, ULONG ul) {
  memcpy(p, &ul, sizeof ul);
  return p + sizeof ul;
}

void PutUs(USHORT us) {
  memcpy(Collect.pNextRecord, &us, sizeof us);
  Collect.pNextRecord += sizeof us;
}

void PutUl(ULONG ul) { Collect.pNextRecord = Put32(Collect.pNextRecord, ul); }

void PutSz(PCSZ psz) {
  size_t cb = strlen(psz) + 1;
  memcpy(Collect.pNextRecord, psz, cb);
  Collect.pNextRecord += cb;
}

// ---- Reading a counter's data; bytes past the area read as 0 ----------------

[[gnu::noinline]] ULONG LowWordAtEdge(const BYTE *pArea, ULONG cbArea, uint64_t off) {
  ULONG ul = 0;
  if (pArea != nullptr && off < cbArea) {
    ULONG cbHave = cbArea - static_cast<ULONG>(off);
    memcpy(&ul, pArea + off, cbHave < sizeof ul ? cbHave : sizeof ul);
  }
  return ul;
}

inline ULONG LowWord(const BYTE *pArea, ULONG cbArea, uint64_t off) {
  if (pArea != nullptr && off + sizeof(ULONG) <= cbArea) [[likely]] {
    ULONG ul;
    memcpy(&ul, pArea + off, sizeof ul);
    return ul;
  }
  return LowWordAtEdge(pArea, cbArea, off);
}

// ---- Node properties ---------------------------------------------------------

// THD and FIL instances carry names, the process and the thread.
bool NamedInstance(const NODE *pNode) { return pNode->usRecType == KVT_GROUP_THD || pNode->usRecType == KVT_GROUP_FIL; }

bool Skipped(const NODE *pNode) {
  return (NamedInstance(pNode) && pNode->pInstTxtBlk == nullptr) || pNode->usRecType == KVT_GROUP_CAL ||
         pNode->usRecType == KVT_GROUP_SPR;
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
      // The trace has always spelt it so, and readers of old traces match
      // on it: the text stays as it stands.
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

// An entry the block does not have names nothing.
PCSZ InstName(const NODE *pNode, ULONG i) {
  if (i > TxtBlkCount(pNode->pInstTxtBlk, pNode->ulInstTxtLen)) return "";
  return TxtBlkName(pNode->pInstTxtBlk, pNode->ulInstTxtLen, InstEntry(pNode, i).oName);
}

// The name area of a THD or FIL birth: names with their NUL (an empty one
// writes nothing), the process and thread ids, a closing NUL.
ULONG NameAreaLen(const NODE *pNode) {
  ULONG cb = 4 + 4 + 1;
  if (size_t cbName = strlen(InstName(pNode, 1))) cb += static_cast<ULONG>(cbName) + 1;
  if (pNode->usRecType == KVT_GROUP_FIL) {
    if (size_t cbName = strlen(InstName(pNode, 5))) cb += static_cast<ULONG>(cbName) + 1;
  }
  return cb;
}

ULONG BirthLen(const NODE *pNode) {
  return KVT_BIRTH_LEN + (NamedInstance(pNode) ? KVT_NAME_AREA_LEN_LEN + NameAreaLen(pNode) : 0);
}

// ---- Records -------------------------------------------------------------------

void PutName(PCSZ pszName) {
  if (*pszName == '\0') return;
  Trace(pszName);
  PutSz(pszName);
}

void WriteBirth(NODE *pNode) {
  PutUs(kRecBirth);
  if (bTrace) LogTextLong("rec=", kRecBirth);
  PutUs(pNode->usRecType);
  if (bTrace) LogTextLong("rec=", pNode->usRecType);
  PutUl(pNode->Bid.bd);
  if (!NamedInstance(pNode)) return;
  PutUl(NameAreaLen(pNode));
  PutName(InstName(pNode, 1));
  pNode->pid = InstEntry(pNode, 2).ulFlags;
  PutUl(pNode->pid);
  pNode->tid = InstEntry(pNode, 3).ulFlags;
  PutUl(pNode->tid);
  if (pNode->usRecType == KVT_GROUP_FIL) PutName(InstName(pNode, 5));
  *Collect.pNextRecord++ = 0;
}

// What a data record's counters are read from. Kept in locals: the cursor
// writes bytes, which the compiler must assume could change any node field.
struct Areas {
  const BYTE *pCur;   // the counters now
  const BYTE *pPrev;  // the snapshot
  ULONG cb;           // the bytes of either
  ULONG PerfCurr;     // this stream's time stamp
  ULONG PerfPrev;     // the previous one
};

// One counter's bytes at p, in the difference form or (kAbs) the absolute
// form; returns the cursor behind them. kInside: the counter's bytes (12 at
// the most) lie inside the area, so the reads need no edge checks.
template <bool kAbs, bool kInside>
PBYTE WriteCounter(PBYTE p, const Areas &a, ULONG ulKind, uint64_t off, const NODE *pNode) {
  auto Word = [&](const BYTE *pArea, uint64_t offWord) {
    ULONG ul;
    if constexpr (kInside)
      memcpy(&ul, pArea + offWord, sizeof ul);
    else
      ul = LowWord(pArea, a.cb, offWord);
    return ul;
  };
  auto Timer = [&](const BYTE *pArea, ULONG ulTime) {
    QWORD qw{Word(pArea, off), Word(pArea, off + 4)};
    return NegAdj(&qw, &ulTime);
  };
  // A queue length counter: its timer value at T plus T times its length.
  auto Queue = [&](const BYTE *pArea, ULONG ulTime) { return Timer(pArea, ulTime) + ulTime * Word(pArea, off + 8); };

  // Counts come first: they are most of the counters.
  if (ulKind == TBN_FL_CT_CNT) return Put32(p, kAbs ? Word(a.pCur, off) : Word(a.pCur, off) - Word(a.pPrev, off));
  switch (ulKind) {
    case TBN_FL_CT_TIMR: {
      ULONG ul = Timer(a.pCur, a.PerfCurr);
      if (!kAbs) return Put32(p, ul - Timer(a.pPrev, a.PerfPrev));
      if (static_cast<double>(ul) < 1e-10 && bTrace) {
        LogFmt("instance %d,%d", pNode->Bid.bdd.usGroup, pNode->Bid.bdd.usInstance);
        LogFmt("pByte=%d", static_cast<int>(ul));
      }
      return Put32(p, ul);
    }
    case TBN_FL_CT_QLEN: {
      ULONG ul = Queue(a.pCur, a.PerfCurr);
      if (!kAbs) ul -= Queue(a.pPrev, a.PerfPrev);
      return Put32(Put32(p, ul), Word(a.pCur, off + 8));
    }
    case TBN_FL_CT_BULKCT:
    case PERF_TMR_STATE:
      return Put32(p, Timer(a.pCur, a.PerfCurr));
    case PERF_CTR_STATE:
    case PERF_BULK_CTR_STATE:
      return Put32(p, Word(a.pCur, off));
    case PERF_IDLE_TIMER: {
      ULONG ul = Timer(a.pCur, a.PerfCurr);
      if (kAbs) return Put32(p, ul);
      ul -= Timer(a.pPrev, a.PerfPrev);
      printf("idletmr=%d\n", static_cast<int>(ul));
      return Put32(p, ul);
    }
    default:  // kinds without a value: the offset still moves on
      return p;
  }
}

// The trace of one counter: its place (absolute form), its name, its kind.
void TraceCounter(const NODE *pNode, const BYTE *pEntry, ULONG i, ULONG ulKind, bool bAbs) {
  if (bAbs) LogTextLong("iteration=", static_cast<LONG>(i));
  PVWOFF oName;
  memcpy(&oName, pEntry + offsetof(PVWTBN, oName), sizeof oName);
  PCSZ pszName = TxtBlkName(pNode->pTxtBlk, pNode->ulTxtLen, oName);
  if (*pszName) LogText(pszName);
  LogText(KindLabel(ulKind, bAbs));
}

// The counters, entries 1 to culName of the group text block in order, each
// from the running offset ulTotLen, which grows by each entry's usSize.
template <bool kAbs>
PBYTE WriteCounters(PBYTE p, const NODE *pNode, const BYTE *pEntry, ULONG culName, const Areas &a) {
  uint64_t ulTotLen = 0;
  for (ULONG i = 1; i <= culName; ++i, pEntry += sizeof(PVWTBN)) {
    ULONG ulKind;
    USHORT usSize;
    memcpy(&ulKind, pEntry + offsetof(PVWTBN, ulFlags), sizeof ulKind);
    memcpy(&usSize, pEntry + offsetof(PVWTBN, usSize), sizeof usSize);
    if (bTrace) TraceCounter(pNode, pEntry, i, ulKind, kAbs);
    if (ulTotLen + 12 <= a.cb) [[likely]]
      p = WriteCounter<kAbs, true>(p, a, ulKind, ulTotLen, pNode);
    else
      p = WriteCounter<kAbs, false>(p, a, ulKind, ulTotLen, pNode);
    ulTotLen += usSize;
  }
  return p;
}

void WriteData(const NODE *pNode, bool bAbs, ULONG PerfCurr, ULONG PerfPrev) {
  PutUs(pNode->usRecType);
  if (bTrace) LogTextLong("rec=", pNode->usRecType);
  if (NamedInstance(pNode)) {
    PutUl(pNode->Bid.bd);
    PutUl(InstEntry(pNode, 2).ulFlags);
    PutUl(InstEntry(pNode, 3).ulFlags);
  }
  // The node's text block was checked when the node was made: its entries
  // lie inside it.
  ULONG culName = TxtBlkCount(pNode->pTxtBlk, pNode->ulTxtLen);
  if (culName == 0) return;
  const BYTE *pTxt = reinterpret_cast<const BYTE *>(pNode->pTxtBlk);
  PVWOFF oatbnName;
  memcpy(&oatbnName, pTxt + offsetof(PVWTBH, oatbnName), sizeof oatbnName);
  const Areas a{pNode->pCurrData, pNode->pPrevData, CounterArea(pNode), PerfCurr, PerfPrev};
  if (bAbs)
    Collect.pNextRecord = WriteCounters<true>(Collect.pNextRecord, pNode, pTxt + oatbnName, culName, a);
  else
    Collect.pNextRecord = WriteCounters<false>(Collect.pNextRecord, pNode, pTxt + oatbnName, culName, a);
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
  UnlinkNode(pNode);
  if (pNode->pInstTxtBlk)
    free(pNode->pInstTxtBlk);
  else
    Trace("unable to free pInstTxtBlk");
  if (pNode->pPrevData)
    free(pNode->pPrevData);
  else
    Trace("unable to free pPrevData");
  if (pNode->pCurrData)
    free(pNode->pCurrData);
  else
    Trace("unable to free pCurrData");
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
    plan.bData = plan.bAbs || (bBase && (pNode->usRecType == KVT_GROUP_MEM ||
                                         Changed(pNode->pCurrData, pNode->pPrevData, CounterArea(pNode))));
  }
  plan.cb =
      (plan.bBirth ? BirthLen(pNode) : 0) + (plan.bData ? pNode->ulDataRecLen : 0) + (plan.bDeath ? kDeathLen : 0);
  return plan;
}

void EncodeNode(NODE *pNode, const Plan &plan, ULONG PerfCurr, ULONG PerfPrev) {
  if (!Skipped(pNode)) {
    Trace(" dump a node");
    if (plan.bBirth) {
      pNode->bBirth = FALSE;
      WriteBirth(pNode);
    }
    if (plan.bAbs) {
      Trace("datablock changed");
      WriteData(pNode, true, PerfCurr, PerfPrev);
    } else {
      Trace("changed ?");
      if (plan.bData) {
        Trace("datablock changed");
        WriteData(pNode, false, PerfCurr, PerfPrev);
        if (pNode->pPrevData != nullptr) memcpy(pNode->pPrevData, pNode->pCurrData, CounterArea(pNode));
      }
    }
  }
  if (plan.bDeath) {
    WriteDeath(pNode);
    Trace("free node");
    FreeNode(pNode);
  }
}

// A node with nothing to announce or remove, compared with its snapshot:
// the same steps as EncodeNode takes for it, without the planning.
bool Steady(const NODE *pNode) {
  return !pNode->bBirth && pNode->usState != NODE_DEAD && pNode->pPrevData != nullptr &&
         pNode->usRecType != KVT_GROUP_MEM && !Skipped(pNode);
}

// False when its data record does not fit in cbRoom: then it is left as it was.
bool EncodeSteadyNode(NODE *pNode, size_t cbRoom, ULONG PerfCurr, ULONG PerfPrev) {
  ULONG cb = CounterArea(pNode);
  if (Changed(pNode->pCurrData, pNode->pPrevData, cb)) {
    if (pNode->ulDataRecLen > cbRoom) return false;
    static const PCSZ kChanged[] = {" dump a node", "changed ?", "datablock changed"};
    if (bTrace) LogTexts(3, kChanged);
    WriteData(pNode, false, PerfCurr, PerfPrev);
    memcpy(pNode->pPrevData, pNode->pCurrData, cb);
  } else {
    // The snapshot equals the area: a copy could only take in a change that
    // landed after the comparison, and lose it; so there is none.
    static const PCSZ kSame[] = {" dump a node", "changed ?"};
    if (bTrace) LogTexts(2, kSame);
  }
  return true;
}

}  // namespace

ULONG DataRecordLen(const NODE *pNode) {
  ULONG cb = KVT_DATA_CODE_LEN + (NamedInstance(pNode) ? KVT_TASK_IDS_LEN : 0);
  ULONG culName = TxtBlkCount(pNode->pTxtBlk, pNode->ulTxtLen);
  for (ULONG i = 1; i <= culName; ++i) cb += KindWidth(TxtBlkEntry(pNode->pTxtBlk, pNode->ulTxtLen, i).ulFlags);
  return cb;
}

namespace {

// The bytes a waiting node's records take now (0: none are due any more).
ULONG DueBytes(const NODE *pNode) {
  if (Steady(pNode)) return Changed(pNode->pCurrData, pNode->pPrevData, CounterArea(pNode)) ? pNode->ulDataRecLen : 0;
  return PlanNode(pNode).cb;
}

// Room for the nodes that the last stream left out, longest waiting first,
// as much as the buffer holds: the bytes kept, marked in each node's
// ulReserved. The walk stays in list order, which readers rely on; the
// others only take what room is left beside what is kept.
size_t ReserveForWaiting(size_t cbRoom) {
  if (Collect.cWaitingNodes == 0) return 0;
  struct Waiting {
    NODE *pNode;
    ULONG ulWaits;
    size_t iOrder;
  };
  Waiting *aw = static_cast<Waiting *>(malloc(Collect.cWaitingNodes * sizeof(Waiting)));
  if (aw == nullptr) {
    Trace("no memory to keep room for the nodes left out of the last stream");
    return 0;
  }
  size_t n = 0, iOrder = 0;
  for (NODE *pNode = Collect.sQ.pNext; pNode != &Collect.sQ && n < Collect.cWaitingNodes;
       pNode = pNode->pNext, ++iOrder)
    if (pNode->ulWaits != 0) aw[n++] = Waiting{pNode, pNode->ulWaits, iOrder};
  qsort(aw, n, sizeof *aw, [](const void *pa, const void *pb) {
    const Waiting &a = *static_cast<const Waiting *>(pa), &b = *static_cast<const Waiting *>(pb);
    if (a.ulWaits != b.ulWaits) return a.ulWaits > b.ulWaits ? -1 : 1;
    return a.iOrder < b.iOrder ? -1 : a.iOrder > b.iOrder ? 1 : 0;
  });
  size_t cbKept = 0;
  for (size_t i = 0; i < n; ++i) {
    ULONG cb = DueBytes(aw[i].pNode);
    if (cb == 0 || cb > cbRoom - cbKept) continue;
    aw[i].pNode->ulReserved = cb;
    cbKept += cb;
  }
  free(aw);
  return cbKept;
}

// A node written (or with nothing due) waits no more; one left out waits
// one stream longer.
void Settle(NODE *pNode, bool bWritten, ULONG *pcWaiting) {
  if (bWritten) {
    pNode->ulWaits = 0;
  } else {
    ++pNode->ulWaits;
    ++*pcWaiting;
  }
}

}  // namespace

void EncodeDeltas(ULONG PerfCurr, ULONG PerfPrev) {
  bTrace = LogMsgOn();
  // 1. The header's elapsed ticks; the length follows at the end.
  Collect.pNextRecord = Server.pDeltaData + 4;
  PutUl(PerfCurr - PerfPrev);
  // 2. The nodes in list order. What does not fit waits for the next
  // stream, which keeps room for it first.
  const PBYTE pLimit = Server.pDeltaData + Server.ulBufSize - kEndLen;
  size_t cbKept = ReserveForWaiting(static_cast<size_t>(pLimit - Collect.pNextRecord));
  ULONG cWaiting = 0;
  for (NODE *pNode = Collect.sQ.pNext; pNode != &Collect.sQ;) {
    NODE *pNext = pNode->pNext;
    // A node with room kept for it may use that room; any other only the
    // room beside what is kept for the nodes still to come.
    size_t cbRoom = static_cast<size_t>(pLimit - Collect.pNextRecord);
    if (pNode->ulReserved != 0) {
      cbKept -= pNode->ulReserved;
      pNode->ulReserved = 0;
    } else {
      // A kept node whose records grew since may have taken more than kept.
      cbRoom = cbRoom > cbKept ? cbRoom - cbKept : 0;
    }
    // Most nodes, most of the time: announced, alive, with a snapshot.
    if (Steady(pNode)) {
      Settle(pNode, EncodeSteadyNode(pNode, cbRoom, PerfCurr, PerfPrev), &cWaiting);
      pNode = pNext;
      continue;
    }
    Plan plan = PlanNode(pNode);
    bool bFits = plan.cb <= cbRoom;
    Settle(pNode, bFits, &cWaiting);  // before EncodeNode, which may free it
    if (bFits) EncodeNode(pNode, plan, PerfCurr, PerfPrev);
    pNode = pNext;
  }
  Collect.cWaitingNodes = cWaiting;
  if (cWaiting != 0) Trace("delta buffer full: the nodes that did not fit wait for the next stream");
  // 3. The end marker and the length.
  PutUs(kRecEnd);
  ULONG ulLen = static_cast<ULONG>(Collect.pNextRecord - Server.pDeltaData);
  Put32(Server.pDeltaData, ulLen);
  // 4. The trace log.
  if (Server.trace && !WriteTraceLog(Server.pDeltaData, ulLen)) printf("error writing to the logfile\n");
}
