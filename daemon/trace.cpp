// The daemon's own ways of writing to the service library's trace, beside
// logmsg.h's: a text followed by a number, and a formatted text.
#include <cstdarg>
#include <cstdio>

#include "logmsg.h"
#include "os2kvt.h"

void LogTextNum(PCSZ pszText, ULONG ul) { LogFmt("%s%lu", pszText, static_cast<unsigned long>(ul)); }

void LogFmt(PCSZ pszFmt, ...) {
  if (!LogMsgOn()) return;
  char szMsgWork[500];
  va_list ap;
  va_start(ap, pszFmt);
  vsnprintf(szMsgWork, sizeof szMsgWork, pszFmt, ap);
  va_end(ap);
  LogMsg(0, 0, szMsgWork);
}
