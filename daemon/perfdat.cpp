// The trace log perfdat.log: every published stream appended, bytes
// unchanged. The exit routine closes it from its own thread while the
// collector may still be writing, so the three calls take one lock.
#include <cstdio>
#include <mutex>

#include "os2kvt.h"

namespace {

FILE *logfile;       // perfdat.log, or null
std::mutex mLogfile; // guards logfile

}  // namespace

BOOL OpenTraceLog(void) {
  std::lock_guard<std::mutex> g(mLogfile);
  logfile = fopen("perfdat.log", "abe");
  return logfile != nullptr;
}

BOOL WriteTraceLog(const BYTE *pb, ULONG cb) {
  std::lock_guard<std::mutex> g(mLogfile);
  if (logfile == nullptr) return TRUE;  // closed by the exit routine: the process is ending
  // Flushed at once: a daemon is ended by a signal, and what was published
  // must be in the file by then.
  size_t cbDone = fwrite(pb, 1, cb, logfile);
  bool bFlushed = fflush(logfile) == 0;
  return cbDone == cb && bFlushed;
}

void CloseTraceLog(void) {
  std::lock_guard<std::mutex> g(mLogfile);
  if (logfile != nullptr) fclose(logfile);
  logfile = nullptr;
}
