/* A module's one shared data segment: the data that every process using
 * the module sees at one address of its own, one area per user and
 * KVT_NAMESPACE, and the module's start claim. */
#ifndef OS2SEG_H
#define OS2SEG_H

#include "os2def.h"

OS2_EXTERN_C_BEGIN

/* Maps module pszModule's shared data (letters, digits, '_' and '-'), at
 * least cb bytes (1 to 65536), read-write, into *ppv. The area is
 * zero-filled when it is first opened while no other process holds it;
 * every process that opened it holds it until it ends, whatever ends it
 * (the kernel drops the hold, also after SIGKILL), so that after every
 * holder has gone the next opener starts afresh. A second call in the same
 * process returns the same address. A forked child shares its parent's
 * hold. ERROR_INVALID_NAME for a bad module name or KVT_NAMESPACE,
 * ERROR_INVALID_PARAMETER for a bad cb or a null ppv, ERROR_ACCESS_DENIED
 * when the area's file is not ours. */
APIRET DosGetSharedModuleData(PCSZ pszModule, ULONG cb, PVOID *ppv);

/* Takes module pszModule's start claim: one exclusive hold machine-wide
 * (per user and KVT_NAMESPACE), for a process that starts the module's
 * server program. *phf receives a descriptor, closed on exec; a program
 * started with it left open (FD_CLOEXEC cleared in the child) keeps the
 * claim for as long as it runs, and the claim ends when the last process
 * that has the descriptor ends. ERROR_SEM_BUSY while someone holds it. */
APIRET DosClaimModuleStart(PCSZ pszModule, PHFILE phf);

/* Gives this process's copy of a claim's descriptor back. */
APIRET DosCloseModuleClaim(HFILE hf);

OS2_EXTERN_C_END

#endif /* OS2SEG_H */
