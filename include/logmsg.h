/* The service library's trace: one text line per entry, buffered in the
 * process and appended in whole lines to a file of the trace directory:
 * KVT_TRACE_DIR when set; else $XDG_STATE_HOME/kvt; else
 * $HOME/.local/state/kvt (created with mode 0700, with missing parents);
 * never the current directory unless KVT_TRACE_DIR names it. KVT_TRACE=0
 * keeps it off. A file that a write would take past KVT_TRACE_MAX_BYTES
 * (default 33554432, 32 MiB; 0: no bound) is first renamed to NAME.1,
 * replacing the older one, and NAME starts anew. */
#ifndef LOGMSG_H
#define LOGMSG_H

#include <stddef.h>

#include "os2def.h"

/* The numbered messages that the daemon and the client library log; the
 * table of their texts is the service library's. */
#define MSG_SHARED_SETUP 2
#define MSG_PIPE_CREATE 3
#define MSG_PIPE_STATE 4
#define MSG_PIPE_CONNECT 5
#define MSG_PIPE_READ 6
#define MSG_TIMER_READ 8
#define MSG_TIMER_FREQ 9
#define MSG_PERF_DECONFIGURE 10
#define MSG_PERF_RESET_OR_BLOCK 11
#define MSG_PERF_LAST_RESET 12
#define MSG_NODE_ADD 13
#define MSG_NODE_ALLOC 14
#define MSG_QUEUE_SEM_CREATE 15
#define MSG_QUEUE_BUFFER 16
#define MSG_QUEUE_SEM_RESET 17
#define MSG_QUEUE_READ 18
#define MSG_DEATH_UNKNOWN 19
#define MSG_DELTADATA_CREATE 20
#define MSG_CLIENT_SEM_CREATE 21
#define MSG_SERVER_SEM_CREATE 22
#define MSG_CLIENT_SEM_OPEN 23
#define MSG_SEM_POST 24

OS2_EXTERN_C_BEGIN

/* Opens the calling process's trace in file pszFile (a plain file name) of
 * the trace directory. Called again with the same name it keeps the open
 * trace (and reads KVT_TRACE_MAX_BYTES again); with another name it moves
 * to that file. The file is opened as OpenOwnFile does (ownfile.h), here
 * and whenever it is opened again after a rotation: a link, another user's
 * file or a second name of a file there is refused, said on standard
 * error, and the trace stays off. So is it when there is no trace
 * directory (none of the three variables usable, or it cannot be made).
 * A value of KVT_TRACE_MAX_BYTES that is not a decimal number is said
 * through the platform layer's diagnostics, and the default is used. */
void LogMsgInit(PCSZ pszFile);

/* Appends one entry: msgid 0, the text with rc beside it; msgid n, message n
 * of the message table with rc beside it (pszText is then ignored). Safe
 * from every thread; before LogMsgInit or after LogMsgStop it does nothing.
 * The entry waits in the process's buffer (at most 64 KiB) until
 * LogMsgFlush, a full buffer, LogMsgStop, the end of the process (exit,
 * DosExit, a termination signal, its exit list) or a fatal signal (SIGSEGV,
 * SIGBUS, SIGILL, SIGFPE, SIGABRT: a best effort) writes it out; once the
 * process has begun to end, entries are written at once. A process killed
 * outright (SIGKILL) loses the entries since its last flush. */
void LogMsg(ULONG msgid, ULONG rc, PCSZ pszText);

/* Appends cTexts entries of msgid 0 and rc 0, one per text, as that many
 * LogMsg calls would, with one time stamp (they follow each other within
 * the same microsecond): cheaper for the steps a loop traces together. */
void LogTexts(ULONG cTexts, const PCSZ *apszTexts);

/* Whether a trace is open: a caller can skip building a text nobody reads. */
BOOL LogMsgOn(void);

/* Appends one entry of msgid 0 and rc 0 whose text is pszFmt formatted as
 * printf formats it, cut after 499 bytes (the message work area of 500 that
 * the daemon and the client library have always built their texts in).
 * With the trace off nothing is formatted. */
void LogFmt(PCSZ pszFmt, ...) __attribute__((format(printf, 1, 2)));

/* Writes out the buffered entries now, in whole lines, each in one of the
 * trace's two files. The daemon calls it at the end of every interval and
 * after each request it serves, the client library at the end of each of
 * its calls. */
void LogMsgFlush(void);

/* Ends the trace, after writing out its buffer. */
void LogMsgStop(void);

/* The text of message n, or a text saying that n has none. */
PCSZ LogMsgText(ULONG msgid);

/* The entries that the daemon and the client library write most. */
static inline void LogText(PCSZ pszText) { LogMsg(0, 0, pszText); }
static inline void LogTextRc(PCSZ pszText, ULONG rc) { LogMsg(0, rc, pszText); }
static inline void LogNum(ULONG msgid) { LogMsg(msgid, 0, NULL); }
static inline void LogNumRc(ULONG msgid, ULONG rc) { LogMsg(msgid, rc, NULL); }
/* The text followed by a number in decimal: ul as unsigned, l as signed;
 * the same entry as LogFmt("%s%lu") and ("%s%ld") give, without a format. */
void LogTextNum(PCSZ pszText, ULONG ul);
void LogTextLong(PCSZ pszText, LONG l);

OS2_EXTERN_C_END

#endif /* LOGMSG_H */
