// The wait for a stream, and the probes around it: the daemon's marker and
// the delta buffer's size.
#include "streamwait.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "cfgpipe.h"
#include "kvtcoding.h"
#include "os2mem.h"
#include "os2sem.h"
#include "os2shm.h"
#include "stream.h"

namespace kvt {

namespace {

// The marker's state: present (with the daemon's pid), gone, or not known
// (a failure of another kind).
enum class Marker { Present, Gone, Unknown };

Marker ProbeMarker(pid_t *pPid) {
  PVOID pv = nullptr;
  APIRET rc = DosGetNamedSharedMem(&pv, KVT_SHM_RUNNING, PAG_READ);
  if (rc != NO_ERROR) return rc == ERROR_FILE_NOT_FOUND ? Marker::Gone : Marker::Unknown;
  *pPid = static_cast<pid_t>(GetLe32(static_cast<const BYTE *>(pv)));
  (void)DosFreeMem(pv);  // a probe's mapping: one left behind costs a page, nothing more
  return Marker::Present;
}

// A pidfd of the daemon whose marker was last found: polling it costs far
// less than mapping the marker at every wait's time-out.
int g_fdDaemon = -1;

void WatchDaemon(pid_t pid) {
  if (pid <= 0) return;
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;  // an older kernel: the marker is probed every time
  // The marker, still there with that pid once the pidfd is open, shows
  // that the pid was the daemon's and not a recycled one.
  pid_t again = 0;
  if (ProbeMarker(&again) == Marker::Present && again == pid) {
    g_fdDaemon = fd;
  } else {
    close(fd);
  }
}

}  // namespace

bool DaemonEnded() {
  if (g_fdDaemon >= 0) {
    pollfd pfd{g_fdDaemon, POLLIN, 0};
    if (poll(&pfd, 1, 0) == 0) return false;
    // Ended (or the poll failed): the marker says what holds now.
    close(g_fdDaemon);
    g_fdDaemon = -1;
  }
  pid_t pid = 0;
  switch (ProbeMarker(&pid)) {
    case Marker::Present:
      WatchDaemon(pid);
      return false;
    case Marker::Gone:
      return true;
    case Marker::Unknown:
      break;
  }
  return false;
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
