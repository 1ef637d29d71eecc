// The reading loop of a running collection: wait for each stream, copy it,
// give the buffer back to the daemon at once, then decode and report the
// copy. The daemon is watched while no stream comes, so that its end
// (another client of it ended) does not leave kvtmon waiting for ever.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive.h"
#include "catalog.h"
#include "os2def.h"
#include "report.h"

namespace kvtmon {

enum class Outcome {
  Count,         // the count of streams was reached
  Signalled,     // the stop flag was raised
  OutputGone,    // the report could not be written: the reader closed the pipe
  OutputFailed,  // the report could not be written otherwise (*pWhy)
  DaemonGone,    // the daemon's marker disappeared
  WaitFailed,    // the client semaphore could not be waited on or reset (*pWhy)
};

struct Collection {
  const void *pBuffer = nullptr;  // the delta buffer
  HEV hevClient = 0;              // posted by the daemon when a stream is ready
  HEV hevServer = 0;              // posted by us when the buffer is the daemon's again
};

// Waits for the first stream of a collection started to be thrown away and
// leaves the buffer with the daemon, so that its collector waits for the
// stop: Count when it came, else Signalled, DaemonGone or WaitFailed.
Outcome WaitFirstStream(const Collection &collection, const volatile sig_atomic_t *pbStop, std::string *pWhy);

// --record: every stream read goes to the archive as it was copied, before
// it is decoded (its damage too, so that nothing is lost); -q: nothing is
// reported.
struct Recording {
  kvt::ArchiveWriter *pWriter = nullptr;  // null: no archive
  bool bQuiet = false;
};

// The size of the delta buffer as the daemon made it; false when it cannot
// be learnt.
bool BufferBytes(const void *pBuffer, ULONG *pcb);

// Reads streams until ulCount of them were reported (0: no limit), the
// flag is raised, the output fails or the daemon ends. Decoding errors are
// reported on standard error and the loop goes on. With pids, the records
// of THD and FIL (data, births and deaths) of other processes are not
// reported.
Outcome Collect(const Collection &collection, const kvt::Catalog &catalog, const kvt::ReportOptions &options,
                const std::vector<uint32_t> &pids, uint64_t ulCount, const volatile sig_atomic_t *pbStop, FILE *pOut,
                const Recording &recording, std::string *pWhy);

}  // namespace kvtmon
