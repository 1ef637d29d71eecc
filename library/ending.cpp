// EndFunc, on the exit list of every client process: the end of any client
// ends the daemon that the marker names, and never another process. The
// marker then names this client as the one whose end ended the daemon, for
// the other clients, which would otherwise not know why it went.
#include "kvtcoding.h"
#include "kvtlib.h"
#include "os2kill.h"

namespace {

// The daemon writes its id into the marker just after creating it.
constexpr ULONG kPidWaitMs = 500;

}  // namespace

void EndFunc(ULONG) {
  // 1. The marker's access is never given back; it ends with the process.
  PVOID pRunning = nullptr;
  if (DosGetNamedSharedMem(&pRunning, KVT_SHM_RUNNING, PAG_READ | PAG_WRITE) != NO_ERROR) return;
  PBYTE pbEnder = static_cast<PBYTE>(pRunning) + KVT_RUNNING_ENDER;
  PTIB ptib = nullptr;
  PPIB ppib = nullptr;
  if (DosGetInfoBlocks(&ptib, &ppib) == NO_ERROR) PutLe32(pbEnder, ppib->pib_ulpid);
  // The kill: only while the marker's id still names a daemon that holds
  // it; a daemon left running is not said to have been ended.
  if (DosKillSharedMemHolder(DKP_PROCESS, KVT_SHM_RUNNING, kPidWaitMs) != NO_ERROR) {
    PutLe32(pbEnder, 0);
    LogText("error killing os2kvt");
  }
}
