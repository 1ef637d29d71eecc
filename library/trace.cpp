// The library's trace entries: texts, texts with a code beside them,
// numbered messages, and texts with a number appended.
#include <cstdio>
#include <cstring>

#include "kvtlib.h"

void LogText(PCSZ pszText) { LogMsg(0, 0, pszText); }

void LogTextRc(PCSZ pszText, ULONG rc) { LogMsg(0, rc, pszText); }

void LogNum(ULONG msgid) { LogMsg(msgid, 0, nullptr); }

void LogPrefixed(PSZ pszMsgWork, PCSZ pszPrefix, LONG lValue) {
  // The prefix is copied with its NUL, then the number appended.
  size_t cb = strlen(pszPrefix);
  if (cb >= KVT_MSGWORK) cb = KVT_MSGWORK - 1;
  memcpy(pszMsgWork, pszPrefix, cb);
  pszMsgWork[cb] = '\0';
  snprintf(pszMsgWork + cb, KVT_MSGWORK - cb, "%ld", static_cast<long>(lValue));
  LogText(pszMsgWork);
}
