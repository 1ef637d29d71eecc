/* Page memory: private blocks, and the release of every block this layer
 * hands out (private, shared, and counter data blocks). */
#ifndef OS2MEM_H
#define OS2MEM_H

#include "os2def.h"

#define PAG_READ 0x0001
#define PAG_WRITE 0x0002
#define PAG_EXECUTE 0x0004
#define PAG_GUARD 0x0008
#define PAG_COMMIT 0x0010
#define OBJ_TILE 0x0040
#define OBJ_GETTABLE 0x0100
#define OBJ_GIVEABLE 0x0200

OS2_EXTERN_C_BEGIN

/* Allocates cb bytes (rounded up to whole 4096-byte pages), zero-filled and
 * page-aligned, with the access that flag names; PAG_COMMIT is implied.
 * PAG_EXECUTE gives read access and never execution: no page of this
 * layer is ever writable and executable (which MemoryDenyWriteExecute=
 * and PR_SET_MDWE refuse); DosAllocSharedMem maps the same way.
 * ERROR_INVALID_PARAMETER for cb 0 or no access bit, ERROR_NOT_ENOUGH_MEMORY. */
APIRET DosAllocMem(PVOID *ppb, ULONG cb, ULONG flag);

/* Releases a block by its base address: one from DosAllocMem, a shared area
 * from DosAllocSharedMem or DosGetNamedSharedMem, or a counter data block
 * (its page). ERROR_INVALID_ADDRESS for any other address. */
APIRET DosFreeMem(PVOID pb);

/* The size of the block that holds pb, from pb to its end, into *pcb; its
 * state into *pFlag: PAG_COMMIT (the access is not reported). Any block of
 * this layer, as for DosFreeMem; ERROR_INVALID_ADDRESS for another address. */
APIRET DosQueryMem(PVOID pb, PULONG pcb, PULONG pFlag);

OS2_EXTERN_C_END

#endif /* OS2MEM_H */
