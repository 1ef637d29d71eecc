// How the daemon ends: a failure after which it cannot serve ends the
// process with a failing result, and the exit routine runs at every end.
// Either way its clients learn why, from the marker they keep mapped.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "os2kvt.h"

void FatalExit(void) { DosExit(EXIT_PROCESS, 1); }

void TellEnd(PCSZ pszWhy) {
  // The first reason wins, whichever thread tells it: a fatal failure in
  // the collector and a termination signal can come together.
  static std::atomic<bool> bTold{false};
  if (Server.pRunning == nullptr || bTold.exchange(true)) return;
  PBYTE pWhy = Server.pRunning + KVT_RUNNING_WHY;
  const size_t cb = strnlen(pszWhy, KVT_RUNNING_WHY_SIZE - 1);
  memcpy(pWhy + 1, pszWhy + 1, cb > 0 ? cb - 1 : 0);
  pWhy[cb] = 0;
  // The first byte last: a reason is there whole or not at all.
  __atomic_store_n(pWhy, static_cast<BYTE>(cb > 0 ? pszWhy[0] : 0), __ATOMIC_RELEASE);
}

void FatalEnd(PCSZ pszWhy, APIRET rc) {
  char szWhy[KVT_RUNNING_WHY_SIZE];
  if (rc != NO_ERROR) {
    snprintf(szWhy, sizeof szWhy, "%s (rc=%lu)", pszWhy, static_cast<unsigned long>(rc));
  } else {
    snprintf(szWhy, sizeof szWhy, "%s", pszWhy);
  }
  fprintf(stderr, "os2kvt: %s\n", szWhy);
  TellEnd(szWhy);
  FatalExit();
}

void EndFunc(ULONG ulTermCode) {
  if (ulTermCode == TC_KILLPROCESS) TellEnd("it was sent a termination signal");
  LogText("deconfigure perfview");
  if (DosConfigurePerf(PVW_CFG_REMOVE, 0, 0, 0, 0) != NO_ERROR) LogNum(MSG_PERF_DECONFIGURE);
  CloseTraceLog();  // before the trace ends: it may have streams left out to tell
  LogText("os2kvt has terminated");
  LogMsgStop();
}
