// Waiting for the streams of a collection: the daemon posts the client
// semaphore when one is ready, and a wait that times out looks for the
// stop flag and for the daemon's marker, so that the daemon's end (another
// client of it ended) does not leave the application waiting for ever.
#pragma once

#include <csignal>
#include <string>

#include "os2def.h"

namespace kvt {

enum class Wait {
  Ready,       // a stream is in the buffer
  Signalled,   // the stop flag was raised
  DaemonGone,  // the daemon's marker disappeared
  Failed,      // the client semaphore could not be waited on or reset (*pWhy)
};

// How soon a signal or the daemon's end is noticed while no stream comes.
inline constexpr ULONG kStreamWaitMs = 250;

// How long after its daemon's end an application still takes a stop signal
// as the cause: a service manager sends one to every process of a service,
// and the daemon may end of its own before the application is told.
inline constexpr ULONG kStopGraceMs = 500;

// The delta buffer our applications ask a daemon they start for: 20,000
// busy threads take about 2 MB a stream.
inline constexpr char kBufferSize[] = "16M";

// Takes the daemon's marker, once KvtApiInit has found it: from then on an
// end of that daemon, however early, can be told with its reason.
void WatchDaemon();

// Whether the daemon's marker is gone (it exists while the daemon runs).
bool DaemonEnded();

// Why the daemon that DaemonEnded found gone ended, for a message: another
// client's end, or the daemon's own words (a fatal failure, a termination
// signal), or that it could not tell (killed outright).
std::string DaemonEndReason();

// For a call of the library that failed: "; the collector daemon ended: "
// and the reason, when the daemon has ended or ends within kStopGraceMs
// (a daemon that fails in the middle of a request breaks its pipe before
// it is gone), else "".
std::string DaemonEndNote();

// Waits until hevClient is posted, then resets it.
Wait AwaitStream(HEV hevClient, const volatile sig_atomic_t *pbStop, std::string *pWhy);

// The size of the delta buffer as the daemon made it; false when it cannot
// be learnt.
bool BufferBytes(const void *pBuffer, ULONG *pcb);

}  // namespace kvt
