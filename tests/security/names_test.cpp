// Attacks on the names of a user's objects, made by another user (uid
// 65534): its object directory taken before the daemon comes, the names
// that objects had in /dev/shm and in the abstract socket namespace taken,
// a flood of connections to a pipe it was let reach, and what daemons
// killed in the middle of a collection leave behind.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "client_e2e.h"
#include "otheruser.h"

namespace {

using namespace kvtclient;
using kvttest::kOtherUid;

const std::string kShm = "/dev/shm";

// The platform's names of a daemon's objects.
const char *const kDaemonNames[] = {KVT_SEM_CLIENT, KVT_SEM_STOP, KVT_SEM_SERVER, KVT_SHM_RUNNING, KVT_SHM_DELTADATA};

// Every test in a /dev/shm of its own: this process moves into a mount
// namespace of its own once (before it has any other thread) and mounts a
// fresh tmpfs there for each test, so that taking /dev/shm/kvt.<uid> away
// disturbs no other test process of this user.
class NamesAttack : public ClientTest {
 protected:
  void SetUp() override {
    if (!kvttest::CanActAsOtherUser()) GTEST_SKIP() << kvttest::kNotRoot;
    static const std::string why = MoveToOwnMounts();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(mount("kvttest", kShm.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=64m"), 0)
        << strerror(errno);
    bMounted_ = true;
    unsetenv("XDG_RUNTIME_DIR");  // the objects go to /dev/shm
    ClientTest::SetUp();
    objDir_ = kShm + "/kvt." + std::to_string(geteuid());
  }
  void TearDown() override {
    if (!bMounted_) return;
    ClientTest::TearDown();
    EXPECT_EQ(umount2(kShm.c_str(), MNT_DETACH), 0) << strerror(errno);
  }

  // Empty once this process has mount points of its own that nothing
  // propagates from or to; otherwise why not.
  static std::string MoveToOwnMounts() {
    if (unshare(CLONE_NEWNS) != 0) return std::string("cannot make a mount namespace: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("cannot make the mounts private: ") + strerror(errno);
    return "";
  }

  // The old name in /dev/shm that object name had: "kvt.<uid>.<ns>.sem.x".
  std::string OldName(const std::string &name) const {
    return "kvt." + std::to_string(geteuid()) + "." + kvttest::LinuxObjectName(name, ns_);
  }

  // One collection of one stream through the library, which starts the
  // daemon with the scenario.
  Outcome Collect() {
    return Client({"init", "start", "1", "1", "CPU", "read", "1", "stop"}, {ScenarioEnv(RisingCpu())});
  }

  std::string objDir_;  // the object directory the layer takes here
  bool bMounted_ = false;
};

struct FileId {
  bool bThere = false;
  ino_t ino = 0;
  uid_t uid = 0;
  mode_t mode = 0;
  bool operator==(const FileId &) const = default;
};

FileId IdOf(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {};
  return {true, st.st_ino, st.st_uid, st.st_mode};
}

// ---- The object directory taken ------------------------------------------

struct SquatCase {
  const char *pszName;
  bool bByOtherUser;                              // made by uid 65534, else by this user
  std::function<int(const std::string &)> squat;  // makes it at the directory's name; 0 on success
  const char *pszSays;                            // in the report, after the directory's name
};

void PrintTo(const SquatCase &c, std::ostream *os) { *os << c.pszName; }

class SquattedDir : public NamesAttack, public testing::WithParamInterface<SquatCase> {};

// KvtApiInit returns at once with ERROR_DIRECTORY instead of waiting for a
// daemon that cannot start, the daemon itself ends at once with its start-up
// failure, both name the directory and its owner, and the squat stays as it is.
TEST_P(SquattedDir, InitAndTheDaemonFailAtOnceNamingTheDirectoryAndOwner) {
  const SquatCase &c = GetParam();
  int rc = c.bByOtherUser ? kvttest::AsOtherUser([&] { return c.squat(objDir_); }) : c.squat(objDir_);
  ASSERT_EQ(rc, 0) << strerror(rc);
  FileId before = IdOf(objDir_);
  ASSERT_TRUE(before.bThere);
  const std::string says = "named objects: the directory " + objDir_ + c.pszSays;

  kvttest::Peer client(kvttest::HelperPath("kvtclient"), {"init"}, {"KVT_INIT_TIMEOUT_MS=600000"});
  ASSERT_EQ(kvttest::ExitCode(kvttest::WaitChild(client.child, std::chrono::seconds(20))), 0)
      << "KvtApiInit waited for a daemon that cannot start\n"
      << client.child.Out();
  EXPECT_EQ(client.child.Out(), "init 267\n");
  EXPECT_NE(client.child.Err().find(says), std::string::npos) << client.child.Err();
  EXPECT_EQ(Count(client.child.Err(), "named objects: "), 1u) << client.child.Err();
  EXPECT_EQ(Count(Texts(ClientTrace()), "start kvt"), 0u) << "no daemon started";

  Child daemon = kvttest::Spawn({kvttest::BinPath("os2kvt")}, {ScenarioEnv(RisingCpu())}, kvttest::TempDir());
  EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(daemon, std::chrono::seconds(20))), 1) << daemon.Out();
  EXPECT_NE(daemon.Err().find(says), std::string::npos) << daemon.Err();

  EXPECT_TRUE(IdOf(objDir_) == before) << "what stood at the name was changed";
}

int MakeFile(const std::string &at) {
  int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  return fd >= 0 && close(fd) == 0 ? 0 : errno;
}

// A link to a directory of the attacker, which then sees every name made.
int MakeLink(const std::string &at) {
  std::string target = kShm + "/mine";
  if (mkdir(target.c_str(), 0777) != 0 || chmod(target.c_str(), 0777) != 0) return errno;
  return symlink(target.c_str(), at.c_str()) == 0 ? 0 : errno;
}

int MakeDir(const std::string &at, mode_t mode) {
  return mkdir(at.c_str(), 0700) == 0 && chmod(at.c_str(), mode) == 0 ? 0 : errno;
}

INSTANTIATE_TEST_SUITE_P(
    Squats, SquattedDir,
    testing::Values(SquatCase{"File", true, MakeFile, " is a regular file of uid 65534"},
                    SquatCase{"SymbolicLink", true, MakeLink, " is a symbolic link of uid 65534"},
                    SquatCase{"OtherUsersDirectory", true, [](const std::string &at) { return MakeDir(at, 0700); },
                              " belongs to uid 65534"},
                    SquatCase{"OtherUsersDirectoryOpenToAll", true,
                              [](const std::string &at) { return MakeDir(at, 0777); }, " belongs to uid 65534"},
                    SquatCase{"OwnDirectoryOpenToAll", false, [](const std::string &at) { return MakeDir(at, 0777); },
                              " of uid 0 (root) has mode 0777: open to other users"}),
    [](const testing::TestParamInfo<SquatCase> &p) { return p.param.pszName; });

// ---- The names the objects had before -------------------------------------

// A process of the other user that holds an abstract socket name.
struct AbstractHolder {
  pid_t pid = -1;
  bool Bind(const std::string &name) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid = fork();
    if (pid == 0) {
      char c = 'x';
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      memcpy(a.sun_path + 1, name.data(), name.size());
      socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      int s = -1;
      if (setgroups(0, nullptr) == 0 && setresgid(kOtherUid, kOtherUid, kOtherUid) == 0 &&
          setresuid(kOtherUid, kOtherUid, kOtherUid) == 0 && (s = socket(AF_UNIX, SOCK_SEQPACKET, 0)) >= 0 &&
          bind(s, reinterpret_cast<sockaddr *>(&a), len) == 0 && listen(s, 4) == 0)
        c = 'r';
      if (write(fds[1], &c, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(fds[1]);
    char c = 0;
    bool bOk = pid > 0 && read(fds[0], &c, 1) == 1 && c == 'r';
    close(fds[0]);
    return bOk;
  }
  ~AbstractHolder() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Files and a link at every name the objects had in /dev/shm (a create's
// temporaries too, for the next pids), and the pipe's abstract name bound:
// the daemon starts and serves as if nothing were there, and none of it
// is touched.
TEST_F(NamesAttack, OldNamesInDevShmAndTheAbstractSocketAreHarmless) {
  std::vector<std::string> old;
  for (const char *psz : kDaemonNames) old.push_back(kShm + "/" + OldName(psz));
  old.push_back(kShm + "/kvt." + std::to_string(geteuid()) + "." + ns_ + ".seg.kvtapi");
  long lLast = std::stol("0" + kvttest::ReadFile("/proc/sys/kernel/ns_last_pid"));
  for (long pid = lLast + 1; pid <= lLast + 300; ++pid) old.push_back(old[0] + ".tmp." + std::to_string(pid) + ".0");
  const std::string target = kShm + "/attackers-file";
  const std::string link = kShm + "/" + OldName(KVT_SHM_RUNNING) + ".link";
  ASSERT_EQ(kvttest::AsOtherUser([&] {
              for (const std::string &path : old)
                if (MakeFile(path) != 0) return 1;
              if (MakeFile(target) != 0 || symlink(target.c_str(), link.c_str()) != 0) return 2;
              return rename(link.c_str(), old[3].c_str()) == 0 ? 0 : 3;  // the marker's name: a link
            }),
            0);
  AbstractHolder pipe;
  ASSERT_TRUE(pipe.Bind(OldName(KVT_PIPE_CFG)));
  std::vector<FileId> before;
  for (const std::string &path : old) before.push_back(IdOf(path));

  Outcome r = Collect();
  EXPECT_EQ(r.code, 0) << r.Shown();
  EXPECT_EQ(Word(r.out, "init"), "0") << r.out;
  EXPECT_EQ(Word(r.out, "start"), "0") << r.out;
  EXPECT_EQ(Word(r.out, "stop"), "0") << r.out;
  EXPECT_EQ(r.Streams().size(), 1u) << r.Shown();
  for (size_t i = 0; i < old.size(); ++i) EXPECT_TRUE(IdOf(old[i]) == before[i]) << old[i];
  EXPECT_EQ(kvttest::ReadFile(target), "");
}

// In the object directory the other user can make no name at all: no file,
// no link, no socket, not even a temporary of a create.
TEST_F(NamesAttack, TheOtherUserCanMakeNoNameInTheObjectDirectory) {
  Outcome r = Collect();  // the directory exists now, as a daemon made it
  ASSERT_EQ(r.code, 0) << r.Shown();
  ASSERT_TRUE(kvttest::WaitUntil([&] { return kvttest::NamespaceEntries(ns_).empty(); }))
      << "the daemon ended with its client";
  // Worked out here: the attacker's own would be its uid's.
  const std::string sock = kvttest::ObjectPath(KVT_PIPE_CFG, ns_);
  ASSERT_EQ(sock.rfind(objDir_ + "/", 0), 0u) << sock;
  const std::string temp = kvttest::ObjectPath(KVT_SEM_CLIENT, ns_) + ".tmp.1.0";
  const std::string marker = kvttest::ObjectPath(KVT_SHM_RUNNING, ns_);
  int rc = kvttest::AsOtherUser([&] {
    int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, sock.data(), sock.size());
    if (s < 0) return 1;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 || errno != EACCES) return 2;
    if (MakeFile(temp) != EACCES) return 3;
    if (symlink("/etc/passwd", marker.c_str()) == 0 || errno != EACCES) return 4;
    if (mkdir((objDir_ + "/x").c_str(), 0777) == 0 || errno != EACCES) return 5;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(kvttest::NamespaceEntries(ns_), std::vector<std::string>{}) << "nothing was made";
  EXPECT_FALSE(kvttest::Exists(objDir_ + "/x"));
}

// ---- A flood of refused connections ------------------------------------------

// The other user is let reach the daemon's pipe (the test opens up the
// directory and the socket) and connects 2000 times: each is refused, but
// the trace and standard error get one line for it, not one per connection.
TEST_F(NamesAttack, RefusedPeerFloodLeavesABoundedTrace) {
  ASSERT_NO_FATAL_FAILURE(Launch(RisingCpu()));
  const std::string trace = std::string(getenv("KVT_TRACE_DIR")) + "/os2kvt.trc";
  const std::string sock = kvttest::ObjectPath(KVT_PIPE_CFG, ns_);
  size_t cbBefore = kvttest::ReadFile(trace).size();
  ASSERT_EQ(chmod(objDir_.c_str(), 0711), 0);
  ASSERT_EQ(chmod(sock.c_str(), 0666), 0);
  constexpr int kConnections = 2000;
  int rc = kvttest::AsOtherUser([&] {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, sock.data(), sock.size());
    for (int i = 0; i < kConnections; ++i) {
      int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return 2;
      char c;
      if (recv(s, &c, 1, 0) != 0) return 3;  // refused: closed without a word
      close(s);
    }
    return 0;
  });
  ASSERT_EQ(chmod(objDir_.c_str(), 0700), 0);
  ASSERT_EQ(chmod(sock.c_str(), 0600), 0);
  EXPECT_EQ(rc, 0) << "2: a connection failed, 3: one was answered";

  std::string grown = kvttest::ReadFile(trace).substr(cbBefore);
  EXPECT_EQ(Count(grown, "refused"), 1u) << grown;
  EXPECT_NE(grown.find("refused a client of uid 65534"), std::string::npos) << grown;
  EXPECT_LT(grown.size(), 2000u) << grown;
  EXPECT_EQ(Count(daemon_.Err(), "refused"), 1u) << daemon_.Err();
  // And the daemon still serves this user.
  Outcome r = Client({"init", "start", "1", "1", "CPU", "read", "1", "stop"});
  EXPECT_EQ(Word(r.out, "start"), "0") << r.Shown();
  EXPECT_EQ(Word(r.out, "stop"), "0") << r.Shown();
}

// ---- What killed daemons leave --------------------------------------------

// Daemons SIGKILLed in the middle of a collection (their clients too), and
// a temporary that a create interrupted by SIGTERM left: each daemon's
// start removes what the one before it left, nothing else of the namespace
// is there but the live objects, and after the last one's end nothing at all.
TEST_F(NamesAttack, LeftoversOfKilledDaemonsAreGoneAfterTheNextStart) {
  auto Anonymous = [&] {
    std::vector<std::string> anon;
    for (const std::string &name : kvttest::NamespaceEntries(ns_))
      if (name.rfind(ns_ + ".sem.anon.", 0) == 0) anon.push_back(name);
    return anon;
  };
  constexpr int kKilled = 5;
  for (int i = 0; i < kKilled; ++i) {
    kvttest::Peer client(kvttest::HelperPath("kvtclient"), {"init", "start", "1", "1", "CPU", "read", "1", "hold"},
                         {ScenarioEnv(RisingCpu())});
    ASSERT_TRUE(client.Said("hold")) << client.child.Out();
    pid_t daemon = MarkerPid();
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(kill(daemon, SIGKILL), 0);
    ASSERT_TRUE(kvttest::WaitUntil([&] { return !Running(daemon); }));
    client.Kill(SIGKILL);
    EXPECT_EQ(Anonymous().size(), 1u) << "the killed collection's queue semaphore alone, cycle " << i;
  }
  const std::vector<std::string> stale = Anonymous();
  pid_t pidEnded = fork();
  if (pidEnded == 0) _exit(0);
  waitpid(pidEnded, nullptr, 0);
  std::string temp = kvttest::ObjectPath(KVT_SEM_STOP, ns_) + ".tmp." + std::to_string(pidEnded) + ".5";
  kvttest::WriteFile(objDir_, temp.substr(temp.rfind('/') + 1), "");

  kvttest::Peer next(kvttest::HelperPath("kvtclient"), {"init", "start", "1", "1", "CPU", "read", "1", "hold"},
                     {ScenarioEnv(RisingCpu())});
  ASSERT_TRUE(next.Said("hold")) << next.child.Out();
  std::set<std::string> live;
  for (const char *psz : kDaemonNames) live.insert(kvttest::LinuxObjectName(psz, ns_));
  for (const char *kind : {".seg.kvtapi", ".pipe.cfgpipe", ".pipelock.cfgpipe"}) live.insert(ns_ + kind);
  for (const std::string &name : kvttest::NamespaceEntries(ns_))
    EXPECT_TRUE(live.count(name) != 0 || name.rfind(ns_ + ".sem.anon.", 0) == 0) << "left: " << name;
  std::vector<std::string> anon = Anonymous();
  EXPECT_EQ(anon.size(), 1u) << "the running collection's alone";
  EXPECT_NE(anon, stale);
  EXPECT_FALSE(kvttest::Exists(temp));

  pid_t daemon = MarkerPid();
  next.Kill(SIGTERM);  // the library's exit routine ends the daemon
  EXPECT_TRUE(kvttest::WaitUntil([&] { return !Running(daemon); }));
  EXPECT_EQ(kvttest::NamespaceEntries(ns_), std::vector<std::string>{});
  std::vector<std::string> shm;
  for (const auto &e : std::filesystem::directory_iterator(kShm)) shm.push_back(e.path().filename().string());
  EXPECT_EQ(shm, std::vector<std::string>{"kvt." + std::to_string(geteuid())}) << "nothing in /dev/shm itself";
}

}  // namespace
