/* The delta stream's format, one definition for the daemon that writes it
 * and for every reader: the record codes and fixed lengths, the buffer's
 * sizes, and the groups whose records differ from the others'. Integers
 * are little-endian and unaligned. */
#ifndef KVTSTREAM_H
#define KVTSTREAM_H

/* A stream: the ULONG length of the whole stream, the ULONG ticks of its
 * interval, the records, and the end marker. */
#define KVT_STREAM_HDR_LEN 8
#define KVT_END_LEN 2
#define KVT_MIN_STREAM (KVT_STREAM_HDR_LEN + KVT_END_LEN)

/* The USHORT that opens a record; a data record opens with its group's
 * ordinal instead. */
#define KVT_REC_BIRTH 1
#define KVT_REC_DEATH 2
#define KVT_REC_END 0xFFFF

/* A birth: code, group ordinal, ULONG block id; THD and FIL follow with the
 * ULONG length of a name area (names, process and thread ids, a NUL). */
#define KVT_BIRTH_LEN 8
#define KVT_NAME_AREA_LEN_LEN 4
/* A death: code, group ordinal, block id, process id, thread id. */
#define KVT_DEATH_LEN 16
/* A data record: the ordinal; THD and FIL then their block id, process id
 * and thread id; then each counter's bytes. */
#define KVT_DATA_CODE_LEN 2
#define KVT_TASK_IDS_LEN 12

/* The delta buffer: 262,144 bytes unless the daemon is asked for more, up
 * to 64 MiB. */
#define KVT_DELTADATA_SIZE 0x40000
#define KVT_DELTADATA_MAX 0x4000000
/* A stream that ends within this many bytes of its buffer's end may have
 * left out a node's records: more than any one node's birth, data and
 * death take. */
#define KVT_FULL_MARGIN 8192

/* The groups whose records differ, by ordinal. */
#define KVT_GROUP_THD 4  /* instances are threads: named, with process and thread ids */
#define KVT_GROUP_MEM 5  /* a data record in every stream, changed or not */
#define KVT_GROUP_FIL 6  /* instances are processes: as THD, and a path */
#define KVT_GROUP_CAL 52 /* never written */
#define KVT_GROUP_SPR 53 /* never written */

#endif
