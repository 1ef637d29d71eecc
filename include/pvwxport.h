/* The two calls of the counter facility. */
#ifndef PVWXPORT_H
#define PVWXPORT_H

#include "pvw2.h"

/* The second argument of DosAliasPerfCtrs. */
typedef union _PARAM2 {
  ULONG ulParam2;   /* a size or 0 */
  PVWBID bidParam2; /* a block id */
} PARAM2;

/* DosAliasPerfCtrs functions. */
#define PVW_ALIAS_TEXTBLOCK 11 /* text block after a block id: walk from 0:0 */
#define PVW_ALIAS_DATABLOCK 17 /* a block's live data block */
#define PVW_ALIAS_MSGQUEUE 32  /* queue size (param 0) or read (param = buffer size) */

/* The end of the text-block walk; a block id the facility does not know. */
#define PVW_ERROR_NO_MORE_BLOCKS ERROR_NO_MORE_ITEMS
#define PVW_ERROR_NO_BLOCK ERROR_INVALID_PARAMETER

OS2_EXTERN_C_BEGIN

/* Configuration, by its first three arguments (the rest are 0):
 *   0, 4, 0      remove all counting configuration, detach the queue;
 *   32, 0, 0     and 0, 3, 0: reset steps, success only;
 *   1, 1, bid    configure counting of one block;
 *   256, 0, hev  attach the queue: the facility posts hev whenever it queues
 *                records, and queues a birth for every instance alive now.
 * ERROR_INVALID_PARAMETER for anything else. */
APIRET DosConfigurePerf(ULONG ul1, ULONG ul2, ULONG ul3, ULONG ul4, ULONG ul5, ULONG ul6);

/* Each configuration by name, as its first two arguments:
 * DosConfigurePerf(PVW_CFG_BLOCK, bid, 0, 0, 0). */
#define PVW_CFG_REMOVE 0, 4         /* remove all configuration, detach the queue */
#define PVW_CFG_RESET 32, 0         /* the first reset step */
#define PVW_CFG_RESET_END 0, 3      /* the last one */
#define PVW_CFG_BLOCK 1, 1          /* count one block */
#define PVW_CFG_ATTACH_QUEUE 256, 0 /* attach the queue to an event semaphore */

/* Access to blocks and to the queue:
 *   11, bid, &p, &len      *p the text block after bid (ascending ids, 0:0
 *                          starts), *len its length; PVW_ERROR_NO_MORE_BLOCKS at
 *                          the end. The block stays readable for the process.
 *   17, bid, &p, &len      *p the live data block of bid, *len its total length;
 *                          DosFreeMem on the page holding its counters releases it.
 *   32, 0, null, &len      *len the queue size; returns ERROR_INSUFFICIENT_BUFFER
 *                          (122), which counts as success.
 *   32, size, &p, &len     *p is the caller's buffer of size bytes: the records
 *                          that fit are moved into it, *len their length (0:
 *                          none); the rest wait for the next read. */
APIRET DosAliasPerfCtrs(ULONG ulFunction, PARAM2 param, PVOID *pp, PULONG pul);

OS2_EXTERN_C_END

#endif /* PVWXPORT_H */
