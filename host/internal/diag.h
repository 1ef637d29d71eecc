// Diagnostics of the platform layer: to standard error, and to the sink
// installed through HostSetDiagSink (the service library's trace).
#pragma once

#include "os2def.h"

namespace host {

// Reports one line (printf-style); rc goes beside it in the trace.
void Diag(ULONG rc, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Calls the end hook of HostSetEndHook, if one is installed: the last step
// of every way the process ends (exit, DosExit, a termination signal).
void RunEndHook();

}  // namespace host
