// The wait for a stream, and the probes around it: the daemon's marker and
// the delta buffer's size.
#include "streamwait.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "cfgpipe.h"
#include "kvtcoding.h"
#include "os2mem.h"
#include "os2proc.h"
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

// That daemon's marker, kept mapped: after the daemon's end it still holds
// why the daemon ended, and which client's end ended it.
const BYTE *g_pbMarker = nullptr;

void KeepMarker(pid_t pid) {
  if (g_pbMarker != nullptr && static_cast<pid_t>(GetLe32(g_pbMarker + KVT_RUNNING_PID)) == pid) return;
  PVOID pv = nullptr;
  if (DosGetNamedSharedMem(&pv, KVT_SHM_RUNNING, PAG_READ) != NO_ERROR) return;
  if (static_cast<pid_t>(GetLe32(static_cast<const BYTE *>(pv) + KVT_RUNNING_PID)) != pid) {
    (void)DosFreeMem(pv);  // a daemon of the moment after: the next probe takes it
    return;
  }
  if (g_pbMarker != nullptr) (void)DosFreeMem(const_cast<BYTE *>(g_pbMarker));
  g_pbMarker = static_cast<const BYTE *>(pv);
}

void WatchPid(pid_t pid) {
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

void WatchDaemon() { (void)DaemonEnded(); }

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
      KeepMarker(pid);
      WatchPid(pid);
      return false;
    case Marker::Gone:
      return true;
    case Marker::Unknown:
      break;
  }
  return false;
}

Wait AwaitStream(HEV hevClient, const volatile sig_atomic_t *pbStop, std::string *pWhy) {
  if (g_pbMarker == nullptr && DaemonEnded()) return Wait::DaemonGone;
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

std::string DaemonEndReason() {
  if (g_pbMarker == nullptr) return "it ended before this program learnt of it, without saying why";
  const ULONG ulEnder = GetLe32(g_pbMarker + KVT_RUNNING_ENDER);
  if (ulEnder != 0 && ulEnder != static_cast<ULONG>(getpid()))
    return "another client of it ended (pid " + std::to_string(ulEnder) + "), and with it the daemon";
  // The daemon's own words, shown only as far as they are plain text.
  std::string why;
  const BYTE *pbWhy = g_pbMarker + KVT_RUNNING_WHY;
  for (size_t i = 0; i < KVT_RUNNING_WHY_SIZE && pbWhy[i] != 0; ++i)
    why += pbWhy[i] >= 0x20 && pbWhy[i] < 0x7F ? static_cast<char>(pbWhy[i]) : '?';
  return why.empty() ? "it ended without saying why (killed outright?)" : why;
}

std::string DaemonEndNote() {
  for (ULONG ulWaited = 0; !DaemonEnded(); ulWaited += 10) {
    if (ulWaited >= kStopGraceMs) return "";
    (void)DosSleep(10);
  }
  return "; the collector daemon ended: " + DaemonEndReason();
}

bool BufferBytes(const void *pBuffer, ULONG *pcb) {
  ULONG flBuffer = 0;
  return DosQueryMem(const_cast<void *>(pBuffer), pcb, &flBuffer) == NO_ERROR && *pcb >= kMinStream;
}

}  // namespace kvt
