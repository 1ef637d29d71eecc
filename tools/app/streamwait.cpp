// The wait for a stream, and the probes around it: the daemon's marker and
// the delta buffer's size.
#include "streamwait.h"

#include "cfgpipe.h"
#include "os2mem.h"
#include "os2sem.h"
#include "os2shm.h"
#include "stream.h"

namespace kvt {

bool DaemonEnded() {
  PVOID pv = nullptr;
  APIRET rc = DosGetNamedSharedMem(&pv, KVT_SHM_RUNNING, PAG_READ);
  if (rc == NO_ERROR) {
    (void)DosFreeMem(pv);  // a probe's mapping: one left behind costs a page, nothing more
    return false;
  }
  return rc == ERROR_FILE_NOT_FOUND;
}

Wait AwaitStream(HEV hevClient, const volatile sig_atomic_t *pbStop, std::string *pWhy) {
  for (;;) {
    if (*pbStop != 0) return Wait::Signalled;
    APIRET rc = DosWaitEventSem(hevClient, kStreamWaitMs);
    if (rc == ERROR_TIMEOUT || rc == ERROR_INTERRUPT) {
      if (DaemonEnded()) return Wait::DaemonGone;
      continue;
    }
    if (rc != NO_ERROR) {
      *pWhy = "waiting for a stream failed (rc=" + std::to_string(rc) + ")";
      return Wait::Failed;
    }
    ULONG ulPosts = 0;
    rc = DosResetEventSem(hevClient, &ulPosts);
    if (rc != NO_ERROR && rc != ERROR_ALREADY_RESET) {
      *pWhy = "resetting the client semaphore failed (rc=" + std::to_string(rc) + ")";
      return Wait::Failed;
    }
    return Wait::Ready;
  }
}

bool BufferBytes(const void *pBuffer, ULONG *pcb) {
  ULONG flBuffer = 0;
  return DosQueryMem(const_cast<void *>(pBuffer), pcb, &flBuffer) == NO_ERROR && *pcb >= kMinStream;
}

}  // namespace kvt
