// The collector thread: sets the counter facility up for the enabled groups,
// then once per interval drains the facility's queue into the registry,
// honours a stop, waits until the client has released the buffer, and
// publishes the interval's stream.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os2kvt.h"

namespace {

// The collector's own state, kept from one interval to the next.
HEV hevMsgQue;       // posted by the facility when it queues records
ULONG ulMsgQueSize;  // the queue's size: of the buffer and of every read
PBYTE pMsgQueBuf;    // the queue buffer
QWORD CurrPerfTime;  // this interval's timer reading
ULONG PerfCurr;      // its low 32 bits
ULONG PerfPrev;      // the previous interval's
ULONG cPosts;        // post counts of the collector's resets; not read

// While the client holds the buffer, a stop request is looked for this often.
constexpr ULONG kServerWaitSliceMs = 50;
constexpr ULONG kStopCheckMs = 32;
constexpr ULONG kMaxQueueReads = 4096;  // reads of the queue in one interval, at most

void ReadTimer() {
  if (DosTmrQueryTime(&CurrPerfTime) != NO_ERROR) LogNum(MSG_TIMER_READ);
}

// Fatal: the process ends (its exit routine deconfigures the facility),
// saying why to its client.
[[noreturn]] void CollectorFails(ULONG msgid, APIRET rc) {
  LogNum(msgid);
  FatalEnd(LogMsgText(msgid), rc);
}

void WalkTextBlocks() {
  LogText("do persistent initialization");
  PARAM2 param;
  param.ulParam2 = 0;
  PVOID p = nullptr;
  ULONG ulLen = 0;
  while (DosAliasPerfCtrs(PVW_ALIAS_TEXTBLOCK, param, &p, &ulLen) == NO_ERROR) {
    PVWTBH *pTbh = static_cast<PVWTBH *>(p);
    param.ulParam2 = TxtBlkBid(pTbh);
    if (!TxtBlkValid(pTbh, ulLen)) {
      LogTextNum("text block with damaged offsets skipped, block id ", param.ulParam2);
      continue;
    }
    PCSZ pszName = TxtBlkGroupName(pTbh, ulLen);
    LogText(pszName);
    LogTextNum("", param.ulParam2 >> 16);
    if (strcmp(pszName, "HPFS386") != 0 && strcmp(pszName, "CAL") != 0 && strcmp(pszName, "SPR") != 0)
      AddGroup(pTbh, ulLen);
    LogTextRc("AddGroup", 0);
  }
  LogText("finished doing persistent initialization");
}

void DrainQueue();

void SetUp() {
  // 1. An empty registry, and no stop left over to cut the first sleep short.
  ResetRegistry();
  ULONG ulPosts = 0;
  APIRET rcWake = DosResetEventSem(Server.hevWake, &ulPosts);
  if (rcWake != NO_ERROR && rcWake != ERROR_ALREADY_RESET) LogTextRc("error resetting the wake semaphore", rcWake);
  // 2. Above the configuration server.
  if (APIRET rc = DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, 3, 0)) LogTextNum("DosSetPriority error rc=", rc);
  // 3. The timer, probed.
  QWORD qw;
  ULONG ulFreq;
  if (DosTmrQueryTime(&qw) != NO_ERROR) LogNum(MSG_TIMER_READ);
  if (DosTmrQueryFreq(&ulFreq) != NO_ERROR) LogNum(MSG_TIMER_FREQ);
  // 4. The facility reset.
  if (DosConfigurePerf(PVW_CFG_REMOVE, 0, 0, 0, 0) != NO_ERROR) LogNum(MSG_PERF_DECONFIGURE);
  if (APIRET rc = DosConfigurePerf(PVW_CFG_RESET, 0, 0, 0, 0)) LogNumRc(MSG_PERF_RESET_OR_BLOCK, rc);
  if (DosConfigurePerf(PVW_CFG_RESET_END, 0, 0, 0, 0) != NO_ERROR) LogNum(MSG_PERF_LAST_RESET);
  // The facility posts the queue semaphore until it is deconfigured, which
  // the server does after a run ends: the last run's semaphore goes now.
  if (hevMsgQue != 0 && DosCloseEventSem(hevMsgQue) != NO_ERROR) LogText("error closing the message queue semaphore");
  hevMsgQue = 0;
  // 5-6. The enabled groups it reports.
  WalkTextBlocks();
  // 7. The queue's semaphore.
  LogText("Create Message Queue");
  if (APIRET rc = DosCreateEventSem(nullptr, &hevMsgQue, DC_SEM_SHARED, FALSE)) {
    LogTextNum("error DosCreateEventSem rc=", rc);
    CollectorFails(15, rc);
  }
  // 8. Attached to the queue.
  LogText("Configure Message Queue");
  if (APIRET rc = DosConfigurePerf(PVW_CFG_ATTACH_QUEUE, hevMsgQue, 0, 0, 0))
    LogTextNum("error DosConfigurePerf rc=", rc);
  // 9. The queue's size.
  LogText("Alias Message Queue");
  PARAM2 param;
  param.ulParam2 = 0;
  ulMsgQueSize = 0;
  APIRET rc = DosAliasPerfCtrs(PVW_ALIAS_MSGQUEUE, param, nullptr, &ulMsgQueSize);
  if (rc != NO_ERROR && rc != ERROR_INSUFFICIENT_BUFFER) LogTextNum("error DosAliasPerfCtrs rc=", rc);
  LogTextNum("msgqlen=", ulMsgQueSize);
  // 10. The queue buffer.
  LogText("Allocate Message Queue");
  PVOID pBuf = nullptr;
  rc = DosAllocMem(&pBuf, ulMsgQueSize, PAG_READ | PAG_WRITE | PAG_EXECUTE | PAG_COMMIT | OBJ_TILE);
  if (rc != NO_ERROR) {
    LogTextNum("MsgQueBuf, error allocating memory,rc=", rc);
    CollectorFails(16, rc);
  }
  pMsgQueBuf = static_cast<PBYTE>(pBuf);
  memset(pMsgQueBuf, 0, ulMsgQueSize);
  // The births of the instances alive at the attach, which it queued: their
  // nodes are made now, so that the stamp below takes their snapshots with
  // the groups'. Made after the first interval instead, they would miss
  // what moved in it, which the first stream's ticks still cover.
  DrainQueue();
  // 11. The first time stamp. Reading the timer refreshes the counters, so
  // the snapshots of the groups registered above are taken again now: the
  // first stream's changes then start where its ticks do, however long the
  // registration took.
  ReadTimer();
  PerfCurr = CurrPerfTime.ulLo;
  PerfPrev = PerfCurr;
  ResnapRegistry();
}

// One read of the queue into the buffer and its walk: false when it
// brought nothing (or failed), so that the drain ends.
bool ReadQueueOnce() {
  PARAM2 param;
  param.ulParam2 = ulMsgQueSize;
  LogText("get contents of Message queue");
  PVOID p = pMsgQueBuf;
  ULONG ulLen = 0;
  APIRET rc = DosAliasPerfCtrs(PVW_ALIAS_MSGQUEUE, param, &p, &ulLen);
  if (rc != NO_ERROR) LogNum(MSG_QUEUE_READ);
  if (p == nullptr || ulLen == 0) return false;
  // The walk reads only what the buffer holds, whatever the length says.
  WalkQueue(pMsgQueBuf, ulLen < ulMsgQueSize ? ulLen : ulMsgQueSize);
  return rc == NO_ERROR;
}

// Steps 2 to 4 of an interval: the records queued since the last one, all
// of them. A birth left for the next interval would get its node, and its
// snapshot, only after a refresh had moved its counters: that change would
// never be reported.
void DrainQueue() {
  LogText("Reset Message Queue");
  ULONG ulPosts = 0;
  APIRET rc = DosResetEventSem(hevMsgQue, &ulPosts);
  if (rc != NO_ERROR && rc != ERROR_ALREADY_RESET) {
    LogTextNum("error resetting Message Queue sem,rc=", rc);
    CollectorFails(17, rc);
  }
  LogText("interpret messages from message queue");
  if (ulPosts == 0) return;
  // The facility fills its queue on this thread only, so it empties; the
  // bound only guards against a facility that never says it is empty.
  ULONG cReads = 0;
  while (ReadQueueOnce()) {
    if (++cReads == kMaxQueueReads) {
      LogTextNum("the queue still held records after reads: ", cReads);
      return;
    }
  }
}

bool StopRequested(ULONG ulTimeoutMs) { return DosWaitEventSem(Server.hevStop, ulTimeoutMs) != NO_ERROR; }

// What the run made goes, so that many runs leak nothing; the queue
// semaphore stays until the next set-up.
void TearDown() {
  FreeRegistry();
  if (pMsgQueBuf != nullptr && DosFreeMem(pMsgQueBuf) != NO_ERROR) LogText("error freeing the message queue buffer");
  pMsgQueBuf = nullptr;
}

// Step 5, and the same while waiting for the client: the stop is honoured
// by posting hevStop back, and the thread ends.
[[noreturn]] void HonourStop() {
  printf("stop request received \n");
  TearDown();
  APIRET rc = DosPostEventSem(Server.hevStop);
  if (rc != NO_ERROR && rc != ERROR_ALREADY_POSTED) LogNumRc(MSG_SEM_POST, rc);
  _endthread();
}

// Step 6: the buffer is free once the client posts hevKvt. A client that
// stopped reading must not keep a stop request from ending the run.
void WaitForClient() {
  for (;;) {
    APIRET rc = DosWaitEventSem(Server.hevKvt, kServerWaitSliceMs);
    if (rc == NO_ERROR) return;
    if (rc != ERROR_TIMEOUT) {
      LogTextRc("error calling DosWaitEventSem,rc=", rc);
      return;
    }
    if (StopRequested(SEM_IMMEDIATE_RETURN)) HonourStop();
  }
}

void Publish() {
  EncodeDeltas(PerfCurr, PerfPrev);
  LogText("reset kvt semaphore");
  APIRET rc = DosResetEventSem(Server.hevKvt, &cPosts);
  if (rc != NO_ERROR && rc != ERROR_ALREADY_RESET) LogNumRc(MSG_SHARED_SETUP, rc);
  LogText("wake up client application");
  // The interval's trace is written before the client learns of its
  // stream: a client that has read N streams finds their N intervals there.
  LogMsgFlush();
  rc = DosPostEventSem(Server.hevClient);
  if (rc != NO_ERROR && rc != ERROR_ALREADY_POSTED) LogNumRc(MSG_SEM_POST, rc);
}

}  // namespace

void Collector(void *) {
  SetUp();
  // The collection's set-up is traced as the start request's last step.
  LogMsgFlush();
  for (;;) {
    // 1. The interval, cut short by a stop request.
    LogText("interpret message queue");
    if (APIRET rc = DosSleepWake(Server.gp, Server.hevWake)) LogTextRc("error sleeping the interval", rc);
    // 2-4. Births and deaths.
    DrainQueue();
    // 5. A stop request.
    if (StopRequested(kStopCheckMs)) HonourStop();
    // 6. The client's release of the buffer.
    WaitForClient();
    // 7. The time stamp.
    ReadTimer();
    PerfCurr = CurrPerfTime.ulLo;
    // 8-10. The stream, except in the process's very first interval.
    bool bPublish = Collect.cnt != 0;
    if (bPublish)
      Publish();
    else
      Collect.cnt = 1;
    // 11. After the unpublished first interval the previous stamp stays at
    // the set-up's, where the nodes' snapshots were taken: the first stream
    // then reports the change over both intervals with the ticks of both,
    // instead of two intervals' change over one interval's ticks.
    LogText("after Message Queue");
    if (bPublish) PerfPrev = PerfCurr;
    // The end of the interval: its trace written out, so that a daemon
    // killed outright loses at most the lines of the interval in progress.
    LogMsgFlush();
  }
}
