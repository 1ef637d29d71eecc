// The end of a process as the platform layer sees it: the application's
// exit-list routines, then the layer's own clean-up, once.
#pragma once

#include "os2def.h"

namespace host {

// fn runs once at process end, after every exit-list routine (for example
// to remove the named objects this process created). Safe from any thread.
void AtProcessEnd(void (*fn)());

// Runs the exit list and the clean-ups, once per process; later calls return
// at once (from another thread while the first still runs: once it is done,
// or after 10 s). ulTermCode goes to the exit-list routines.
void RunProcessEnd(ULONG ulTermCode);

// Makes sure SIGTERM, SIGINT and SIGHUP, where still at their default, run
// RunProcessEnd before the process ends by that signal.
void WatchTerminationSignals();

// Ends the calling thread (DosExit(EXIT_THREAD), _endthread). When no other
// thread of the application is left (the layer's own do not count), the
// process ends instead, as exit(0) would end it.
[[noreturn]] void EndCallingThread();

}  // namespace host
