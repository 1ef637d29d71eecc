/* Records of the counter facility: block ids, text blocks, data blocks and
 * the preamble of each message-queue record. Little-endian, no gaps; every
 * layout is pinned below. Read unaligned fields through memcpy. */
#ifndef PVW2_H
#define PVW2_H

#include "os2def.h"

/* A block id: instance 0 is the group itself. As one ULONG the instance is in
 * bits 0 to 15 and the group in bits 16 to 31. */
typedef struct _PVWBID {
  USHORT usInstance; /* +0 */
  USHORT usGroup;    /* +2 */
} PVWBID, *PPVWBID;

/* The same id as the queue preamble spells it. */
typedef struct _BID {
  USHORT bid_usInstance; /* +0 */
  USHORT bid_usGroup;    /* +2 */
} BID;

/* Offset of a name or an array, from the start of the text block holding it. */
typedef ULONG PVWOFF;

/* One entry of a text block: a counter of the group, or a value of an instance. */
typedef struct _PVWTBN {
  ULONG ulFlags;  /* +0 counter kind (TBN_FL_*); an instance entry's plain value */
  USHORT usSize;  /* +4 bytes the counter occupies in the counter area */
  USHORT usMsgID; /* +6 not used */
  PVWOFF oName;   /* +8 its NUL-terminated name */
} PVWTBN, *PPVWTBN;

/* Text block header. */
typedef struct _PVWTBH {
  ULONG ulVersion;    /* +0 PVW_TB_VERSION */
  PVWBID bidID;       /* +4 the block's id */
  PVWTBN tbnGroup;    /* +8 its oName is the group name */
  PVWTBN tbnInstance; /* +20 not used */
  PVWOFF oMsgFile;    /* +32 0 */
  PVWOFF oHelpFile;   /* +36 0 */
  ULONG culName;      /* +40 number of entries */
  PVWOFF oatbnName;   /* +44 the array of culName entries, in data-block order */
} PVWTBH, *PPVWTBH;

/* Data block header; the counters follow at +24. */
typedef struct _PVWDBH {
  ULONG ulTotLen;    /* +0 length including this header */
  PVWBID bidID;      /* +4 the block's id */
  ULONG ulReserved0; /* +8 bit PVW_DB_NOCONFIG: no per-block configuration call */
  ULONG ulReserved1; /* +12 */
  ULONG ulReserved2; /* +16 */
  ULONG ulReserved3; /* +20 */
} PVWDBH, *PPVWDBH;

/* A timer reading in a queue record. */
typedef struct _QWRD {
  ULONG qw_ulLo; /* low 32 bits */
  ULONG qw_ulHi; /* high 32 bits */
} QWRD;

/* Queue record preamble; a birth's text block or a death's data block follows. */
typedef struct pvpreamble_s {
  ULONG pre_ulTotLen;     /* +0 the whole record; the next one follows it */
  BID pre_bidID;          /* +4 the record's block id */
  ULONG pre_ulEntityType; /* +8 kind bits (PRE_*) */
  QWRD pre_tmStamp;       /* +12 the facility's timer when it was queued */
} PRE, *PPRE;

#define PVW_TB_VERSION 1
#define PVW_DB_NOCONFIG 0x4

/* Counter kinds (PVWTBN.ulFlags of a group text block). */
#define TBN_FL_CT_CNT 0       /* 32-bit count */
#define TBN_FL_CT_TIMR 1      /* 64-bit timer; negative: running, add the time */
#define TBN_FL_CT_QLEN 2      /* 64-bit timer and a 32-bit length at +8 */
#define TBN_FL_CT_SUMSQ 3     /* not reported */
#define TBN_FL_CT_BULKCT 4    /* 64-bit timer, reported as a level */
#define TBN_FL_UNKNOWN 5      /* not reported */
#define PERF_CTR_STATE 6      /* 32-bit level */
#define PERF_TMR_STATE 7      /* 64-bit timer, reported as a level */
#define PERF_BULK_CTR_STATE 8 /* 32-bit level */
#define PERF_IDLE_TIMER 9     /* 64-bit timer of idle time */

/* Queue record kinds (PRE.pre_ulEntityType), tested in this order. */
#define PRE_BIRTH 0x0200
#define PRE_DEATH 0x0400
#define PRE_SNAPSHOT 0x0800
#define PRE_MARK 0x1000
#define PRE_FILEHEADER 0x2000
#define PRE_TIMESYNC 0x4000
#define PRE_QUEOVERFLOW 0x8000

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(PVWBID) == 4 && sizeof(BID) == 4, "PVWBID");
static_assert(sizeof(PVWTBN) == 12 && offsetof(PVWTBN, oName) == 8, "PVWTBN");
static_assert(sizeof(PVWTBH) == 48 && offsetof(PVWTBH, tbnGroup) == 8 && offsetof(PVWTBH, tbnInstance) == 20 &&
                  offsetof(PVWTBH, culName) == 40 && offsetof(PVWTBH, oatbnName) == 44,
              "PVWTBH");
static_assert(sizeof(PVWDBH) == 24 && offsetof(PVWDBH, ulReserved0) == 8, "PVWDBH");
static_assert(sizeof(PRE) == 20 && offsetof(PRE, pre_ulEntityType) == 8 && offsetof(PRE, pre_tmStamp) == 12, "PRE");
#else
_Static_assert(sizeof(PVWTBH) == 48, "PVWTBH");
_Static_assert(sizeof(PRE) == 20, "PRE");
#endif

#endif /* PVW2_H */
