// End to end, the columns of kvtmon's table for a scenario of this
// machine's counter names: at 80 and 130 characters the columns that
// matter most, -w and a pipe every one, --columns those named; on a
// terminal (a pseudo-terminal here) its width, else COLUMNS, else 80.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_e2e.h"

extern char **environ;

namespace {

using namespace kvtclient;

// The header line of each group shown: CPU, THD and MEM.
std::map<std::string, std::string> Headers(const std::string &out) {
  std::map<std::string, std::string> headers;
  for (const std::string &line : kvttest::TextLines(out))
    for (const char *psz : {"CPU", "THD", "MEM"})
      if (line.rfind(std::string(psz) + " ", 0) == 0 && !headers.count(psz)) headers[psz] = line;
  return headers;
}

const std::string kCpu80 = "CPU                    user%   nice% system%   idle% iowait% context switches/s";
const std::string kThd80 = "THD                       user time% system time% minor faults/s    nice";
const std::string kMem80 = "MEM                  total KiB free KiB available KiB buffers KiB cached KiB";
const std::string kCpuAll =
    "CPU                    user%   nice% system%   idle% iowait%    irq% softirq%  steal% interrupts/s context "
    "switches/s";
const std::string kThd130 =
    "THD                       user time% system time% minor faults/s major faults/s voluntary switches/s "
    "involuntary switches/s";
const std::string kMem130 =
    "MEM                  total KiB free KiB available KiB buffers KiB cached KiB swap free KiB dirty KiB page "
    "faults/s major faults/s";
const std::string kThdAll =
    "THD                       user time% system time% minor faults/s major faults/s voluntary switches/s "
    "involuntary switches/s priority    nice";
const std::string kMemAll =
    "MEM                  total KiB free KiB available KiB buffers KiB cached KiB swap total KiB swap free KiB dirty "
    "KiB page faults/s major faults/s paged in KiB/s paged out KiB/s swapped in pages/s swapped out pages/s";

struct LayoutCase {
  const char *pszName;
  std::vector<std::string> args;
  std::vector<std::string> env;
  size_t uWidth;  // no line is longer; 0: any length
  std::string cpu, thd, mem;
};
void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.pszName; }

const LayoutCase kLayouts[] = {
    {"Width80", {"--width", "80"}, {}, 80, kCpu80, kThd80, kMem80},
    {"Width130", {"--width", "130"}, {}, 130, kCpuAll, kThd130, kMem130},
    {"Wide", {"-w"}, {}, 0, kCpuAll, kThdAll, kMemAll},
    // Into a pipe every column, whatever COLUMNS says.
    {"Pipe", {}, {"COLUMNS=80"}, 0, kCpuAll, kThdAll, kMemAll},
    // Named columns in the order named, whatever the width; MEM, of which
    // none is named, fits the width.
    {"ColumnsAt80",
     {"--width", "80", "--columns", "idle,user", "--columns", "thd/NICE,Context Switches"},
     {},
     80,
     "CPU                    idle%   user% context switches/s",
     "THD                          nice",
     kMem80},
    // A bare name picks from every group that has it.
    {"ColumnsWide",
     {"-w", "--columns", "major faults,CPU/steal"},
     {},
     0,
     "CPU                   steal%",
     "THD                       major faults/s",
     "MEM                  major faults/s"},
};

class KvtmonColumns : public ClientTest, public testing::WithParamInterface<LayoutCase> {};

TEST_P(KvtmonColumns, ShowTheColumnsOfTheirWidth) {
  const LayoutCase &c = GetParam();
  std::vector<std::string> args{"--scenario", kvttest::ToolFixture("kvtmon_columns.json"), "-g", "all", "-n", "1"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  kvttest::Peer peer(kvttest::BinPath("kvtmon"), args, c.env);
  ASSERT_EQ(peer.End(), 0) << peer.child.Err();
  const std::string out = peer.child.Out();
  std::map<std::string, std::string> headers = Headers(out);
  EXPECT_EQ(headers["CPU"], c.cpu) << out;
  EXPECT_EQ(headers["THD"], c.thd) << out;
  EXPECT_EQ(headers["MEM"], c.mem) << out;
  for (const std::string &line : kvttest::TextLines(out)) {
    if (c.uWidth != 0) {
      EXPECT_LE(line.size(), c.uWidth) << line;
    }
  }
  // The thread's whole name, at any width.
  EXPECT_NE(out.find("\n4100/4101 tokio-rt-worker "), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Layouts, KvtmonColumns, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<LayoutCase> &c) { return c.param.pszName; });

// kvtmon with its standard output on a pseudo-terminal of the size given
// (0 by 0: one that nobody sized), standard error to a file; what it wrote
// there, without the terminal's carriage returns.
struct TerminalRun {
  int code = -1;
  std::string out, err;
};

TerminalRun OnTerminal(const std::vector<std::string> &args, unsigned short usColumns, unsigned short usRows,
                       const std::vector<std::string> &env) {
  TerminalRun run;
  const int fdMaster = posix_openpt(O_RDWR | O_NOCTTY);
  if (fdMaster < 0 || grantpt(fdMaster) != 0 || unlockpt(fdMaster) != 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << strerror(errno);
    if (fdMaster >= 0) close(fdMaster);
    return run;
  }
  const std::string slave = ptsname(fdMaster);
  // Held open here as well, so that the master never reads an end or an
  // error while the terminal has data to give.
  const int fdSlave = open(slave.c_str(), O_RDWR | O_NOCTTY);
  struct winsize ws {};
  ws.ws_col = usColumns;
  ws.ws_row = usRows;
  EXPECT_EQ(ioctl(fdSlave, TIOCSWINSZ, &ws), 0);

  std::vector<std::string> store;
  for (char **e = environ; *e; ++e) {
    const std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    if (key != "COLUMNS" && key != "LINES") store.push_back(kv);
  }
  store.insert(store.end(), env.begin(), env.end());
  std::vector<char *> envp;
  for (std::string &s : store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv{kvttest::BinPath("kvtmon")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char *> argp;
  for (std::string &s : argv) argp.push_back(s.data());
  argp.push_back(nullptr);
  const std::string errPath = kvttest::TempDir() + "/terminal.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, slave.c_str(), O_RDWR | O_NOCTTY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start kvtmon: " << strerror(rc);
    close(fdSlave);
    close(fdMaster);
    return run;
  }
  // Read as it writes, so that a full terminal buffer never holds it up.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  bool bEnded = false;
  for (;;) {
    struct pollfd pfd {
      fdMaster, POLLIN, 0
    };
    if (poll(&pfd, 1, 50) > 0 && (pfd.revents & POLLIN) != 0) {
      char buf[4096];
      const ssize_t cb = read(fdMaster, buf, sizeof buf);
      if (cb > 0) {
        run.out.append(buf, static_cast<size_t>(cb));
        continue;
      }
    }
    if (bEnded) break;  // ended, and nothing more to read
    bEnded = waitpid(pid, &status, WNOHANG) == pid;
    if (!bEnded && std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "kvtmon did not end";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      bEnded = true;
    }
  }
  close(fdSlave);
  close(fdMaster);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out.erase(std::remove(run.out.begin(), run.out.end(), '\r'), run.out.end());
  run.err = kvttest::ReadFile(errPath);
  return run;
}

struct TerminalCase {
  const char *pszName;
  unsigned short usColumns, usRows;
  std::vector<std::string> env, args;
  std::string cpu, thd, mem;
};
void PrintTo(const TerminalCase &c, std::ostream *os) { *os << c.pszName; }

const TerminalCase kTerminals[] = {
    {"Sized80", 80, 50, {"COLUMNS=130"}, {}, kCpu80, kThd80, kMem80},
    {"Sized130", 130, 50, {}, {}, kCpuAll, kThd130, kMem130},
    {"UnsizedColumns130", 0, 0, {"COLUMNS=130"}, {}, kCpuAll, kThd130, kMem130},
    {"UnsizedBadColumns", 0, 0, {"COLUMNS=-130"}, {}, kCpu80, kThd80, kMem80},
    {"Unsized", 0, 0, {}, {}, kCpu80, kThd80, kMem80},
    {"Wide", 80, 50, {}, {"-w"}, kCpuAll, kThdAll, kMemAll},
    {"WidthOverTerminal", 80, 50, {}, {"--width", "130"}, kCpuAll, kThd130, kMem130},
};

class KvtmonOnTerminal : public ClientTest, public testing::WithParamInterface<TerminalCase> {};

TEST_P(KvtmonOnTerminal, FitsItsWidth) {
  const TerminalCase &c = GetParam();
  std::vector<std::string> args{"--scenario", kvttest::ToolFixture("kvtmon_columns.json"), "-g", "all", "-n", "1"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const TerminalRun run = OnTerminal(args, c.usColumns, c.usRows, c.env);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(SanitizerReports(run.err), "") << "kvtmon";
  std::map<std::string, std::string> headers = Headers(run.out);
  EXPECT_EQ(headers["CPU"], c.cpu) << run.out;
  EXPECT_EQ(headers["THD"], c.thd) << run.out;
  EXPECT_EQ(headers["MEM"], c.mem) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Sizes, KvtmonOnTerminal, testing::ValuesIn(kTerminals),
                         [](const testing::TestParamInfo<TerminalCase> &c) { return c.param.pszName; });

}  // namespace
