// The library's own trace entries, beside logmsg.h's: texts with a number
// appended.
#include <cstdio>
#include <cstring>

#include "kvtlib.h"

void LogPrefixed(PSZ pszMsgWork, PCSZ pszPrefix, LONG lValue) {
  // The prefix is copied with its NUL, then the number appended.
  size_t cb = strlen(pszPrefix);
  if (cb >= KVT_MSGWORK) cb = KVT_MSGWORK - 1;
  memcpy(pszMsgWork, pszPrefix, cb);
  pszMsgWork[cb] = '\0';
  snprintf(pszMsgWork + cb, KVT_MSGWORK - cb, "%ld", static_cast<long>(lValue));
  LogText(pszMsgWork);
}
