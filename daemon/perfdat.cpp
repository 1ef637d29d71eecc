// The trace log perfdat.log: every published stream appended, bytes
// unchanged. The exit routine closes it from its own thread while the
// collector may still be writing, so the three calls take one lock. A
// stream that cannot be written whole (a full disk) is cut off the file
// again, so that the log stays a row of whole streams; the failures are
// reported once per run of them and counted.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "os2kvt.h"
#include "ownfile.h"

namespace {

constexpr char kLogName[] = "perfdat.log";

int fdLog = -1;            // perfdat.log, or -1
ULONG ulLogFailed = 0;     // streams left out since the last one written
ULONG ulLogFailedAll = 0;  // streams left out since the log was opened
std::mutex mLogfile;       // guards the three above

// Writes all of cb bytes; the count written, and errno for a shortfall.
size_t WriteAll(const BYTE *pb, size_t cb) {
  size_t cbDone = 0;
  while (cbDone < cb) {
    ssize_t w = write(fdLog, pb + cbDone, cb - cbDone);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;
      break;
    }
    cbDone += static_cast<size_t>(w);
  }
  return cbDone;
}

// Takes the cbDone bytes of a torn stream off the end of the file again,
// when they are still its end (no other process appended after them):
// the next stream then starts where the last whole one ended. Otherwise
// they stay, and a reader finds the next stream past them.
void CutTornStream(size_t cbDone) {
  off_t offEnd = lseek(fdLog, 0, SEEK_CUR);
  struct stat st {};
  if (offEnd < 0 || fstat(fdLog, &st) != 0 || st.st_size != offEnd || static_cast<size_t>(offEnd) < cbDone) {
    LogFmt("%s: the %lu bytes of a torn stream stay in the log: it grew behind them", kLogName,
           static_cast<unsigned long>(cbDone));
    return;
  }
  off_t offStart = offEnd - static_cast<off_t>(cbDone);
  int rc;
  do {
    rc = ftruncate(fdLog, offStart);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0)
    LogFmt("%s: the %lu bytes of a torn stream at offset %lld stay in the log: %s", kLogName,
           static_cast<unsigned long>(cbDone), static_cast<long long>(offStart), strerror(errno));
}

// Said once per run of failures, in the trace and on standard error.
void ReportFirstFailure(ULONG cb, int iErr) {
  char szText[300];
  snprintf(szText, sizeof szText,
           "%s: a stream of %lu bytes could not be written (%s); streams are left out of the log until "
           "writing works again",
           kLogName, static_cast<unsigned long>(cb), strerror(iErr));
  LogText(szText);
  fprintf(stderr, "os2kvt: %s\n", szText);
}

void ReportRecovery() {
  LogFmt("%s: writing works again; %lu streams were left out of the log before this one", kLogName,
         static_cast<unsigned long>(ulLogFailed));
  fprintf(stderr, "os2kvt: %s: writing works again; %lu streams were left out\n", kLogName,
          static_cast<unsigned long>(ulLogFailed));
  ulLogFailed = 0;
}

}  // namespace

BOOL OpenTraceLog(void) {
  std::lock_guard<std::mutex> g(mLogfile);
  // The daemon runs where its client ran, maybe in a directory others can
  // write to: their link or file at this name must not take the streams.
  char szWhy[600];
  fdLog = OpenOwnFile(kLogName, OWNFILE_APPEND, szWhy, sizeof szWhy);
  if (fdLog < 0) fprintf(stderr, "os2kvt: the log not opened: %s\n", szWhy);
  return fdLog >= 0;
}

BOOL WriteTraceLog(const BYTE *pb, ULONG cb) {
  std::lock_guard<std::mutex> g(mLogfile);
  if (fdLog < 0) return TRUE;  // closed by the exit routine: the process is ending
  // Written at once, unbuffered: a daemon is ended by a signal, and what
  // was published must be in the file by then.
  size_t cbDone = WriteAll(pb, cb);
  if (cbDone == cb) {
    if (ulLogFailed != 0) ReportRecovery();
    return TRUE;
  }
  int iErr = errno;
  if (cbDone != 0) CutTornStream(cbDone);
  if (ulLogFailed == 0) ReportFirstFailure(cb, iErr);
  ++ulLogFailed;
  ++ulLogFailedAll;
  return FALSE;
}

void CloseTraceLog(void) {
  std::lock_guard<std::mutex> g(mLogfile);
  if (fdLog < 0) return;
  if (ulLogFailed != 0)
    LogFmt(
        "%s: closed while writing still fails; %lu streams were left out of it since the last one written, "
        "%lu in all",
        kLogName, static_cast<unsigned long>(ulLogFailed), static_cast<unsigned long>(ulLogFailedAll));
  else if (ulLogFailedAll != 0)
    LogFmt("%s: closed; %lu streams in all were left out of it", kLogName, static_cast<unsigned long>(ulLogFailedAll));
  if (close(fdLog) != 0) LogFmt("%s: closing it failed: %s", kLogName, strerror(errno));
  fdLog = -1;
}
