// Processes and threads of the platform layer: the exit list across every
// way a process ends (in real second processes), ending threads, killing,
// the information blocks, thread start, priority, sleeping, the environment.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "os2.h"
#include "support.h"

namespace {

using kvttest::Child;

// The helper's path becomes argv[0] and the given arguments follow it; the infoblocks test relies
// on this when it expects the path as the first arg= line. Environment entries are whole
// "NAME=value" strings.
Child StartPeer(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
  std::vector<std::string> argv{kvttest::HelperPath("procpeer")};
  argv.insert(argv.end(), args.begin(), args.end());
  return kvttest::Spawn(argv, env);
}

// Result of a peer that has already ended. The status is the raw wait status, not an exit code, so
// decode it with kvttest::ExitCode or EndedBySignal before comparing.
struct Ended {
  std::string out;
  int status;
};

// Suits only peers that end by themselves; one that waits for a signal needs StartPeer and a
// handshake. The output is read after the wait, so it also holds what the exit routines printed
// last.
Ended RunPeer(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
  Child c = StartPeer(args, env);
  int status = kvttest::WaitChild(c);
  return {c.Out(), status};
}

// Polls what the peer has printed so far for the text, anywhere in it, and gives false after 30
// seconds. The tests wait for "ready\n" this way before they send a signal, since one sent earlier
// could reach the peer before it has set itself up.
bool WaitForOutput(const Child &c, const std::string &text) {
  return kvttest::WaitUntil([&] { return c.Out().find(text) != std::string::npos; }, std::chrono::seconds(30));
}

// True only if the signal itself ended the process. A peer that catches the signal and then exits
// with some code does not count, which is how the tests tell the two endings apart. A status of -1
// is never decoded.
bool EndedBySignal(int status, int sig) { return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == sig; }

// --- the exit list ----------------------------------------------------------

struct NormalEnd {
  const char *pszCmd;
  int exitCode;
  // The complete output, compared for equality: a routine that ran twice would add a second line
  // and fail the case.
  const char *pszOut;
};

TEST(ExitList, RunsOnceOnEveryNormalEnd) {
  const NormalEnd cases[] = {
      {"exitlist-return", 0, "routine tc=0\n"},
      {"exitlist-exit", 3, "routine tc=0\n"},
      {"exitlist-dosexit", 7, "routine tc=0\n"},
      {"exitthread", 0, "joined, thread result null\nroutine tc=0\n"},
  };
  for (const NormalEnd &c : cases) {
    SCOPED_TRACE(c.pszCmd);
    Ended e = RunPeer({c.pszCmd});
    EXPECT_EQ(e.out, c.pszOut);
    EXPECT_EQ(kvttest::ExitCode(e.status), c.exitCode);
  }
}

// Two things must hold together: the routine runs once with tc=3, where a normal end gives tc=0,
// and the parent still sees a death by that same signal instead of an exit code.
TEST(ExitList, RunsOnceOnTerminationSignalThenTheSignalEndsTheProcess) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    Child c = StartPeer({"exitlist-wait"});
    ASSERT_TRUE(WaitForOutput(c, "ready\n"));
    ASSERT_EQ(kill(c.pid, sig), 0);
    int status = kvttest::WaitChild(c);
    EXPECT_TRUE(EndedBySignal(status, sig)) << "status " << status;
    EXPECT_EQ(c.Out(), "ready\nroutine tc=3\n");
  }
}

// This side sends a single SIGTERM, after "ready". The output must hold one begin and one end
// around "signals taken", so the signals taken in between neither restart the routine nor cut it
// short, and the process still ends by SIGTERM.
TEST(ExitList, SignalsArrivingWhileTheRoutinesRunDoNotRunThemAgain) {
  Child c = StartPeer({"exitlist-slow"});
  ASSERT_TRUE(WaitForOutput(c, "ready\n"));
  ASSERT_EQ(kill(c.pid, SIGTERM), 0);
  int status = kvttest::WaitChild(c);
  EXPECT_TRUE(EndedBySignal(status, SIGTERM)) << "status " << status;
  EXPECT_EQ(c.Out(), "ready\nbegin tc=3\nsignals taken\nend\n");
}

// The peer reports its list calls first, then the routines print their letters. E was removed and
// so is missing from the last four lines, a second removal gives 87, and the refused calls leave
// the exit code at 0.
TEST(ExitList, RunsLowerOrdersFirstThenInRegistrationOrder) {
  Ended e = RunPeer({"exitlist-order"});
  EXPECT_EQ(kvttest::ExitCode(e.status), 0);
  EXPECT_EQ(e.out,
            "remove E rc=0\nremove E again rc=87\nexit rc=0\nbad code rc=87\nnull rc=87\n"
            "D\nB\nA\nC\n");
}

// The first routine logs, takes a lock, changes the list and ends the
// process with DosExit; the second never runs.
TEST(ExitList, RoutinesMayLogTakeLocksAndEndTheProcess) {
  for (const char *pszHow : {"return", "exit", "signal"}) {
    SCOPED_TRACE(pszHow);
    std::string dir = kvttest::TempDir();
    // The trace directory is handed over in the environment, so that the log line written from
    // inside the routine can be looked up in procpeer.trc after the peer has ended.
    Child c = StartPeer({"exitlist-reenter", pszHow}, {"KVT_TRACE_DIR=" + dir});
    std::string ready;
    if (std::string(pszHow) == "signal") {
      ASSERT_TRUE(WaitForOutput(c, "ready\n"));
      ASSERT_EQ(kill(c.pid, SIGTERM), 0);
      ready = "ready\n";
    }
    int status = kvttest::WaitChild(c);
    // The code is 4 in the signal round too: the DosExit inside the routine takes the place of the
    // ending by signal that the other SIGTERM tests expect.
    EXPECT_EQ(kvttest::ExitCode(status), 4);
    EXPECT_EQ(c.Out(), ready + "first\nremove rc=0\n");
    EXPECT_NE(kvttest::ReadFile(dir + "/procpeer.trc").find("from the exit list"), std::string::npos);
  }
}

TEST(ExitList, ForkedChildrenDoNotRunTheParentsRoutines) {
  // A child that registers starts a watcher thread of its own after a fork.
  Ended e = RunPeer({"fork"}, {"TSAN_OPTIONS=die_after_fork=0"});
  EXPECT_EQ(kvttest::ExitCode(e.status), 0);
  // The prefix "parent pid=" is 11 characters long. For "parent pid=4711\n" the newline is at 15,
  // so 15 - 11 = 4 characters are taken, giving "4711".
  std::string pid = e.out.substr(11, e.out.find('\n') - 11);  // "parent pid=<pid>"
  // The pid in the last line must equal the one in the first, which shows that the parent's
  // routine ran in the parent. "child routine" stands only between child1 and child2, and child3,
  // ended by signal 15, adds no routine line.
  EXPECT_EQ(e.out, "parent pid=" + pid +
                       "\nchild1 exit=0\nchild routine\nchild2 exit=0\nchild3 signal=15\nroutine tc=0 pid=" + pid +
                       "\n");
}

// --- the application's own dispositions ------------------------------------

TEST(TerminationSignals, ApplicationHandlerInstalledFirstStays) {
  // The signal has to reach the application's handler alone. The peer then ends normally, so its
  // routine sees tc=0 and not the 3 of a termination signal, and the exit code is 0.
  Child c = StartPeer({"app-handler"});
  ASSERT_TRUE(WaitForOutput(c, "ready\n"));
  ASSERT_EQ(kill(c.pid, SIGTERM), 0);
  int status = kvttest::WaitChild(c);
  EXPECT_EQ(kvttest::ExitCode(status), 0);
  EXPECT_EQ(c.Out(), "ready\napp handler\nroutine tc=0\n");
}

// SIGHUP is lower than SIGTERM and would be taken first if it still counted.
TEST(TerminationSignals, IgnoredSignalStaysIgnored) {
  Child c = StartPeer({"app-ignore"});
  ASSERT_TRUE(WaitForOutput(c, "ready\n"));
  ASSERT_EQ(kill(c.pid, SIGHUP), 0);
  ASSERT_EQ(kill(c.pid, SIGTERM), 0);
  int status = kvttest::WaitChild(c);
  EXPECT_TRUE(EndedBySignal(status, SIGTERM)) << "status " << status;
  EXPECT_EQ(c.Out(), "ready\nroutine tc=3\n");
}

// --- threads ending ---------------------------------------------------------

TEST(DosExit, LastThreadToEndEndsTheProcessAsANormalExit) {
#if defined(__SANITIZE_THREAD__)
  // The sanitizer's runtime keeps a thread of its own in every process that
  // started one, so that no application thread is ever the last.
  GTEST_SKIP() << "not meaningful under ThreadSanitizer";
#endif
  // The main thread goes first and the process must live on. Only when the worker ends too does
  // the exit list run, with tc=0 and exit code 0 as for a normal return.
  Ended e = RunPeer({"lastthread"});
  EXPECT_EQ(kvttest::ExitCode(e.status), 0);
  EXPECT_EQ(e.out, "main ending\nmain gone\nworker ending\nroutine tc=0\n");
}

// --- killing ---------------------------------------------------------------

TEST(DosKillProcess, EndsThePeerAndItsExitListRuns) {
  Child c = StartPeer({"exitlist-wait"});
  ASSERT_TRUE(WaitForOutput(c, "ready\n"));
  // Expected to look just like a plain SIGTERM sent with kill: the routine runs with tc=3 and the
  // wait status names SIGTERM.
  EXPECT_EQ(DosKillProcess(DKP_PROCESS, static_cast<PID>(c.pid)), NO_ERROR);
  int status = kvttest::WaitChild(c);
  EXPECT_TRUE(EndedBySignal(status, SIGTERM)) << "status " << status;
  EXPECT_EQ(c.Out(), "ready\nroutine tc=3\n");
}

// Linux hands out process ids below pid_max, so one above it can belong to no live process and the
// tests cannot hit a bystander.
ULONG PidBeyondMax() {
  std::ifstream f("/proc/sys/kernel/pid_max");
  unsigned long ul = 0;
  f >> ul;
  return static_cast<ULONG>(ul + 1);
}

// The pids 0 and 0xFFFFFFFF matter because kill() reads 0 as the caller's group and -1, which the
// latter becomes as a pid_t, as every process it may signal. The last two rows pair a bad action
// with a bad pid and expect the parameter error, so the action must be checked before the pid.
TEST(DosKillProcess, RefusesWhatItCannotEnd) {
  struct Case {
    ULONG action;
    ULONG pid;
    APIRET rc;
  };
  const Case cases[] = {
      {DKP_PROCESS, PidBeyondMax(), ERROR_INVALID_PROCID},  // no such process
      {DKP_PROCESS, 0, ERROR_INVALID_PROCID},               // would be our process group
      {DKP_PROCESS, static_cast<ULONG>(getpid()), ERROR_INVALID_PROCID},
      {DKP_PROCESS, 0xFFFFFFFFu, ERROR_INVALID_PROCID},  // would be every process
      {DKP_PROCESSTREE, PidBeyondMax(), ERROR_INVALID_PARAMETER},
      {7, PidBeyondMax(), ERROR_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "action " << c.action << " pid " << c.pid);
    EXPECT_EQ(DosKillProcess(c.action, c.pid), c.rc);
  }
}

// --- information blocks ------------------------------------------------------

TEST(DosGetInfoBlocks, DescribesOurProcessAndThread) {
  PTIB ptib = nullptr;
  PPIB ppib = nullptr;
  ASSERT_EQ(DosGetInfoBlocks(&ptib, &ppib), NO_ERROR);
  EXPECT_EQ(ppib->pib_ulpid, static_cast<ULONG>(getpid()));
  EXPECT_EQ(ppib->pib_ulppid, static_cast<ULONG>(getppid()));
  EXPECT_EQ(ppib->pib_ultype, 2u);
  EXPECT_EQ(ptib->tib_ptib2->tib2_ultid, static_cast<ULONG>(gettid()));
  EXPECT_EQ(ptib->tib_ordinal, 1u);  // the test runs on the main thread
  EXPECT_EQ(ptib->tib_version, 20u);
  int local = 0;
  // The stack grows downwards: tib_pstack is its lowest address and tib_pstacklimit the end just
  // past its top, so a local variable must lie between them.
  EXPECT_LE(ptib->tib_pstack, static_cast<void *>(&local));
  EXPECT_GT(ptib->tib_pstacklimit, static_cast<void *>(&local));
  // Either pointer may be null, and so may both. A second call on the same thread must give the
  // same block, not a new copy.
  PTIB ptibAgain = nullptr;
  EXPECT_EQ(DosGetInfoBlocks(&ptibAgain, nullptr), NO_ERROR);
  EXPECT_EQ(ptibAgain, ptib);
  EXPECT_EQ(DosGetInfoBlocks(nullptr, nullptr), NO_ERROR);
}

TEST(DosGetInfoBlocks, HoldsTheCommandLineAndTheEnvironment) {
  // "two words" goes over as one argument and must come back as a single arg= line, so the space
  // may not split it. The expected tid equals the pid because a Linux main thread has the process
  // id as its thread id.
  Child c = StartPeer({"infoblocks", "two words"}, {"KVTPEER_PROBE=42"});
  std::string pid = std::to_string(c.pid);
  int status = kvttest::WaitChild(c);
  EXPECT_EQ(kvttest::ExitCode(status), 0);
  EXPECT_EQ(c.Out(), "pid=" + pid + " ppid=" + std::to_string(getpid()) +
                         " type=2\narg=" + kvttest::HelperPath("procpeer") +
                         "\narg=infoblocks\narg=two words\nenv=KVTPEER_PROBE=42\nordinal=1 tid=" + pid + "\n");
}

// --- thread start ----------------------------------------------------------

struct Started {
  // Written last by the new thread and read first by the test. Being atomic, it makes the plain
  // fields below visible once it is seen as true; reading them earlier would be a data race.
  std::atomic<bool> bDone{false};
  void *pArg = nullptr;
  pid_t tid = 0;
  size_t cbStack = 0;
  // Copies instead of pointers, because the thread may have ended by the time the test looks at
  // them.
  TIB tib{};
  TIB2 tib2{};
  bool bLocalOnStack = false;
};

// Checks nothing itself, only records for the test thread. If a query fails, its fields keep their
// defaults, such as cbStack 0 and bLocalOnStack false, and the test's own checks then fail.
void RecordStart(void *pv) {
  auto *ps = static_cast<Started *>(pv);
  ps->pArg = pv;
  ps->tid = gettid();
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &ps->cbStack);
    pthread_attr_destroy(&attr);
  }
  PTIB ptib = nullptr;
  if (DosGetInfoBlocks(&ptib, nullptr) == NO_ERROR) {
    ps->tib = *ptib;
    // Copying the TIB copies only its pointer to the second block, so that block needs a copy of
    // its own.
    ps->tib2 = *ptib->tib_ptib2;
    int local = 0;
    void *pLocal = &local;
    ps->bLocalOnStack = ptib->tib_pstack <= pLocal && pLocal < ptib->tib_pstacklimit;
  }
  ps->bDone = true;
}

TEST(BeginThread, RunsTheEntryWithItsArgumentAndReturnsItsThreadId) {
  Started s;
  int tid = _beginthread(RecordStart, nullptr, 32768, &s);
  ASSERT_GT(tid, 0);
  // The entry writes into s, which lives in this frame, until it sets bDone; no field may be
  // checked before that.
  ASSERT_TRUE(kvttest::WaitUntil([&] { return s.bDone.load(); }));
  EXPECT_EQ(s.pArg, &s);
  EXPECT_EQ(s.tid, tid);
  EXPECT_GE(s.cbStack, 32768u);
  EXPECT_EQ(s.tib2.tib2_ultid, static_cast<ULONG>(tid));
  EXPECT_GT(s.tib.tib_ordinal, 1u);
  EXPECT_TRUE(s.bLocalOnStack);
}

// 16 bytes is less than pthreads accepts as a stack size, so the request has to be raised for the
// thread to start at all. The last check covers a null entry, which is refused with -1.
TEST(BeginThread, TinyStackIsRaisedToTheMinimum) {
  Started s;
  int tid = _beginthread(RecordStart, nullptr, 16, &s);
  ASSERT_GT(tid, 0);
  ASSERT_TRUE(kvttest::WaitUntil([&] { return s.bDone.load(); }));
  EXPECT_EQ(s.tid, tid);
  EXPECT_GE(s.cbStack, static_cast<size_t>(PTHREAD_STACK_MIN));
  EXPECT_EQ(_beginthread(nullptr, nullptr, 32768, nullptr), -1);
}

// --- priority ----------------------------------------------------------------

int NiceOfCaller() {
  errno = 0;
  // On Linux the nice value belongs to the thread, and PRIO_PROCESS with a thread id reads that
  // one thread's value.
  return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

// Gives class << 8 | delta as the thread's block holds it, or 0xFFFFFFFF if the block cannot be
// had, which matches none of the values compared with it.
ULONG CallerPriority() {
  PTIB ptib = nullptr;
  return DosGetInfoBlocks(&ptib, nullptr) == NO_ERROR ? ptib->tib_ptib2->tib2_ulpri : 0xFFFFFFFFu;
}

// Runs on a thread of its own: a lowered priority cannot always be raised again.
TEST(DosSetPriority, MapsClassAndDeltaToTheThreadsNiceValue) {
  std::thread t([] {
    EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_IDLETIME, 0, 0), NO_ERROR);
    EXPECT_EQ(NiceOfCaller(), 19);
    EXPECT_EQ(CallerPriority(), static_cast<ULONG>(PRTYC_IDLETIME << 8));
    // Names the thread by its id where the other calls pass 0 for the caller. Eight steps of delta
    // make one nice step: 19 - 16 / 8 = 17.
    EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_IDLETIME, 16, static_cast<ULONG>(gettid())), NO_ERROR);
    EXPECT_EQ(NiceOfCaller(), 17);
    // Raising needs a privilege: either it is granted, or refused as such.
    APIRET rc = DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, 3, 0);
    // Where raising is allowed, delta 3 is below one step (3 / 8 = 0), so nice is the class's own
    // -10 while the block still keeps the 3.
    if (rc == NO_ERROR) {
      EXPECT_EQ(NiceOfCaller(), -10);
      EXPECT_EQ(CallerPriority(), static_cast<ULONG>(PRTYC_TIMECRITICAL << 8 | 3));
      EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_FOREGROUNDSERVER, -31, 0), NO_ERROR);
      EXPECT_EQ(NiceOfCaller(), -2);  // -5 - (-31 / 8)
    } else {
      EXPECT_EQ(rc, ERROR_ACCESS_DENIED);
      // A refused change must leave the thread where the last successful call put it.
      EXPECT_EQ(NiceOfCaller(), 17);
    }
  });
  t.join();
}

// The deltas 32 and -32 lie just outside the range; -31 is accepted in the test above. Id 1 is
// foreign in both scopes but gives different errors: a bad parameter for a thread, a bad process
// id for a process.
TEST(DosSetPriority, RefusesBadScopesClassesDeltasAndThreads) {
  struct Case {
    ULONG scope;
    ULONG ulClass;
    LONG delta;
    ULONG id;
    APIRET rc;
  };
  const Case cases[] = {
      {PRTYS_PROCESSTREE, PRTYC_REGULAR, 0, 0, ERROR_INVALID_PARAMETER},
      {9, PRTYC_REGULAR, 0, 0, ERROR_INVALID_PARAMETER},
      {PRTYS_THREAD, 5, 0, 0, ERROR_INVALID_PARAMETER},
      {PRTYS_THREAD, PRTYC_REGULAR, 32, 0, ERROR_INVALID_PARAMETER},
      {PRTYS_THREAD, PRTYC_REGULAR, -32, 0, ERROR_INVALID_PARAMETER},
      {PRTYS_THREAD, PRTYC_NOCHANGE, 0, 1, ERROR_INVALID_PARAMETER},  // not a thread of ours
      {PRTYS_PROCESS, PRTYC_NOCHANGE, 0, 1, ERROR_INVALID_PROCID},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.scope << " " << c.ulClass << " " << c.delta << " " << c.id);
    EXPECT_EQ(DosSetPriority(c.scope, c.ulClass, c.delta, c.id), c.rc);
  }
  int nice = NiceOfCaller();
  // No class change and a delta of 0 is a valid request that must leave the nice value as it was.
  EXPECT_EQ(DosSetPriority(PRTYS_PROCESS, PRTYC_NOCHANGE, 0, 0), NO_ERROR);
  EXPECT_EQ(NiceOfCaller(), nice);
}

// --- sleeping and the environment ----------------------------------------------

TEST(DosSleep, SleepsAtLeastTheTimeAsked) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(DosSleep(60), NO_ERROR);
  // Only the lower bound is checked, since a busy machine may stretch any sleep. The steady clock
  // keeps changes of the system time out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(60));
  EXPECT_EQ(DosSleep(0), NO_ERROR);
}

// Empty on purpose: a signal must be caught to interrupt a sleep, while an ignored one would not
// wake the thread.
void NoteSignal(int) {}

TEST(DosSleep, ResumesAfterASignal) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = NoteSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  pthread_t self = pthread_self();
  std::atomic<bool> bStop{false};
  // Sends SIGUSR1 to the sleeping thread about every 5 ms, so a 100 ms sleep is interrupted many
  // times. A DosSleep that returned at the first signal would end far too early.
  std::thread t([&] {
    while (!bStop) {
      pthread_kill(self, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(DosSleep(100), NO_ERROR);
  auto elapsed = std::chrono::steady_clock::now() - t0;
  // The sender has to be stopped and joined before the old disposition returns, because a late
  // SIGUSR1 under the default action would end the whole test process.
  bStop = true;
  t.join();
  ASSERT_EQ(sigaction(SIGUSR1, &old, nullptr), 0);
  EXPECT_GE(elapsed, std::chrono::milliseconds(100));
}

TEST(DosScanEnv, FindsSetVariablesOnly) {
  ASSERT_EQ(setenv("KVT_SCANENV_PROBE", "F value", 1), 0);
  PCSZ psz = nullptr;
  EXPECT_EQ(DosScanEnv("KVT_SCANENV_PROBE", &psz), NO_ERROR);
  EXPECT_STREQ(psz, "F value");
  ASSERT_EQ(unsetenv("KVT_SCANENV_PROBE"), 0);
  // Cleared so that the check below shows the failed lookup stored nothing, instead of finding the
  // pointer from the first lookup.
  psz = nullptr;
  EXPECT_EQ(DosScanEnv("KVT_SCANENV_PROBE", &psz), ERROR_ENVVAR_NOT_FOUND);
  EXPECT_EQ(psz, nullptr);
  EXPECT_EQ(DosScanEnv(nullptr, &psz), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosScanEnv("PATH", nullptr), ERROR_INVALID_PARAMETER);
}

// --- fault injection ---------------------------------------------------------

// Every faultable call of this file's services, failed through KVT_FAULTS.
TEST(FaultPlan, EveryProcessCallCanBeMadeToFail) {
  // The order matters: it is the order in which the peer prints its name=result lines, and
  // expected() builds the full output from it.
  const char *const names[] = {"DosGetInfoBlocks", "DosSetPriority", "DosTmrQueryTime", "DosTmrQueryFreq",
                               "DosAllocMem",      "DosFreeMem",     "_beginthread",    "DosLoadModule",
                               "DosQueryProcAddr", "DosKillProcess"};
  // Builds the peer's whole output with one call faulted, or none for an empty name. With
  // DosLoadModule faulted, its line reads 95 and DosQueryProcAddr reads 6, as it has no module to
  // ask; the other lines keep their usual values. DosKillProcess gives 303 even when nothing is
  // faulted.
  auto expected = [&](const std::string &faulted) {
    std::string s;
    for (const char *psz : names) {
      std::string rc = std::string(psz) == "DosKillProcess" ? "303" : "0";
      if (faulted == psz) rc = faulted == "_beginthread" ? "1" : "95";  // _beginthread: -1 printed as 1
      if (faulted == "DosLoadModule" && std::string(psz) == "DosQueryProcAddr") rc = "6";  // no module handle
      s += std::string(psz) + "=" + rc + "\n";
    }
    return s;
  };
  EXPECT_EQ(RunPeer({"calls"}).out, expected(""));
  for (const char *psz : names) {
    SCOPED_TRACE(psz);
    // The plan names one call and its error, for example KVT_FAULTS=DosFreeMem@1=95. The peer must
    // still go through all the other calls and exit with 0, so a single failure may not stop it.
    Ended e = RunPeer({"calls"}, {std::string("KVT_FAULTS=") + psz + "@1=95"});
    EXPECT_EQ(kvttest::ExitCode(e.status), 0);
    EXPECT_EQ(e.out, expected(psz));
  }
}

}  // namespace
