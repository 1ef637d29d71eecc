/* The client library's calls: start the collector daemon on demand, start
 * and stop collection, and end the daemon with the client process.
 * Plain C; link with -lkvtapi. Order: KvtApiInit, KvtApiStart, the reading
 * loop on the returned semaphores and buffer, KvtApiStop. */
#ifndef KVTAPI_H
#define KVTAPI_H

#include "os2def.h"

/* KvtApiInit: the service library cannot be loaded or has no "CallPipe". */
#define KVTAPI_ERR_SVCLIB 7
/* KvtApiStart, KvtApiStop: KvtApiInit never looked up "CallPipe" in this
 * process (or its first-time step failed); nothing is sent. */
#define KVTAPI_ERR_NOT_READY 127
/* KvtApiStart: the group names, packed with their NULs, exceed the 4089
 * bytes of a start request; nothing is sent. */
#define KVTAPI_ERR_NAMES_TOO_LONG 111
/* KvtApiStart: opening the client semaphore failed (the collection runs). */
#define KVTAPI_ERR_CLIENTSEM 23
/* KvtApiStart: opening the server semaphore or the buffer failed (the
 * collection runs). */
#define KVTAPI_ERR_SERVERSEM 2
/* KvtApiInit: no daemon came up within KVT_INIT_TIMEOUT_MS milliseconds
 * (default 30000). */
#define KVTAPI_ERR_INIT_TIMEOUT 640

OS2_EXTERN_C_BEGIN

/* Ordinal 3. Makes sure the daemon runs, starting it on the first attempt
 * on this machine (per user and KVT_NAMESPACE), and arranges for it to end
 * with this process. 0: ready. KVTAPI_ERR_SVCLIB, KVTAPI_ERR_INIT_TIMEOUT.
 * A daemon that cannot be started ends this process with status 1 after
 * "Error loading os2kvt.exe" on standard output. OS2KVTEXEC beginning with
 * 'F' starts the daemon attached to this terminal, otherwise detached. */
USHORT KvtApiInit(void);

/* Ordinal 2. Starts collecting the numgroups groups named in pGroupInfo
 * every gp seconds (1 to 65). On 0, *ppDeltaDataBuf is the delta buffer
 * and *phClientsem / *phServersem the semaphores of the reading loop: wait
 * on the client semaphore, reset it, read the buffer (its first ULONG is
 * its length), post the server semaphore. Otherwise the pipe's error, the
 * daemon's refusal (1001 collecting already, 1002 bad interval, 1003 no
 * collector), or one of the KVTAPI_ERR_ codes above. CollFlags is unused. */
USHORT KvtApiStart(PSZ *pGroupInfo, USHORT numgroups, USHORT gp, PVOID *ppDeltaDataBuf, PHEV phClientsem,
                   PHEV phServersem, ULONG CollFlags);

/* Ordinal 1. Stops collecting; the daemon keeps running. 0 when the daemon
 * answered, otherwise the pipe's error (low 16 bits) or
 * KVTAPI_ERR_NOT_READY. Post the server semaphore for every buffer received
 * before calling it. */
USHORT KvtApiStop(void);

OS2_EXTERN_C_END

#endif /* KVTAPI_H */
