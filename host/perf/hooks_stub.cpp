// TEMPORARY stand-in until the facility exists; delete this file then.
#include "internal/perfhooks.h"
namespace host::perf {
bool IntervalSleep(ULONG) { return false; }
bool VirtualTime(uint64_t *) { return false; }
ULONG TimerHz() { return 1000000; }
}  // namespace host::perf
