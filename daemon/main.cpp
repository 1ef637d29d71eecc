// os2kvt, the collector daemon: start-up in its fixed order (the trace
// switch, the service trace, the exit routine, the shared objects, the
// configuration pipe), then the configuration server for ever.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostns.h"
#include "kvtcoding.h"
#include "kvtversion.h"
#include "logmsg.h"
#include "os2kvt.h"

namespace {

// Shared areas are committed, readable and writable.
constexpr ULONG kShmFlags = PAG_COMMIT | PAG_READ | PAG_WRITE;

void CreateSemaphores() {
  // 5-7. The pacing semaphores and the stop handshake's.
  if (DosCreateEventSem(KVT_SEM_CLIENT, &Server.hevClient, 0, FALSE) != NO_ERROR) {
    LogNum(MSG_CLIENT_SEM_CREATE);
    FatalExit();
  }
  if (DosCreateEventSem(KVT_SEM_STOP, &Server.hevStop, 0, TRUE) != NO_ERROR) {
    LogText("error creating stop sem");
    FatalExit();
  }
  if (DosCreateEventSem(KVT_SEM_SERVER, &Server.hevKvt, 0, TRUE) != NO_ERROR) {
    LogNum(MSG_SERVER_SEM_CREATE);
    FatalExit();
  }
  // The daemon's own: a stop request cuts the collector's interval sleep short.
  if (DosCreateEventSem(nullptr, &Server.hevWake, 0, FALSE) != NO_ERROR) {
    LogText("error creating the collector's wake semaphore");
    FatalExit();
  }
}

// KVT_BUFFER_SIZE asks for a larger delta buffer: bytes, or with a K or M
// suffix, from the usual size to KVT_DELTADATA_MAX, in whole pages. A value
// outside that is reported and the usual size is kept.
void ChooseBufferSize() {
  PCSZ psz = nullptr;
  if (DosScanEnv(KVT_BUFFER_SIZE_ENV, &psz) != NO_ERROR || psz == nullptr || *psz == '\0') return;
  char *pszEnd = nullptr;
  errno = 0;
  unsigned long long ull = strtoull(psz, &pszEnd, 10);
  if (*pszEnd == 'K' || *pszEnd == 'k') {
    ull *= 1024;
    ++pszEnd;
  } else if (*pszEnd == 'M' || *pszEnd == 'm') {
    ull *= 1024ull * 1024;
    ++pszEnd;
  }
  if (errno != 0 || pszEnd == psz || *pszEnd != '\0' || !isdigit(static_cast<unsigned char>(*psz)) ||
      ull < KVT_DELTADATA_SIZE || ull > KVT_DELTADATA_MAX) {
    fprintf(stderr, "os2kvt: %s=\"%.40s\" is not a size from %u to %u bytes (K and M allowed); the buffer stays %u\n",
            KVT_BUFFER_SIZE_ENV, psz, KVT_DELTADATA_SIZE, KVT_DELTADATA_MAX, KVT_DELTADATA_SIZE);
    LogText("KVT_BUFFER_SIZE is not a size the daemon takes: the buffer keeps its usual size");
    return;
  }
  Server.ulBufSize = static_cast<ULONG>((ull + 4095) & ~4095ull);
  LogTextNum("delta buffer size ", Server.ulBufSize);
}

void CreateSharedAreas() {
  // 8. The sign that a daemon runs, with its process id (9-10).
  PVOID Running = nullptr;
  if (APIRET rc = DosAllocSharedMem(&Running, KVT_SHM_RUNNING, KVT_RUNNING_SIZE, kShmFlags)) {
    LogTextRc("error creating shared memory for startup", rc);
    LogNum(MSG_SHARED_SETUP);
    FatalExit();
  }
  PTIB ptib = nullptr;
  PPIB ppib = nullptr;
  if (DosGetInfoBlocks(&ptib, &ppib) != NO_ERROR) {
    LogText("Error DosGetInfoBlocks");
    FatalExit();
  }
  ULONG ulPid = ppib->pib_ulpid;
  Server.pRunning = static_cast<PBYTE>(Running);
  PutLe32(Server.pRunning + KVT_RUNNING_PID, ulPid);
  // 11. The delta buffer.
  PVOID pv = nullptr;
  if (APIRET rc = DosAllocSharedMem(&pv, KVT_SHM_DELTADATA, Server.ulBufSize, kShmFlags)) {
    LogTextRc("error creating shared memory for startup", rc);
    LogNum(MSG_DELTADATA_CREATE);
    FatalExit();
  }
  Server.pDeltaData = static_cast<PBYTE>(pv);
}

void CreateConfigPipe() {
  // 12-13. The configuration pipe, served one client at a time.
  if (DosCreateNPipe(KVT_PIPE_CFG, &Server.hConfigPipe, NP_ACCESS_DUPLEX | NP_NOINHERIT | NP_NOWRITEBEHIND,
                     NP_TYPE_MESSAGE | NP_READMODE_MESSAGE | NP_WAIT | NP_UNLIMITED_INSTANCES, CFG_MSG_SIZE,
                     CFG_MSG_SIZE, 2000) != NO_ERROR) {
    LogNum(MSG_PIPE_CREATE);
    FatalExit();
  }
  if (DosSetNPHState(Server.hConfigPipe, NP_WAIT | NP_READMODE_MESSAGE) != NO_ERROR) {
    LogText("error setting the state of the named pipe");
    LogNum(MSG_PIPE_STATE);
    FatalExit();
  }
  // A client that connects and sends nothing must not hold the server.
  if (DosSetNPipeTimeout(Server.hConfigPipe, CFG_REQUEST_WAIT_MS) != NO_ERROR) {
    LogText("error setting the time-out of the named pipe");
    FatalExit();
  }
}

constexpr char kHelp[] =
    "usage: os2kvt [LOG=Y]\n"
    "\n"
    "The collector daemon. The client library starts it and ends it with its\n"
    "client; run by hand, it serves the namespace of KVT_NAMESPACE (\"default\"\n"
    "when unset) until it is killed. LOG=Y appends every stream it publishes to\n"
    "perfdat.log in the current directory. Other arguments are ignored.\n"
    "  -h, --help     this text\n"
    "  --version      the version\n"
    "Exit status: 1 when it cannot start (a shared object that cannot be made,\n"
    "a bad KVT_NAMESPACE, a log that cannot be opened); it ends only so.\n";

// --help, -h and --version answer as every program does; any other
// argument is ignored, as the daemon always ignored them. True when one of
// them was answered.
bool Answered(int argc, char **argv, int *piExit) {
  for (int i = 1; i < argc; ++i) {
    bool bHelp = strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0;
    if (!bHelp && strcmp(argv[i], "--version") != 0) continue;
    if (bHelp)
      fputs(kHelp, stdout);
    else
      printf("os2kvt %s\n", KVT_VERSION);
    *piExit = fflush(stdout) == 0 ? 0 : 1;
    return true;
  }
  return false;
}

// Every named object would fail with a bad namespace: told once, at once.
void CheckNamespace() {
  CHAR szWhy[256];
  if (HostCheckNamespace(szWhy, sizeof szWhy) == NO_ERROR) return;
  fprintf(stderr, "os2kvt: %s\n", szWhy);
  FatalExit();
}

}  // namespace

int main(int argc, char **argv) {
  int iExit = 0;
  if (Answered(argc, argv, &iExit)) return iExit;
  // Console lines reach a file or pipe as they are printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // 1. The banner.
  printf("os2kvt: performance-counter collector\n");
  CheckNamespace();
  // 2. The trace switch; no service trace or exit routine exists yet.
  if (argc > 1 && strcmp(argv[1], "LOG=Y") == 0) {
    printf("trace is on");
    fflush(stdout);
    Server.trace = 1;
    if (!OpenTraceLog()) {
      printf("failed to open the logfile\n");
      FatalExit();
    }
  }
  // 3-4. The service trace, then the exit routine.
  LogMsgInit("os2kvt.trc");
  LogText("os2kvt started");
  DosExitList(EXLST_ADD, EndFunc);
  // 5-13. The objects shared with the client.
  ChooseBufferSize();
  CreateSemaphores();
  CreateSharedAreas();
  CreateConfigPipe();
  ServeForever();
}
