/* The collector daemon: its structures, its globals grouped by the thread
 * that owns them, and the calls between its files (server, collector, queue
 * walk, registry, encoder, trace log). */
#ifndef OS2KVT_H
#define OS2KVT_H

#include <stdio.h>

#include "cfgpipe.h"
#include "kvtgroups.h"
#include "logmsg.h"
#include "os2.h"
#include "pv.h"

/* ---- The group table (groups.cpp) ---------------------------------------
 * Written by the server when a start request enables groups, before it
 * starts a collector; read by the collector's registry afterwards. */

typedef struct _group {
  USHORT usOrdNum; /* the record type of the group's nodes; 0xFFFF ends the table */
  PCSZ pszName;    /* the group name as the counter facility spells it */
  USHORT enabled;  /* nonzero once a start request named the group; never cleared */
} group;

#define GROUP_SLOTS 100
#define GROUP_END KVT_GROUP_LIST_END
#define GROUP_FIRST_MATCH KVT_GROUP_FIRST_MATCH /* the registry matches slots 3 to 56 */
#define GROUP_LAST_MATCH KVT_GROUP_LAST_MATCH

extern group Group[GROUP_SLOTS];

/* Clears every entry's enabled flag, as the table starts. */
void ResetGroups(void);

/* Enables every table entry whose name is among the numgroups names packed
 * from offset CFG_START_NAMES of the request pMsg, of which cbMsg bytes were
 * received. The walk stops at the end of the received bytes: a name without
 * its NUL there is not taken. */
void EnableGroups(const BYTE *pMsg, ULONG cbMsg, USHORT numgroups);

/* ---- The server's state (main thread) -------------------------------------
 * Owned by the main thread: main sets it up before serving (main.cpp), the
 * server changes it per request (server.cpp). The collector thread reads
 * trace, the four semaphores, pDeltaData and ulBufSize, which are fixed
 * before the first request, and gp, which a start request sets before it
 * starts the collector and no request changes while one runs. It writes
 * none of them; the bytes at pDeltaData are its own. */
typedef struct _SERVERSTATE {
  LONG trace;        /* 1 with "LOG=Y": streams also go to perfdat.log */
  HEV hevClient;     /* \SEM32\KVTCLIENT, created reset */
  HEV hevStop;       /* \SEM32\KVTSTOP, created posted */
  HEV hevKvt;        /* \SEM32\KVTSERVER, created posted */
  PBYTE pDeltaData;  /* \SHAREMEM\DELTADATA; written by the collector only */
  ULONG ulBufSize;   /* its size: KVT_DELTADATA_SIZE, or what KVT_BUFFER_SIZE asked for */
  USHORT gp;         /* interval in ms; set before a collector starts, read by it */
  ULONG tid;         /* result of the last collector start */
  BOOL bCollecting;  /* a collector was started and not yet stopped */
  HPIPE hConfigPipe; /* \PIPE\CFGPIPE, served one client at a time */
  HEV hevWake;       /* private, created reset: posted by a stop request to end the collector's sleep */
  PID pidOwner;      /* the client process that started the running collection; 0: none or unknown */
  PBYTE pRunning;    /* \SHAREMEM\RUNNING, the marker; where the daemon tells why it ended */
} SERVERSTATE;

extern SERVERSTATE Server;

/* How long the server waits for a connected client's request. */
#define CFG_REQUEST_WAIT_MS 5000

/* The server: start-up objects are made by main (main.cpp). */
[[noreturn]] void ServeForever(void);
/* Handles one request of cbMsg received bytes in pMsg (4096 bytes of room)
 * and returns the reply's return value. */
ULONG HandleRequest(PBYTE pMsg, ULONG cbMsg);
/* The part of a start request that reads its body: the interval into gp and
 * the names into the group table. CFG_RET_INTERVAL (and nothing changed)
 * for an interval above CFG_MAX_SECONDS, else CFG_RET_OK. */
ULONG ReadStartRequest(const BYTE *pMsg, ULONG cbMsg);
/* Ends the process after a failure that leaves it unable to serve: the exit
 * list runs, and the result tells the shell it failed. */
[[noreturn]] void FatalExit(void);
/* The same, saying why first: pszWhy (with rc beside it unless 0) on
 * standard error, which a daemon started in the foreground or by a service
 * shares with its client, and in the marker (TellEnd). */
[[noreturn]] void FatalEnd(PCSZ pszWhy, APIRET rc);
/* Why the daemon ends, in the marker, where the clients that keep it mapped
 * read it after the end; only the first reason told is kept, from any
 * thread. */
void TellEnd(PCSZ pszWhy);
/* The exit-list routine. */
void EndFunc(ULONG ulTermCode);

/* ---- The trace log perfdat.log (perfdat.cpp) -----------------------------
 * Opened by main, written by the collector, closed by the exit routine,
 * which may run while the collector still writes: the three serialise. */
/* Opens perfdat.log of the current directory (created 0600; an existing
 * one only when it is a regular file of this user, else the reason goes
 * to standard error). FALSE when it cannot be used. */
BOOL OpenTraceLog(void);
/* Appends the cb bytes of one stream; FALSE when they did not reach the
 * file whole. A torn stream is taken off the file's end again; the first
 * failure of a run is reported in the trace and on standard error, and
 * the next stream written, or the close, says how many were left out. */
BOOL WriteTraceLog(const BYTE *pb, ULONG cb);
void CloseTraceLog(void);

/* ---- The registry (registry.cpp); collector thread only ------------------ */

typedef struct _BDD {
  USHORT usInstance; /* bits 0 to 15 of bd */
  USHORT usGroup;    /* bits 16 to 31 of bd */
} BDD;

typedef union _BD {
  ULONG bd;
  BDD bdd;
} BD;

#define NODE_GROUP 1 /* usState: a group node */
#define NODE_LIVE 2  /* a live instance node */
#define NODE_DEAD 3  /* an instance whose death arrived; removed at the next stream */
#define DBH_LEN 24   /* sizeof(PVWDBH): the counters follow */
#define PRE_LEN 20   /* sizeof(PRE) */

typedef struct _NODE {
  struct _NODE *pNext; /* next node; &Collect.sQ after the last */
  struct _NODE *pPrev; /* previous node; &Collect.sQ before the first */
  USHORT usState;      /* NODE_GROUP, NODE_LIVE or NODE_DEAD */
  USHORT usRecType;    /* usOrdNum of the group's table entry */
  PVWTBH *pTxtBlk;     /* the group's text block (not owned by instance nodes) */
  ULONG ulTxtLen;      /* its length */
  PVWTBH *pInstTxtBlk; /* instance nodes: own copy of the instance text block */
  ULONG ulInstTxtLen;  /* its length; 0 for group nodes */
  PVWDBH *pDataBlk;    /* the facility's data block, or null */
  ULONG ulDataBlkLen;  /* its length with the header; DBH_LEN without one */
  PBYTE pCurrData;     /* live counters; after death an own copy of the last ones */
  PBYTE pPrevData;     /* own snapshot of the counters as last reported, or null */
  BD Bid;              /* the instance's block id; 0 for group nodes */
  ULONG pid;           /* THD and FIL instances: from their text block at birth */
  ULONG tid;           /* as pid */
  BOOL bBirth;         /* the next stream announces the node */
  BOOL bOwnTxtBlk;     /* a group node made from a birth: pTxtBlk is its own copy */
  ULONG ulDataRecLen;  /* bytes of one data record of the node (fixed by its text blocks) */
  ULONG ulWaits;       /* streams in a row whose buffer had no room for its records */
  ULONG ulReserved;    /* this stream: bytes kept for it, which others may not take; 0: none */
  struct _NODE *pIndexNext; /* the next node of its bucket in Collect's index */
  BOOL bIndexed;            /* in the index: from IndexNode (instances) or AddNode (groups) to UnlinkNode */
} NODE;

/* A group that gets no node gives its data block back to the facility at
 * once: the blocks held are the groups sampled. */
ULONG AddGroup(PVWTBH *pTextBlockHeader, ULONG ulTextBlockHeaderLen);
/* AddNode refuses (4) a group text block that TxtBlkValid refuses. */
ULONG AddNode(USHORT usSampleType, PVWTBH *pPvwTBH, ULONG ulPvwTBHLen, PVWDBH *pPvwDBH, ULONG ulPvwDBHLen,
              PVWTBH *pPvwINST, ULONG ulPvwINSTLen, NODE **ppSamplePoint);
/* FindGroup and FindNode look a node up in the index, by group and by block
 * id: their cost does not grow with the registry. Of several nodes with one
 * key, the first in list order is found, as a walk of the list would. */
ULONG FindGroup(PRE *ppreLocal, PVWTBH **ppPvwTBH, ULONG *pulPvwTBHLen);
ULONG FindNode(USHORT usGroup, USHORT usInstance, USHORT usType, NODE **ppReturnedPoint);
/* Puts an instance node into the index under its block id, which must be
 * set: AddNode indexes group nodes itself, instances once their id is known. */
void IndexNode(NODE *pNode);
/* Takes a node out of the list and the index; it is not freed. */
void UnlinkNode(NODE *pNode);
/* Gives a live instance's data block back to the facility: DosFreeMem on
 * the block that holds its counters (pCurrData less its header). */
APIRET ReleaseDataBlock(const NODE *pNode);
/* Takes every node's snapshot again: its current counters become the ones
 * last reported. */
void ResnapRegistry(void);
/* Empties the list (both links of sQ at sQ, its other fields 0) and the
 * index, whose table is kept for the next run. */
void ResetRegistry(void);
/* Frees every node with the blocks it owns, and the text-block copies of
 * group nodes made from births, then empties the list. The data blocks of
 * groups and live instances go back to the facility. */
void FreeRegistry(void);

/* ---- The collector thread's state -----------------------------------------
 * Owned by the collector thread: its loop (collector.cpp), the queue walk,
 * the registry and the encoder read and write it; nothing on the main thread
 * does. One collector runs at a time, and the next starts only after the
 * stop handshake has seen the last one end, so it passes from one collector
 * to the next as the last one left it. */
typedef struct _COLLECTSTATE {
  NODE sQ;             /* head of the circular list; only its links are used */
  PBYTE pNextRecord;   /* the write cursor in pDeltaData */
  ULONG cWaitingNodes; /* nodes whose records the last stream had no room for */
  LONG cnt;            /* 1 once the process's first interval has passed */
  /* The registry's index of nodes by key (group << 16 | instance; a group
   * node's instance is 0): chains through pIndexNext, each in list order.
   * Grown by doubling as nodes come; without memory to grow, the chains
   * just get longer, and without a table at all the lookups walk the list. */
  NODE **apIndex;      /* cIndexSlots chain heads, or null */
  ULONG cIndexSlots;   /* a power of two, or 0 */
  ULONG cIndexed;      /* nodes in the index */
  ULONG cVisits;       /* nodes the lookups looked at, so far: what their cost is counted in */
} COLLECTSTATE;

extern COLLECTSTATE Collect;

/* Puts the server's and the collector's state and the group table back as
 * the process starts them, with the node list empty (as ResetRegistry
 * leaves it): for the tests and the fuzz target, which run the daemon's
 * parts one after another in one process. Nodes still in the list are not
 * freed; FreeRegistry does that. */
void ResetDaemonState(void);

/* ---- Text blocks (txtblk.cpp) --------------------------------------------
 * Every text block the daemon keeps was checked by TxtBlkValid: its header,
 * its group name and its entry array with their names lie inside it. The
 * readers below still never read outside ulLen. Entries count from 1. */
BOOL TxtBlkValid(const PVWTBH *pTbh, ULONG ulLen);
/* The group name (tbnGroup), or "" when it is not inside the block. */
PCSZ TxtBlkGroupName(const PVWTBH *pTbh, ULONG ulLen);
/* The number of entries, culName. */
ULONG TxtBlkCount(const PVWTBH *pTbh, ULONG ulLen);
/* Entry i (1 to culName), or an all-zero entry when there is none. */
PVWTBN TxtBlkEntry(const PVWTBH *pTbh, ULONG ulLen, ULONG i);
/* The name at offset oName, or "" when it is not inside the block. */
PCSZ TxtBlkName(const PVWTBH *pTbh, ULONG ulLen, PVWOFF oName);
/* The block's id as one ULONG. */
ULONG TxtBlkBid(const PVWTBH *pTbh);

/* ---- The queue walk (queue.cpp); collector thread only ------------------- */

/* Handles the ulLen bytes of queue records at pBuf: births, deaths, others
 * ignored. A record shorter than its preamble or running past ulLen ends the
 * walk with a trace entry. */
void WalkQueue(const BYTE *pBuf, ULONG ulLen);

/* ---- The encoder (encode.cpp); collector thread only --------------------- */

/* The length of a data record of pNode, from its group text block (and its
 * record type): set by AddNode. */
ULONG DataRecordLen(const NODE *pNode);

/* Writes the stream for the list into pDeltaData (ulBufSize bytes), removes
 * dead nodes and, with trace on, appends the stream to perfdat.log. Nodes
 * whose records do not fit stay untouched for the next stream, where room
 * is kept for them first, those that waited longest before the others: no
 * node waits for ever however full the streams are. */
void EncodeDeltas(ULONG PerfCurr, ULONG PerfPrev);

/* ---- The collector (collector.cpp) --------------------------------------- */

/* The collector thread's entry. */
void Collector(void *pArg);

#endif /* OS2KVT_H */
