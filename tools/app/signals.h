// The stop signals of our monitoring applications: SIGINT, SIGTERM and
// SIGHUP raise one flag that the reading loop looks at between streams, so
// that the collection is always stopped cleanly (KvtApiStop).
#pragma once

#include <csignal>
#include <string>

namespace kvt {

// Raised by a stop signal once InstallStopSignals has run.
extern volatile sig_atomic_t g_bStop;

// SIGINT, SIGTERM and SIGHUP.
sigset_t StopSignals();

// Handles the stop signals (restarting interrupted calls when bRestart),
// ignores SIGPIPE, so that a reader that goes away shows as a failed write,
// and unblocks the stop signals, in that order. Ours must be in place before
// KvtApiInit, which installs its own only where a signal was left at its
// default.
bool InstallStopSignals(bool bRestart, std::string *pWhy);

}  // namespace kvt
