/* The client library's inner parts: the state shared machine-wide and per
 * process, the start and the end of the daemon. */
#ifndef KVTLIB_H
#define KVTLIB_H

#include "cfgpipe.h"
#include "kvtapi.h"
#include "os2.h"
#include "svclib.h"

/* ---- System-wide state (state.cpp) --------------------------------------
 * One copy per user and KVT_NAMESPACE, shared by every process that called
 * KvtApiInit, zero when the first of them opens it. The flags are only
 * tested and set atomically. */
typedef struct _KVTSHARED {
  ULONG bKvtInit; /* 1 once a KvtApiInit reached its first-time step */
  ULONG bFirst;   /* 1 once a KvtApiInit started a daemon */
} KVTSHARED;

/* Maps the shared state on the first call of the process; afterwards does
 * nothing. Without it the process goes on with a private copy. */
void OpenSharedState(void);
/* Sets *pul to 1 and returns what it held. */
ULONG TestAndSet(ULONG *pul);

/* ---- Per-process state (state.cpp) ---------------------------------------
 * CallPipe's address differs from process to process: each looks it up.
 * No thread owns it: any thread of the application may call the library.
 * pCallPipe, bInitDone and bLookupDone are only loaded and stored
 * atomically; pKvtShared is set once, by the first OpenSharedState, which
 * every reader calls first; hmod is written by the one call that loads
 * svclib (the first to set bLookupDone). */
typedef struct _KVTPROCESS {
  KVTSHARED *pKvtShared; /* the system-wide state as this process maps it; set by OpenSharedState */
  HMODULE hmod;          /* svclib's handle, once loaded */
  PFNCALLPIPE pCallPipe; /* its CallPipe entry, once found; null before */
  BOOL bInitDone;        /* a KvtApiInit of this process returned 0 */
  BOOL bLookupDone;      /* this process has tried to look CallPipe up */
} KVTPROCESS;

extern KVTPROCESS Process;

/* Loads "svclib" and looks up "CallPipe" without tracing: a process whose
 * KvtApiInit found the first-time step done does it at its first call. */
PFNCALLPIPE GetCallPipe(void);

/* ---- The daemon (launch.cpp, ending.cpp, init.cpp) ---------------------- */
/* Starts os2kvt as OS2KVTEXEC says; a failed start ends the process with
 * status 1 after "Error loading os2kvt.exe". hfClaim, the start claim
 * (or KVT_NO_CLAIM), goes to the daemon. */
#define KVT_NO_CLAIM ((HFILE)-1)
void StartDaemon(HFILE hfClaim);
/* Waits for the daemon's marker; FALSE when KVT_INIT_TIMEOUT_MS ran out,
 * or at once when the object directory cannot be used (ERROR_DIRECTORY). */
BOOL api_init(PVOID pParm);
void EndFunc(ULONG ulTermCode);

/* ---- The trace ------------------------------------------------------------
 * Every API call writes out its trace entries as it returns, whatever the
 * path: a KVT_FLUSH_AT_RETURN at its top. */
#ifdef __cplusplus
struct KvtFlushAtReturn {
  KvtFlushAtReturn() = default;
  KvtFlushAtReturn(const KvtFlushAtReturn &) = delete;
  KvtFlushAtReturn &operator=(const KvtFlushAtReturn &) = delete;
  ~KvtFlushAtReturn() { LogMsgFlush(); }
};
#define KVT_FLUSH_AT_RETURN KvtFlushAtReturn kvtFlushAtReturn
#endif

#define KVT_MODULE "kvtapi"
#define KVT_MSGWORK 500

#endif /* KVTLIB_H */
