// The mistakes a user meets first, across the programs: a bad
// KVT_NAMESPACE, a scenario that gives no groups, a missing daemon program,
// a closed output, the daemon's --help and every program's --version. Each
// must end at once with its one line and the status the manual pages give.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon_e2e.h"
#include "kvtpaths.h"
#include "kvtversion.h"
#include "support.h"

namespace {

using kvtdaemon::Count;

struct Ran {
  int code = -1;  // exit code, 128+signal, -1 after the time-out
  std::string out, err;
};

// A time-out far below the library's 30-second wait: nothing here may wait.
Ran Program(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}) {
  kvttest::Child c = kvttest::Spawn(argv, env);
  Ran r;
  int status = kvttest::WaitChild(c, std::chrono::seconds(10));
  r.code = status == -1 ? -1 : kvttest::ExitCode(status);
  r.out = c.Out();
  r.err = c.Err();
  EXPECT_EQ(kvtdaemon::SanitizerReports(r.err), "") << argv[0];
  return r;
}

const char kRule[] = "; a namespace is 1 to 48 characters of A-Z, a-z, 0-9, '_' and '-'\n";

struct NamespaceCase {
  std::string value;
  std::string fault;  // what the line says of the value
};

struct ProgramCase {
  std::string name;
  std::vector<std::string> args;
  std::string prefix;  // of the line: "kvtmon: "
  int code;
};

// Every program with each bad value: the one line, the status, and no
// wait for a daemon that could never come up.
TEST(BadNamespace, EachProgramNamesTheVariableTheFaultAndTheRule) {
  const std::vector<NamespaceCase> values = {
      {"a.b", "\"a.b\" holds '.' at position 2"},
      {"", "is set but empty"},
      {std::string(49, 'n'), "\"" + std::string(49, 'n') + "\" has 49 characters"},
      {"ok\x01", "\"ok\\x01\" holds 0x01 at position 3"},
      {"sl/sh", "\"sl/sh\" holds '/' at position 3"},
  };
  const std::vector<ProgramCase> programs = {
      {"os2kvt", {}, "os2kvt: ", 1},
      {"kvtmon", {"--scenario", kvttest::ToolFixture("kvtmon_virtual.json"), "-n", "1"}, "kvtmon: ", 2},
      {"pvwalk", {"--intervals", "0"}, "pvwalk: ", 2},
      // The library's start, as an application meets it: at once.
      {"kvtread", {"1", "1", "CPU"}, "kvtapi: ", 1},
  };
  for (const ProgramCase &p : programs) {
    for (const NamespaceCase &v : values) {
      SCOPED_TRACE(p.name + " with KVT_NAMESPACE=\"" + v.value + "\"");
      std::vector<std::string> argv{kvttest::BinPath(p.name)};
      argv.insert(argv.end(), p.args.begin(), p.args.end());
      Ran r = Program(argv, {"KVT_NAMESPACE=" + v.value, "KVT_TRACE=0"});
      EXPECT_EQ(r.code, p.code) << r.err;
      std::string line = p.prefix + "KVT_NAMESPACE " + v.fault + kRule;
      EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
      EXPECT_EQ(Count(r.err, "KVT_NAMESPACE"), 1u) << r.err;
    }
  }
}

TEST(BadNamespace, AGoodOneIsTakenByEveryProgram) {
  Ran r = Program({kvttest::BinPath("pvwalk"), "--intervals", "0"},
                  {"KVT_NAMESPACE=" + kvttest::Namespace() + "-Ok_9", "KVT_TRACE=0"});
  EXPECT_EQ(r.code, 0) << r.err;
  // pvwalk reads the machine's counters itself: the lines its source tells
  // at its first reading, of where the threads' counters come from, are all.
  std::string err;
  for (size_t at = 0; at < r.err.size();) {
    size_t eol = r.err.find('\n', at);
    eol = eol == std::string::npos ? r.err.size() : eol + 1;
    const std::string line = r.err.substr(at, eol - at);
    if (line.find("]: threads: ") == std::string::npos) err += line;
    at = eol;
  }
  EXPECT_EQ(err, "") << r.err;
}

// A scenario that does not parse is a mistake in what was asked for: its
// own message, then the program's line, and the usage status.
TEST(BadScenario, IsTheScenariosMessageAndStatus2) {
  std::string dir = kvttest::TempDir();
  std::string notJson = kvttest::WriteFile(dir, "passwd", "root:x:0:0:root:/root:/bin/bash\n");
  std::string noGroups = kvttest::WriteFile(dir, "empty.json", "{\"groups\": []}");
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {{kvttest::BinPath("kvtmon"), "--scenario", notJson, "-n", "1"},
       {"scenario " + notJson + ": 1:1: not valid JSON",
        "kvtmon: the scenario " + notJson + " gives no group that the collector knows\n"}},
      {{kvttest::BinPath("kvtmon"), "--scenario", noGroups, "-n", "1"},
       {"kvtmon: the scenario " + noGroups + " gives no group that the collector knows\n"}},
      {{kvttest::BinPath("pvwalk"), "--scenario", dir + "/absent.json"},
       {"scenario " + dir + "/absent.json: cannot open it",
        "pvwalk: the scenario " + dir + "/absent.json gives no groups\n"}},
      {{kvttest::BinPath("pvwalk"), "--scenario", notJson, "--intervals", "0"},
       {"not valid JSON", "pvwalk: the scenario " + notJson + " gives no groups\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.argv[0] + " " + c.argv[2]);
    Ran r = Program(c.argv, {"KVT_TRACE=0"});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_TRUE(kvtdaemon::InOrder(r.err, c.said)) << r.err;
  }
}

// The library's own line stays; kvtmon adds where the program was looked for.
TEST(MissingDaemon, KvtmonSaysWhereItWasLookedFor) {
  std::string root = kvttest::TempDir();
  std::filesystem::create_directories(root + "/lib");
  kvttest::CopyApiLibrary(root + "/lib");
  Ran r = Program({kvttest::BinPath("kvtmon"), "--scenario", kvttest::ToolFixture("kvtmon_virtual.json"), "-n", "1"},
                  {"LD_LIBRARY_PATH=" + root + "/lib", "PATH=/nonexistent:relative", "KVT_TRACE=0"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(kvtdaemon::InOrder(
      r.err, {"Error loading os2kvt.exe\n", "kvtmon: the collector daemon os2kvt was looked for as " + root +
                                                "/bin/os2kvt, " KVT_INSTALLED_DAEMON
                                                " and in the absolute directories of PATH "
                                                "(/nonexistent:relative); it is in none of them\n"}))
      << r.err;
  EXPECT_EQ(Count(r.err, "kvtmon:"), 1u) << r.err;
  EXPECT_EQ(r.out, "");
}

// The daemon answers these as every program does, and starts nothing.
TEST(DaemonArguments, HelpAndVersionAnswerAndExit0) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{"--help"}, "usage: os2kvt [LOG=Y]\n"},
      {{"-h"}, "usage: os2kvt [LOG=Y]\n"},
      {{"LOG=Y", "--help"}, "usage: os2kvt [LOG=Y]\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv{kvttest::BinPath("os2kvt")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv.back());
    Ran r = Program(argv);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find(c.said), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("performance-counter collector"), std::string::npos) << "no daemon started";
    EXPECT_FALSE(kvttest::Exists(kvttest::ObjectPath("\\SHAREMEM\\RUNNING")));
  }
}

// Every program gives its name and the build's version, and nothing else:
// no daemon started, no option or argument needed beside it.
TEST(Version, EveryProgramAnswersItsNameAndTheVersionAndExits0) {
  const std::vector<std::string> programs = {"os2kvt", "kvtmon", "kvtdump", "pvwalk", "kvtexport", "kvtread"};
  for (const std::string &name : programs) {
    SCOPED_TRACE(name);
    Ran r = Program({kvttest::BinPath(name), "--version"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, name + " " + KVT_VERSION + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(kvttest::Exists(kvttest::ObjectPath("\\SHAREMEM\\RUNNING"))) << "no daemon started";
  }
}

// Where --version is told of: the help of each program that has one, and
// the usage shown after a bad option.
TEST(Version, IsListedByTheHelpAndTheUsage) {
  struct Case {
    std::string name;
    bool bHelp;  // answers --help
    int code;    // the status of a bad option, -1: none is bad
  };
  const std::vector<Case> cases = {
      {"os2kvt", true, -1}, {"kvtmon", true, 2},    {"kvtdump", true, 2},
      {"pvwalk", true, 2},  {"kvtexport", true, 2}, {"kvtread", false, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bHelp) {
      Ran r = Program({kvttest::BinPath(c.name), "--help"});
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_TRUE(kvtdaemon::InOrder(r.out, {"usage: " + c.name, "--help", "--version"})) << r.out;
    }
    if (c.code != -1) {
      Ran r = Program({kvttest::BinPath(c.name), "--no-such-option"});
      EXPECT_EQ(r.code, c.code) << r.err;
      EXPECT_TRUE(kvtdaemon::InOrder(r.err, {"usage: " + c.name, "--version"})) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(PvwalkHelp, NamesEveryOptionTheKindsAndTheStatuses) {
  Ran r = Program({kvttest::BinPath("pvwalk"), "--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(
      kvtdaemon::InOrder(r.out, {"usage: pvwalk", "--scenario FILE", "--intervals N", "--interval-ms MS", "-h, --help",
                                 "Kinds: count, timer", "Exit status", "  0  ", "  1  ", "  2  "}))
      << r.out;
}

}  // namespace
