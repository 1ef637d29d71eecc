/* Message pipes ("\PIPE\..."): the server side, and a client transaction.
 * A pipe keeps message boundaries, serves one client at a time (the next
 * one waits its turn), and accepts only peers of this user or root. */
#ifndef OS2PIPE_H
#define OS2PIPE_H

#include "os2def.h"

/* Open mode */
#define NP_ACCESS_INBOUND 0x0000
#define NP_ACCESS_OUTBOUND 0x0001
#define NP_ACCESS_DUPLEX 0x0002
#define NP_NOINHERIT 0x0080
#define NP_NOWRITEBEHIND 0x4000
/* Pipe mode and handle state */
#define NP_WAIT 0x0000
#define NP_NOWAIT 0x8000
#define NP_TYPE_BYTE 0x0000
#define NP_TYPE_MESSAGE 0x0400
#define NP_READMODE_BYTE 0x0000
#define NP_READMODE_MESSAGE 0x0100
#define NP_UNLIMITED_INSTANCES 0x00FF

#define NP_INDEFINITE_WAIT ((ULONG)-1) /* DosCallNPipe: wait without limit */
#define NP_DEFAULT_WAIT                              \
  0UL /* DosCallNPipe: the default time-out, 2000 ms \
         (the server's msec is not passed to clients) */

OS2_EXTERN_C_BEGIN

/* Creates the server end of a message pipe. ERROR_PIPE_BUSY when a live
 * server holds the name, ERROR_INVALID_NAME for a malformed name (also
 * one that, with the user and namespace, passes the 107 bytes of a socket
 * name: about 80 characters behind "\PIPE\"),
 * ERROR_INVALID_PARAMETER for a byte-mode pipe (only message pipes exist). */
APIRET DosCreateNPipe(PCSZ pszName, PHPIPE pHpipe, ULONG openmode, ULONG pipemode, ULONG cbOutbuf, ULONG cbInbuf,
                      ULONG msec);

/* Sets the handle state (NP_WAIT or NP_NOWAIT with NP_READMODE_MESSAGE). */
APIRET DosSetNPHState(HPIPE hpipe, ULONG state);

/* Blocks until a client of this user (or root) has opened the pipe; others
 * are refused and logged. ERROR_PIPE_BUSY when a client is still connected;
 * with NP_NOWAIT, ERROR_PIPE_NOT_CONNECTED when no client waits. */
APIRET DosConnectNPipe(HPIPE hpipe);

/* Watches process pid (0: none, the default) while DosConnectNPipe waits
 * for a client: once that process has ended, DosConnectNPipe returns
 * ERROR_WAIT_NO_CHILDREN instead, and goes on doing so until the watch is
 * changed. ERROR_INVALID_PROCID when no such process runs now. */
APIRET DosSetNPipeWatch(HPIPE hpipe, PID pid);

/* Bounds how long DosRead on the pipe's connections waits for a message:
 * msec (NP_INDEFINITE_WAIT, the default: no limit). ERROR_TIMEOUT when the
 * time runs out without one. */
APIRET DosSetNPipeTimeout(HPIPE hpipe, ULONG msec);

/* The process id of the connected client, as the kernel saw it when the
 * client connected; 0 when it is not known (a process of another pid
 * namespace). ERROR_PIPE_NOT_CONNECTED without a client. */
APIRET DosQueryNPipeClient(HPIPE hpipe, PPID ppid);

/* Ends the connection so that the next client is served. */
APIRET DosDisConnectNPipe(HPIPE hpipe);

/* Reads one message into pBuffer. A longer message fills the buffer and
 * returns ERROR_MORE_DATA; its rest comes with the next reads. A client that
 * closed its end gives 0 with *pcbActual 0 (as does an empty message).
 * ERROR_PIPE_NOT_CONNECTED without a client. */
APIRET DosRead(HFILE hFile, PVOID pBuffer, ULONG cbRead, PULONG pcbActual);

/* Writes pBuffer as one message. ERROR_BROKEN_PIPE when the client is gone. */
APIRET DosWrite(HFILE hFile, const void *pBuffer, ULONG cbWrite, PULONG pcbActual);

/* Closes a pipe handle: the server end goes away with its name. */
APIRET DosClose(HFILE hFile);

/* One client transaction: opens the pipe, sends pInbuf as one message,
 * receives one reply message into pOutbuf (*pcbActual its length, cut to
 * cbOut), closes. msec bounds the wait to be let in (NP_INDEFINITE_WAIT: no
 * limit); the wait is for room in the server's queue of waiting clients,
 * which holds 16: a client that finds room sends at once and waits its turn
 * with its reply, without limit. A reply of zero bytes counts as none.
 * ERROR_FILE_NOT_FOUND
 * when no server holds the pipe, ERROR_ACCESS_DENIED when the server belongs
 * to another user, ERROR_BROKEN_PIPE when it closed without a reply,
 * ERROR_TIMEOUT when the wait ran out. */
APIRET DosCallNPipe(PCSZ pszName, const void *pInbuf, ULONG cbIn, PVOID pOutbuf, ULONG cbOut, PULONG pcbActual,
                    ULONG msec);

OS2_EXTERN_C_END

#endif /* OS2PIPE_H */
