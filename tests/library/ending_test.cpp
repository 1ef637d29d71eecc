// End to end, the end of the daemon with its clients: any client's end
// ends it, however the client ends; a daemon killed outright is replaced,
// a client killed outright leaves it working; and a marker whose id names
// some other process never has that process killed.
#include <filesystem>

#include "client_e2e.h"

namespace {

using namespace kvtclient;
using kvttest::Peer;

struct EndCase {
  const char *pszName;
  std::vector<std::string> tail;  // the first client's steps after "init", "waitfile go"
  int sig;                        // sent to it instead of the file, or 0
  int code;                       // its exit code
};
void PrintTo(const EndCase &c, std::ostream *os) { *os << c.pszName; }

class ClientEnds : public ClientTest, public testing::WithParamInterface<EndCase> {};

TEST_P(ClientEnds, EndTheDaemonAndTheOtherClientsNextCallFails) {
  const EndCase &ec = GetParam();
  std::string dir = kvttest::TempDir();
  std::string scenario = ScenarioEnv(RisingCpu());
  std::vector<std::string> steps{"init", "waitfile", dir + "/go"};
  steps.insert(steps.end(), ec.tail.begin(), ec.tail.end());
  Peer ending(kvttest::HelperPath("kvtclient"), steps, {scenario});
  ASSERT_TRUE(ending.Said("init 0")) << ending.child.Out();
  Peer other(kvttest::HelperPath("kvtclient"),
             {"init", "start", "1", "1", "CPU", "read", "1", "waitfile", dir + "/next", "quiet", "1000", "stop"},
             {scenario});
  ASSERT_TRUE(other.Said("read 1")) << other.child.Out();
  pid_t daemon = MarkerPid();
  ASSERT_GT(daemon, 0);

  if (ec.sig != 0)
    kill(ending.child.pid, ec.sig);
  else
    kvttest::WriteFile(dir, "go", "");
  EXPECT_EQ(ending.End(), ec.code);
  EXPECT_TRUE(kvttest::WaitUntil([&] { return !Running(daemon); }));
  EXPECT_EQ(MarkerPid(), 0);

  kvttest::WriteFile(dir, "next", "");
  EXPECT_EQ(other.End(), 0) << other.child.Out();
  // Its client semaphore is never posted again; the stop finds no pipe.
  EXPECT_TRUE(InOrder(other.child.Out(), {"quiet 0\n", "stop 2\n"}));
}

INSTANTIATE_TEST_SUITE_P(Ways, ClientEnds,
                         testing::Values(EndCase{"NormalExit", {"exit", "0"}, 0, 0},
                                         EndCase{"DosExit", {"dosexit", "3"}, 0, 3},
                                         EndCase{"Sigterm", {}, SIGTERM, 128 + SIGTERM},
                                         EndCase{"Sigint", {}, SIGINT, 128 + SIGINT},
                                         EndCase{"Sighup", {}, SIGHUP, 128 + SIGHUP}),
                         [](const testing::TestParamInfo<EndCase> &c) { return c.param.pszName; });

TEST_F(ClientTest, ADaemonKilledOutrightIsReplacedByTheNextInit) {
  std::string scenario = ScenarioEnv(RisingCpu());
  Peer holder(kvttest::HelperPath("kvtclient"), {"init", "hold"}, {scenario});
  ASSERT_TRUE(holder.Said("hold")) << holder.child.Out();
  pid_t first = MarkerPid();
  ASSERT_GT(first, 0);
  kill(first, SIGKILL);
  ASSERT_TRUE(kvttest::WaitUntil([&] { return !Running(first); }));

  Outcome r = Client({"init", "marker", "start", "1", "1", "CPU", "read", "1", "stop"}, {scenario});
  ASSERT_EQ(r.code, 0) << r.Shown();
  EXPECT_EQ(Word(r.out, "init"), "0");
  std::string second = Word(r.out, "marker");
  EXPECT_NE(second, std::to_string(first));
  EXPECT_NE(second, "absent");
  EXPECT_TRUE(InOrder(r.out, {"start 0 ", "read 1\n", "stop 0\n"}));
  EXPECT_EQ(Count(Texts(ClientTrace(r.pid)), "start kvt in background"), 1u);
  holder.Kill(SIGTERM);
}

// Nobody ends the daemon; the next client uses it, starting afresh (its
// first-time step runs again: no process held the library's state).
TEST_F(ClientTest, AClientKilledOutrightLeavesAWorkingDaemon) {
  std::string scenario = ScenarioEnv(RisingCpu());
  Peer killed(kvttest::HelperPath("kvtclient"), {"init", "hold"}, {scenario});
  ASSERT_TRUE(killed.Said("hold")) << killed.child.Out();
  pid_t daemon = MarkerPid();
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(killed.Kill(SIGKILL), 128 + SIGKILL);
  EXPECT_TRUE(Running(daemon));

  Outcome r = Client({"init", "marker", "start", "1", "1", "CPU", "read", "1", "stop"}, {scenario});
  ASSERT_EQ(r.code, 0) << r.Shown();
  EXPECT_EQ(Word(r.out, "marker"), std::to_string(daemon));
  EXPECT_EQ(Word(r.out, "start"), "0");
  std::string texts = Texts(ClientTrace(r.pid));
  EXPECT_EQ(Count(texts, "start kvt"), 0u) << texts;
  EXPECT_TRUE(InOrder(texts, {"msg=0 rc=0 bKvtInit=\n", "first time init\n"})) << texts;
  EXPECT_TRUE(kvttest::WaitUntil([&] { return !Running(daemon); }));
}

struct RecycledCase {
  const char *pszName;
  bool bCreatorDies;   // the marker goes stale before the client ends
  size_t nKillErrors;  // "error killing os2kvt" entries
};
void PrintTo(const RecycledCase &c, std::ostream *os) { *os << c.pszName; }

class RecycledIds : public ClientTest, public testing::WithParamInterface<RecycledCase> {};

// A marker whose id names a process that is no daemon of the namespace:
// the client's end leaves that process alone.
TEST_P(RecycledIds, AreNeverKilled) {
  const RecycledCase &rc = GetParam();
  Peer victim(kvttest::HelperPath("kvtclient"), {"hold"});
  ASSERT_TRUE(victim.Said("hold"));
  Peer fake(kvttest::HelperPath("kvtclient"), {"fakemarker", std::to_string(victim.child.pid), "hold"});
  ASSERT_TRUE(fake.Said("hold")) << fake.child.Out();
  std::string dir = kvttest::TempDir();
  Peer client(kvttest::HelperPath("kvtclient"), {"init", "waitfile", dir + "/go"});
  ASSERT_TRUE(client.Said("init 0")) << client.child.Out();
  if (rc.bCreatorDies) fake.Kill(SIGKILL);
  std::string pid = std::to_string(client.child.pid);
  kvttest::WriteFile(dir, "go", "");
  EXPECT_EQ(client.End(), 0);
  EXPECT_TRUE(Running(victim.child.pid));
  std::string texts = Texts(ClientTrace(pid));
  EXPECT_EQ(Count(texts, "start kvt"), 0u) << texts;
  EXPECT_EQ(Count(texts, "error killing os2kvt"), rc.nKillErrors) << texts;
}

INSTANTIATE_TEST_SUITE_P(Markers, RecycledIds,
                         testing::Values(RecycledCase{"NamingAnotherProcess", false, 1},
                                         RecycledCase{"OfADeadCreator", true, 0}),
                         [](const testing::TestParamInfo<RecycledCase> &c) { return c.param.pszName; });

}  // namespace
