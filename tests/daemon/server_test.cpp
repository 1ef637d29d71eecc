// End to end, the configuration server: the real os2kvt in this test's
// namespace, driven by kvtpeer over the pipe: its objects, its console and
// trace, its answers to every request, the stop handshake, fatal failures.
#include <sys/stat.h>

#include "cfgpipe.h"
#include "daemon_e2e.h"
#include "os2.h"

namespace {

using namespace kvtdaemon;

// ---- The server, its console and its objects ---------------------------------

TEST_F(Daemon, MakesItsObjectsAndRemovesThemWhenItEnds) {
  // A failed ASSERT inside Launch returns only from Launch, so the macro is needed to stop the
  // test here, before it looks for objects that were never made.
  ASSERT_NO_FATAL_FAILURE(Launch(Scenario(json::array())));
  PVOID pv = nullptr;
  ASSERT_EQ(DosGetNamedSharedMem(&pv, KVT_SHM_RUNNING, PAG_READ), NO_ERROR);
  // The first four bytes of the running block hold the daemon's pid, low byte first. They are
  // copied out because the block is released before the next check.
  Bytes running(static_cast<uint8_t *>(pv), static_cast<uint8_t *>(pv) + 4);
  EXPECT_EQ(Le32(running, 0), static_cast<uint32_t>(daemon_.pid));
  EXPECT_EQ(DosFreeMem(pv), NO_ERROR);
  ASSERT_EQ(DosGetNamedSharedMem(&pv, KVT_SHM_DELTADATA, PAG_READ), NO_ERROR);
  EXPECT_EQ(DosFreeMem(pv), NO_ERROR);
  struct Sem {
    const char *pszName;
    bool bPosted;
  };
  // The state of an idle daemon: the client semaphore is reset, the stop and server semaphores are
  // posted. DosQueryEventSem gives a post count, so anything but 0 means posted.
  for (Sem s : {Sem{KVT_SEM_CLIENT, false}, Sem{KVT_SEM_STOP, true}, Sem{KVT_SEM_SERVER, true}}) {
    HEV hev = 0;
    ULONG ulCt = 0;
    ASSERT_EQ(DosOpenEventSem(s.pszName, &hev), NO_ERROR) << s.pszName;
    EXPECT_EQ(DosQueryEventSem(hev, &ulCt), NO_ERROR);
    EXPECT_EQ(ulCt != 0, s.bPosted) << s.pszName;
    EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
  }
  // Taken while the daemon still runs, since the trace is looked up by this pid after the end.
  std::string pid = Pid();
  EXPECT_NE(End(), -1);
  EXPECT_TRUE(InOrder(Texts(Trace(pid)), {"os2kvt started", "deconfigure perfview", "os2kvt has terminated"}));
  for (const char *psz : {KVT_SEM_CLIENT, KVT_SEM_STOP, KVT_SEM_SERVER, KVT_SHM_RUNNING, KVT_SHM_DELTADATA})
    EXPECT_FALSE(kvttest::Exists(kvttest::ObjectPath(psz))) << psz;
  // The names are gone from the file system; the API must agree, with a different code for a
  // semaphore than for shared memory.
  HEV hev = 0;
  EXPECT_EQ(DosOpenEventSem(KVT_SEM_CLIENT, &hev), ERROR_SEM_NOT_FOUND);
  EXPECT_EQ(DosGetNamedSharedMem(&pv, KVT_SHM_RUNNING, PAG_READ), ERROR_FILE_NOT_FOUND);
}

// A daemon killed outright cannot remove its names; the next one replaces
// them and serves.
TEST_F(Daemon, ReplacesTheObjectsOfAKilledDaemon) {
  ASSERT_NO_FATAL_FAILURE(Launch(Scenario(json::array())));
  // SIGKILL cannot be caught, so no exit routine runs and the names stay behind.
  ASSERT_EQ(kill(daemon_.pid, SIGKILL), 0);
  ASSERT_NE(kvttest::WaitChild(daemon_), -1);
  // The child has been reaped and the system may give its pid to another process, so the old
  // number must not be signalled or waited for again.
  daemon_.pid = -1;
  // The marker's name still exists, yet opening it below reports not found: the name alone does
  // not prove that a daemon is running.
  ASSERT_TRUE(kvttest::Exists(kvttest::ObjectPath(KVT_SHM_RUNNING)));
  PVOID pv = nullptr;
  EXPECT_EQ(DosGetNamedSharedMem(&pv, KVT_SHM_RUNNING, PAG_READ), ERROR_FILE_NOT_FOUND) << "a stale marker";

  ASSERT_NO_FATAL_FAILURE(Launch(Scenario(json::array())));
  ASSERT_EQ(DosGetNamedSharedMem(&pv, KVT_SHM_RUNNING, PAG_READ), NO_ERROR);
  EXPECT_EQ(Le32(Bytes(static_cast<uint8_t *>(pv), static_cast<uint8_t *>(pv) + 4), 0),
            static_cast<uint32_t>(daemon_.pid));
  EXPECT_EQ(DosFreeMem(pv), NO_ERROR);
  Session s = Client({"start", "1", "1", "CPU", "stop"});
  EXPECT_EQ(s.code, 0) << s.Shown();
  EXPECT_EQ(s.replies, (std::vector<unsigned long>{0, 0}));
}

TEST_F(Daemon, OnlyAnExactFirstArgumentSwitchesTheTraceLogOn) {
  struct Case {
    std::vector<std::string> args;
    bool bOn;
  };
  // The near misses are the wrong case, a trailing blank, and the right word as the second
  // argument.
  for (const Case &c : {Case{{"LOG=Y"}, true}, Case{{}, false}, Case{{"log=y"}, false}, Case{{"LOG=Y "}, false},
                        Case{{"X", "LOG=Y"}, false}}) {
    std::string shown = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    ASSERT_NO_FATAL_FAILURE(Launch(Scenario(json::array()), c.args));
    EXPECT_EQ(Console().find("trace is on") != std::string::npos, c.bOn) << shown << "\n" << Console();
    EXPECT_EQ(kvttest::Exists(dir_ + "/perfdat.log"), c.bOn) << shown;
    // Each daemon must be gone before the next Launch, because a second one in the same namespace
    // ends at once with status 1.
    End();
  }
}

TEST_F(Daemon, AnswersInitialiseAndUnknownRequestsWithZero) {
  ASSERT_NO_FATAL_FAILURE(Launch(Scenario(json::array())));
  Session s = Client({"raw", "1", "raw", "0", "raw", "255"});  // kvtpeer checks that each reply echoes its request
  ASSERT_EQ(s.code, 0) << s.Shown();
  EXPECT_EQ(s.replies, (std::vector<unsigned long>{0, 0, 0}));
  // The waiting line comes once at the start and once after each of the three requests, so 4 in
  // all. The last may be printed after the client has its reply, hence the wait instead of a plain
  // check.
  ASSERT_TRUE(kvttest::WaitUntil([&] { return Count(Console(), kWaiting) == 4; }));
  EXPECT_TRUE(InOrder(Console(), {kWaiting, "apiinit request\n", kWaiting, "unknown request\n", kWaiting,
                                  "unknown request\n", kWaiting}));
  EXPECT_EQ(Count(Texts(Trace(Pid())), "msg=0 rc=0 retpipe=\nmsg=0 rc=0 0\n"), 3u) << Texts(Trace(Pid()));
}

// A start above the interval limit changes nothing: no collector, no group
// enabled; a stop with no collector answers at once.
TEST_F(Daemon, RefusesAnIntervalAboveTheLimitAndChangesNothing) {
  // Both groups exist in the facility, so MEM stays out of the stream only if the refused start
  // did not enable it.
  json sc = Scenario({Group("CPU", 1, {{0, 4}}), Group("MEM", 2, {{6, 4}})}, {SetEvent(1, 1, 0, {5})});
  ASSERT_NO_FATAL_FAILURE(Launch(sc));
  Session s =
      Client({"start", "66", "1", "MEM", "open", "quiet", "800", "start", "1", "1", "CPU", "read", "stop", "stop"});
  ASSERT_EQ(s.code, 0) << s.Shown() << Console();
  // In order: the refused start with interval 66, the accepted start, the stop that ends the
  // collector, and the stop that finds none.
  EXPECT_EQ(s.replies, (std::vector<unsigned long>{CFG_RET_INTERVAL, 0, 0, 0}));
  ASSERT_EQ(s.streams.size(), 1u);
  EXPECT_TRUE(Same(s.streams[0], Stream(2000000, Cat({GroupBirth(3), Data(3, Out().U32(5).b)}))));
  // InOrder checks a sequence but not that nothing else was printed; the counts here and below
  // show that the refused start made no collector and the second stop reached none.
  EXPECT_EQ(Count(Console(), "Collector started"), 1u) << Console();
  EXPECT_TRUE(
      InOrder(Console(), {"apistart request\n", "apistart request\n", "\n Collector started, interval = 1 seconds\n",
                          "apistop request\n", "stop request received \n", "apistop request\n"}));
  EXPECT_EQ(Count(Console(), "stop request received"), 1u);
}

TEST_F(Daemon, RefusesAStartWhileCollectingAndTheCollectionGoesOn) {
  json sc = Scenario({Group("CPU", 1, {{0, 4}})}, {SetEvent(1, 1, 0, {5}), SetEvent(3, 1, 0, {9})});
  ASSERT_NO_FATAL_FAILURE(Launch(sc));
  // The second start asks for interval 2 while the client holds the first stream; post then lets
  // the collector go on. Had that start replaced the run, the second stream would carry a group
  // birth again.
  Session s = Client({"start", "1", "1", "CPU", "open", "read", "start", "2", "1", "CPU", "post", "read", "stop"});
  ASSERT_EQ(s.code, 0) << s.Shown() << Console();
  EXPECT_EQ(s.replies, (std::vector<unsigned long>{0, CFG_RET_COLLECTING, 0}));
  ASSERT_EQ(s.streams.size(), 2u);
  EXPECT_TRUE(Same(s.streams[0], Stream(2000000, Cat({GroupBirth(3), Data(3, Out().U32(5).b)}))));
  // The same run's next interval: no new births, the rise since the first stream.
  EXPECT_TRUE(Same(s.streams[1], Stream(1000000, Data(3, Out().U32(4).b))));
  EXPECT_EQ(Count(Console(), "Collector started"), 1u) << Console();
}

TEST_F(Daemon, AStartWhoseCollectorCannotStartFailsAndTheNextOneWorks) {
  json sc = Scenario({Group("CPU", 1, {{0, 4}})}, {SetEvent(1, 1, 0, {5})});
  // The fault has the form call@n=code: the first _beginthread fails with 8 and later calls work,
  // so the same daemon can serve the second start.
  ASSERT_NO_FATAL_FAILURE(Launch(sc, {}, {"KVT_FAULTS=_beginthread@1=8"}));
  Session s = Client({"start", "1", "1", "CPU", "start", "1", "1", "CPU", "open", "read", "stop"});
  ASSERT_EQ(s.code, 0) << s.Shown() << Console();
  EXPECT_EQ(s.replies, (std::vector<unsigned long>{CFG_RET_NOCOLLECTOR, 0, 0}));
  ASSERT_EQ(s.streams.size(), 1u);
  // The group birth is still in the first stream, so the failed start used up nothing that the
  // next run has to send.
  EXPECT_TRUE(Same(s.streams[0], Stream(2000000, Cat({GroupBirth(3), Data(3, Out().U32(5).b)}))));
  EXPECT_TRUE(InOrder(Texts(Trace(Pid())), {"error starting collector", "do persistent initialization"}));
}

// The stop's reply leaves only after the collector has ended (here it is in
// a real one-second sleep when the stop comes), and then the facility is
// deconfigured.
TEST_F(Daemon, AnswersAStopOnlyAfterTheCollectorEnded) {
  json sc = {{"groups", {Group("CPU", 1, {{0, 4}})}}};
  ASSERT_NO_FATAL_FAILURE(Launch(sc));
  // The peer is run directly and not through Client, so that the console can be read the moment
  // the second reply shows, while the peer may still be running.
  kvttest::Peer peer(kvttest::HelperPath("kvtpeer"), {"start", "1", "1", "CPU", "stop"});
  ASSERT_TRUE(kvttest::WaitUntil([&] { return Count(peer.child.Out(), "reply 0\n") == 2; }, std::chrono::seconds(20)))
      << peer.child.Out();
  // Read once, without waiting: a reply sent before the collector had seen the stop would show
  // here as a missing line.
  EXPECT_NE(Console().find("stop request received \n"), std::string::npos) << "the reply came first:\n" << Console();
  ASSERT_EQ(peer.End(), 0) << peer.child.Out();
  HEV hev = 0;
  ULONG ulCt = 0;
  ASSERT_EQ(DosOpenEventSem(KVT_SEM_STOP, &hev), NO_ERROR);
  EXPECT_EQ(DosQueryEventSem(hev, &ulCt), NO_ERROR);
  EXPECT_NE(ulCt, 0u) << "the collector posts the stop semaphore back";
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);

  std::vector<Entry> trace = Trace(Pid());
  ASSERT_FALSE(trace.empty());
  // The first trace entry comes from the main thread, which gives its tid; the collector is known
  // by its set-up entry.
  std::string mainTid = trace.front().tid, collectorTid;
  size_t stopAt = 0, deconfigureAt = 0;
  for (size_t i = 0; i < trace.size(); ++i) {
    if (trace[i].text == "do persistent initialization") collectorTid = trace[i].tid;
    // The trace shows a line end as a backslash and an n, two characters, so the text is matched
    // in that form. Index 0 serves as not found.
    if (trace[i].text == "received a stop request\\n") stopAt = i;
    // Only the first deconfiguration after the stop counts, as the exit routine traces the same
    // text.
    if (stopAt != 0 && deconfigureAt == 0 && trace[i].text == "deconfigure perfview") deconfigureAt = i;
  }
  ASSERT_NE(collectorTid, "");
  ASSERT_NE(stopAt, 0u) << Texts(trace);
  ASSERT_NE(deconfigureAt, 0u) << Texts(trace);
  EXPECT_EQ(trace[deconfigureAt].tid, mainTid);
  for (size_t i = deconfigureAt; i < trace.size(); ++i)
    EXPECT_NE(trace[i].tid, collectorTid) << "the collector still ran after the deconfiguration: " << trace[i].text;
  // Guards the two indexes below. The reply's entries must follow the deconfiguration directly,
  // with nothing between them.
  ASSERT_LT(deconfigureAt + 2, trace.size());
  EXPECT_EQ(trace[deconfigureAt + 1].text, "retpipe=");
  EXPECT_EQ(trace[deconfigureAt + 2].text, "0");
}

// ---- Fatal failures: the process ends with status 1 ---------------------------

TEST_F(Daemon, ASecondDaemonInTheNamespaceEndsAndTheFirstServesOn) {
  ASSERT_NO_FATAL_FAILURE(Launch(Scenario(json::array())));
  Child second = kvttest::Spawn({kvttest::BinPath("os2kvt")}, {}, kvttest::TempDir());
  std::string secondPid = std::to_string(second.pid);
  EXPECT_EQ(WaitEnd(second), 1) << second.Out();
  EXPECT_EQ(second.Out().find(kWaiting), std::string::npos);
  // Its exit routine was in place when the semaphore could not be made.
  EXPECT_TRUE(InOrder(Texts(Trace(secondPid)),
                      {"os2kvt started", "msg=21 rc=0", "deconfigure perfview", "os2kvt has terminated"}));
  PVOID pv = nullptr;
  // The marker still names the first daemon, so the second one's exit routine did not remove or
  // overwrite it.
  ASSERT_EQ(DosGetNamedSharedMem(&pv, KVT_SHM_RUNNING, PAG_READ), NO_ERROR);
  EXPECT_EQ(Le32(Bytes(static_cast<uint8_t *>(pv), static_cast<uint8_t *>(pv) + 4), 0),
            static_cast<uint32_t>(daemon_.pid));
  EXPECT_EQ(DosFreeMem(pv), NO_ERROR);
  Session s = Client({"raw", "1"});
  EXPECT_EQ(s.code, 0) << s.Shown();
  EXPECT_EQ(s.replies, (std::vector<unsigned long>{0}));
}

TEST_F(Daemon, ALogFileThatCannotBeOpenedEndsItBeforeAnyTrace) {
  std::string dir = kvttest::TempDir();
  ASSERT_EQ(mkdir((dir + "/perfdat.log").c_str(), 0700), 0);  // a directory: not even root appends to it
  // Spawned by hand because the directory in the log's place must exist before the daemon starts,
  // and this daemon never gets as far as its waiting line.
  std::string scenario = kvttest::WriteFile(dir, "scenario.json", Scenario(json::array()).dump());
  Child c = kvttest::Spawn({kvttest::BinPath("os2kvt"), "LOG=Y"}, {"KVT_SCENARIO=" + scenario}, dir);
  std::string pid = std::to_string(c.pid);
  EXPECT_EQ(WaitEnd(c), 1);
  // The first message has no line end, so the failure follows it on the same line.
  EXPECT_NE(c.Out().find("trace is onfailed to open the logfile\n"), std::string::npos) << c.Out();
  EXPECT_NE(c.Err().find("os2kvt: the log not opened: perfdat.log: Is a directory\n"), std::string::npos) << c.Err();
  EXPECT_EQ(c.Out().find(kWaiting), std::string::npos);
  // An empty trace shows that the log is opened before even the "os2kvt started" entry is written.
  EXPECT_EQ(Texts(Trace(pid)), "");
}

// The process ends, and says why on standard error (and in the marker, for
// its clients).
TEST_F(Daemon, ACollectorThatCannotSetUpOrReadItsQueueEndsTheProcess) {
  struct Case {
    const char *pszFaults;
    const char *pszMsg;
    const char *pszTold;
  };
  // The daemon creates four semaphores before the collector's queue
  // semaphore; the start request's reset of the client semaphore and the
  // set-up's of the wake semaphore come before the queue semaphore's first.
  for (Case c : {Case{"DosCreateEventSem@5=8", "15", "cannot create the counter message queue semaphore (rc=8)"},
                 Case{"DosAllocMem@1=8", "16", "cannot allocate the counter message queue buffer (rc=8)"},
                 Case{"DosResetEventSem@3=6", "17", "cannot reset the counter message queue semaphore (rc=6)"}}) {
    // Launch itself must succeed: the counted calls are first reached when a start request sets up
    // the collector.
    ASSERT_NO_FATAL_FAILURE(
        Launch(Scenario({Group("CPU", 1, {{0, 4}})}), {}, {std::string("KVT_FAULTS=") + c.pszFaults}));
    std::string pid = Pid();
    Client({"start", "1", "1", "CPU"});  // its reply may not come: the process can end first
    EXPECT_EQ(Ended(), 1) << c.pszFaults << "\n" << Console();
    // The trace entry carries rc=0 although the call failed with 8 or 6; the real code appears in
    // the message on standard error.
    EXPECT_TRUE(InOrder(Texts(Trace(pid)), {std::string("msg=") + c.pszMsg + " rc=0", "os2kvt has terminated"}))
        << c.pszFaults;
    EXPECT_NE(kvttest::ReadFile(daemon_.errPath).find(std::string("os2kvt: ") + c.pszTold + "\n"), std::string::npos)
        << kvttest::ReadFile(daemon_.errPath);
  }
}

}  // namespace
