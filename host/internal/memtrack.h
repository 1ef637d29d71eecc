// The blocks that DosFreeMem can release, by base address.
#pragma once

#include <cstddef>

#include "os2def.h"

namespace host {

using ReleaseFn = void (*)(void *pBase, size_t cb, void *pctx);

// Records a block with one reference; DosFreeMem(pBase) calls
// release(pBase, cb, pctx) once, when its last reference goes.
void TrackBlock(void *pBase, size_t cb, ReleaseFn release, void *pctx);

// Counts one more reference to a recorded block, so that one more
// DosFreeMem is due before it is released; false when it is not recorded.
bool RetainBlock(void *pBase);

// Forgets a block without releasing it; false when it was not recorded.
bool UntrackBlock(void *pBase);

// The bytes from p to the end of the recorded block that holds it; false
// when no recorded block holds p.
bool TrackedBytesFrom(const void *p, size_t *pcb);

// DosFreeMem: drops a reference, and takes the block out and releases it
// with the last; false when unknown.
bool ReleaseTrackedBlock(void *pBase);

constexpr size_t kPageSize = 4096;
inline size_t RoundToPages(size_t cb) { return (cb + kPageSize - 1) & ~(kPageSize - 1); }

// The mmap protection for PAG_READ, PAG_WRITE and PAG_EXECUTE: never
// PROT_EXEC.
int PageProtection(ULONG flag);

// Maps cb bytes (whole pages) of zero-filled anonymous memory, private or
// shared with children, and records it so that DosFreeMem unmaps it.
APIRET MapAnonymous(size_t cb, int prot, bool bShared, PVOID *ppb);

}  // namespace host
