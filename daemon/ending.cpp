// How the daemon ends: a failure after which it cannot serve ends the
// process with a failing result, and the exit routine runs at every end.
#include "os2kvt.h"

void FatalExit(void) { DosExit(EXIT_PROCESS, 1); }

void EndFunc(ULONG) {
  LogText("deconfigure perfview");
  if (DosConfigurePerf(PVW_CFG_REMOVE, 0, 0, 0, 0) != NO_ERROR) LogNum(MSG_PERF_DECONFIGURE);
  CloseTraceLog();  // before the trace ends: it may have streams left out to tell
  LogText("os2kvt has terminated");
  LogMsgStop();
}
