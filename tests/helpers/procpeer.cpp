// A second process for the process tests: each subcommand sets up exit-list
// routines, signal dispositions or threads, ends in one particular way, and
// prints to standard output what ran (one write per line, so that nothing
// waits in a buffer when the process ends).
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "logmsg.h"
#include "os2.h"

namespace {

void Say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Say(const char *fmt, ...) {
  char sz[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(sz, sizeof sz - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  size_t cb = std::min(static_cast<size_t>(n), sizeof sz - 2);
  sz[cb++] = '\n';
  if (write(STDOUT_FILENO, sz, cb) < 0) _exit(90);
}

// Sleeps in small steps until killed; a peer that nobody ends gives up.
[[noreturn]] void WaitToBeEnded() {
  for (int i = 0; i < 600; ++i) DosSleep(100);
  Say("not ended");
  _exit(99);
}

void Routine(ULONG ulTermCode) { Say("routine tc=%lu", static_cast<unsigned long>(ulTermCode)); }

void AddRoutine(PFNEXITLIST pfn, ULONG ulOrder = 0) {
  if (APIRET rc = DosExitList(EXLST_ADD | (ulOrder << 8), pfn))
    Say("DosExitList rc=%lu", static_cast<unsigned long>(rc));
}

// A peer must not depend on what the test runner leaves to its children.
void DefaultTerminationSignals() {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, SIG_DFL);
}

char StateOfTask(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t i = s.rfind(')');
  return i != std::string::npos && i + 2 < s.size() ? s[i + 2] : '?';
}

bool WaitFor(bool (*pred)()) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    usleep(5000);
  }
  return false;
}

// --- the ways of ending ----------------------------------------------------

int ExitListReturn() {
  AddRoutine(Routine);
  return 0;
}

int ExitListExit() {
  AddRoutine(Routine);
  exit(3);
}

int ExitListDosExit() {
  AddRoutine(Routine);
  DosExit(EXIT_PROCESS, 7);
}

int ExitListWait() {
  DefaultTerminationSignals();
  AddRoutine(Routine);
  Say("ready");
  WaitToBeEnded();
}

// The process-directed signal leaves the shared pending set once a thread
// has taken it, that is once our handler runs.
bool NoSignalPending() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("ShdPnd:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 16) == 0;
  return false;
}

// While the routine runs, more termination signals arrive.
void SlowRoutine(ULONG ulTermCode) {
  Say("begin tc=%lu", static_cast<unsigned long>(ulTermCode));
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) kill(getpid(), sig);
  Say(WaitFor(NoSignalPending) ? "signals taken" : "signals still pending");
  Say("end");
}

int ExitListSlow() {
  DefaultTerminationSignals();
  AddRoutine(SlowRoutine);
  Say("ready");
  WaitToBeEnded();
}

void Named(const char *psz) { Say("%s", psz); }
void RoutineA(ULONG) { Named("A"); }
void RoutineB(ULONG) { Named("B"); }
void RoutineC(ULONG) { Named("C"); }
void RoutineD(ULONG) { Named("D"); }
void RoutineE(ULONG) { Named("E"); }

// Expected: D (order 0), B (1), A and C (2, in registration order); E is
// removed; adding A again with order 0 changes nothing.
int ExitListOrder() {
  AddRoutine(RoutineA, 2);
  AddRoutine(RoutineB, 1);
  AddRoutine(RoutineE, 0);
  AddRoutine(RoutineC, 2);
  AddRoutine(RoutineD, 0);
  AddRoutine(RoutineA, 0);
  Say("remove E rc=%lu", static_cast<unsigned long>(DosExitList(EXLST_REMOVE, RoutineE)));
  Say("remove E again rc=%lu", static_cast<unsigned long>(DosExitList(EXLST_REMOVE, RoutineE)));
  Say("exit rc=%lu", static_cast<unsigned long>(DosExitList(EXLST_EXIT, nullptr)));
  Say("bad code rc=%lu", static_cast<unsigned long>(DosExitList(7, RoutineB)));
  Say("null rc=%lu", static_cast<unsigned long>(DosExitList(EXLST_ADD, nullptr)));
  return 0;
}

pthread_mutex_t g_mAppLock = PTHREAD_MUTEX_INITIALIZER;

// Logs, takes a lock, uses the exit list and then ends the process itself.
void ReenteringRoutine(ULONG) {
  Say("first");
  LogMsg(0, 0, "from the exit list");
  pthread_mutex_lock(&g_mAppLock);
  AddRoutine(RoutineB);
  Say("remove rc=%lu", static_cast<unsigned long>(DosExitList(EXLST_REMOVE, RoutineB)));
  pthread_mutex_unlock(&g_mAppLock);
  DosExit(EXIT_PROCESS, 4);
}

void NeverRoutine(ULONG) { Say("second"); }

int ExitListReenter(const char *pszHow) {
  DefaultTerminationSignals();
  LogMsgInit("procpeer.trc");
  AddRoutine(ReenteringRoutine, 1);
  AddRoutine(NeverRoutine, 2);
  if (strcmp(pszHow, "signal") == 0) {
    Say("ready");
    WaitToBeEnded();
  }
  if (strcmp(pszHow, "exit") == 0) exit(0);
  return 0;
}

std::atomic<bool> g_bAppSignal{false};
void AppHandler(int) { g_bAppSignal = true; }

// The application's own SIGTERM handler, installed first, stays in place.
int AppHandlerPeer() {
  struct sigaction sa {};
  sa.sa_handler = AppHandler;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGTERM, &sa, nullptr) != 0) return 91;
  AddRoutine(Routine);
  Say("ready");
  while (!g_bAppSignal) DosSleep(10);
  Say("app handler");
  return 0;
}

// SIGHUP ignored by the application stays ignored.
int AppIgnorePeer() {
  DefaultTerminationSignals();
  signal(SIGHUP, SIG_IGN);
  AddRoutine(Routine);
  Say("ready");
  WaitToBeEnded();
}

void *EndOwnThread(void *) { DosExit(EXIT_THREAD, 5); }

int ExitThreadPeer() {
  AddRoutine(Routine);
  pthread_t t;
  if (pthread_create(&t, nullptr, EndOwnThread, nullptr) != 0) return 92;
  void *pv = &t;
  if (pthread_join(t, &pv) != 0) return 93;
  Say("joined, thread result %s", pv == PTHREAD_CANCELED ? "canceled" : pv == nullptr ? "null" : "other");
  return 0;
}

pid_t g_pidMain = 0;
bool MainThreadGone() {
  char c = StateOfTask(g_pidMain);
  return c == 'Z' || c == 'X' || c == '?';
}

void LastWorker(void *) {
  Say(WaitFor(MainThreadGone) ? "main gone" : "main still there");
  Say("worker ending");
  _endthread();
}

// The main thread ends first; the end of the last thread ends the process.
int LastThreadPeer() {
  AddRoutine(Routine);
  g_pidMain = getpid();
  if (_beginthread(LastWorker, nullptr, 32768, nullptr) == -1) return 94;
  Say("main ending");
  DosExit(EXIT_THREAD, 9);
}

void ParentRoutine(ULONG ulTermCode) { Say("routine tc=%lu pid=%d", static_cast<unsigned long>(ulTermCode), getpid()); }
void ChildRoutine(ULONG) { Say("child routine"); }

void ReportChild(const char *pszName, pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
    Say("%s lost", pszName);
  else if (WIFEXITED(status))
    Say("%s exit=%d", pszName, WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    Say("%s signal=%d", pszName, WTERMSIG(status));
}

// Forked children end without running the parent's routines, and run
// their own when they register some.
int ForkPeer() {
  DefaultTerminationSignals();
  AddRoutine(ParentRoutine);
  Say("parent pid=%d", getpid());
  pid_t pid = fork();
  if (pid == 0) exit(0);
  ReportChild("child1", pid);
  pid = fork();
  if (pid == 0) {
    AddRoutine(ChildRoutine);
    exit(0);
  }
  ReportChild("child2", pid);
  pid = fork();
  if (pid == 0) {
    // Short sleeps, not pause(): ThreadSanitizer runs a signal's handler at
    // its next interception, and in a forked child it was seen never to
    // leave a pause() that the signal had already interrupted.
    for (;;) usleep(10000);
  }
  kill(pid, SIGTERM);
  ReportChild("child3", pid);
  return 0;
}

// --- information, faults and modules ----------------------------------------

int InfoBlocksPeer() {
  PTIB ptib = nullptr;
  PPIB ppib = nullptr;
  if (APIRET rc = DosGetInfoBlocks(&ptib, &ppib)) return static_cast<int>(rc);
  Say("pid=%lu ppid=%lu type=%lu", static_cast<unsigned long>(ppib->pib_ulpid),
      static_cast<unsigned long>(ppib->pib_ulppid), static_cast<unsigned long>(ppib->pib_ultype));
  for (const char *p = ppib->pib_pchcmd; *p; p += strlen(p) + 1) Say("arg=%s", p);
  for (const char *p = ppib->pib_pchenv; *p; p += strlen(p) + 1)
    if (strncmp(p, "KVTPEER_", 8) == 0) Say("env=%s", p);
  Say("ordinal=%lu tid=%lu", static_cast<unsigned long>(ptib->tib_ordinal),
      static_cast<unsigned long>(ptib->tib_ptib2->tib2_ultid));
  return 0;
}

void Nothing(void *) {}

// Each faultable call once, with arguments under which it succeeds (or,
// for DosKillProcess, finds no such process).
int CallsPeer() {
  auto say = [](const char *pszName, APIRET rc) { Say("%s=%lu", pszName, static_cast<unsigned long>(rc)); };
  PTIB ptib;
  PPIB ppib;
  say("DosGetInfoBlocks", DosGetInfoBlocks(&ptib, &ppib));
  say("DosSetPriority", DosSetPriority(PRTYS_THREAD, PRTYC_NOCHANGE, 0, 0));
  QWORD qw;
  say("DosTmrQueryTime", DosTmrQueryTime(&qw));
  ULONG ulHz;
  say("DosTmrQueryFreq", DosTmrQueryFreq(&ulHz));
  PVOID pb = nullptr;
  say("DosAllocMem", DosAllocMem(&pb, 4096, PAG_READ | PAG_WRITE | PAG_COMMIT));
  PVOID pb2 = nullptr;
  if (DosAllocMem(&pb2, 4096, PAG_READ) == NO_ERROR) say("DosFreeMem", DosFreeMem(pb2));
  int tid = _beginthread(Nothing, nullptr, 32768, nullptr);
  say("_beginthread", tid > 0 ? 0 : static_cast<APIRET>(-tid));
  char szFail[100];
  HMODULE hmod = 0;
  say("DosLoadModule", DosLoadModule(szFail, sizeof szFail, "svclib", &hmod));
  PFN pfn;
  say("DosQueryProcAddr", DosQueryProcAddr(hmod, 0, "CallPipe", &pfn));
  say("DosKillProcess", DosKillProcess(DKP_PROCESS, 0x7FFFFFF0));
  return 0;
}

int ModulePeer(const char *pszName) {
  char szFail[300] = "";
  HMODULE hmod = 0;
  APIRET rc = DosLoadModule(szFail, sizeof szFail, pszName, &hmod);
  Say("load rc=%lu", static_cast<unsigned long>(rc));
  if (rc != NO_ERROR) return 0;
  PFN pfn = nullptr;
  rc = DosQueryProcAddr(hmod, 0, "CallPipe", &pfn);
  Say("query rc=%lu", static_cast<unsigned long>(rc));
  Dl_info info{};
  if (rc == NO_ERROR && dladdr(reinterpret_cast<void *>(pfn), &info) != 0) Say("file=%s", info.dli_fname);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  std::string cmd = argv[1];
  const char *pszArg = argc > 2 ? argv[2] : "";
  if (cmd == "exitlist-return") return ExitListReturn();
  if (cmd == "exitlist-exit") return ExitListExit();
  if (cmd == "exitlist-dosexit") return ExitListDosExit();
  if (cmd == "exitlist-wait") return ExitListWait();
  if (cmd == "exitlist-slow") return ExitListSlow();
  if (cmd == "exitlist-order") return ExitListOrder();
  if (cmd == "exitlist-reenter") return ExitListReenter(pszArg);
  if (cmd == "app-handler") return AppHandlerPeer();
  if (cmd == "app-ignore") return AppIgnorePeer();
  if (cmd == "exitthread") return ExitThreadPeer();
  if (cmd == "lastthread") return LastThreadPeer();
  if (cmd == "fork") return ForkPeer();
  if (cmd == "infoblocks") return InfoBlocksPeer();
  if (cmd == "calls") return CallsPeer();
  if (cmd == "module") return ModulePeer(pszArg);
  Say("unknown subcommand %s", cmd.c_str());
  return 2;
}
