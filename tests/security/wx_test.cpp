// No memory of this system's processes is both writable and executable:
// kvtmon, kvtexport and the daemon they start collect as processes that the
// kernel refuses such memory (a service's MemoryDenyWriteExecute=, or
// PR_SET_MDWE, which the children inherit), and none of them maps any
// while it collects this machine's counters.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client_e2e.h"
#include "loopback.h"
#include "support.h"

namespace {

using kvtdaemon::SanitizerReports;

// The mappings of a process that are writable and executable, as its maps
// file shows them ("7f..-7f.. rwxp ... [path]").
std::vector<std::string> WritableAndExecutable(pid_t pid) {
  std::vector<std::string> found;
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.size() >= 3 && perms[1] == 'w' && perms[2] == 'x') found.push_back(line);
  }
  return found;
}

// Whether the maps file of pid could be read at all.
bool HasMaps(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  return static_cast<bool>(std::getline(in, line));
}

// kvtexport on a free loopback port with the environment given: its port,
// told on its standard error, or 0.
unsigned StartExporter(kvttest::Child *pChild, const std::vector<std::string> &prefix,
                       const std::vector<std::string> &env) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {kvttest::BinPath("kvtexport"), "--listen", "127.0.0.1:0"});
  *pChild = kvttest::Spawn(argv, env);
  const std::string key = "port ";
  if (!kvttest::WaitUntil([&] { return pChild->Err().find(key) != std::string::npos; }, std::chrono::seconds(30)))
    return 0;
  const std::string err = pChild->Err();
  return static_cast<unsigned>(atoi(err.c_str() + err.find(key) + key.size()));
}

// The number of streams a kvtexport has summed, from its own series.
int StreamsRead(unsigned uPort) {
  const std::string body = kvttest::BodyOf(kvttest::Get(uPort, "/metrics"));
  const std::string key = "\nkvt_exporter_streams_read_total ";
  const size_t at = body.find(key);
  return at == std::string::npos ? 0 : atoi(body.c_str() + at + key.size());
}

class WriteExecute : public testing::Test {
 protected:
  void TearDown() override {
    for (kvttest::Child *p : {&mon_, &exporter_}) {
      if (p->pid > 0 && kvtclient::Running(p->pid)) {
        kill(p->pid, SIGKILL);
        kvttest::WaitChild(*p);
      }
    }
  }
  // The namespace of the exporter's daemon, apart from kvtmon's.
  static std::string ExporterNamespace() { return std::string(getenv("KVT_NAMESPACE")) + "-x"; }

  kvttest::Child mon_, exporter_;
};

TEST_F(WriteExecute, ProgramsAndTheirDaemonsCollectWhereSuchMemoryIsRefused) {
  const std::string scenario = "KVT_SCENARIO=" + kvttest::ToolFixture("kvtmon_virtual.json");
  mon_ = kvttest::Spawn({kvttest::HelperPath("nowx"), kvttest::BinPath("kvtmon"), "-g", "CPU", "-n", "2", "-f", "json"},
                        {scenario, "KVT_TRACE=0"});
  const int code = kvttest::ExitCode(kvttest::WaitChild(mon_, std::chrono::seconds(60)));
  if (code == 77) GTEST_SKIP() << "this kernel has no PR_SET_MDWE: " << mon_.Err();
  EXPECT_EQ(code, 0) << mon_.Err();
  EXPECT_NE(mon_.Out().find("\"group\":\"CPU\""), std::string::npos) << mon_.Out() << mon_.Err();
  EXPECT_EQ(SanitizerReports(mon_.Err()), "");

  const unsigned uPort = StartExporter(&exporter_, {kvttest::HelperPath("nowx")},
                                       {scenario, "KVT_TRACE=0", "KVT_NAMESPACE=" + ExporterNamespace()});
  ASSERT_NE(uPort, 0u) << exporter_.Err();
  EXPECT_TRUE(kvttest::WaitUntil([&] { return StreamsRead(uPort) >= 2; }, std::chrono::seconds(30)))
      << exporter_.Err();
  kill(exporter_.pid, SIGTERM);
  EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(exporter_)), 0) << exporter_.Err();
  EXPECT_EQ(SanitizerReports(exporter_.Err()), "");
}

TEST_F(WriteExecute, NoProcessMapsSuchMemoryWhileCollectingThisMachine) {
  // kvtmon and its daemon on this machine's counters, every group.
  mon_ = kvttest::Spawn({kvttest::BinPath("kvtmon"), "-g", "all", "-n", "60", "-f", "json"},
                        {"KVT_SCENARIO=", "KVT_TRACE=0"});
  ASSERT_TRUE(kvttest::WaitUntil([&] { return mon_.Out().find('\n') != std::string::npos; }, std::chrono::seconds(60)))
      << mon_.Err();
  const pid_t monDaemon = kvtclient::MarkerPid();
  // kvtexport and its daemon, in a namespace of their own.
  const unsigned uPort = StartExporter(&exporter_, {}, {"KVT_SCENARIO=", "KVT_TRACE=0",
                                                         "KVT_NAMESPACE=" + ExporterNamespace()});
  ASSERT_NE(uPort, 0u) << exporter_.Err();
  ASSERT_TRUE(kvttest::WaitUntil([&] { return StreamsRead(uPort) >= 1; }, std::chrono::seconds(60)))
      << exporter_.Err();
  const std::string ns = getenv("KVT_NAMESPACE");
  setenv("KVT_NAMESPACE", ExporterNamespace().c_str(), 1);
  const pid_t exporterDaemon = kvtclient::MarkerPid();
  setenv("KVT_NAMESPACE", ns.c_str(), 1);

  const std::vector<std::pair<const char *, pid_t>> processes = {
      {"kvtmon", mon_.pid}, {"kvtmon's daemon", monDaemon}, {"kvtexport", exporter_.pid},
      {"kvtexport's daemon", exporterDaemon}};
  for (const auto &[pszWho, pid] : processes) {
    SCOPED_TRACE(pszWho);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(HasMaps(pid)) << "pid " << pid;
    EXPECT_EQ(testing::PrintToString(WritableAndExecutable(pid)), "{}");
  }
  kill(mon_.pid, SIGTERM);
  EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(mon_)), 0) << mon_.Err();
  kill(exporter_.pid, SIGTERM);
  EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(exporter_)), 0) << exporter_.Err();
}

}  // namespace
