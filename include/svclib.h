/* The service library's pipe transaction, looked up by name at run time
 * ("CallPipe" in module "svclib"), and its trace calls. */
#ifndef SVCLIB_H
#define SVCLIB_H

#include "logmsg.h"

OS2_EXTERN_C_BEGIN

/* One request and its reply over pipe pszPipe: sends cbIn bytes of pIn as one
 * message, receives the reply into pOut (at most cbOut bytes, count into
 * *pcbActual), waiting up to msec for the pipe (0xFFFFFFFF: no limit).
 * 0 when the exchange took place; then *pulRetCode is the reply's first
 * ULONG. Otherwise the pipe's error code, and *pulRetCode is not set; also
 * ERROR_BROKEN_PIPE for a reply shorter than 4 bytes (no return code came
 * back), ERROR_INSUFFICIENT_BUFFER for cbOut below 4 (nothing is sent) and
 * ERROR_INVALID_PARAMETER for a null pcbActual or pulRetCode. */
ULONG CallPipe(PCSZ pszPipe, PVOID pIn, ULONG cbIn, PVOID pOut, ULONG cbOut, PULONG pcbActual, ULONG msec,
               PULONG pulRetCode);

typedef ULONG (*PFNCALLPIPE)(PCSZ, PVOID, ULONG, PVOID, ULONG, PULONG, ULONG, PULONG);

OS2_EXTERN_C_END

#endif /* SVCLIB_H */
