// Message pipes between real processes: boundaries, long messages in
// pieces, one client at a time, names, namespaces, peers of another user,
// the wait for room in the queue, and the fault hooks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "os2pipe.h"
#include "support.h"
#include "svclib.h"

namespace {

using kvttest::Child;

constexpr ULONG kOpenMode = NP_ACCESS_DUPLEX | NP_NOINHERIT | NP_NOWRITEBEHIND;
constexpr ULONG kPipeMode = NP_WAIT | NP_TYPE_MESSAGE | NP_READMODE_MESSAGE | NP_UNLIMITED_INSTANCES;

// Must match the helper's pattern, so that both ends can check a message.
BYTE PatternByte(unsigned seed, size_t i) { return static_cast<BYTE>(seed * 31u + i * 7u + (i >> 8)); }
std::vector<BYTE> Pattern(size_t cb, unsigned seed) {
  std::vector<BYTE> v(cb);
  for (size_t i = 0; i < cb; ++i) v[i] = PatternByte(seed, i);
  return v;
}

std::string Peer() { return kvttest::HelperPath("pipepeer"); }

// A pipe name of this test alone: "\PIPE\<test name>", of which the last
// 48 characters at most, so that the socket's path fits an address.
std::string TestPipe(const std::string &suffix = "") {
  std::string name = kvttest::TestName("", suffix);
  return "\\PIPE\\" + name.substr(name.size() > 48 ? name.size() - 48 : 0);
}

// The socket that the platform layer gives a pipe of this namespace, and
// the lock file beside it.
std::string SocketPath(const std::string &pipe) { return kvttest::ObjectPath(pipe); }
std::string LockPath(const std::string &pipe) {
  std::string name = kvttest::LinuxObjectName(pipe);  // "<ns>.pipe.<name>"
  return kvttest::ObjectDir() + "/" + kvttest::Namespace() + ".pipelock." +
         name.substr(kvttest::Namespace().size() + strlen(".pipe."));
}

// Sockets bound to that name, as the kernel lists them: the listener, and
// one per client that it has accepted or queued.
int CountSockets(const std::string &pipe) {
  std::ifstream f("/proc/net/unix");
  std::string line, want = " " + SocketPath(pipe);
  int n = 0;
  while (std::getline(f, line))
    if (line.size() >= want.size() && line.compare(line.size() - want.size(), want.size(), want) == 0) ++n;
  return n;
}

using kvttest::WaitOutput;

// The server end of a pipe in this process, closed at the end of the test.
struct ServerPipe {
  HPIPE h = 0;
  APIRET Create(const std::string &name, ULONG pipemode = kPipeMode) {
    return DosCreateNPipe(name.c_str(), &h, kOpenMode, pipemode, 4096, 4096, 2000);
  }
  ~ServerPipe() {
    if (h) DosClose(h);
  }
};

// Reads one message, however many pieces it takes.
APIRET ReadWhole(HPIPE h, std::vector<BYTE> *pmsg) {
  pmsg->clear();
  BYTE buf[1000];
  ULONG cb = 0;
  APIRET rc;
  do {
    rc = DosRead(h, buf, sizeof buf, &cb);
    pmsg->insert(pmsg->end(), buf, buf + cb);
  } while (rc == ERROR_MORE_DATA);
  return rc;
}

APIRET Reply(HPIPE h, std::vector<BYTE> msg, ULONG ulRet) {
  for (int i = 0; i < 4 && static_cast<size_t>(i) < msg.size(); ++i) msg[i] = static_cast<BYTE>(ulRet >> (8 * i));
  ULONG cb = 0;
  return DosWrite(h, msg.data(), static_cast<ULONG>(msg.size()), &cb);
}

TEST(PipeTest, KeepsMessageBoundariesBothWays) {
  ServerPipe p;
  ASSERT_EQ(p.Create(TestPipe()), NO_ERROR);
  Child c = kvttest::Spawn({Peer(), "client", SocketPath(TestPipe()), "send:10:1", "send:3000:2", "recv:3", "recv:4"});
  ASSERT_EQ(DosConnectNPipe(p.h), NO_ERROR);

  std::vector<BYTE> buf(8192);
  ULONG cb = 0;
  ASSERT_EQ(DosRead(p.h, buf.data(), static_cast<ULONG>(buf.size()), &cb), NO_ERROR);
  ASSERT_EQ(cb, 10u);
  EXPECT_EQ(std::vector<BYTE>(buf.begin(), buf.begin() + cb), Pattern(10, 1));
  ASSERT_EQ(DosRead(p.h, buf.data(), static_cast<ULONG>(buf.size()), &cb), NO_ERROR);
  ASSERT_EQ(cb, 3000u);
  EXPECT_EQ(std::vector<BYTE>(buf.begin(), buf.begin() + cb), Pattern(3000, 2));

  std::vector<BYTE> a = Pattern(5000, 3), b = Pattern(7, 4);
  ASSERT_EQ(DosWrite(p.h, a.data(), 5000, &cb), NO_ERROR);
  EXPECT_EQ(cb, 5000u);
  ASSERT_EQ(DosWrite(p.h, b.data(), 7, &cb), NO_ERROR);

  // The client ends after its last step: the end reads as 0 bytes.
  cb = 99;
  EXPECT_EQ(DosRead(p.h, buf.data(), static_cast<ULONG>(buf.size()), &cb), NO_ERROR);
  EXPECT_EQ(cb, 0u);
  EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(c)), 0) << c.Out();
  EXPECT_NE(c.Out().find("recv 5000 ok\nrecv 7 ok\n"), std::string::npos) << c.Out();
  EXPECT_EQ(DosWrite(p.h, b.data(), 7, &cb), ERROR_BROKEN_PIPE);
  EXPECT_EQ(DosDisConnectNPipe(p.h), NO_ERROR);
}

struct PiecesCase {
  ULONG cbMsg;                // message the client sends
  ULONG cbBuf;                // buffer of each read
  std::vector<ULONG> pieces;  // what each read returns
};

void PrintTo(const PiecesCase &k, std::ostream *os) { *os << k.cbMsg << " bytes in reads of " << k.cbBuf; }

class PipePieces : public testing::TestWithParam<PiecesCase> {};

TEST_P(PipePieces, LongMessageComesInPiecesThenTheNextWhole) {
  const PiecesCase &k = GetParam();
  ServerPipe p;
  ASSERT_EQ(p.Create(TestPipe()), NO_ERROR);
  Child c = kvttest::Spawn(
      {Peer(), "client", SocketPath(TestPipe()), "send:" + std::to_string(k.cbMsg) + ":5", "send:10:6", "recv:7"});
  ASSERT_EQ(DosConnectNPipe(p.h), NO_ERROR);
  std::vector<BYTE> got, buf(k.cbBuf);
  for (size_t i = 0; i < k.pieces.size(); ++i) {
    ULONG cb = 0;
    APIRET want = i + 1 < k.pieces.size() ? ERROR_MORE_DATA : NO_ERROR;
    ASSERT_EQ(DosRead(p.h, buf.data(), k.cbBuf, &cb), want) << "piece " << i;
    ASSERT_EQ(cb, k.pieces[i]) << "piece " << i;
    got.insert(got.end(), buf.begin(), buf.begin() + cb);
  }
  EXPECT_EQ(got, Pattern(k.cbMsg, 5));
  std::vector<BYTE> next;
  ASSERT_EQ(ReadWhole(p.h, &next), NO_ERROR);
  EXPECT_EQ(next, Pattern(10, 6));
  std::vector<BYTE> r = Pattern(20, 7);
  ULONG cb = 0;
  ASSERT_EQ(DosWrite(p.h, r.data(), 20, &cb), NO_ERROR);
  EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(c)), 0);
  EXPECT_NE(c.Out().find("recv 20 ok"), std::string::npos) << c.Out();
}

INSTANTIATE_TEST_SUITE_P(Sizes, PipePieces,
                         testing::Values(PiecesCase{3000, 1000, {1000, 1000, 1000}},
                                         PiecesCase{2500, 1000, {1000, 1000, 500}}, PiecesCase{4096, 4095, {4095, 1}},
                                         PiecesCase{1, 1, {1}},
                                         PiecesCase{65000,
                                                    4096,
                                                    {4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096,
                                                     4096, 4096, 4096, 4096, 3560}}),
                         [](const testing::TestParamInfo<PiecesCase> &param) {
                           return "Msg" + std::to_string(param.param.cbMsg) + "Buf" + std::to_string(param.param.cbBuf);
                         });

TEST(PipeTest, SecondClientWaitsItsTurn) {
  ServerPipe p;
  ASSERT_EQ(p.Create(TestPipe()), NO_ERROR);
  ASSERT_EQ(DosSetNPHState(p.h, NP_WAIT | NP_READMODE_MESSAGE), NO_ERROR);
  Child first = kvttest::Spawn({Peer(), "call", TestPipe(), "4096", "4096", "4294967295"});
  ASSERT_EQ(DosConnectNPipe(p.h), NO_ERROR);
  std::vector<BYTE> msg1;
  ASSERT_EQ(ReadWhole(p.h, &msg1), NO_ERROR);
  ASSERT_EQ(msg1.size(), 4096u);

  // While the first is held, the second's connection waits in the queue:
  // listener + first + second.
  Child second = kvttest::Spawn({Peer(), "call", TestPipe(), "4096", "4096", "4294967295"});
  ASSERT_TRUE(kvttest::WaitUntil([&] { return CountSockets(TestPipe()) >= 3; }, std::chrono::seconds(30)));
  int status = 0;
  EXPECT_EQ(waitpid(second.pid, &status, WNOHANG), 0) << "the second client ended before its turn";
  EXPECT_EQ(DosConnectNPipe(p.h), ERROR_PIPE_BUSY);

  ASSERT_EQ(Reply(p.h, msg1, 1), NO_ERROR);
  ASSERT_EQ(DosDisConnectNPipe(p.h), NO_ERROR);
  EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(first)), 0);
  EXPECT_EQ(first.Out(), "rc=0 actual=4096 ret=1 echo=ok\n");

  ASSERT_EQ(DosConnectNPipe(p.h), NO_ERROR);
  std::vector<BYTE> msg2;
  ASSERT_EQ(ReadWhole(p.h, &msg2), NO_ERROR);
  ASSERT_EQ(Reply(p.h, msg2, 2), NO_ERROR);
  ASSERT_EQ(DosDisConnectNPipe(p.h), NO_ERROR);
  EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(second)), 0);
  EXPECT_EQ(second.Out(), "rc=0 actual=4096 ret=2 echo=ok\n");
}

TEST(PipeTest, NoServerIsFileNotFound) {
  BYTE in[16] = {}, out[16];
  ULONG cb = 77;
  EXPECT_EQ(DosCallNPipe(TestPipe().c_str(), in, sizeof in, out, sizeof out, &cb, NP_INDEFINITE_WAIT),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(cb, 0u);
  {
    ServerPipe p;
    ASSERT_EQ(p.Create(TestPipe()), NO_ERROR);
  }  // closed: its name is gone with it
  EXPECT_EQ(CountSockets(TestPipe()), 0);
  EXPECT_EQ(DosCallNPipe(TestPipe().c_str(), in, sizeof in, out, sizeof out, &cb, NP_INDEFINITE_WAIT),
            ERROR_FILE_NOT_FOUND);
}

TEST(PipeTest, SecondServerOfSameNameIsBusyUntilTheFirstIsGone) {
  ServerPipe a, b;
  ASSERT_EQ(a.Create(TestPipe("A")), NO_ERROR);
  EXPECT_EQ(b.Create(TestPipe("A")), ERROR_PIPE_BUSY);

  // Held by another process; free again as soon as that process is killed,
  // with nothing left behind in the file system.
  // the socket and lock it could not remove are replaced by the next server,
  // which leaves nothing behind when it closes.
  Child c = kvttest::Spawn({Peer(), "server", TestPipe("B"), "0", "0"});
  ASSERT_TRUE(WaitOutput(c, "ready\n")) << c.Out();
  EXPECT_EQ(CountSockets(TestPipe("B")), 1);
  ServerPipe d;
  EXPECT_EQ(d.Create(TestPipe("B")), ERROR_PIPE_BUSY);
  ASSERT_EQ(kill(c.pid, SIGKILL), 0);
  EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(c)), 128 + SIGKILL);
  EXPECT_TRUE(kvttest::Exists(SocketPath(TestPipe("B"))));
  EXPECT_TRUE(kvttest::Exists(LockPath(TestPipe("B"))));
  EXPECT_EQ(d.Create(TestPipe("B")), NO_ERROR);
  EXPECT_EQ(CountSockets(TestPipe("B")), 1);
  ASSERT_EQ(DosClose(d.h), NO_ERROR);
  d.h = 0;
  EXPECT_FALSE(kvttest::Exists(SocketPath(TestPipe("B"))));
  EXPECT_FALSE(kvttest::Exists(LockPath(TestPipe("B"))));
}

// Servers that meet a killed server's socket all at once: one of them
// takes the name, the others find it busy.
TEST(PipeTest, OneOfConcurrentServersTakesAKilledServersName) {
  for (int round = 0; round < 10; ++round) {
    Child c = kvttest::Spawn({Peer(), "server", TestPipe(), "0", "0"});
    ASSERT_TRUE(WaitOutput(c, "ready\n")) << c.Out();
    ASSERT_EQ(kill(c.pid, SIGKILL), 0);
    kvttest::WaitChild(c);
    constexpr int kServers = 6;
    std::vector<ServerPipe> servers(kServers);
    std::vector<APIRET> rcs(kServers);
    std::atomic<bool> bGo{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kServers; ++i)
      threads.emplace_back([&, i] {
        while (!bGo) std::this_thread::yield();
        rcs[i] = servers[i].Create(TestPipe());
      });
    bGo = true;
    for (auto &t : threads) t.join();
    int nWon = 0;
    for (APIRET rc : rcs) {
      if (rc == NO_ERROR)
        ++nWon;
      else
        EXPECT_EQ(rc, static_cast<APIRET>(ERROR_PIPE_BUSY));
    }
    ASSERT_EQ(nWon, 1) << "round " << round;
    EXPECT_EQ(CountSockets(TestPipe()), 1) << "round " << round;
    Child cli = kvttest::Spawn({Peer(), "call", TestPipe(), "8", "8", "4294967295"});
    for (ServerPipe &s : servers) {
      if (s.h == 0) continue;
      ASSERT_EQ(DosConnectNPipe(s.h), NO_ERROR);
      std::vector<BYTE> msg;
      ASSERT_EQ(ReadWhole(s.h, &msg), NO_ERROR);
      ASSERT_EQ(Reply(s.h, msg, 7), NO_ERROR);
    }
    EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(cli)), 0);
    EXPECT_EQ(cli.Out(), "rc=0 actual=8 ret=7 echo=ok\n") << "round " << round;
  }
}

// A server ended by a signal removes its names on the way out.
TEST(PipeTest, ServerEndedBySigtermLeavesNoNames) {
  Child c = kvttest::Spawn({Peer(), "server", TestPipe(), "0", "0"});
  ASSERT_TRUE(WaitOutput(c, "ready\n")) << c.Out();
  ASSERT_TRUE(kvttest::Exists(SocketPath(TestPipe())));
  ASSERT_TRUE(kvttest::Exists(LockPath(TestPipe())));
  ASSERT_EQ(kill(c.pid, SIGTERM), 0);
  kvttest::WaitChild(c);
  EXPECT_FALSE(kvttest::Exists(SocketPath(TestPipe())));
  EXPECT_FALSE(kvttest::Exists(LockPath(TestPipe())));
}

// Something other than a socket at the pipe's name, or at its lock's, is
// never used and never removed.
TEST(PipeTest, NonSocketsAtThePipesNamesAreLeftAlone) {
  for (bool bAtLock : {false, true}) {
    SCOPED_TRACE(bAtLock ? "at the lock's name" : "at the socket's name");
    std::string path = bAtLock ? LockPath(TestPipe()) : SocketPath(TestPipe());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << strerror(errno);
    ServerPipe p;
    EXPECT_EQ(p.Create(TestPipe()), static_cast<APIRET>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(kvttest::Exists(path));
    ASSERT_EQ(rmdir(path.c_str()), 0);
    EXPECT_EQ(p.Create(TestPipe()), NO_ERROR) << "usable once it has gone";
  }
}

TEST(PipeTest, NamespacesIsolatePipes) {
  std::string otherNs = "KVT_NAMESPACE=" + kvttest::Namespace() + "x";
  Child srv = kvttest::Spawn({Peer(), "server", TestPipe(), "1", "5"}, {otherNs});
  ASSERT_TRUE(WaitOutput(srv, "ready\n")) << srv.Out();

  BYTE in[8] = {}, out[8];
  ULONG cb = 0;
  EXPECT_EQ(DosCallNPipe(TestPipe().c_str(), in, sizeof in, out, sizeof out, &cb, NP_INDEFINITE_WAIT),
            ERROR_FILE_NOT_FOUND);
  ServerPipe mine;  // the same name in this namespace is free
  EXPECT_EQ(mine.Create(TestPipe()), NO_ERROR);

  Child cli = kvttest::Spawn({Peer(), "call", TestPipe(), "64", "64", "4294967295"}, {otherNs});
  EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(cli)), 0);
  EXPECT_EQ(cli.Out(), "rc=0 actual=64 ret=5 echo=ok\n");
  EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(srv)), 0);
}

// The trace of this test process, into which the layer's diagnostics go.
struct TraceOn {
  std::string path;
  explicit TraceOn(const std::string &file) : path(std::string(getenv("KVT_TRACE_DIR")) + "/" + file) {
    LogMsgInit(file.c_str());
  }
  ~TraceOn() { LogMsgStop(); }
  std::string Text() const { return kvttest::ReadFile(path); }
};

// Another user's client cannot even reach a pipe: its socket lies in this
// user's object directory, which nobody else may enter.
TEST(PipeTest, ClientOfAnotherUserCannotReachThePipe) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  TraceOn trace("unreachable.trc");
  ServerPipe p;
  ASSERT_EQ(p.Create(TestPipe()), NO_ERROR);
  Child foreign = kvttest::Spawn({Peer(), "client", "--uid=65534", SocketPath(TestPipe()), "send:16:1", "recv:0"});
  EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(foreign)), 1);
  EXPECT_EQ(foreign.Out(), "connect failed " + std::to_string(EACCES) + "\n");
  EXPECT_EQ(trace.Text().find("refused"), std::string::npos) << trace.Text();
}

// XDG_RUNTIME_DIR set to a directory of this test for as long as it lives,
// which it can open up to another user without touching the directory that
// every other test process shares.
struct RuntimeDirOfTheTest {
  std::string dir = kvttest::TempDir();
  std::string before;
  bool bWasSet;
  RuntimeDirOfTheTest() {
    const char *psz = getenv("XDG_RUNTIME_DIR");
    bWasSet = psz != nullptr;
    if (bWasSet) before = psz;
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  ~RuntimeDirOfTheTest() {
    if (bWasSet)
      setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }
  // Lets everybody reach the socket named sock in this directory's kvt/
  // (0711 directories, a 0666 socket), or closes it again as the layer
  // made it. Only ever this test's own directories.
  void Open(const std::string &sock, bool bOpen) const {
    std::string objects = dir + "/kvt";
    ASSERT_EQ(sock.find('/'), std::string::npos) << sock;
    EXPECT_EQ(chmod(dir.c_str(), bOpen ? 0711 : 0700), 0) << strerror(errno);
    EXPECT_EQ(chmod(objects.c_str(), bOpen ? 0711 : 0700), 0) << strerror(errno);
    EXPECT_EQ(chmod((objects + "/" + sock).c_str(), bOpen ? 0666 : 0600), 0) << strerror(errno);
  }
};

// A client of another user that does reach the server (here through
// directories the test opens up for it) is refused and logged, and the
// server goes on to serve the next client of ours.
TEST(PipeTest, RefusesAndLogsClientOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  RuntimeDirOfTheTest runtime;
  TraceOn trace("refuse.trc");
  ServerPipe p;
  ASSERT_EQ(p.Create(TestPipe()), NO_ERROR);
  // Taken while the directories are closed: opened up, the layer would not use them.
  const std::string sock = SocketPath(TestPipe());
  ASSERT_EQ(sock.rfind(runtime.dir + "/kvt/", 0), 0u) << sock;
  const std::string sockName = sock.substr(sock.rfind('/') + 1);
  APIRET rcConnect = 1;
  std::thread server([&] { rcConnect = DosConnectNPipe(p.h); });

  runtime.Open(sockName, true);
  Child foreign = kvttest::Spawn({Peer(), "client", "--uid=65534", sock, "send:16:1", "recv:0"});
  pid_t pidForeign = foreign.pid;
  EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(foreign)), 0);
  runtime.Open(sockName, false);
  // Its request may or may not get out before the refusal; no reply comes.
  EXPECT_EQ(foreign.Out().rfind("connected\n", 0), 0u) << foreign.Out();
  EXPECT_NE(foreign.Out().find("recv-"), std::string::npos) << foreign.Out();
  std::string want = "uid 65534 (pid " + std::to_string(pidForeign) + ")";
  EXPECT_TRUE(kvttest::WaitUntil([&] { return trace.Text().find(want) != std::string::npos; })) << trace.Text();
  EXPECT_NE(trace.Text().find("msg=0 rc=5 "), std::string::npos) << trace.Text();

  // The refusal did not end the wait: the next client of ours is served.
  Child ours = kvttest::Spawn({Peer(), "call", TestPipe(), "32", "32", "4294967295"});
  server.join();
  ASSERT_EQ(rcConnect, NO_ERROR);
  std::vector<BYTE> msg;
  ASSERT_EQ(ReadWhole(p.h, &msg), NO_ERROR);
  ASSERT_EQ(Reply(p.h, msg, 3), NO_ERROR);
  EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(ours)), 0);
  EXPECT_EQ(ours.Out(), "rc=0 actual=32 ret=3 echo=ok\n");
}

TEST(PipeTest, ClientRefusesServerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  TraceOn trace("refuseserver.trc");
  Child srv = kvttest::Spawn({Peer(), "rawserver", "--uid=65534", SocketPath(TestPipe())});
  ASSERT_TRUE(WaitOutput(srv, "ready\n")) << srv.Out();
  BYTE in[8] = {}, out[8];
  ULONG cb = 0;
  EXPECT_EQ(DosCallNPipe(TestPipe().c_str(), in, sizeof in, out, sizeof out, &cb, NP_INDEFINITE_WAIT),
            ERROR_ACCESS_DENIED);
  EXPECT_NE(trace.Text().find("uid 65534 (pid " + std::to_string(srv.pid) + ")"), std::string::npos) << trace.Text();
  ASSERT_EQ(kill(srv.pid, SIGKILL), 0);
  kvttest::WaitChild(srv);
}

TEST(PipeTest, ConnectionStates) {
  ServerPipe p;
  ASSERT_EQ(p.Create(TestPipe()), NO_ERROR);
  ASSERT_EQ(DosSetNPHState(p.h, NP_NOWAIT | NP_READMODE_MESSAGE), NO_ERROR);
  BYTE buf[16] = {};
  ULONG cb = 0;
  EXPECT_EQ(DosConnectNPipe(p.h), ERROR_PIPE_NOT_CONNECTED);
  EXPECT_EQ(DosRead(p.h, buf, sizeof buf, &cb), ERROR_PIPE_NOT_CONNECTED);
  EXPECT_EQ(DosWrite(p.h, buf, sizeof buf, &cb), ERROR_PIPE_NOT_CONNECTED);

  Child c = kvttest::Spawn({Peer(), "client", SocketPath(TestPipe()), "send:4:1", "recv:2"});
  APIRET rc = ERROR_PIPE_NOT_CONNECTED;
  ASSERT_TRUE(kvttest::WaitUntil([&] { return (rc = DosConnectNPipe(p.h)) != ERROR_PIPE_NOT_CONNECTED; },
                                 std::chrono::seconds(30)));
  ASSERT_EQ(rc, NO_ERROR);
  EXPECT_EQ(DosConnectNPipe(p.h), ERROR_PIPE_BUSY);
  ASSERT_EQ(DosRead(p.h, buf, sizeof buf, &cb), NO_ERROR);
  EXPECT_EQ(cb, 4u);
  std::vector<BYTE> r = Pattern(9, 2);
  ASSERT_EQ(DosWrite(p.h, r.data(), 9, &cb), NO_ERROR);
  EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(c)), 0);
  EXPECT_NE(c.Out().find("recv 9 ok"), std::string::npos) << c.Out();
  ASSERT_EQ(DosDisConnectNPipe(p.h), NO_ERROR);
  EXPECT_EQ(DosConnectNPipe(p.h), ERROR_PIPE_NOT_CONNECTED);  // free again, nobody waiting
}

TEST(PipeTest, RefusesBadArguments) {
  HPIPE h = 0;
  EXPECT_EQ(DosCreateNPipe(TestPipe().c_str(), &h, kOpenMode, NP_WAIT | NP_TYPE_BYTE, 4096, 4096, 0),
            ERROR_INVALID_PARAMETER);
  for (const char *name : {"\\PIPE\\with space", "\\SEM32\\notapipe", "\\PIPE\\", "PIPE\\x"})
    EXPECT_EQ(DosCreateNPipe(name, &h, kOpenMode, kPipeMode, 4096, 4096, 0), ERROR_INVALID_NAME) << name;
  BYTE buf[4] = {};
  ULONG cb = 0;
  EXPECT_EQ(DosCallNPipe("\\PIPE\\with space", buf, 4, buf, 4, &cb, 0), ERROR_INVALID_NAME);
  // Too long for a socket name: refused rather than cut to one that another
  // long name could share.
  std::string longName = "\\PIPE\\" + std::string(120, 'n');
  EXPECT_EQ(DosCreateNPipe(longName.c_str(), &h, kOpenMode, kPipeMode, 4096, 4096, 0), ERROR_INVALID_NAME);
  EXPECT_EQ(DosCallNPipe(longName.c_str(), buf, 4, buf, 4, &cb, 0), ERROR_INVALID_NAME);

  ServerPipe p;
  ASSERT_EQ(p.Create(TestPipe()), NO_ERROR);
  EXPECT_GT(p.h, 2u);
  for (HPIPE bad : {HPIPE{0}, HPIPE{1}, HPIPE{2}, p.h + 1000}) {
    EXPECT_EQ(DosSetNPHState(bad, NP_WAIT), ERROR_INVALID_HANDLE) << bad;
    EXPECT_EQ(DosConnectNPipe(bad), ERROR_INVALID_HANDLE) << bad;
    EXPECT_EQ(DosRead(bad, buf, 4, &cb), ERROR_INVALID_HANDLE) << bad;
    EXPECT_EQ(DosWrite(bad, buf, 4, &cb), ERROR_INVALID_HANDLE) << bad;
    EXPECT_EQ(DosDisConnectNPipe(bad), ERROR_INVALID_HANDLE) << bad;
    EXPECT_EQ(DosClose(bad), ERROR_INVALID_HANDLE) << bad;
  }
  EXPECT_EQ(DosSetNPHState(p.h, 0x1234), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(DosClose(p.h), NO_ERROR);
  EXPECT_EQ(DosClose(p.h), ERROR_INVALID_HANDLE);
  p.h = 0;
}

TEST(PipeTest, CloseWakesBlockedConnect) {
  ServerPipe p;
  ASSERT_EQ(p.Create(TestPipe()), NO_ERROR);
  APIRET rc = NO_ERROR;
  std::atomic<pid_t> tid{0};
  std::thread t([&] {
    tid = gettid();
    rc = DosConnectNPipe(p.h);
  });
  // Wait until the thread sleeps, most likely in the connect; a close that
  // comes before gives the same result.
  auto sleeping = [&] {
    if (tid == 0) return false;
    std::string stat = kvttest::ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
  };
  EXPECT_TRUE(kvttest::WaitUntil(sleeping, std::chrono::seconds(30)));
  ASSERT_EQ(DosClose(p.h), NO_ERROR);
  p.h = 0;
  t.join();
  EXPECT_EQ(rc, ERROR_INVALID_HANDLE);
}

// Raw clients that fill the server's queue without being served.
struct QueueFiller {
  std::vector<int> fds;
  explicit QueueFiller(const std::string &pipe) {
    std::string path = SocketPath(pipe);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    for (int i = 0; i < 100; ++i) {
      int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (s < 0) break;
      if (connect(s, reinterpret_cast<sockaddr *>(&a), len) != 0) {
        close(s);
        break;
      }
      BYTE req[4] = {1, 2, 3, 4};
      if (send(s, req, sizeof req, MSG_NOSIGNAL) != 4) {
        close(s);
        break;
      }
      fds.push_back(s);
    }
  }
  ~QueueFiller() {
    for (int s : fds) close(s);
  }
};

TEST(PipeTest, WaitForRoomInTheQueue) {
  ServerPipe p;
  ASSERT_EQ(p.Create(TestPipe()), NO_ERROR);
  QueueFiller full(TestPipe());
  ASSERT_GE(full.fds.size(), 16u);
  ASSERT_LT(full.fds.size(), 100u);

  BYTE in[8] = {}, out[8];
  ULONG cb = 0;
  EXPECT_EQ(DosCallNPipe(TestPipe().c_str(), in, sizeof in, out, sizeof out, &cb, 50), ERROR_TIMEOUT);
  EXPECT_EQ(DosCallNPipe(TestPipe().c_str(), in, sizeof in, out, sizeof out, &cb, NP_DEFAULT_WAIT), ERROR_TIMEOUT);

  // Without a limit the call waits until the server has made room.
  APIRET rcCall = 1;
  ULONG cbCall = 0;
  BYTE outCall[8] = {};
  std::thread client([&] {
    rcCall = DosCallNPipe(TestPipe().c_str(), in, sizeof in, outCall, sizeof outCall, &cbCall, NP_INDEFINITE_WAIT);
  });
  size_t nServe = full.fds.size() + 1;
  for (size_t i = 1; i <= nServe; ++i) {
    ASSERT_EQ(DosConnectNPipe(p.h), NO_ERROR) << i;
    std::vector<BYTE> msg;
    ASSERT_EQ(ReadWhole(p.h, &msg), NO_ERROR);
    EXPECT_EQ(msg.size(), i < nServe ? 4u : 8u);
    ASSERT_EQ(Reply(p.h, std::vector<BYTE>(8, 0), static_cast<ULONG>(i)), NO_ERROR);
    ASSERT_EQ(DosDisConnectNPipe(p.h), NO_ERROR);
  }
  client.join();
  ASSERT_EQ(rcCall, NO_ERROR);
  EXPECT_EQ(cbCall, 8u);
  EXPECT_EQ(outCall[0], static_cast<BYTE>(nServe));
}

TEST(PipeTest, ServerClosingWithoutReplyIsBrokenPipe) {
  for (const char *reply : {"none", "0"}) {  // no reply, an empty one
    Child srv = kvttest::Spawn({Peer(), "server", TestPipe(), "1", "0", reply});
    ASSERT_TRUE(WaitOutput(srv, "ready\n")) << srv.Out();
    BYTE in[8] = {}, out[8];
    ULONG cb = 99;
    EXPECT_EQ(DosCallNPipe(TestPipe().c_str(), in, sizeof in, out, sizeof out, &cb, NP_INDEFINITE_WAIT),
              ERROR_BROKEN_PIPE)
        << reply;
    EXPECT_EQ(cb, 0u);
    EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(srv)), 0) << srv.Out();
  }
}

struct FaultCase {
  const char *pszPlan;  // KVT_FAULTS of the server
  const char *pszSays;  // the server's report
};

void PrintTo(const FaultCase &k, std::ostream *os) { *os << k.pszPlan; }

class PipeFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(PipeFaults, ServerCallFailsAsPlanned) {
  const FaultCase &k = GetParam();
  Child srv = kvttest::Spawn({Peer(), "server", TestPipe(), "1", "0"}, {std::string("KVT_FAULTS=") + k.pszPlan});
  // Its first line: "ready", or the failure of creating the pipe.
  ASSERT_TRUE(kvttest::WaitUntil([&] { return srv.Out().find('\n') != std::string::npos; }, std::chrono::seconds(30)));
  if (srv.Out() == "ready\n") {
    // A client, for the calls that need one; its result depends on the fault.
    BYTE in[8] = {}, out[8];
    ULONG cb = 0;
    DosCallNPipe(TestPipe().c_str(), in, sizeof in, out, sizeof out, &cb, NP_INDEFINITE_WAIT);
  }
  kvttest::WaitChild(srv);
  EXPECT_NE(srv.Out().find(k.pszSays), std::string::npos) << srv.Out();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, PipeFaults,
    testing::Values(FaultCase{"DosCreateNPipe@1=8", "create 8\n"}, FaultCase{"DosSetNPHState@1=87", "setstate 87\n"},
                    FaultCase{"DosConnectNPipe@1=95", "connect 95\n"}, FaultCase{"DosRead@1=109", "read 109\n"},
                    FaultCase{"DosWrite@1=109", "write 109\n"}, FaultCase{"DosDisConnectNPipe@1=6", "disconnect 6\n"}),
    [](const testing::TestParamInfo<FaultCase> &param) {
      std::string plan = param.param.pszPlan;
      return plan.substr(0, plan.find('@'));
    });

TEST(PipeTest, CallFailsAsPlanned) {
  Child c = kvttest::Spawn({Peer(), "call", TestPipe(), "8", "8", "0"}, {"KVT_FAULTS=DosCallNPipe@1=640"});
  EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(c)), 0);
  EXPECT_EQ(c.Out(), "rc=640 actual=0 ret=3735928559 echo=bad\n");
}

}  // namespace
