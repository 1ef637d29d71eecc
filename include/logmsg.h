/* The service library's trace: one text line per entry, appended to a file
 * in KVT_TRACE_DIR (default: the current directory). */
#ifndef LOGMSG_H
#define LOGMSG_H

#include "os2def.h"

OS2_EXTERN_C_BEGIN

/* Opens the calling process's trace in file pszFile (a plain file name).
 * Called again with the same name it keeps the open trace; with another
 * name it moves to that file. The file is opened as OpenOwnFile does
 * (ownfile.h): a link, another user's file or a second name of a file
 * there is refused, said on standard error, and the trace stays off. */
void LogMsgInit(PCSZ pszFile);

/* Appends one entry: msgid 0, the text with rc beside it; msgid n, message n
 * of the message table with rc beside it (pszText is then ignored). One write
 * per entry, safe from every thread; before LogMsgInit or after LogMsgStop it
 * does nothing. */
void LogMsg(ULONG msgid, ULONG rc, PCSZ pszText);

/* Whether a trace is open: a caller can skip building a text nobody reads. */
BOOL LogMsgOn(void);

/* Ends the trace. */
void LogMsgStop(void);

/* The text of message n, or a text saying that n has none. */
PCSZ LogMsgText(ULONG msgid);

OS2_EXTERN_C_END

#endif /* LOGMSG_H */
