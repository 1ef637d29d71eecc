// The daemon's ways of writing to the service library's trace: a text, a
// text with a return code, a text followed by a number, a numbered message.
#include <cstdarg>
#include <cstdio>

#include "logmsg.h"
#include "os2kvt.h"

void LogText(PCSZ pszText) { LogMsg(0, 0, pszText); }

void LogTextRc(PCSZ pszText, ULONG rc) { LogMsg(0, rc, pszText); }

void LogTextNum(PCSZ pszText, ULONG ul) { LogFmt("%s%lu", pszText, static_cast<unsigned long>(ul)); }

void LogNum(ULONG msgid) { LogMsg(msgid, 0, nullptr); }

void LogNumRc(ULONG msgid, ULONG rc) { LogMsg(msgid, rc, nullptr); }

void LogFmt(PCSZ pszFmt, ...) {
  if (!LogMsgOn()) return;
  char szMsgWork[500];
  va_list ap;
  va_start(ap, pszFmt);
  vsnprintf(szMsgWork, sizeof szMsgWork, pszFmt, ap);
  va_end(ap);
  LogMsg(0, 0, szMsgWork);
}
