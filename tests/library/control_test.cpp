// End to end, KvtApiStart and KvtApiStop: the buffer and both handles, the
// streams a reading loop gets, when the first buffer comes and how soon a
// stop returns, and every way a call fails.
#include "client_e2e.h"

namespace {

using namespace kvtclient;
using kvttest::Peer;

// The streams of RisingCpu read from the start of a collection.
const std::vector<Bytes> kRisingStreams = {FromHex("18000000 80841e00 0100 0300 00000000 0300 05000000 ffff"),
                                           FromHex("10000000 40420f00 0300 07000000 ffff"),
                                           FromHex("0a000000 40420f00 ffff")};

TEST_F(ClientTest, StartHandsOverTheBufferAndBothHandlesAndTheLoopReadsTheScenario) {
  Outcome r = Client({"init", "start", "1", "1", "CPU", "read", "3", "stop"}, {ScenarioEnv(RisingCpu())});
  ASSERT_EQ(r.code, 0) << r.Shown();
  EXPECT_TRUE(InOrder(r.out, {"init 0\n", kStartLines[0], kStartLines[1], kStartLines[2], kStartLines[3],
                              kStartLines[4], "start 0 client=", "read 3\n", "stop 0\n"}));
  EXPECT_NE(Word(r.out, "start"), "");
  EXPECT_EQ(r.out.find("client=0 "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("server=0 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("buffer=1\n"), std::string::npos) << r.out;
  std::vector<Bytes> streams = r.Streams();
  ASSERT_EQ(streams.size(), kRisingStreams.size()) << r.Shown();
  for (size_t i = 0; i < streams.size(); ++i) EXPECT_TRUE(Same(streams[i], kRisingStreams[i])) << "stream " << i;
  EXPECT_TRUE(InOrder(Texts(ClientTrace(r.pid)), {"msg=0 rc=0 enter kvtapistart\n", "msg=0 rc=0 enter kvtapistop\n"}));
}

// With real one-second sleeps: the first collection's first buffer comes
// after about two intervals, a stop returns within about one, and the next
// collection of the same daemon publishes from its first interval.
TEST_F(ClientTest, BuffersComeOnTimeAndStopReturnsWithinAnInterval) {
  Outcome r = Client({"init", "start", "1",     "1", "CPU", "stamp", "read",  "1",    "stamp", "read",  "1",   "stamp",
                      "stop", "stamp", "start", "1", "1",   "CPU",   "stamp", "read", "1",     "stamp", "stop"},
                     {ScenarioEnv(RisingCpu("real"))});
  ASSERT_EQ(r.code, 0) << r.Shown();
  EXPECT_EQ(Word(r.out, "start", 0), "0");
  EXPECT_EQ(Word(r.out, "start", 1), "0");
  EXPECT_TRUE(InOrder(r.out, {"stop 0\n", "stop 0\n"}));
  std::vector<long> ms;
  for (int i = 0; i < 6; ++i) ms.push_back(std::stol("0" + Word(r.out, "stamp", i)));
  EXPECT_GT(ms[1] - ms[0], 1500) << r.out;  // two intervals, not one
  EXPECT_LT(ms[1] - ms[0], 4000) << r.out;
  EXPECT_LT(ms[3] - ms[2], 2500) << r.out;  // the stop
  EXPECT_GT(ms[5] - ms[4], 500) << r.out;   // the next collection: one interval
  EXPECT_LT(ms[5] - ms[4], 1500) << r.out;
}

// No daemon behind the pipe: the pipe's error (the platform's
// ERROR_FILE_NOT_FOUND) as the result, a message number and an rc.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Entries of namespace ns in the object directory.
size_t NamespaceObjects(const std::string &ns) { return kvttest::NamespaceEntries(ns).size(); }

size_t Descriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    ++n;
  return n;
}

// Collection after collection in one client: every start opens the buffer
// and both semaphores again, and nothing of it piles up in the client, the
// daemon or the object directory.
TEST_F(ClientTest, StartStopCyclesKeepDescriptorsAndObjectsFlat) {
  const int kCycles = 24;
  std::vector<std::string> steps{"init", "marker"};
  for (int i = 0; i < kCycles; ++i) steps.insert(steps.end(), {"start", "1", "1", "CPU", "read", "1", "stop", "usage"});
  steps.insert(steps.end(), {"sleep", "2000"});  // the daemon ends with the client: the last sample first
  Peer client(kvttest::HelperPath("kvtclient"), steps, {ScenarioEnv(RisingCpu())});
  ASSERT_TRUE(kvttest::WaitUntil([&] { return Word(client.child.Out(), "marker") != ""; }));
  pid_t daemon = static_cast<pid_t>(std::stol(std::string("0").append(Word(client.child.Out(), "marker"))));
  ASSERT_GT(daemon, 0) << client.child.Out();
  // Each cycle is sampled at the same point: its stop answered, the daemon
  // in the pause before it lets the next client in.
  std::vector<size_t> daemonFds, objects;
  for (int i = 0; i < kCycles; ++i) {
    auto sampled = [&] { return Word(client.child.Out(), "usage", i) != ""; };
    ASSERT_TRUE(kvttest::WaitUntil(sampled, std::chrono::seconds(30))) << "cycle " << i << "\n" << client.child.Out();
    daemonFds.push_back(Descriptors(daemon));
    objects.push_back(NamespaceObjects(ns_));
  }
  ASSERT_EQ(client.End(), 0) << client.child.Out();
  std::istringstream in(client.child.Out());
  std::vector<std::string> usage;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("usage ", 0) == 0) usage.push_back(line);
  ASSERT_EQ(usage.size(), static_cast<size_t>(kCycles));
  auto Field = [](const std::string &line, const std::string &key) {
    size_t at = line.find(key + "=");
    return std::stoul(line.substr(at + key.size() + 1));
  };
  for (int i = 1; i < kCycles; ++i) {
    EXPECT_EQ(Field(usage[i], "fds"), Field(usage[0], "fds")) << "client, cycle " << i;
    EXPECT_EQ(Field(usage[i], "maps"), Field(usage[0], "maps")) << "client, cycle " << i;
    EXPECT_EQ(daemonFds[i], daemonFds[0]) << "daemon, cycle " << i;
    EXPECT_EQ(objects[i], objects[0]) << "object directory, cycle " << i;
  }
  // Resident memory settles after the first cycles; a mapping of the 256 KiB
  // buffer per start would add at least the pages each read touched. The
  // sanitizers' allocators keep freed memory on purpose.
  if (!kSanitized) {
    EXPECT_LE(Field(usage.back(), "rss"), Field(usage[2], "rss") + 64) << usage[2] << "\n" << usage.back();
  }
}

TEST_F(ClientTest, WithoutADaemonStartAndStopReturnThePipeError) {
  std::string go = kvttest::TempDir() + "/go";
  Peer client(kvttest::HelperPath("kvtclient"), {"init", "waitfile", go, "start", "1", "1", "CPU", "stop"});
  ASSERT_TRUE(client.Said("init 0")) << client.child.Out();
  pid_t daemon = MarkerPid();
  ASSERT_GT(daemon, 0);
  kill(daemon, SIGKILL);
  ASSERT_TRUE(kvttest::WaitUntil([&] { return !Running(daemon); }));
  kvttest::WriteFile(std::filesystem::path(go).parent_path().string(), "go", "");
  std::string pid = std::to_string(client.child.pid);
  EXPECT_EQ(client.End(), 0);
  std::string out = client.child.Out();
  EXPECT_TRUE(InOrder(
      out, {"enter kvtapistart\n", "kvtapistart RetCode=2\n", "start 2 client=0 server=0 buffer=0\n", "stop 2\n"}));
  EXPECT_EQ(out.find("KvtRetCode"), std::string::npos) << out;
  std::string texts = Texts(ClientTrace(pid));
  EXPECT_TRUE(InOrder(texts, {"msg=0 rc=0 enter kvtapistart\n", "msg=2 rc=0 ", "msg=0 rc=2 pipe error, kvtapistart\n",
                              "msg=0 rc=0 enter kvtapistop\n", "msg=2 rc=0 "}))
      << texts;
}

TEST_F(ClientTest, WithoutKvtApiInitNothingIsSent) {
  Outcome r = Client({"start", "1", "1", "CPU", "stop"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "enter kvtapistart\nstart 127 client=0 server=0 buffer=0\nstop 127\n");
}

// The stop ends the trace; a new KvtApiInit opens it again.
TEST_F(ClientTest, TheDaemonsRefusalsAreReturnedAndOpenNothing) {
  Outcome r =
      Client({"init", "start", "1", "1", "CPU", "start", "1", "1", "CPU", "stop", "init", "start", "66", "1", "CPU"},
             {ScenarioEnv(RisingCpu())});
  ASSERT_EQ(r.code, 0) << r.Shown();
  EXPECT_TRUE(InOrder(r.out, {"start 0 ", "kvtapistart KvtRetCode=1001\n", "start 1001 client=0 server=0 buffer=",
                              "stop 0\n", "kvtapistart KvtRetCode=1002\n", "start 1002 client=0 server=0 buffer="}));
  std::string texts = Texts(ClientTrace(r.pid));
  EXPECT_TRUE(InOrder(texts, {"msg=0 rc=0 apiret error rc=1001\n", "msg=0 rc=0 apiret error rc=1002\n"})) << texts;
}

// Names packed with their NULs beyond 4089 bytes are refused before
// anything reaches the daemon; 4089 exactly fill the request.
TEST_F(ClientTest, AGroupListBeyondTheRequestIsRefusedAndNotSent) {
  ASSERT_NO_FATAL_FAILURE(Launch(RisingCpu()));
  Outcome r = Client({"init", "longnames", "4", "1022", "longnames", "2", "2044", "longnames", "3", "1362", "stop"});
  ASSERT_EQ(r.code, 0) << r.Shown();
  EXPECT_TRUE(InOrder(r.out, {"start 111 client=0 server=0 buffer=0\n", "start 111 client=0 server=0 buffer=0\n",
                              "start 0 ", "stop 0\n"}));
  EXPECT_EQ(Count(Console(), "apistart request"), 1u) << Console();
  EXPECT_EQ(Count(Texts(ClientTrace(r.pid)), "exceed the bytes of a request"), 2u);
}

struct OpenCase {
  const char *pszName;
  const char *pszFaults;
  std::string result;              // the "start ..." line
  std::vector<std::string> texts;  // in the client trace, in order
};
void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.pszName; }

class OpenFailures : public ClientTest, public testing::WithParamInterface<OpenCase> {};

// The collection runs all the same; what was opened stays open.
TEST_P(OpenFailures, ReturnTheirCodeAfterTheStart) {
  const OpenCase &oc = GetParam();
  ASSERT_NO_FATAL_FAILURE(Launch(RisingCpu()));
  Outcome r = Client({"init", "start", "1", "1", "CPU"}, {std::string("KVT_FAULTS=") + oc.pszFaults});
  ASSERT_EQ(r.code, 0) << r.Shown();
  EXPECT_NE(r.out.find(oc.result), std::string::npos) << r.out;
  EXPECT_TRUE(InOrder(Texts(ClientTrace(r.pid)), oc.texts));
  EXPECT_TRUE(InOrder(Console(), {"apistart request\n", "Collector started"}));
}

INSTANTIATE_TEST_SUITE_P(
    Opens, OpenFailures,
    testing::Values(OpenCase{"ClientSemaphore",
                             "DosOpenEventSem@1=187",
                             "start 23 client=0 server=0 buffer=0\n",
                             {"msg=0 rc=0 Error opening event semaphore\n", "msg=23 rc=0 ", "msg=0 rc=0 rc=187\n"}},
                    OpenCase{"ServerSemaphore",
                             "DosOpenEventSem@2=187",
                             "server=0 buffer=0\n",
                             {"msg=0 rc=0 Error opening event semaphore\n", "msg=2 rc=0 ", "msg=0 rc=0 rc=187\n"}},
                    OpenCase{"DeltaBuffer",
                             "DosGetNamedSharedMem@2=2",
                             "start 2 client=",
                             {"msg=0 rc=0 enter kvtapistart\n", "msg=2 rc=0 ", "msg=0 rc=0 rc=2\n"}}),
    [](const testing::TestParamInfo<OpenCase> &c) { return c.param.pszName; });

}  // namespace
