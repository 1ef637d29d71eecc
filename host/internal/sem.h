// Posting an event semaphore from inside the layer (the counter facility
// posts its queue semaphore): the same post as DosPostEventSem, without the
// fault plan, so that planned failures count only the application's posts.
#pragma once

#include "os2def.h"

namespace host {

APIRET PostEventSem(HEV hev);

}  // namespace host
