// The trace log perfdat.log: every published stream appended, bytes
// unchanged. The exit routine closes it from its own thread while the
// collector may still be writing, so the three calls take one lock.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "os2kvt.h"
#include "ownfile.h"

namespace {

constexpr char kLogName[] = "perfdat.log";

int fdLog = -1;       // perfdat.log, or -1
std::mutex mLogfile;  // guards fdLog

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
  ssize_t w;
  do {
    w = write(fdLog, pb, cb);
  } while (w < 0 && errno == EINTR);
  return w == static_cast<ssize_t>(cb);
}

void CloseTraceLog(void) {
  std::lock_guard<std::mutex> g(mLogfile);
  if (fdLog >= 0) close(fdLog);
  fdLog = -1;
}
