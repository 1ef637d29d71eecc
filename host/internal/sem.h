// Posting and waiting on an event semaphore from inside the layer (the
// counter facility posts its queue semaphore, DosSleepWake waits): the same
// as DosPostEventSem and DosWaitEventSem, without the fault plan, so that
// planned failures count only the application's calls.
#pragma once

#include "os2def.h"

namespace host {

APIRET PostEventSem(HEV hev);
APIRET WaitEventSem(HEV hev, ULONG ulTimeout);

}  // namespace host
