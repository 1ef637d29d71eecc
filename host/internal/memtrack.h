// The blocks that DosFreeMem can release, by base address.
#pragma once

#include <cstddef>

#include "os2def.h"

namespace host {

using ReleaseFn = void (*)(void *pBase, size_t cb, void *pctx);

// Records a block; DosFreeMem(pBase) calls release(pBase, cb, pctx) once.
void TrackBlock(void *pBase, size_t cb, ReleaseFn release, void *pctx);

// Forgets a block without releasing it; false when it was not recorded.
bool UntrackBlock(void *pBase);

// DosFreeMem: takes the block out and releases it; false when unknown.
bool ReleaseTrackedBlock(void *pBase);

}  // namespace host
