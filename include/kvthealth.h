/* The counter source's own health, for the applications that report it:
 * counts the streams cannot carry, published by the source in the daemon
 * in a named shared area of its namespace, made at its first interval. */
#ifndef KVTHEALTH_H
#define KVTHEALTH_H

#include "os2def.h"

#define KVT_SHM_HEALTH "\\SHAREMEM\\KVTHEALTH"
#define KVT_HEALTH_SIZE 4096
#define KVT_HEALTH_MAGIC 0x4854564BUL /* "KVTH", once the counts below are valid */

/* Each count is a 64-bit total since the daemon started. Readers load
 * each field atomically (the writer stores them so); a count only grows. */
typedef struct _KVTHEALTH {
  ULONG ulMagic;
  ULONG ulReserved;
  /* Process events (births, execs, exits) the kernel dropped before the
   * source read them; a rescan of /proc then found the threads again. */
  unsigned long long ullLostEvents;
} KVTHEALTH;

#endif
