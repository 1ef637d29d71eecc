/* What the daemon and its client library share: the names of the daemon's
 * objects and the messages of its configuration pipe. Every message is 4096
 * bytes each way; integers are little-endian and unaligned. */
#ifndef CFGPIPE_H
#define CFGPIPE_H

#include "kvtstream.h"
#include "os2def.h"

/* The daemon's named objects. */
#define KVT_SEM_CLIENT "\\SEM32\\KVTCLIENT"       /* posted when a stream is ready */
#define KVT_SEM_SERVER "\\SEM32\\KVTSERVER"       /* posted by the client when it is done with one */
#define KVT_SEM_STOP "\\SEM32\\KVTSTOP"           /* reset to ask the collector to stop */
#define KVT_SHM_RUNNING "\\SHAREMEM\\RUNNING"     /* exists while a daemon runs; ULONG 0: its pid */
#define KVT_SHM_DELTADATA "\\SHAREMEM\\DELTADATA" /* the delta stream */
#define KVT_PIPE_CFG "\\PIPE\\CFGPIPE"
#define KVT_RUNNING_SIZE 4096
/* The marker's bytes: ULONG KVT_RUNNING_PID the daemon's pid. Once it has
 * ended, for the clients that keep it mapped: ULONG KVT_RUNNING_ENDER the
 * pid of a client whose end ended it (its exit routine writes it before it
 * ends the daemon), 0 if none; from KVT_RUNNING_WHY, why it ended in its
 * own words, NUL-terminated, empty if it could not tell (killed outright). */
#define KVT_RUNNING_PID 0
#define KVT_RUNNING_ENDER 4
#define KVT_RUNNING_WHY 64
#define KVT_RUNNING_WHY_SIZE 448
#define KVT_BUFFER_SIZE_ENV "KVT_BUFFER_SIZE" /* the daemon's buffer size in bytes (or with K or M) */

/* Request: byte 0 the code. A start request carries the interval in seconds
 * (USHORT at 1), the count of names (USHORT at 3) and the NUL-terminated
 * names packed from byte 5, closed by two NUL bytes. */
#define CFG_MSG_SIZE 4096
#define CFG_REQ_INIT 1
#define CFG_REQ_START 2
#define CFG_REQ_STOP 3
#define CFG_START_NAMES 5
#define CFG_MAX_NAMES_LEN 4089 /* sum over the names of (length + 1) */
#define CFG_MAX_SECONDS 65     /* the longest interval the daemon accepts */

/* Reply: ULONG 0 the daemon's return value; the rest echoes the request. */
#define CFG_RET_OK 0
#define CFG_RET_COLLECTING 1001  /* start refused: a collection runs already */
#define CFG_RET_INTERVAL 1002    /* start refused: interval above CFG_MAX_SECONDS */
#define CFG_RET_NOCOLLECTOR 1003 /* start failed: the collector thread could not start */

#endif /* CFGPIPE_H */
