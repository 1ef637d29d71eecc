// TEMPORARY stand-in until procend.cpp exists; delete this file then.
#include "internal/procend.h"
namespace host {
void AtProcessEnd(void (*)()) {}
void RunProcessEnd(ULONG) {}
void WatchTerminationSignals() {}
}  // namespace host
