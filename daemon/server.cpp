// The configuration server: one client at a time on \PIPE\CFGPIPE, one
// request per connection (initialise, start collection, stop collection),
// answered from the buffer the request came in.
#include <cstdio>
#include <cstring>

#include "os2kvt.h"

LONG trace;
HEV hevClient;
HEV hevStop;
HEV hevKvt;
PBYTE pDeltaData;
ULONG ulBufSize = KVT_DELTADATA_SIZE;
USHORT gp;
ULONG tid;
BOOL bCollecting;
HPIPE hConfigPipe;

namespace {

BYTE ConfigPipeData[CFG_MSG_SIZE];  // each request, and its reply
ULONG cPosts;                       // post counts of the server's resets; not read

USHORT Le16(const BYTE *pb) { return static_cast<USHORT>(pb[0] | pb[1] << 8); }

// The pacing semaphores as they were created: the client's reset, the
// server's posted. A previous run can publish once more after its client's
// last read and before its stop arrives; that stream must not be taken as
// the new run's first.
void ResetPacing() {
  APIRET rc = DosResetEventSem(hevClient, &cPosts);
  if (rc != NO_ERROR && rc != ERROR_ALREADY_RESET) LogTextRc("error resetting the client semaphore", rc);
  rc = DosPostEventSem(hevKvt);
  if (rc != NO_ERROR && rc != ERROR_ALREADY_POSTED) LogTextRc("error posting the server semaphore", rc);
}

ULONG StartRequest(const BYTE *pMsg, ULONG cbMsg) {
  printf("apistart request\n");
  // One collector at a time: the running one goes on untouched.
  if (bCollecting) {
    LogText("start request refused: a collection runs already");
    return CFG_RET_COLLECTING;
  }
  ULONG retpipe = ReadStartRequest(pMsg, cbMsg);
  if (retpipe != CFG_RET_OK) {
    LogTextNum("start request refused: the interval is above the limit in seconds of ", CFG_MAX_SECONDS);
    return retpipe;
  }
  ResetPacing();
  tid = static_cast<ULONG>(_beginthread(Collector, nullptr, 0x8000, nullptr));
  if (tid == static_cast<ULONG>(-1)) {
    LogText("error starting collector");
    retpipe = CFG_RET_NOCOLLECTOR;
  } else {
    bCollecting = TRUE;
  }
  printf("\n Collector started, interval = %d seconds\n", gp / 1000);
  return retpipe;
}

ULONG StopRequest() {
  printf("apistop request\n");
  LogText("received a stop request\n");
  // Nothing would post hevStop back.
  if (!bCollecting) {
    LogText("no collection runs: nothing to stop");
    return CFG_RET_OK;
  }
  APIRET rc = DosResetEventSem(hevStop, &cPosts);
  if (rc != NO_ERROR && rc != ERROR_ALREADY_RESET) LogText("error resetting hevStop sem");
  if (DosWaitEventSem(hevStop, SEM_INDEFINITE_WAIT) != NO_ERROR) LogText("error waiting on hevStop");
  bCollecting = FALSE;
  LogText("deconfigure perfview");
  if (DosConfigurePerf(0, 4, 0, 0, 0, 0) != NO_ERROR) LogNum(10);
  return CFG_RET_OK;
}

}  // namespace

ULONG ReadStartRequest(const BYTE *pMsg, ULONG cbMsg) {
  // Fields the message does not hold read as 0.
  BYTE abHead[CFG_START_NAMES] = {};
  memcpy(abHead, pMsg, cbMsg < sizeof abHead ? cbMsg : sizeof abHead);
  USHORT usSeconds = Le16(abHead + 1);
  USHORT numgroups = Le16(abHead + 3);
  if (usSeconds > CFG_MAX_SECONDS) return CFG_RET_INTERVAL;
  gp = static_cast<USHORT>(usSeconds * 1000);
  EnableGroups(pMsg, cbMsg, numgroups);
  return CFG_RET_OK;
}

ULONG HandleRequest(PBYTE pMsg, ULONG cbMsg) {
  switch (cbMsg != 0 ? pMsg[0] : 0) {
    case CFG_REQ_INIT:
      printf("apiinit request\n");
      return CFG_RET_OK;
    case CFG_REQ_START:
      return StartRequest(pMsg, cbMsg);
    case CFG_REQ_STOP:
      return StopRequest();
    default:
      printf("unknown request\n");
      return CFG_RET_OK;
  }
}

void ServeForever(void) {
  for (;;) {
    // 1-2. The next client.
    printf("\nwaiting for a client request ....\n");
    if (DosConnectNPipe(hConfigPipe) != NO_ERROR) {
      LogText("error calliing DosConnectNPipe");
      LogNum(5);
      FatalExit();
    }
    // 3. Its request. A longer message than the buffer is taken by its
    // first 4096 bytes; the rest goes with the connection.
    ULONG ulReadOrWritten = 0;
    APIRET rc = DosRead(hConfigPipe, ConfigPipeData, sizeof ConfigPipeData, &ulReadOrWritten);
    if (rc == ERROR_MORE_DATA) rc = NO_ERROR;
    if (rc != NO_ERROR) {
      LogNum(6);
      FatalExit();
    }
    // 4-5. Handled.
    ULONG retpipe = HandleRequest(ConfigPipeData, ulReadOrWritten);
    LogText("retpipe=");
    LogFmt("%lu", static_cast<unsigned long>(retpipe));
    // 6. The reply. A server that cannot answer only blocks its clients.
    for (int i = 0; i < 4; ++i) ConfigPipeData[i] = static_cast<BYTE>(retpipe >> (8 * i));
    if (DosWrite(hConfigPipe, ConfigPipeData, sizeof ConfigPipeData, &ulReadOrWritten) != NO_ERROR) {
      LogText("error writing to config pipe");
      FatalExit();
    }
    // 7-8. The next client is let in a second later.
    DosSleep(1000);
    if (DosDisConnectNPipe(hConfigPipe) != NO_ERROR) {
      LogText("error calling DosDisConnectNPipe");
      FatalExit();
    }
  }
}
