/* The client library's calls: start the collector daemon on demand, start
 * and stop collection, and end the daemon with the client process.
 * Plain C; link with -lkvtapi.
 *
 * Conventions. Handles (HEV) are this process's; they stay open until it
 * ends. Every call returns a USHORT, 0 for success; the nonzero results
 * are the platform's codes (a pipe error such as ERROR_FILE_NOT_FOUND when
 * no daemon serves), the daemon's refusals (CFG_RET_* in cfgpipe.h) or the
 * KVTAPI_ERR_ codes below. The reading loop, once KvtApiStart returned 0:
 *   for each buffer:
 *     DosWaitEventSem(hevClient, SEM_INDEFINITE_WAIT);
 *     DosResetEventSem(hevClient, &ulPosts);
 *     read the stream at pDeltaDataBuf (its first ULONG is its length);
 *     DosPostEventSem(hevServer);            -- the buffer is the daemon's again
 * then KvtApiStop. The first buffer of a daemon's first collection comes
 * about two intervals after KvtApiStart, later collections' after one.
 *
 * The daemon: os2kvt from the bin directory beside this library's own
 * directory (a build tree), else from where it was installed (set when kvt
 * was built, e.g. /usr/bin/os2kvt; also found from the library's directory
 * when an installed tree was moved), else from PATH's absolute
 * directories; never from the current directory. OS2KVTEXEC beginning with 'F' starts it on
 * this terminal, anything else (or unset) detached. KVT_INIT_TIMEOUT_MS
 * (default 30000) bounds KvtApiInit's wait for it. The end of any client
 * process that called KvtApiInit (normal exit, DosExit, SIGTERM, SIGINT,
 * SIGHUP) ends the daemon; the other clients' next calls then fail with
 * the pipe error. Traces go to client.trc in the trace directory
 * (KVT_TRACE_DIR, else $XDG_STATE_HOME/kvt, else $HOME/.local/state/kvt;
 * KVT_TRACE=0: none), rotated to client.trc.1 past KVT_TRACE_MAX_BYTES;
 * each call writes out its entries before it returns. */
#ifndef KVTAPI_H
#define KVTAPI_H

#include "os2def.h"

/* KvtApiInit: the service library cannot be loaded or has no "CallPipe". */
#define KVTAPI_ERR_SVCLIB 7
/* KvtApiStart, KvtApiStop: no KvtApiInit of this process returned 0, or its
 * first-time step failed, so there is no "CallPipe" entry; nothing is sent. */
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

/* Ordinal 3. Makes sure the daemon runs, starting it when none of this
 * user and KVT_NAMESPACE runs or is being started, and arranges for it to
 * end with this process. 0: ready (also for every call after the first
 * one in the system). KVTAPI_ERR_SVCLIB, KVTAPI_ERR_INIT_TIMEOUT, or at
 * once the platform's ERROR_DIRECTORY (267) when the directory of this
 * user's named objects cannot be used (another user holds its name; the
 * reason is on standard error), as no daemon could start; at once
 * ERROR_INVALID_NAME (123) when KVT_NAMESPACE is not a namespace (hostns.h;
 * the reason is on standard error), before anything else. A daemon
 * that cannot be started ends this process with status 1 after "Error
 * loading os2kvt.exe" on standard output. */
USHORT KvtApiInit(void);

/* Ordinal 2. Starts collecting the numgroups groups named in pGroupInfo
 * every gp seconds (1 to 65). On 0, *ppDeltaDataBuf is the delta buffer
 * and *phClientsem / *phServersem the semaphores of the reading loop.
 * Otherwise both handles are 0 unless an open after the start failed, and
 * the result is the pipe's error, the daemon's refusal (1001 collecting
 * already, 1002 bad interval, 1003 no collector), ERROR_INVALID_PARAMETER
 * (87) for a null result pointer or group name, or one of the KVTAPI_ERR_
 * codes above. CollFlags is unused. */
USHORT KvtApiStart(PSZ *pGroupInfo, USHORT numgroups, USHORT gp, PVOID *ppDeltaDataBuf, PHEV phClientsem,
                   PHEV phServersem, ULONG CollFlags);

/* Ordinal 1. Stops collecting and ends the client trace; the daemon keeps
 * running. 0 when the daemon answered (also with a nonzero code of its
 * own, which is traced), otherwise the pipe's error (low 16 bits) or
 * KVTAPI_ERR_NOT_READY. Post the server semaphore for every buffer
 * received before calling it; it returns within about one interval. */
USHORT KvtApiStop(void);

OS2_EXTERN_C_END

#endif /* KVTAPI_H */
