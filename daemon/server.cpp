// The configuration server: one client at a time on \PIPE\CFGPIPE, one
// request per connection (initialise, start collection, stop collection),
// answered from the buffer the request came in.
#include <cstdio>
#include <cstring>

#include "kvtcoding.h"
#include "os2kvt.h"

namespace {

BYTE ConfigPipeData[CFG_MSG_SIZE];  // each request, and its reply
ULONG cPosts;                       // post counts of the server's resets; not read

// The pacing semaphores as they were created: the client's reset, the
// server's posted. A previous run can publish once more after its client's
// last read and before its stop arrives; that stream must not be taken as
// the new run's first.
void ResetPacing() {
  APIRET rc = DosResetEventSem(Server.hevClient, &cPosts);
  if (rc != NO_ERROR && rc != ERROR_ALREADY_RESET) LogTextRc("error resetting the client semaphore", rc);
  rc = DosPostEventSem(Server.hevKvt);
  if (rc != NO_ERROR && rc != ERROR_ALREADY_POSTED) LogTextRc("error posting the server semaphore", rc);
}

// The process that sent the start request is watched while the collection
// runs; a client of another pid namespace cannot be.
void WatchOwner() {
  PID pid = 0;
  if (DosQueryNPipeClient(Server.hConfigPipe, &pid) != NO_ERROR || pid == 0) {
    LogText("the collection's client cannot be watched: its process id is not known");
    return;
  }
  if (APIRET rc = DosSetNPipeWatch(Server.hConfigPipe, pid)) {
    LogTextRc("the collection's client cannot be watched", rc);
    return;
  }
  Server.pidOwner = pid;
  LogTextNum("watching the collection's client, pid ", pid);
}

void UnwatchOwner() {
  if (Server.pidOwner == 0) return;
  if (APIRET rc = DosSetNPipeWatch(Server.hConfigPipe, 0)) LogTextRc("error ending the watch of the client", rc);
  Server.pidOwner = 0;
}

ULONG StartRequest(const BYTE *pMsg, ULONG cbMsg) {
  printf("apistart request\n");
  // One collector at a time: the running one goes on untouched.
  if (Server.bCollecting) {
    LogText("start request refused: a collection runs already");
    return CFG_RET_COLLECTING;
  }
  ULONG retpipe = ReadStartRequest(pMsg, cbMsg);
  if (retpipe != CFG_RET_OK) {
    LogTextNum("start request refused: the interval is above the limit in seconds of ", CFG_MAX_SECONDS);
    return retpipe;
  }
  ResetPacing();
  Server.tid = static_cast<ULONG>(_beginthread(Collector, nullptr, 0x8000, nullptr));
  if (Server.tid == static_cast<ULONG>(-1)) {
    LogText("error starting collector");
    retpipe = CFG_RET_NOCOLLECTOR;
  } else {
    Server.bCollecting = TRUE;
    WatchOwner();
  }
  printf("\n Collector started, interval = %d seconds\n", Server.gp / 1000);
  return retpipe;
}

// The stop handshake: the collector sees hevStop reset at its next check
// (its interval sleep cut short), posts it back and ends; then the counters
// are deconfigured.
void StopCollection() {
  APIRET rc = DosResetEventSem(Server.hevStop, &cPosts);
  if (rc != NO_ERROR && rc != ERROR_ALREADY_RESET) LogText("error resetting hevStop sem");
  rc = DosPostEventSem(Server.hevWake);
  if (rc != NO_ERROR && rc != ERROR_ALREADY_POSTED) LogTextRc("error posting the wake semaphore", rc);
  if (DosWaitEventSem(Server.hevStop, SEM_INDEFINITE_WAIT) != NO_ERROR) LogText("error waiting on hevStop");
  Server.bCollecting = FALSE;
  UnwatchOwner();
  LogText("deconfigure perfview");
  if (DosConfigurePerf(PVW_CFG_REMOVE, 0, 0, 0, 0) != NO_ERROR) LogNum(MSG_PERF_DECONFIGURE);
}

ULONG StopRequest() {
  printf("apistop request\n");
  LogText("received a stop request\n");
  // Nothing would post hevStop back.
  if (!Server.bCollecting) {
    LogText("no collection runs: nothing to stop");
    return CFG_RET_OK;
  }
  StopCollection();
  return CFG_RET_OK;
}

// The client that started the collection ended without stopping it (killed
// outright: its exit routine never ran). The daemon does what that routine
// would have done for it: the collection stops and the daemon ends.
[[noreturn]] void OwnerEnded() {
  LogTextNum("the client that started the collection ended without a stop, pid ", Server.pidOwner);
  char szWhy[96];
  snprintf(szWhy, sizeof szWhy, "the client that started the collection (pid %lu) ended without stopping it",
           static_cast<unsigned long>(Server.pidOwner));
  TellEnd(szWhy);
  StopCollection();
  DosExit(EXIT_PROCESS, 0);
  FatalExit();  // only if the exit itself failed
}

// A connection that brought no request, or whose client left before its
// reply: it ends, and the server goes on.
void DropClient(PCSZ pszWhy) {
  LogText(pszWhy);
  if (DosDisConnectNPipe(Server.hConfigPipe) != NO_ERROR) {
    LogText("error calling DosDisConnectNPipe");
    FatalExit();
  }
}

}  // namespace

ULONG ReadStartRequest(const BYTE *pMsg, ULONG cbMsg) {
  // Fields the message does not hold read as 0.
  BYTE abHead[CFG_START_NAMES] = {};
  memcpy(abHead, pMsg, cbMsg < sizeof abHead ? cbMsg : sizeof abHead);
  USHORT usSeconds = GetLe16(abHead + 1);
  USHORT numgroups = GetLe16(abHead + 3);
  if (usSeconds > CFG_MAX_SECONDS) return CFG_RET_INTERVAL;
  Server.gp = static_cast<USHORT>(usSeconds * 1000);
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
    // 1-2. The next client, unless the collection's client has ended.
    printf("\nwaiting for a client request ....\n");
    // What the last request (or a dropped connection) traced is written
    // out before the wait for the next one.
    LogMsgFlush();
    APIRET rc = DosConnectNPipe(Server.hConfigPipe);
    if (rc == ERROR_WAIT_NO_CHILDREN) OwnerEnded();
    if (rc != NO_ERROR) {
      LogText("error calliing DosConnectNPipe");
      LogNum(MSG_PIPE_CONNECT);
      FatalEnd(LogMsgText(MSG_PIPE_CONNECT), rc);
    }
    // 3. Its request, into a buffer cleared of the last one. A longer
    // message than the buffer is taken by its first 4096 bytes; the rest
    // goes with the connection. A client that sends nothing in time, or
    // leaves first, gets no reply.
    memset(ConfigPipeData, 0, sizeof ConfigPipeData);
    ULONG ulReadOrWritten = 0;
    rc = DosRead(Server.hConfigPipe, ConfigPipeData, sizeof ConfigPipeData, &ulReadOrWritten);
    if (rc == ERROR_MORE_DATA) rc = NO_ERROR;
    if (rc == ERROR_TIMEOUT) {
      DropClient("no request came in time: the connection is dropped");
      continue;
    }
    if (rc == ERROR_BROKEN_PIPE || (rc == NO_ERROR && ulReadOrWritten == 0)) {
      DropClient("the client left without a request");
      continue;
    }
    if (rc != NO_ERROR) {
      LogNum(MSG_PIPE_READ);
      FatalEnd(LogMsgText(MSG_PIPE_READ), rc);
    }
    // 4-5. Handled.
    ULONG retpipe = HandleRequest(ConfigPipeData, ulReadOrWritten);
    LogText("retpipe=");
    LogFmt("%lu", static_cast<unsigned long>(retpipe));
    // The request's trace is written before its reply goes out.
    LogMsgFlush();
    // 6. The reply. A client that left before it ends only its connection.
    PutLe32(ConfigPipeData, retpipe);
    rc = DosWrite(Server.hConfigPipe, ConfigPipeData, sizeof ConfigPipeData, &ulReadOrWritten);
    if (rc == ERROR_BROKEN_PIPE) {
      DropClient("the client left before its reply");
      continue;
    }
    if (rc != NO_ERROR) {
      LogText("error writing to config pipe");
      FatalEnd("cannot write a reply to the configuration pipe", rc);
    }
    // 7-8. The next client is let in a second later.
    DosSleep(1000);
    if (DosDisConnectNPipe(Server.hConfigPipe) != NO_ERROR) {
      LogText("error calling DosDisConnectNPipe");
      FatalExit();
    }
  }
}
