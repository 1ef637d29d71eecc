// Attacks on the daemon by careless or crashing clients of its own user:
// clients that connect and say nothing, leave before their reply, send a
// short request after a long one, or are killed while their collection
// runs; and what a client process hands the daemon it starts (descriptors,
// a PATH that names the current directory). Each checks the sound outcome:
// the server goes on, the namespace is usable again, nothing leaks.
#include <sys/wait.h>

#include <filesystem>
#include <memory>

#include "client_e2e.h"

namespace {

using namespace kvtclient;
using kvttest::Peer;

bool Alive(pid_t pid) { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

// A raw client of the configuration pipe (pipepeer's steps).
std::unique_ptr<Peer> Raw(const std::vector<std::string> &steps) {
  std::vector<std::string> args{"client", kvttest::ObjectPath(KVT_PIPE_CFG)};
  args.insert(args.end(), steps.begin(), steps.end());
  return std::make_unique<Peer>(kvttest::HelperPath("pipepeer"), args);
}

class ServerAttacks : public Daemon {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Launch(Scenario({Group("CPU", 1, {{0, 4}})}))); }
  std::string DaemonTrace() { return Texts(Trace(Pid())); }
};

// It holds the server only until its read time-out: the next client is
// served while the silent one still holds its connection.
TEST_F(ServerAttacks, ASilentClientIsDroppedAndTheNextOneIsServed) {
  auto silent = Raw({"sleep:30000"});
  ASSERT_TRUE(silent->Said("connected")) << silent->child.Out();
  Session s = Client({"raw", "1"});
  EXPECT_EQ(s.code, 0) << s.Shown();
  EXPECT_EQ(s.replies, (std::vector<unsigned long>{0}));
  EXPECT_TRUE(Alive(silent->child.pid)) << "served only after the silent client went";
  EXPECT_NE(DaemonTrace().find("no request came in time: the connection is dropped"), std::string::npos)
      << DaemonTrace();
  EXPECT_TRUE(Alive(daemon_.pid));
}

// One hangs up while it is served, without a request; one queued behind it
// sends its request and leaves before the reply. Neither ends the daemon.
TEST_F(ServerAttacks, ClientsThatLeaveEarlyEndOnlyTheirOwnConnection) {
  auto hangsUp = Raw({"sleep:1000"});
  ASSERT_TRUE(hangsUp->Said("connected")) << hangsUp->child.Out();
  auto givesUp = Raw({"send:4096:3"});
  EXPECT_EQ(givesUp->End(), 0) << givesUp->child.Out();
  EXPECT_EQ(hangsUp->End(), 0) << hangsUp->child.Out();
  Session s = Client({"raw", "1"});
  EXPECT_EQ(s.replies, (std::vector<unsigned long>{0})) << s.Shown();
  std::string trace = DaemonTrace();
  EXPECT_TRUE(InOrder(trace, {"the client left without a request", "the client left before its reply", "retpipe="}))
      << trace;
  EXPECT_TRUE(Alive(daemon_.pid));
}

// The reply comes from the buffer the request was read into: nothing of an
// earlier client's longer request may show behind a short one.
TEST_F(ServerAttacks, AShortRequestsReplyHoldsNothingOfTheRequestBefore) {
  auto first = Raw({"send:4096:3", "recv:3"});
  ASSERT_TRUE(first->Said("recv 4096 bad")) << first->child.Out();  // bad: its first ULONG is the return value
  // Pattern seed 223 makes a 1-byte message of code 1 (initialise).
  auto second = Raw({"send:1:223", "recvclean"});
  EXPECT_TRUE(second->Said("recv 4096 clean")) << second->child.Out();
}

// Killed outright, the client's exit routine never runs: the daemon sees
// the end of the process that started the collection, stops it and ends,
// and the namespace takes a new daemon at once.
TEST_F(ClientTest, ACollectionWhoseClientWasKilledStopsAndTheDaemonEnds) {
  Peer client(kvttest::HelperPath("kvtclient"), {"init", "marker", "start", "1", "1", "CPU", "read", "1", "hold"},
              {ScenarioEnv(RisingCpu())});
  ASSERT_TRUE(client.Said("hold")) << client.child.Out();
  pid_t daemon = static_cast<pid_t>(std::stol(std::string("0").append(Word(client.child.Out(), "marker"))));
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(client.Kill(SIGKILL), 128 + SIGKILL);
  EXPECT_TRUE(kvttest::WaitUntil([&] { return !Running(daemon); })) << "the daemon still runs";
  std::string trace = Texts(TraceEntries());
  EXPECT_TRUE(InOrder(trace, {"the client that started the collection ended without a stop", "deconfigure perfview",
                              "os2kvt has terminated"}))
      << trace;
  Outcome r = Client({"init", "start", "1", "1", "CPU", "read", "1", "stop"}, {ScenarioEnv(RisingCpu())});
  EXPECT_EQ(Word(r.out, "start"), "0") << r.out;
  EXPECT_EQ(Word(r.out, "stop"), "0") << r.out;
}

// The collector's sleep ends on a stop: a stop in a 60-second interval does
// not wait for the interval's end.
TEST_F(ClientTest, AStopDuringALongIntervalReturnsWithoutWaitingForIt) {
  Outcome r = Client({"init", "start", "60", "1", "CPU", "stamp", "stop", "stamp"}, {ScenarioEnv(RisingCpu("real"))});
  ASSERT_EQ(Word(r.out, "stop"), "0") << r.out;
  long msStop = std::stol(Word(r.out, "stamp", 1)) - std::stol(Word(r.out, "stamp", 0));
  EXPECT_LT(msStop, 20000) << r.out;
}

// A descriptor the application left open across exec does not reach the
// daemon it starts.
TEST_F(ClientTest, TheDaemonInheritsNoDescriptorOfTheApplication) {
  std::string file = kvttest::WriteFile(kvttest::TempDir(), "application-file", "x");
  Peer client(kvttest::HelperPath("kvtclient"), {"openfd", file, "init", "marker", "hold"}, {ScenarioEnv(RisingCpu())});
  ASSERT_TRUE(client.Said("hold")) << client.child.Out();
  ASSERT_NE(Word(client.child.Out(), "openfd"), "-1");
  pid_t daemon = static_cast<pid_t>(std::stol(std::string("0").append(Word(client.child.Out(), "marker"))));
  ASSERT_GT(daemon, 0);
  std::string fds;
  for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon) + "/fd")) {
    std::error_code ec;
    fds += std::filesystem::read_symlink(e.path(), ec).string() + "\n";
  }
  EXPECT_EQ(fds.find(file), std::string::npos) << fds;
}

// PATH=bin names a directory below the current one: it is not searched,
// as empty entries are not.
TEST_F(ClientTest, ARelativePathEntryIsNotSearched) {
  std::string root = kvttest::TempDir(), cwd = kvttest::TempDir();
  std::filesystem::create_directories(root + "/lib");
  kvttest::CopyApiLibrary(root + "/lib");
  std::filesystem::create_directories(cwd + "/bin");
  kvttest::WriteFile(cwd + "/bin", "os2kvt", "#!/bin/sh\ntouch ran\n");
  std::filesystem::permissions(cwd + "/bin/os2kvt", std::filesystem::perms::owner_all);
  kvttest::Child c = kvttest::Spawn({kvttest::HelperPath("kvtclient"), "init"},
                                    {"LD_LIBRARY_PATH=" + root + "/lib", "PATH=bin:./bin"}, cwd);
  EXPECT_EQ(WaitEnd(c), 1);
  EXPECT_EQ(c.Out(), "Error loading os2kvt.exe\n");
  EXPECT_FALSE(kvttest::Exists(cwd + "/ran")) << "the program below the current directory ran";
}

}  // namespace
