/* The counter source's own health, for the applications that report it:
 * counts the streams cannot carry, published by the source in the daemon
 * in a named shared area of its namespace, made at its first interval. */
#ifndef KVTHEALTH_H
#define KVTHEALTH_H

#include "os2def.h"

#define KVT_SHM_HEALTH "\\SHAREMEM\\KVTHEALTH"
#define KVT_HEALTH_SIZE 4096
#define KVT_HEALTH_MAGIC 0x4854564BUL /* "KVTH", once the counts below are valid */

/* How the source learns of threads' births and deaths (ulProcEvents). */
#define KVT_PROC_EVENTS_UNKNOWN 0     /* not told (a scenario, or not yet) */
#define KVT_PROC_EVENTS_ON 1          /* the kernel's process events */
#define KVT_PROC_EVENTS_OFF 2         /* scans of /proc, as KVT_PROC_EVENTS=0 or KVT_ROOT asked */
#define KVT_PROC_EVENTS_UNAVAILABLE 3 /* scans: no process events reach this network namespace */
#define KVT_PROC_EVENTS_PID_NAMESPACE 4 /* scans: the events would carry pids of another PID namespace */

/* Where the source reads the threads' counters (ulTaskSource). */
#define KVT_TASK_SOURCE_UNKNOWN 0   /* not told (a scenario, or not yet) */
#define KVT_TASK_SOURCE_BPF 1       /* the kernel's task iterator and exit program (BPF) */
#define KVT_TASK_SOURCE_TASKSTATS 2 /* the kernel's per-task statistics (TASKSTATS), one request per thread */
#define KVT_TASK_SOURCE_PROC 3      /* the files of /proc, in steps of a clock tick */

/* Each count is a 64-bit total since the daemon started. Readers load
 * each field atomically (the writer stores them so); a count only grows. */
typedef struct _KVTHEALTH {
  ULONG ulMagic;
  ULONG ulReserved;
  /* Process events (births, execs, exits) the kernel dropped before the
   * source read them; a rescan of /proc then found the threads again. */
  unsigned long long ullLostEvents;
  /* KVT_PROC_EVENTS_*, as the source last set it up. */
  ULONG ulProcEvents;
  /* KVT_TASK_SOURCE_*, likewise. */
  ULONG ulTaskSource;
  /* Threads and processes that ended without the kernel's final figures:
   * their last reading stands, and what they did after it is missing. */
  unsigned long long ullUnfinishedEnds;
  /* Threads and processes that found no instance number of their own free
   * (65,535 a group), each counted once: such a thread is summed in its
   * process's "(more threads)" THD instance while the numbers kept for
   * those last, else it is in no stream, as such a process is. */
  unsigned long long ullUnnumbered;
} KVTHEALTH;

#ifdef __cplusplus
#include <cstddef>
static_assert(offsetof(KVTHEALTH, ullLostEvents) == 8 && offsetof(KVTHEALTH, ulProcEvents) == 16 &&
                  offsetof(KVTHEALTH, ulTaskSource) == 20 && offsetof(KVTHEALTH, ullUnfinishedEnds) == 24 &&
                  offsetof(KVTHEALTH, ullUnnumbered) == 32,
              "KVTHEALTH");
#endif

#endif
