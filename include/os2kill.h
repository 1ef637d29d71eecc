/* Ending the server process that a named shared memory stands for: the
 * process whose id is the area's first ULONG, and only while that id
 * provably still names it, never a process that has since got its id. */
#ifndef OS2KILL_H
#define OS2KILL_H

#include "os2def.h"

OS2_EXTERN_C_BEGIN

/* Ends (SIGTERM, so that its exit list runs) the process whose id stands
 * in the first ULONG (little-endian) of named shared memory pszName, with
 * action DKP_PROCESS. The area must exist with its creator alive, and the
 * process must hold the area open while it is signalled through a pidfd,
 * so that a recycled id is never hit. An id of 0 (the creator is about to
 * write it), or one that fails the test, is read again for up to msWait
 * milliseconds. ERROR_FILE_NOT_FOUND when the area is absent or its creator
 * has ended; ERROR_INVALID_PROCID when no process named by the area holds
 * it, or it names the caller; ERROR_INVALID_PARAMETER for another action. */
APIRET DosKillSharedMemHolder(ULONG action, PCSZ pszName, ULONG msWait);

OS2_EXTERN_C_END

#endif /* OS2KILL_H */
