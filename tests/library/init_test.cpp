// End to end, KvtApiInit: the first client starts the daemon and later ones
// start nothing, the two ways of starting it, two clients starting at once,
// a daemon that cannot be started or never comes up, and a service library
// that cannot be loaded.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "client_e2e.h"

namespace {

using namespace kvtclient;
using kvttest::Peer;

// Tells the two launch modes apart: a detached daemon must not put it in the client's output,
// while one in the foreground must.
constexpr char kBanner[] = "os2kvt: performance-counter collector\n";

// Resolves descriptor 1 through /proc. The error_code overload turns a vanished process into an
// empty string, so the comparison fails instead of an exception ending the test.
std::string StdoutOf(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/1", ec).string();
}

pid_t ParentOf(pid_t pid) {
  std::string stat = kvttest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name sits in parentheses and may itself hold spaces or a ')', so parsing starts
  // after the last one. From "12 (a) b) S 7 ..." this leaves "S 7 ...", which gives state S and
  // parent 7.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t ppid = 0;
  in >> state >> ppid;
  return ppid;
}

TEST_F(ClientTest, FirstInitStartsTheDaemonDetachedAndASecondStartsNothing) {
  // A value inherited from the shell that runs the tests would otherwise choose the launch mode.
  unsetenv("OS2KVTEXEC");
  // "hold" keeps this client alive, so its session and its daemon can be examined and the second
  // client below finds both still there.
  Peer first(kvttest::HelperPath("kvtclient"), {"init", "hold"});
  ASSERT_TRUE(first.Said("hold")) << first.child.Out() << first.child.Err();
  EXPECT_TRUE(InOrder(first.child.Out(), {"init 0\n"}));
  pid_t daemon = MarkerPid();
  // Must stop the test here: MarkerPid gives 0 without a marker, and getsid(0) would ask about the
  // test process itself.
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(Comm(daemon), "os2kvt");
  // Detached: a session of its own that it does not lead (so it can never
  // gain a terminal), /dev/null for its output, and not the client's child.
  EXPECT_NE(getsid(daemon), getsid(first.child.pid));
  EXPECT_NE(getsid(daemon), daemon);
  EXPECT_EQ(StdoutOf(daemon), "/dev/null");
  EXPECT_NE(ParentOf(daemon), first.child.pid);
  std::string firstPid = std::to_string(first.child.pid);
  std::string texts = Texts(ClientTrace(firstPid));
  // "api_init, wait 500 mills" is expected twice, before the launch and again after "goto lod",
  // because init goes back to waiting once it has started the daemon. The rc of the "bKvtInit="
  // line is 0 for the client that does the first-time step and 1 for later ones.
  EXPECT_TRUE(InOrder(
      texts,
      {"msg=0 rc=0 kvtclient.trc\n", "msg=0 rc=0 new one\n", "msg=0 rc=0 api_init, wait 500 mills\n",
       "msg=0 rc=0 api init, get access to shared memory area\n", "msg=0 rc=0 start kvt in background\n",
       "msg=0 rc=0 xkvt started in background\n", "msg=0 rc=0 goto lod\n", "msg=0 rc=0 api_init, wait 500 mills\n",
       "msg=0 rc=0 return from api init\n", "msg=0 rc=0 bKvtInit=\n", "msg=0 rc=0 first time init\n"}));
  // The ordered match would not notice a second launch, so the count pins it to one. The short
  // text covers background and foreground starts alike.
  EXPECT_EQ(Count(texts, "start kvt"), 1u) << texts;

  Outcome second = Client({"init", "marker"});
  EXPECT_EQ(second.code, 0) << second.out;
  EXPECT_EQ(Word(second.out, "init"), "0");
  // The same pid as before shows that the second client attached to the existing daemon and did
  // not replace it.
  EXPECT_EQ(Word(second.out, "marker"), std::to_string(daemon));
  std::string secondTexts = Texts(ClientTrace(second.pid));
  EXPECT_TRUE(InOrder(secondTexts, {"api init, get access to shared memory area\n", "return from api init\n",
                                    "msg=0 rc=1 bKvtInit=\n"}));
  EXPECT_EQ(Count(secondTexts, "start kvt"), 0u) << secondTexts;
  EXPECT_EQ(Count(secondTexts, "first time init"), 0u) << secondTexts;
  EXPECT_EQ(Count(secondTexts, "goto lod"), 0u) << secondTexts;
  // The end of the second client ended the daemon.
  EXPECT_TRUE(kvttest::WaitUntil([&] { return !Running(daemon); }));
  // The first client is still there to be killed, so it outlived the daemon that the second one's
  // end took down.
  EXPECT_EQ(first.Kill(SIGTERM), 128 + SIGTERM);
}

struct LaunchCase {
  const char *pszName;
  const char *pszValue;  // OS2KVTEXEC, or null for unset
  bool bDetached;
  // Given without prefix and newline, which the test adds: "goto lod" is searched for as "msg=0
  // rc=0 goto lod\n".
  std::vector<std::string> texts;  // in this order in the trace
  // Goes straight to std::string::find, so it must not be null.
  const char *pszNever;            // a text that must not appear
};
// googletest finds this overload by argument-dependent lookup and shows the case's name in
// messages instead of the struct's raw bytes.
void PrintTo(const LaunchCase &c, std::ostream *os) { *os << c.pszName; }

class Launches : public ClientTest, public testing::WithParamInterface<LaunchCase> {};

TEST_P(Launches, FollowOs2kvtexec) {
  const LaunchCase &lc = GetParam();
  std::vector<std::string> env;
  unsetenv("OS2KVTEXEC");
  // Null pushes nothing, which together with the unsetenv above leaves the client without the
  // variable.
  if (lc.pszValue != nullptr) env.push_back(std::string("OS2KVTEXEC=") + lc.pszValue);
  Peer client(kvttest::HelperPath("kvtclient"), {"init", "hold"}, env);
  ASSERT_TRUE(client.Said("hold")) << client.child.Out() << client.child.Err();
  pid_t daemon = MarkerPid();
  ASSERT_GT(daemon, 0);
  std::string texts = Texts(ClientTrace(std::to_string(client.child.pid)));
  std::vector<std::string> want;
  for (const std::string &t : lc.texts) want.push_back("msg=0 rc=0 " + t + "\n");
  EXPECT_TRUE(InOrder(texts, want));
  EXPECT_EQ(texts.find(lc.pszNever), std::string::npos) << texts;
  if (lc.bDetached) {
    EXPECT_NE(getsid(daemon), getsid(client.child.pid));
    EXPECT_NE(getsid(daemon), daemon);
    EXPECT_EQ(StdoutOf(daemon), "/dev/null");
    EXPECT_EQ(client.child.Out().find(kBanner), std::string::npos);
  } else {
    // On the caller's terminal: its session, its standard output.
    EXPECT_EQ(getsid(daemon), getsid(client.child.pid));
    // The daemon's descriptor 1 leads to the very file that collects the client's output, so it
    // was inherited and not redirected.
    EXPECT_EQ(StdoutOf(daemon), client.child.outPath);
    // Waits rather than looking once, because the daemon writes its banner independently of the
    // client's "hold".
    EXPECT_TRUE(kvttest::WaitOutput(client.child, kBanner));
  }
  // Holds in both modes: even a foreground daemon shares the session and output but is not the
  // client's child.
  EXPECT_NE(ParentOf(daemon), client.child.pid);
  EXPECT_EQ(client.Kill(SIGTERM), 128 + SIGTERM);
  EXPECT_TRUE(kvttest::WaitUntil([&] { return !Running(daemon); }));
}

// The value is case-sensitive: "F" and "Foreground" choose the foreground, "f" the background. A
// background start with the variable set reports "kvt started", one without it "xkvt started",
// hence "xkvt" as the text that must not appear.
INSTANTIATE_TEST_SUITE_P(
    Os2kvtexec, Launches,
    testing::Values(
        LaunchCase{"Unset", nullptr, true, {"start kvt in background", "xkvt started in background"}, "foreground"},
        LaunchCase{"CapitalF", "F", false, {"start kvt in foreground", "goto lod"}, "background"},
        LaunchCase{"Foreground", "Foreground", false, {"start kvt in foreground", "goto lod"}, "background"},
        LaunchCase{"SmallF", "f", true, {"start kvt in background", "kvt started in background"}, "xkvt"},
        LaunchCase{"Empty", "", true, {"start kvt in background", "kvt started in background"}, "xkvt"}),
    [](const testing::TestParamInfo<LaunchCase> &c) { return c.param.pszName; });

TEST_F(ClientTest, ClientsStartingTogetherStartOneDaemon) {
  constexpr int kClients = 4;
  std::vector<std::unique_ptr<Peer>> peers;
  // Every client is started before the loop below waits for the first, so that their inits can
  // overlap.
  for (int i = 0; i < kClients; ++i)
    peers.push_back(
        std::make_unique<Peer>(kvttest::HelperPath("kvtclient"), std::vector<std::string>{"init", "marker", "hold"}));
  std::string marker;
  for (auto &p : peers) {
    ASSERT_TRUE(p->Said("hold")) << p->child.Out() << p->child.Err();
    EXPECT_EQ(Word(p->child.Out(), "init"), "0");
    // The first client's marker becomes the reference that the others must match.
    if (marker.empty()) marker = Word(p->child.Out(), "marker");
    EXPECT_EQ(Word(p->child.Out(), "marker"), marker);
  }
  std::string texts = Texts(ClientTrace());
  EXPECT_EQ(Count(texts, "start kvt in background"), 1u) << texts;
  EXPECT_EQ(Count(texts, "first time init"), 1u) << texts;
  // Of the 4 clients one does the first-time step and the other 3 must see it done, so rc=1 is due
  // three times.
  EXPECT_EQ(Count(texts, "msg=0 rc=1 bKvtInit="), static_cast<size_t>(kClients - 1)) << texts;
  // The clients' trace shows just what they launched; the daemon's own trace shows how many came
  // up.
  std::string daemonTexts = Daemon::Texts(TraceEntries());
  EXPECT_EQ(Count(daemonTexts, "os2kvt started"), 1u) << daemonTexts;
  for (auto &p : peers) p->Kill(SIGTERM);
}

TEST_F(ClientTest, ADaemonThatIsRunningIsUsedAsItIs) {
  // A fatal failure inside Launch returns from Launch alone; this wrapper makes it end the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(Launch(RisingCpu()));
  Outcome r = Client({"init", "marker"});
  EXPECT_EQ(Word(r.out, "init"), "0") << r.out;
  EXPECT_EQ(Word(r.out, "marker"), Pid());
  std::string texts = Texts(ClientTrace(r.pid));
  // One wait instead of the two of a launch: the marker is there at the first look.
  EXPECT_EQ(Count(texts, "api_init, wait 500 mills"), 1u) << texts;
  EXPECT_EQ(Count(texts, "start kvt"), 0u) << texts;
  // Its end ended the daemon it used.
  EXPECT_EQ(Ended(), 128 + SIGTERM);
}

// A library of its own in a directory without bin/ beside it: the daemon
// is then looked for on PATH.
class LaunchFailures : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    root_ = kvttest::TempDir();
    std::filesystem::create_directories(root_ + "/lib");
    // The client must load this copy, since the search for the daemon begins at the library's own
    // directory. Tests that want a program beside it add bin/ themselves.
    kvttest::CopyApiLibrary(root_ + "/lib");
  }
  // Builds the client's environment, with path as the whole of PATH. It also removes OS2KVTEXEC
  // from the test's own environment, so a null pszExec really means unset.
  std::vector<std::string> Env(const std::string &path, const char *pszExec) {
    std::vector<std::string> env{"LD_LIBRARY_PATH=" + root_ + "/lib", "PATH=" + path};
    unsetenv("OS2KVTEXEC");
    if (pszExec != nullptr) env.push_back(std::string("OS2KVTEXEC=") + pszExec);
    return env;
  }
  std::string root_;
};

struct FailureCase {
  const char *pszName;
  const char *pszExec;  // OS2KVTEXEC or null
  bool bBadProgram;     // bin/os2kvt exists but cannot be executed
  std::vector<std::string> texts;
};
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.pszName; }

class FailedLaunches : public LaunchFailures, public testing::WithParamInterface<FailureCase> {};

// The client ends with status 1 (not 0: a failure must not look like
// success) after the line on its standard output.
TEST_P(FailedLaunches, PrintTheLineAndEndTheClientWithStatus1) {
  const FailureCase &fc = GetParam();
  if (fc.bBadProgram) {
    std::filesystem::create_directories(root_ + "/bin");
    // Plain text with execute permission: the file is found and may be run, but execve refuses its
    // format. The failure thus comes from the exec and not from the lookup.
    kvttest::WriteFile(root_ + "/bin", "os2kvt", "not a program\n");
    chmod((root_ + "/bin/os2kvt").c_str(), 0755);
  }
  Outcome r = Client({"init", "marker"}, Env("", fc.pszExec));
  EXPECT_EQ(r.code, 1) << r.out;
  // Compares the whole output: had KvtApiInit returned, the client's "init" and "marker" lines
  // would follow.
  EXPECT_EQ(r.out, "Error loading os2kvt.exe\n");
  std::string texts = Texts(ClientTrace(r.pid));
  std::vector<std::string> want;
  for (const std::string &t : fc.texts) want.push_back("msg=0 rc=0 " + t + "\n");
  EXPECT_TRUE(InOrder(texts, want));
  EXPECT_EQ(texts.find("started in background"), std::string::npos) << texts;
  EXPECT_EQ(MarkerPid(), 0);
}

// "error loading kvt" is expected in the background cases that set the variable; the unset and
// foreground cases list just the start line.
INSTANTIATE_TEST_SUITE_P(
    Launch, FailedLaunches,
    testing::Values(FailureCase{"NotFoundUnset", nullptr, false, {"start kvt in background"}},
                    FailureCase{"NotFoundSet", "b", false, {"start kvt in background", "error loading kvt"}},
                    FailureCase{"NotFoundForeground", "F", false, {"start kvt in foreground"}},
                    FailureCase{"ExecFails", "b", true, {"start kvt in background", "error loading kvt"}}),
    [](const testing::TestParamInfo<FailureCase> &c) { return c.param.pszName; });

TEST_F(LaunchFailures, TheDaemonIsFoundOnPath) {
  std::string bin = std::filesystem::path(kvttest::BinPath("os2kvt")).parent_path().string();
  // With root_ "/r" and bin "/b", PATH is ":/r:/b". The search has to get past an empty entry and
  // a directory without os2kvt before it reaches the real one.
  Outcome r = Client({"init", "marker"}, Env(":" + root_ + ":" + bin, nullptr));
  EXPECT_EQ(Word(r.out, "init"), "0") << r.out;
  // The leading "0" keeps stol from throwing when the word is missing: "" becomes 0 and fails the
  // check below, while "123" becomes "0123", still 123 in base 10.
  pid_t daemon = static_cast<pid_t>(std::stol("0" + Word(r.out, "marker")));
  EXPECT_GT(daemon, 0) << r.out;
  EXPECT_TRUE(kvttest::WaitUntil([&] { return !Running(daemon); }));
}

// A program that starts but never makes the marker: the wait ends.
TEST_F(LaunchFailures, TheWaitForTheMarkerIsBounded) {
  std::filesystem::create_directories(root_ + "/bin");
  // A real executable under the daemon's name, so the launch itself succeeds and the wait is what
  // fails.
  std::filesystem::create_symlink(kvttest::HelperPath("kvtclient"), root_ + "/bin/os2kvt");
  std::vector<std::string> env = Env("", nullptr);
  // Shortens the wait for the test; the same 1500 comes back as the rc of the "no daemon came up"
  // line.
  env.push_back("KVT_INIT_TIMEOUT_MS=1500");
  Outcome r = Client({"init", "start", "1", "1", "CPU"}, env);
  // Unlike a failed launch, a timeout is returned to the caller: the client runs on, its start is
  // refused, and it ends normally.
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Word(r.out, "init"), std::to_string(KVTAPI_ERR_INIT_TIMEOUT)) << r.out;
  EXPECT_EQ(Word(r.out, "start"), std::to_string(KVTAPI_ERR_NOT_READY)) << r.out;
  std::string texts = Texts(ClientTrace(r.pid));
  EXPECT_TRUE(InOrder(texts, {"xkvt started in background\n", "goto lod\n", "msg=0 rc=1500 no daemon came up"}));
  // Waiting again must not launch again.
  EXPECT_EQ(Count(texts, "start kvt in background"), 1u) << texts;
}

struct SvclibCase {
  const char *pszName;
  const char *pszFaults;  // KVT_FAULTS of the first client
  // Searched for exactly as written, so prefix and newline belong in the text, unlike in the
  // launch cases above.
  std::vector<std::string> texts;
};
void PrintTo(const SvclibCase &c, std::ostream *os) { *os << c.pszName; }

class SvclibFailures : public ClientTest, public testing::WithParamInterface<SvclibCase> {};

// The first client gets 7 and cannot send; a second one returns 0 at once
// and looks CallPipe up for itself.
TEST_P(SvclibFailures, FailTheFirstTimeStepOnly) {
  const SvclibCase &sc = GetParam();
  std::string scenario = ScenarioEnv(RisingCpu());
  // The faults go into this client's environment alone. It holds so that the daemon it started is
  // still running, with the first-time step already taken, when the second client comes.
  Peer first(kvttest::HelperPath("kvtclient"), {"init", "start", "1", "1", "CPU", "stop", "hold"},
             {scenario, std::string("KVT_FAULTS=") + sc.pszFaults});
  ASSERT_TRUE(first.Said("hold")) << first.child.Out() << first.child.Err();
  EXPECT_EQ(Word(first.child.Out(), "init"), "7");
  EXPECT_EQ(Word(first.child.Out(), "start"), std::to_string(KVTAPI_ERR_NOT_READY));
  // Start is refused before any semaphore or buffer is opened, so all three are 0, and stop gives
  // the same 127 as start.
  EXPECT_TRUE(InOrder(first.child.Out(), {"start 127 client=0 server=0 buffer=0\n", "stop 127\n"}));
  std::string texts = Texts(ClientTrace(std::to_string(first.child.pid)));
  EXPECT_TRUE(InOrder(texts, sc.texts)) << texts;

  Outcome second = Client({"init", "start", "1", "1", "CPU", "read", "1", "stop"}, {scenario});
  EXPECT_EQ(second.code, 0) << second.Shown();
  EXPECT_EQ(Word(second.out, "init"), "0");
  EXPECT_EQ(Word(second.out, "start"), "0") << second.Shown();
  // A stream actually read shows that the second client's CallPipe works, beyond the return codes.
  EXPECT_EQ(second.Streams().size(), 1u);
  std::string secondTexts = Texts(ClientTrace(second.pid));
  EXPECT_TRUE(InOrder(secondTexts, {"msg=0 rc=1 bKvtInit=\n", "enter kvtapistart\n"})) << secondTexts;
  EXPECT_EQ(Count(secondTexts, "first time init"), 0u);
  first.Kill(SIGTERM);
}

// Both cases look the same to the caller; the trace tells them apart. The number after "=" in the
// fault is the rc traced: "DosLoadModule@1=126" gives "rc=126".
INSTANTIATE_TEST_SUITE_P(
    FirstTime, SvclibFailures,
    testing::Values(SvclibCase{"LoadFails", "DosLoadModule@1=126", {"first time init\n", "msg=0 rc=0 rc=126\n"}},
                    SvclibCase{"NoCallPipe",
                               "DosQueryProcAddr@1=127",
                               {"first time init\n", "error getting CallPipe addr\n", "msg=0 rc=0 rc=127\n"}}),
    [](const testing::TestParamInfo<SvclibCase> &c) { return c.param.pszName; });

}  // namespace
