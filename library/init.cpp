// KvtApiInit and api_init: the exit routine, the client's trace, the wait
// until the daemon runs (starting it when nobody's daemon does), and once
// machine-wide the first-time step that loads the service library.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostns.h"
#include "kvtlib.h"
#include "os2seg.h"

namespace {

constexpr ULONG kPollMs = 500;
constexpr ULONG kDefaultTimeoutMs = 30000;

// Set by api_init when no daemon can ever come up, whatever the wait: the
// result KvtApiInit gives instead of its time-out.
APIRET rcCannotStart = NO_ERROR;

ULONG NowMs() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<ULONG>(static_cast<unsigned long long>(ts.tv_sec) * 1000u +
                            static_cast<unsigned long long>(ts.tv_nsec) / 1000000u);
}

// KVT_INIT_TIMEOUT_MS: decimal milliseconds; anything else keeps the default.
ULONG InitTimeoutMs() {
  PCSZ pszValue = nullptr;
  if (DosScanEnv("KVT_INIT_TIMEOUT_MS", &pszValue) != NO_ERROR) return kDefaultTimeoutMs;
  char *pszEnd = nullptr;
  unsigned long ul = strtoul(pszValue, &pszEnd, 10);
  if (*pszValue < '0' || *pszValue > '9' || *pszEnd != '\0' || ul > 0xFFFFFFFFul) {
    LogTextRc("KVT_INIT_TIMEOUT_MS is not a number of milliseconds; waiting the default ms", kDefaultTimeoutMs);
    return kDefaultTimeoutMs;
  }
  return static_cast<ULONG>(ul);
}

// Step 4. The start claim stands for bFirst's "a daemon has been started":
// it lasts as long as the daemon that it went to, so that two clients
// starting together start one, and a daemon that died is replaced. Without
// a claim at all, bFirst alone decides, once.
BOOL TryStartDaemon() {
  HFILE hfClaim = 0;
  APIRET rc = DosClaimModuleStart(KVT_MODULE, &hfClaim);
  if (rc == ERROR_SEM_BUSY) return FALSE;
  if (rc != NO_ERROR) {
    LogTextRc("the start claim cannot be taken; bFirst decides, rc", rc);
    if (TestAndSet(&Process.pKvtShared->bFirst)) return FALSE;
    StartDaemon(KVT_NO_CLAIM);
    return TRUE;
  }
  TestAndSet(&Process.pKvtShared->bFirst);
  StartDaemon(hfClaim);
  if (DosCloseModuleClaim(hfClaim) != NO_ERROR) LogText("error closing the start claim");
  return TRUE;
}

// Steps 6-8, once machine-wide: the service library loaded and its CallPipe
// entry found.
USHORT FirstTimeInit() {
  CHAR pszMsgWork[KVT_MSGWORK];
  CHAR pszFailName[KVT_MSGWORK];
  LogText("first time init");
  memset(pszMsgWork, 0, sizeof pszMsgWork);
  memset(pszFailName, 0, sizeof pszFailName);
  strcpy(pszMsgWork, "svclib");
  __atomic_store_n(&Process.bLookupDone, TRUE, __ATOMIC_RELEASE);
  APIRET rc = DosLoadModule(pszFailName, sizeof pszFailName, pszMsgWork, &Process.hmod);
  if (rc != NO_ERROR) {
    LogText(pszFailName);
    LogTextLong("rc=", static_cast<LONG>(rc));
    return KVTAPI_ERR_SVCLIB;
  }
  PFN pfn = nullptr;
  rc = DosQueryProcAddr(Process.hmod, 0, "CallPipe", &pfn);
  if (rc != NO_ERROR) {
    LogText("error getting CallPipe addr");
    LogTextLong("rc=", static_cast<LONG>(rc));
    return KVTAPI_ERR_SVCLIB;
  }
  __atomic_store_n(&Process.pCallPipe, reinterpret_cast<PFNCALLPIPE>(pfn), __ATOMIC_RELEASE);
  __atomic_store_n(&Process.bInitDone, TRUE, __ATOMIC_RELEASE);
  return 0;
}

}  // namespace

BOOL api_init(PVOID) {
  ULONG msLimit = InitTimeoutMs();
  ULONG msStart = NowMs();
  BOOL bStarted = FALSE;  // this call starts a daemon at most once
  rcCannotStart = NO_ERROR;
  for (;;) {
    // 1-3. A pause, then whether a daemon's sign of running exists.
    LogText("api_init, wait 500 mills");
    DosSleep(kPollMs);
    LogText("api init, get access to shared memory area");
    PVOID pRunning = nullptr;
    APIRET rc = DosGetNamedSharedMem(&pRunning, KVT_SHM_RUNNING, PAG_READ | PAG_WRITE);
    if (rc == NO_ERROR) {
      LogText("return from api init");
      return TRUE;
    }
    // Another user holds the name of this user's object directory: a
    // daemon would fail at its first semaphore.
    if (rc == ERROR_DIRECTORY) {
      LogTextRc("the directory of this user's named objects cannot be used; no daemon can start, rc", rc);
      rcCannotStart = rc;
      return FALSE;
    }
    // 4. No daemon yet: start one unless someone already has.
    if (!bStarted) bStarted = TryStartDaemon();
    if (NowMs() - msStart >= msLimit) {
      LogTextRc("no daemon came up within KVT_INIT_TIMEOUT_MS, ms", msLimit);
      return FALSE;
    }
    // 5. Again, until the time-out.
    // The trace's own text for another round of the wait, kept as it stands.
    LogText("goto lod");
  }
}

USHORT KvtApiInit(void) {
  KVT_FLUSH_AT_RETURN;
  // With a bad namespace no daemon could ever come up: told at once,
  // rather than after the whole wait.
  CHAR szWhy[256];
  if (HostCheckNamespace(szWhy, sizeof szWhy) != NO_ERROR) {
    fprintf(stderr, "kvtapi: %s\n", szWhy);
    return ERROR_INVALID_NAME;
  }
  // 1. The exit routine.
  DosExitList(EXLST_ADD, EndFunc);
  // 2. The client's trace and the machine-wide shared state.
  LogMsgInit("client.trc");
  LogText("kvtclient.trc");
  LogText("new one");
  OpenSharedState();
  // 3. The wait until a daemon runs.
  if (!api_init(nullptr))
    return rcCannotStart != NO_ERROR ? static_cast<USHORT>(rcCannotStart) : KVTAPI_ERR_INIT_TIMEOUT;
  // 4-5. Tested and set in one step: of two processes, one goes on to 6.
  ULONG bWasInit = TestAndSet(&Process.pKvtShared->bKvtInit);
  LogTextRc("bKvtInit=", bWasInit);
  if (bWasInit) {
    __atomic_store_n(&Process.bInitDone, TRUE, __ATOMIC_RELEASE);
    return 0;
  }
  // 6-8. The first-time step that loads the service library.
  return FirstTimeInit();
}
