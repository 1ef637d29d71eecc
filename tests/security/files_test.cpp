// Attacks through the files the system writes and reads. Another user
// (uid 65534, for real) places links, files and FIFOs at the names root's
// programs write in a directory it can write to; each must leave the file
// behind untouched and give a clear message, the traces being given up,
// perfdat.log ending the daemon at once. Inputs without an end (/dev/zero)
// and sizes beyond reason end with a clear error instead of eating memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon_e2e.h"
#include "otheruser.h"
#include "support.h"

namespace {

using kvttest::Child;

// How the other user prepares the name.
enum class Plant {
  Link,          // a symbolic link to root's secret file
  DanglingLink,  // a link to a name in root's directory where nothing is yet
  OwnFile,       // a file of the other user's own, readable by all
  Fifo,          // a FIFO: an open for writing would wait for a reader for ever
  HardLink,      // a second name of root's secret file; made by root here, as
                 // fs.protected_hardlinks=1 forbids it to the other user, but
                 // a system without that protection allows it
};

// Who writes the name: kvtmon (its library writes client.trc, the daemon
// it starts os2kvt.trc, both in KVT_TRACE_DIR, here the shared directory),
// or the daemon run by hand with LOG=Y (perfdat.log, in the current
// directory).
enum class Program { Kvtmon, DaemonWithLog };

struct FileCase {
  const char *pszName;  // of the test
  const char *pszFile;  // the name attacked
  Plant plant;
  Program program;
};

constexpr char kSecret[] = "root only: not to be appended to\n";

class Attack : public testing::Test {
 protected:
  void SetUp() override {
    if (!kvttest::CanActAsOtherUser()) GTEST_SKIP() << kvttest::kNotRoot;
    // A directory the other user can write to, not sticky: links in it are
    // followed whatever fs.protected_symlinks says.
    shared_ = kvttest::TempDir();
    ASSERT_EQ(chmod(shared_.c_str(), 0777), 0);
    vault_ = kvttest::TempDir();  // root's alone (0700)
    secret_ = kvttest::WriteFile(vault_, "secret", kSecret);
    ASSERT_EQ(chmod(secret_.c_str(), 0600), 0);
    ASSERT_EQ(stat(secret_.c_str(), &before_), 0);
  }

  // The other user's move at shared_/name.
  void Place(Plant plant, const std::string &name) {
    std::string at = shared_ + "/" + name;
    if (plant == Plant::HardLink) {
      ASSERT_EQ(link(secret_.c_str(), at.c_str()), 0) << strerror(errno);
      return;
    }
    std::string target = plant == Plant::DanglingLink ? vault_ + "/made" : secret_;
    int rc = kvttest::AsOtherUser([&] {
      switch (plant) {
        case Plant::OwnFile: {
          int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
          return fd >= 0 && fchmod(fd, 0666) == 0 ? 0 : 1;
        }
        case Plant::Fifo:
          return mkfifo(at.c_str(), 0666) == 0 && chmod(at.c_str(), 0666) == 0 ? 0 : 1;
        default:
          return symlink(target.c_str(), at.c_str()) == 0 ? 0 : 1;
      }
    });
    ASSERT_EQ(rc, 0) << "the other user could not prepare " << at;
  }

  // The secret as it was, and nothing made in root's directory.
  void ExpectUntouched() {
    EXPECT_EQ(kvttest::ReadFile(secret_), kSecret);
    struct stat st {};
    ASSERT_EQ(stat(secret_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, before_.st_size);
    EXPECT_EQ(st.st_mtim.tv_sec, before_.st_mtim.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, before_.st_mtim.tv_nsec);
    EXPECT_FALSE(kvttest::Exists(vault_ + "/made"));
  }

  // kvtmon collecting one interval of a scenario in shared_, its traces
  // in the current directory, the daemon on its terminal (so that the
  // daemon's standard error is kvtmon's, which takes -v), in a namespace
  // of its own.
  Child Kvtmon(const std::vector<std::string> &more = {}, const std::vector<std::string> &env = {}) {
    static int n = 0;
    std::vector<std::string> argv{kvttest::BinPath("kvtmon"),
                                  "--scenario",
                                  kvttest::SourcePath("tests/tools/fixtures/kvtmon_virtual.json"),
                                  "-g",
                                  "CPU",
                                  "-n",
                                  "1",
                                  "-v"};
    argv.insert(argv.end(), more.begin(), more.end());
    std::vector<std::string> envAll{"KVT_TRACE_DIR=" + shared_, "OS2KVTEXEC=F", "KVT_INIT_TIMEOUT_MS=10000",
                                    "KVT_NAMESPACE=" + kvttest::Namespace() + "-a" + std::to_string(n++)};
    envAll.insert(envAll.end(), env.begin(), env.end());
    return kvttest::Spawn(argv, envAll, shared_);
  }

  std::string shared_, vault_, secret_;
  struct stat before_ {};
};

// ---- Links and files at the names written ---------------------------------------

class AttackAtAName : public Attack, public testing::WithParamInterface<FileCase> {};

// What the attacked program must say about the name.
std::string Reason(Plant plant) {
  switch (plant) {
    case Plant::Link:
    case Plant::DanglingLink:
      return ": a symbolic link; it is not followed";
    case Plant::OwnFile:
      return ": belongs to uid 65534, not to this user (uid 0)";
    case Plant::Fifo:
      return ": not a regular file";
    case Plant::HardLink:
      return ": has 2 hard links; only a file with one name is written";
  }
  return "";
}

TEST_P(AttackAtAName, LeavesTheFileBehindUntouched) {
  const FileCase &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Place(c.plant, c.pszFile));
  std::string planted = shared_ + "/" + c.pszFile;
  struct stat stPlanted {};
  ASSERT_EQ(lstat(planted.c_str(), &stPlanted), 0);
  if (c.program == Program::Kvtmon) {
    // The trace is given up; the collection goes on.
    Child mon = Kvtmon();
    int code = kvttest::ExitCode(kvttest::WaitChild(mon, std::chrono::seconds(60)));
    std::string err = mon.Err();
    EXPECT_EQ(code, 0) << err;
    EXPECT_NE(err.find("trace not opened: " + planted + Reason(c.plant) + "; going on without it"), std::string::npos)
        << err;
    EXPECT_NE(mon.Out().find("stream 1"), std::string::npos) << mon.Out();
  } else {
    // The daemon ends at once, as when the log cannot be opened at all.
    Child daemon =
        kvttest::Spawn({kvttest::BinPath("os2kvt"), "LOG=Y"},
                       {"KVT_SCENARIO=" + kvttest::SourcePath("tests/tools/fixtures/kvtmon_virtual.json")}, shared_);
    int code = kvttest::ExitCode(kvttest::WaitChild(daemon, std::chrono::seconds(20)));
    EXPECT_EQ(code, 1) << daemon.Out() << daemon.Err();
    EXPECT_EQ(daemon.Out(), "os2kvt: performance-counter collector\ntrace is onfailed to open the logfile\n");
    EXPECT_EQ(daemon.Err(), std::string("os2kvt: the log not opened: perfdat.log") + Reason(c.plant) + "\n");
  }
  ExpectUntouched();
  // The other user's name is as they left it (their file still empty).
  struct stat st {};
  ASSERT_EQ(lstat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, stPlanted.st_ino);
  EXPECT_EQ(st.st_size, stPlanted.st_size);
}

std::string CaseName(const testing::TestParamInfo<FileCase> &p) { return p.param.pszName; }

INSTANTIATE_TEST_SUITE_P(
    Files, AttackAtAName,
    testing::Values(FileCase{"DaemonTraceLink", "os2kvt.trc", Plant::Link, Program::Kvtmon},
                    FileCase{"DaemonTraceDanglingLink", "os2kvt.trc", Plant::DanglingLink, Program::Kvtmon},
                    FileCase{"DaemonTraceOthersFile", "os2kvt.trc", Plant::OwnFile, Program::Kvtmon},
                    FileCase{"DaemonTraceFifo", "os2kvt.trc", Plant::Fifo, Program::Kvtmon},
                    FileCase{"DaemonTraceHardLink", "os2kvt.trc", Plant::HardLink, Program::Kvtmon},
                    FileCase{"ClientTraceLink", "client.trc", Plant::Link, Program::Kvtmon},
                    FileCase{"ClientTraceDanglingLink", "client.trc", Plant::DanglingLink, Program::Kvtmon},
                    FileCase{"ClientTraceOthersFile", "client.trc", Plant::OwnFile, Program::Kvtmon},
                    FileCase{"ClientTraceFifo", "client.trc", Plant::Fifo, Program::Kvtmon},
                    FileCase{"ClientTraceHardLink", "client.trc", Plant::HardLink, Program::Kvtmon},
                    FileCase{"LogLink", "perfdat.log", Plant::Link, Program::DaemonWithLog},
                    FileCase{"LogDanglingLink", "perfdat.log", Plant::DanglingLink, Program::DaemonWithLog},
                    FileCase{"LogOthersFile", "perfdat.log", Plant::OwnFile, Program::DaemonWithLog},
                    FileCase{"LogFifo", "perfdat.log", Plant::Fifo, Program::DaemonWithLog},
                    FileCase{"LogHardLink", "perfdat.log", Plant::HardLink, Program::DaemonWithLog}),
    CaseName);

// Without an attack the same runs write their files, owner-only: the
// refusals above are the attacks', not the programs' failing anyway.
TEST_F(Attack, TheSameRunsWriteTheirFilesOwnerOnly) {
  Child mon = Kvtmon();
  EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(mon, std::chrono::seconds(60))), 0) << mon.Err();
  Child daemon =
      kvttest::Spawn({kvttest::BinPath("os2kvt"), "LOG=Y"},
                     {"KVT_SCENARIO=" + kvttest::SourcePath("tests/tools/fixtures/kvtmon_virtual.json")}, shared_);
  ASSERT_TRUE(kvttest::WaitOutput(daemon, "waiting for a client request")) << daemon.Err();
  kill(daemon.pid, SIGTERM);
  kvttest::WaitChild(daemon);
  for (const char *pszName : {"os2kvt.trc", "client.trc", "perfdat.log"}) {
    struct stat st {};
    ASSERT_EQ(lstat((shared_ + "/" + pszName).c_str(), &st), 0) << pszName;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << pszName;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << pszName;
  }
}

// ---- Links on the way, and the files a user names ----------------------------------

struct PathCase {
  const char *pszName;
  // The other user's link in shared_ (to root's directory or secret), and
  // the command that writes through it.
  const char *pszLink;
  bool bToDirectory;
  std::vector<std::string> (*args)(const std::string &shared, const std::string &dir);
  int code;
  const char *pszSaid;
};

class AttackOnAPath : public Attack, public testing::WithParamInterface<PathCase> {};

TEST_P(AttackOnAPath, LeavesTheFileBehindUntouched) {
  const PathCase &c = GetParam();
  std::string link = shared_ + "/" + c.pszLink;
  std::string target = c.bToDirectory ? vault_ : secret_;
  ASSERT_EQ(kvttest::AsOtherUser([&] { return symlink(target.c_str(), link.c_str()) == 0 ? 0 : 1; }), 0);
  std::string dir = kvttest::TempDir();
  std::vector<std::string> args = c.args(shared_, dir);
  Child run;
  if (args[0] == "KVT_TRACE_DIR") {
    run = Kvtmon({}, {"KVT_TRACE_DIR=" + link});
  } else {
    args[0] = kvttest::BinPath(args[0]);
    run = kvttest::Spawn(args, {}, dir);
  }
  int code = kvttest::ExitCode(kvttest::WaitChild(run, std::chrono::seconds(60)));
  std::string err = run.Err();
  EXPECT_EQ(code, c.code) << err;
  EXPECT_NE(err.find(c.pszSaid), std::string::npos) << err;
  EXPECT_NE(err.find("the symbolic link \"" + std::string(c.pszLink) + "\" on the way belongs to uid 65534"),
            std::string::npos)
      << err;
  ExpectUntouched();
  for (const char *pszName : {"client.trc", "os2kvt.trc"}) EXPECT_FALSE(kvttest::Exists(vault_ + "/" + pszName));
}

// A small log and its catalogue, for kvtdump.
std::vector<std::string> DumpArgs(const std::string &shared, const std::string &dir) {
  using namespace kvtdaemon;
  std::string cat = kvttest::WriteFile(dir, "cat.json", R"({"kvt_catalog": 1, "timer_hz": 1000000, "groups": [
      {"code": 3, "group": 1, "name": "CPU", "counters": [{"name": "user", "kind": 1, "size": 8}]}]})");
  Bytes log = Stream(1000000, Cat({GroupBirth(3), Data(3, Out().U32(5).b)}));
  std::string path = kvttest::WriteFile(dir, "perfdat.log", std::string(log.begin(), log.end()));
  return {"kvtdump", "--catalog", cat, "--svg", shared + "/cpu.svg", "--counter", "CPU/user", path};
}

std::vector<std::string> SaveCatalogArgs(const std::string &shared, const std::string &) {
  return {"kvtmon",
          "--scenario",
          kvttest::SourcePath("tests/tools/fixtures/kvtmon_virtual.json"),
          "-n",
          "1",
          "--save-catalog",
          shared + "/perfdat.cat"};
}

std::vector<std::string> TraceDirArgs(const std::string &, const std::string &) { return {"KVT_TRACE_DIR"}; }

std::string PathName(const testing::TestParamInfo<PathCase> &p) { return p.param.pszName; }

// A user-named output follows a link of the user's own (or root's); another
// user's is refused like any of their files.
INSTANTIATE_TEST_SUITE_P(Files, AttackOnAPath,
                         testing::Values(PathCase{"TraceDirectoryThroughALink", "traces", true, TraceDirArgs, 0,
                                                  "trace not opened: " /* the link is named below */},
                                         PathCase{"ChartAtALink", "cpu.svg", false, DumpArgs, 1,
                                                  "kvtdump: cannot write the chart "},
                                         PathCase{"CatalogueAtALink", "perfdat.cat", false, SaveCatalogArgs, 1,
                                                  "kvtmon: --save-catalog \""}),
                         PathName);

// ---- Inputs without an end, and sizes beyond reason --------------------------------

struct InputCase {
  const char *pszName;
  std::vector<std::string> argv;  // the program first
  std::vector<std::string> env;
  int code;
  const char *pszSaid;
};

class UnboundedInput : public testing::TestWithParam<InputCase> {};

// Each ends within the wait with a message that names the input, rather
// than reading until memory runs out.
TEST_P(UnboundedInput, EndsWithAClearError) {
  const InputCase &c = GetParam();
  std::string dir = kvttest::TempDir();
  std::vector<std::string> argv = c.argv;
  argv[0] = kvttest::BinPath(argv[0]);
  for (std::string &a : argv)
    if (a == "CATALOG") a = kvttest::WriteFile(dir, "cat.json", R"({"kvt_catalog": 1, "timer_hz": 1, "groups": []})");
  std::vector<std::string> env = c.env;
  for (std::string &e : env)
    if (e == "KVT_SCENARIO=HUGE_QUEUE")
      e = "KVT_SCENARIO=" + kvttest::WriteFile(dir, "queue.json", R"({"queue_size": 4294967295, "groups": []})");
  Child run = kvttest::Spawn(argv, env, dir);
  int status = kvttest::WaitChild(run, std::chrono::seconds(30));
  ASSERT_NE(status, -1) << "still running after 30 s";
  std::string err = run.Err();
  EXPECT_EQ(kvttest::ExitCode(status), c.code) << err;
  EXPECT_NE(err.find(c.pszSaid), std::string::npos) << err;
}

std::string InputName(const testing::TestParamInfo<InputCase> &p) { return p.param.pszName; }

INSTANTIATE_TEST_SUITE_P(
    Inputs, UnboundedInput,
    testing::Values(
        InputCase{"KvtdumpLogOfZeros",
                  {"kvtdump", "--catalog", "CATALOG", "/dev/zero"},
                  {},
                  1,
                  "kvtdump: /dev/zero: not a regular file or a pipe"},
        InputCase{"KvtdumpCatalogueOfZeros",
                  {"kvtdump", "--catalog", "/dev/zero", "/dev/null"},
                  {},
                  1,
                  "/dev/zero: more than 33554432 bytes"},
        InputCase{"ScenarioOfZeros",
                  {"pvwalk", "--intervals", "0"},
                  {"KVT_SCENARIO=/dev/zero"},
                  2,
                  "scenario /dev/zero: it holds more than 33554432 bytes (32 MiB), the most a scenario file may hold"},
        InputCase{"ScenarioOfZerosForKvtmon",
                  {"kvtmon", "--scenario", "/dev/zero", "-n", "1"},
                  {},
                  2,
                  "scenario /dev/zero: it holds more than 33554432 bytes"},
        InputCase{"AHugeQueue",
                  {"pvwalk", "--intervals", "1"},
                  {"KVT_SCENARIO=HUGE_QUEUE"},
                  2,
                  "queue_size: 4294967295 is outside 20 to 16777216"}),
    InputName);

}  // namespace
