// KvtApiStart and KvtApiStop: one transaction each on the daemon's
// configuration pipe; the start hands the application the delta buffer and
// the two semaphores of its reading loop.
#include <cstdio>
#include <cstring>

#include "cfgpipe.h"
#include "kvtlib.h"

namespace {

constexpr ULONG kWaitForever = 0xFFFFFFFF;

void PutU16(PBYTE pb, USHORT us) {
  pb[0] = static_cast<BYTE>(us);
  pb[1] = static_cast<BYTE>(us >> 8);
}

// Step 3: the request, cleared behind its fields. FALSE, with nothing
// written past the buffer, when the names do not fit.
BOOL BuildStartRequest(PBYTE pbReq, PSZ *pGroupInfo, USHORT numgroups, USHORT gp) {
  memset(pbReq, 0, CFG_MSG_SIZE);
  pbReq[0] = CFG_REQ_START;
  PutU16(pbReq + 1, gp);
  PutU16(pbReq + 3, numgroups);
  ULONG cbNames = 0;
  for (USHORT i = 0; i < numgroups; ++i) {
    ULONG cb = static_cast<ULONG>(strnlen(pGroupInfo[i], CFG_MAX_NAMES_LEN + 1)) + 1;
    if (cb > CFG_MAX_NAMES_LEN - cbNames) return FALSE;
    memcpy(pbReq + CFG_START_NAMES + cbNames, pGroupInfo[i], cb);
    cbNames += cb;
  }
  return TRUE;  // the two closing NULs are in place
}

// Every pointer the call writes or reads must be there.
BOOL ValidStartArgs(PSZ *pGroupInfo, USHORT numgroups, PVOID *ppDeltaDataBuf, PHEV phClientsem, PHEV phServersem) {
  if (ppDeltaDataBuf == nullptr || phClientsem == nullptr || phServersem == nullptr) {
    LogText("kvtapistart: a result pointer (buffer, client or server semaphore) is null");
    return FALSE;
  }
  if (numgroups != 0 && pGroupInfo == nullptr) {
    LogTextRc("kvtapistart: the group list is null, numgroups", numgroups);
    return FALSE;
  }
  for (USHORT i = 0; i < numgroups; ++i) {
    if (pGroupInfo[i] == nullptr) {
      LogTextRc("kvtapistart: null group name at index", i);
      return FALSE;
    }
  }
  return TRUE;
}

// Steps 8-13, the objects of the reading loop.
USHORT OpenReadingObjects(PVOID *ppDeltaDataBuf, PHEV phClientsem, PHEV phServersem) {
  USHORT RetCode = static_cast<USHORT>(DosOpenEventSem(KVT_SEM_CLIENT, phClientsem));
  if (RetCode != 0) {
    LogText("Error opening event semaphore");
    LogNum(MSG_CLIENT_SEM_OPEN);
    LogTextLong("rc=", RetCode);
    return KVTAPI_ERR_CLIENTSEM;
  }
  printf("clientsem open=%d\n", RetCode);
  RetCode = static_cast<USHORT>(DosOpenEventSem(KVT_SEM_SERVER, phServersem));
  if (RetCode != 0) {
    LogText("Error opening event semaphore");
    LogNum(MSG_SHARED_SETUP);
    LogTextLong("rc=", RetCode);
    return KVTAPI_ERR_SERVERSEM;
  }
  printf("serversem open=%d\n", RetCode);
  RetCode = static_cast<USHORT>(DosGetNamedSharedMem(ppDeltaDataBuf, KVT_SHM_DELTADATA, PAG_READ | PAG_WRITE));
  if (RetCode != 0) {
    LogNum(MSG_SHARED_SETUP);
    LogTextLong("rc=", RetCode);
    return KVTAPI_ERR_SERVERSEM;
  }
  printf("shared mem open=%d\n", RetCode);
  return 0;
}

}  // namespace

USHORT KvtApiStart(PSZ *pGroupInfo, USHORT numgroups, USHORT gp, PVOID *ppDeltaDataBuf, PHEV phClientsem,
                   PHEV phServersem, ULONG) {
  KVT_FLUSH_AT_RETURN;
  // 1. No stale handles for a caller that ignores the result.
  if (phClientsem != nullptr) *phClientsem = 0;
  if (phServersem != nullptr) *phServersem = 0;
  // 2. The entry, its arguments and the service library's pipe call.
  LogText("enter kvtapistart");
  printf("enter kvtapistart\n");
  if (!ValidStartArgs(pGroupInfo, numgroups, ppDeltaDataBuf, phClientsem, phServersem)) return ERROR_INVALID_PARAMETER;
  PFNCALLPIPE pfnCallPipe = GetCallPipe();
  if (pfnCallPipe == nullptr) {
    LogText("kvtapistart: no CallPipe entry (KvtApiInit did not succeed here); nothing sent");
    return KVTAPI_ERR_NOT_READY;
  }
  // 3. The start request.
  BYTE ConfigPipeInData[CFG_MSG_SIZE];
  BYTE ConfigPipeOutData[CFG_MSG_SIZE];
  if (!BuildStartRequest(ConfigPipeInData, pGroupInfo, numgroups, gp)) {
    LogTextRc("kvtapistart: the group names with their NULs exceed the bytes of a request", CFG_MAX_NAMES_LEN);
    return KVTAPI_ERR_NAMES_TOO_LONG;
  }
  // 4. One transaction on the configuration pipe.
  ULONG BytesReadOrWritten = 0;
  ULONG KvtRetCode = 0;
  USHORT RetCode = static_cast<USHORT>(pfnCallPipe(KVT_PIPE_CFG, ConfigPipeInData, CFG_MSG_SIZE, ConfigPipeOutData,
                                                   CFG_MSG_SIZE, &BytesReadOrWritten, kWaitForever, &KvtRetCode));
  // 5. The pipe itself failed: no reply to read.
  if (RetCode != 0) {
    LogNum(RetCode);
    LogTextRc("pipe error, kvtapistart", RetCode);
    printf("kvtapistart RetCode=%d\n", RetCode);
    return RetCode;
  }
  // 6-7. The daemon's answer; a refusal is the caller's result.
  printf("kvtapistart KvtRetCode=%d\n", static_cast<int>(KvtRetCode));
  if (KvtRetCode != 0) {
    LogTextNum("apiret error rc=", KvtRetCode);
    return static_cast<USHORT>(KvtRetCode);
  }
  // 8-13. The semaphores and the delta buffer of the reading loop.
  return OpenReadingObjects(ppDeltaDataBuf, phClientsem, phServersem);
}

USHORT KvtApiStop(void) {
  KVT_FLUSH_AT_RETURN;
  // 1. The entry and the service library's pipe call.
  LogText("enter kvtapistop");
  PFNCALLPIPE pfnCallPipe = GetCallPipe();
  if (pfnCallPipe == nullptr) {
    LogText("kvtapistop: no CallPipe entry (KvtApiInit did not succeed here); nothing sent");
    return KVTAPI_ERR_NOT_READY;
  }
  // 2. The stop request: its code, nothing behind it.
  BYTE ConfigPipeInData[CFG_MSG_SIZE] = {};
  BYTE ConfigPipeOutData[CFG_MSG_SIZE];
  ConfigPipeInData[0] = CFG_REQ_STOP;
  // 3. One transaction on the configuration pipe.
  ULONG BytesReadOrWritten = 0;
  ULONG KvtRetCode = 0;
  ULONG RetCode = pfnCallPipe(KVT_PIPE_CFG, ConfigPipeInData, CFG_MSG_SIZE, ConfigPipeOutData, CFG_MSG_SIZE,
                              &BytesReadOrWritten, kWaitForever, &KvtRetCode);
  // 4. The pipe itself failed; the trace stays open.
  if (RetCode != 0) {
    LogNum(RetCode);
    return static_cast<USHORT>(RetCode);
  }
  // 5-6. The daemon's answer is only logged; the trace is closed either way.
  if (KvtRetCode != 0) LogTextNum("apiret error rc=", KvtRetCode);
  LogMsgStop();
  return 0;
}
