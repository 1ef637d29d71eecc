/* Named shared memory ("\SHAREMEM\..."), private to this user and to the
 * KVT_NAMESPACE. A creator that died without removing its area does not
 * block the next one: the stale area counts as absent. */
#ifndef OS2SHM_H
#define OS2SHM_H

#include "os2mem.h"

OS2_EXTERN_C_BEGIN

/* Creates the named area of cb bytes (zero-filled, page-aligned) and maps it.
 * flag: PAG_READ / PAG_WRITE / PAG_COMMIT. ERROR_DUPLICATE_NAME when a live
 * creator holds the name; * ERROR_INVALID_NAME for a malformed name. The creator removes the name when
 * it frees the area or ends. */
APIRET DosAllocSharedMem(PVOID *ppb, PCSZ pszName, ULONG cb, ULONG flag);

/* Maps an existing named area. ERROR_FILE_NOT_FOUND when it does not exist or
 * its creator has ended. */
APIRET DosGetNamedSharedMem(PVOID *ppb, PCSZ pszName, ULONG flag);

OS2_EXTERN_C_END

#endif /* OS2SHM_H */
