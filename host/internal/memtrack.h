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

constexpr size_t kPageSize = 4096;
inline size_t RoundToPages(size_t cb) { return (cb + kPageSize - 1) & ~(kPageSize - 1); }

// The mmap protection for PAG_READ, PAG_WRITE and PAG_EXECUTE.
int PageProtection(ULONG flag);

// Maps cb bytes (whole pages) of zero-filled anonymous memory, private or
// shared with children, and records it so that DosFreeMem unmaps it.
APIRET MapAnonymous(size_t cb, int prot, bool bShared, PVOID *ppb);

}  // namespace host
