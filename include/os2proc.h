/* Processes and threads: information blocks, exit lists, ending and
 * killing, thread start, priority, sleeping, and the environment. */
#ifndef OS2PROC_H
#define OS2PROC_H

#include "os2def.h"

/* Process information block. */
typedef struct _PIB {
  ULONG pib_ulpid;    /* process id */
  ULONG pib_ulppid;   /* parent's process id */
  HMODULE pib_hmte;   /* 0: the program is not a module of this layer */
  PCHAR pib_pchcmd;   /* command line: arguments NUL-separated, then a second NUL */
  PCHAR pib_pchenv;   /* environment: "NAME=value" strings, then a second NUL */
  ULONG pib_flstatus; /* 0 */
  ULONG pib_ultype;   /* 2: a text-mode program */
} PIB, *PPIB;

/* Thread information blocks. */
typedef struct _TIB2 {
  ULONG tib2_ultid; /* thread id (the kernel's) */
  ULONG tib2_ulpri; /* priority: class in the high byte, delta in the low byte */
} TIB2, *PTIB2;

typedef struct _TIB {
  PVOID tib_pexchain;    /* null */
  PVOID tib_pstack;      /* lowest address of the stack */
  PVOID tib_pstacklimit; /* one past its highest address */
  PTIB2 tib_ptib2;       /* the TIB2 above */
  ULONG tib_version;     /* 20 */
  ULONG tib_ordinal;     /* 1 for the first thread, then counting up */
} TIB, *PTIB;

/* DosExitList function codes; the order (0 to 255) goes in bits 8 to 15. */
#define EXLST_ADD 1
#define EXLST_REMOVE 2
#define EXLST_EXIT 3

/* Termination codes passed to an exit-list routine. */
#define TC_EXIT 0
#define TC_HARDERROR 1
#define TC_TRAP 2
#define TC_KILLPROCESS 3
#define TC_EXCEPTION 4

#define EXIT_THREAD 0
#define EXIT_PROCESS 1

#define DKP_PROCESSTREE 0
#define DKP_PROCESS 1

#define PRTYS_PROCESS 0
#define PRTYS_PROCESSTREE 1
#define PRTYS_THREAD 2

#define PRTYC_NOCHANGE 0
#define PRTYC_IDLETIME 1
#define PRTYC_REGULAR 2
#define PRTYC_TIMECRITICAL 3
#define PRTYC_FOREGROUNDSERVER 4

typedef void (*PFNEXITLIST)(ULONG ulTermCode);

OS2_EXTERN_C_BEGIN

/* The calling thread's and process's information blocks. Either pointer
 * may be null. */
APIRET DosGetInfoBlocks(PTIB *pptib, PPIB *pppib);

/* EXLST_ADD (with an order in bits 8 to 15): pfn runs exactly once when the
 * process ends, by a normal exit, DosExit(EXIT_PROCESS), or SIGTERM, SIGINT
 * or SIGHUP (each handled only when the application left it at its default),
 * in ordinary thread context, lower orders first, then in registration
 * order. Adding a routine again is ignored. EXLST_REMOVE takes it off;
 * EXLST_EXIT is accepted for compatibility and does nothing. */
APIRET DosExitList(ULONG ordercode, PFNEXITLIST pfn);

/* EXIT_PROCESS: runs the exit list and ends the process with ulResult.
 * EXIT_THREAD: ends the calling thread; the last thread's end ends the
 * process as a normal exit with result 0. */
void DosExit(ULONG action, ULONG ulResult) __attribute__((noreturn));

/* Ends process pid (SIGTERM, so that its exit list runs). DKP_PROCESS only.
 * ERROR_INVALID_PROCID when no such process, ERROR_ACCESS_DENIED when it is
 * not ours to end. */
APIRET DosKillProcess(ULONG action, PID pid);

/* Changes the priority of a thread (PRTYS_THREAD, id 0 = the caller) or of
 * the process (PRTYS_PROCESS). The class maps to a nice value (time-critical
 * -10, foreground server -5, regular 0, idle 19), moved by delta/8.
 * ERROR_ACCESS_DENIED when the system does not allow the raise. */
APIRET DosSetPriority(ULONG scope, ULONG ulClass, LONG delta, ULONG PorTid);

/* Sleeps msec milliseconds (0: yields). The collector's interval sleeps also
 * drive the counter facility's clock and timeline. */
APIRET DosSleep(ULONG msec);

/* Sleeps like DosSleep, but no longer than until hevWake is posted (it is
 * not reset): 0 either way; an interval sleep counts as one all the same.
 * ERROR_INVALID_HANDLE for a handle that is not open. */
APIRET DosSleepWake(ULONG msec, HEV hevWake);

/* The value of environment variable pszName into *ppszValue.
 * ERROR_ENVVAR_NOT_FOUND when it is not set. */
APIRET DosScanEnv(PCSZ pszName, PCSZ *ppszValue);

/* Starts a thread running start(arg) with a stack of stack_size bytes, but
 * at least 256 KiB, as the layer's own calls run on it (pstack is ignored:
 * the layer allocates the stack). Returns the thread id,
 * or -1 when the thread cannot be created. */
int _beginthread(void (*start)(void *), void *pstack, unsigned stack_size, void *arg);

/* Ends the calling thread. */
void _endthread(void) __attribute__((noreturn));

OS2_EXTERN_C_END

#endif /* OS2PROC_H */
