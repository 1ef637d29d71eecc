// CallPipe: one request and its reply over a message pipe, with the
// server's return code taken from the reply's first ULONG.
#include "kvtcoding.h"
#include "os2pipe.h"
#include "svclib.h"

extern "C" ULONG CallPipe(PCSZ pszPipe, PVOID pIn, ULONG cbIn, PVOID pOut, ULONG cbOut, PULONG pcbActual, ULONG msec,
                          PULONG pulRetCode) {
  if (pulRetCode == nullptr || pcbActual == nullptr) return ERROR_INVALID_PARAMETER;
  // The return code could never come back through a smaller buffer.
  if (cbOut < sizeof(ULONG)) return ERROR_INSUFFICIENT_BUFFER;
  APIRET rc = DosCallNPipe(pszPipe, pIn, cbIn, pOut, cbOut, pcbActual, msec);
  if (rc != NO_ERROR) return rc;
  if (*pcbActual < sizeof(ULONG)) return ERROR_BROKEN_PIPE;
  const BYTE *pb = static_cast<const BYTE *>(pOut);
  *pulRetCode = GetLe32(pb);
  return NO_ERROR;
}
