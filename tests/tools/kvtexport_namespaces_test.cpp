// kvtexport on this machine's counters inside namespaces of the test's own,
// as in a container: where the kernel's process events do not reach (a
// private network namespace) or would carry the ids of another PID
// namespace, the source finds threads by scans, says so once, and exports
// the way it uses; no series names a process by an id the exporter cannot
// see. Needs root to make the namespaces; skipped otherwise.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client_e2e.h"
#include "loopback.h"
#include "support.h"

namespace {

using kvtdaemon::SanitizerReports;

// This thread in a network namespace of its own, with lo up, until the end
// of the scope; the processes it starts meanwhile share it.
class OwnNetwork {
 public:
  OwnNetwork() {
    fdHome_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fdHome_ < 0 || unshare(CLONE_NEWNET) != 0) {
      why_ = std::string("cannot make a network namespace (needs root): ") + strerror(errno);
      return;
    }
    bMoved_ = true;
    if (system("ip link set lo up") != 0) why_ = "ip link set lo up failed";
  }
  ~OwnNetwork() {
    if (bMoved_) setns(fdHome_, CLONE_NEWNET);
    if (fdHome_ >= 0) close(fdHome_);
  }
  OwnNetwork(const OwnNetwork &) = delete;
  OwnNetwork &operator=(const OwnNetwork &) = delete;
  const std::string &Why() const { return why_; }

 private:
  int fdHome_ = -1;
  bool bMoved_ = false;
  std::string why_;
};

class KvtexportInNamespaces : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "making namespaces needs root";
  }
  void TearDown() override {
    if (child_.pid > 0 && kvtclient::Running(child_.pid)) {
      kill(child_.pid, SIGTERM);
      EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(child_)), 0) << child_.Err();
    }
  }

  // The exporter on this machine's counters, started through prefix: its
  // port, told on its standard error, or 0.
  unsigned Start(const std::vector<std::string> &prefix) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {kvttest::BinPath("kvtexport"), "--listen", "127.0.0.1:0"});
    child_ = kvttest::Spawn(argv, {"KVT_SCENARIO=", "KVT_TRACE=0"});
    const std::string key = "port ";
    if (!kvttest::WaitUntil([&] { return child_.Err().find(key) != std::string::npos; }, std::chrono::seconds(30)))
      return 0;
    const std::string err = child_.Err();
    return static_cast<unsigned>(atoi(err.c_str() + err.find(key) + key.size()));
  }

  // The exposition once the way of the source is in it, or "".
  static std::string Settled(unsigned uPort) {
    std::string body;
    kvttest::WaitUntil(
        [&] {
          body = kvttest::BodyOf(kvttest::Get(uPort, "/metrics"));
          return body.find("kvt_source_process_events{") != std::string::npos;
        },
        std::chrono::seconds(60));
    return body;
  }

  kvttest::Child child_;
};

TEST_F(KvtexportInNamespaces, APrivateNetworkNamespaceGetsProcessEventsOnlyFromTheBpfSource) {
  OwnNetwork net;
  if (!net.Why().empty()) GTEST_SKIP() << net.Why();
  const unsigned uPort = Start({});
  ASSERT_NE(uPort, 0u) << child_.Err();
  const std::string body = Settled(uPort);
  const std::string told =
      "kvtexport: the counter source gets no process events (it may not subscribe to them, or none reach this "
      "network namespace)";
  // The BPF programs' events come in any network namespace; the kernel's
  // process events only in the first.
  if (body.find("kvt_source_task_counters{source=\"bpf\"} 1\n") != std::string::npos) {
    EXPECT_NE(body.find("kvt_source_process_events{state=\"on\"} 1\n"), std::string::npos) << body;
    EXPECT_EQ(child_.Err().find(told), std::string::npos) << child_.Err();
  } else {
    EXPECT_NE(body.find("kvt_source_process_events{state=\"unavailable\"} 1\n"), std::string::npos) << body;
    EXPECT_NE(body.find("kvt_source_process_events{state=\"on\"} 0\n"), std::string::npos) << body;
    EXPECT_TRUE(kvttest::WaitUntil([&] { return child_.Err().find(told) != std::string::npos; })) << child_.Err();
    // Once, however many streams come.
    const size_t at = child_.Err().find(told);
    EXPECT_EQ(child_.Err().find(told, at + 1), std::string::npos) << child_.Err();
  }
  EXPECT_EQ(SanitizerReports(child_.Err()), "");
}

TEST_F(KvtexportInNamespaces, APidNamespaceOfItsOwnIsScannedAndShowsOnlyItsOwnIds) {
  // The exporter is the first process of a new PID namespace with its own
  // /proc, on the host's network.
  const unsigned uPort = Start({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child"});
  if (uPort == 0 && child_.Err().find("unshare failed") != std::string::npos)
    GTEST_SKIP() << "cannot make a PID namespace: " << child_.Err();
  ASSERT_NE(uPort, 0u) << child_.Err();
  std::string body = Settled(uPort);
  EXPECT_NE(body.find("kvt_source_process_events{state=\"pid_namespace\"} 1\n"), std::string::npos) << body;
  // The BPF programs would see the kernel's first PID namespace's ids: the
  // threads' counters come from TASKSTATS or this namespace's /proc.
  EXPECT_NE(body.find("kvt_source_task_counters{source=\"bpf\"} 0\n"), std::string::npos) << body;
  EXPECT_TRUE(body.find("kvt_source_task_counters{source=\"taskstats\"} 1\n") != std::string::npos ||
              body.find("kvt_source_task_counters{source=\"proc\"} 1\n") != std::string::npos)
      << body;
  EXPECT_NE(child_.Err().find("kvtexport: the counter source gets no process events in this PID namespace"),
            std::string::npos)
      << child_.Err();
  // A few streams in, every pid of a series is one of the namespace: its
  // /proc (seen through the exporter's root) has it.
  ASSERT_TRUE(kvttest::WaitUntil(
      [&] {
        body = kvttest::BodyOf(kvttest::Get(uPort, "/metrics"));
        const std::string key = "\nkvt_exporter_streams_read_total ";
        const size_t at = body.find(key);
        return at != std::string::npos && atoi(body.c_str() + at + key.size()) >= 3;
      },
      std::chrono::seconds(60)))
      << body;
  pid_t exporter = 0;  // the exporter itself, the child of unshare
  ASSERT_TRUE(kvttest::WaitUntil([&] {
    std::istringstream in(kvttest::ReadFile("/proc/" + std::to_string(child_.pid) + "/task/" +
                                            std::to_string(child_.pid) + "/children"));
    in >> exporter;
    return exporter > 0;
  }));
  const std::string procOfNamespace = "/proc/" + std::to_string(exporter) + "/root/proc/";
  const std::regex pidLabel("pid=\"([0-9]+)\"");
  std::set<std::string> pids;
  for (std::sregex_iterator it(body.begin(), body.end(), pidLabel), end; it != end; ++it) pids.insert((*it)[1]);
  EXPECT_FALSE(pids.empty()) << body.substr(0, 2000);
  for (const std::string &pid : pids)
    EXPECT_EQ(access((procOfNamespace + pid).c_str(), F_OK), 0) << "pid " << pid << " is not of the namespace";
  // Stopped as a service would be: unshare ends with the exporter's status.
  kill(exporter, SIGTERM);
  EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(child_)), 0) << child_.Err();
  EXPECT_EQ(SanitizerReports(child_.Err()), "");
}

}  // namespace
