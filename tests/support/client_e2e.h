// What the client library's end-to-end tests share: kvtclient runs and what
// they printed, the client trace, the daemon the library started (found
// through its marker), and a namespace of its own for every test.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cfgpipe.h"
#include "daemon_e2e.h"
#include "kvtapi.h"
#include "os2.h"
#include "support.h"

namespace kvtclient {

using namespace kvtdaemon;

// The client trace's entries, all processes' or those of one pid.
inline std::vector<Entry> ClientTrace(const std::string &pid = "") {
  std::vector<Entry> mine;
  // A trace past KVT_TRACE_MAX_BYTES goes on from its rotated older half.
  std::string path = std::string(getenv("KVT_TRACE_DIR")) + "/client.trc";
  std::istringstream in(kvttest::ReadFile(path + ".1") + kvttest::ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string date, time, p, t, msg, rc, text;
    ls >> date >> time >> p >> t >> msg >> rc;
    std::getline(ls, text);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    Entry e{p.substr(4), t.substr(4), msg.substr(4), rc.substr(3), text};
    if (pid.empty() || e.pid == pid) mine.push_back(e);
  }
  return mine;
}

// "msg=<n> rc=<rc> <text>" per entry, one a line.
inline std::string Texts(const std::vector<Entry> &entries) {
  std::string s;
  for (const Entry &e : entries) s += "msg=" + e.msg + " rc=" + e.rc + " " + e.text + "\n";
  return s;
}

// The word behind "<key> " on the first line that starts with it, or "".
inline std::string Word(const std::string &out, const std::string &key, int nth = 0) {
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size() + 1, key + " ") != 0) continue;
    if (nth-- > 0) continue;
    std::istringstream ls(line.substr(key.size() + 1));
    std::string w;
    ls >> w;
    return w;
  }
  return "";
}

// Whether pid names a process that has not ended (a zombie has).
// A process runs while any of its threads does: a killed process's first
// thread can show as a zombie while the others still tear down (and hold
// its descriptors, the pipe among them).
inline bool Running(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return false;
  for (const auto &task : it) {
    std::string stat = kvttest::ReadFile(task.path().string() + "/stat");
    size_t at = stat.rfind(')');
    if (at != std::string::npos && at + 2 < stat.size() && stat[at + 2] != 'Z' && stat[at + 2] != 'X') return true;
  }
  return false;
}

inline std::string Comm(pid_t pid) {
  std::string s = kvttest::ReadFile("/proc/" + std::to_string(pid) + "/comm");
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The pid in the live marker of the test's namespace, or 0.
inline pid_t MarkerPid() {
  PVOID pv = nullptr;
  if (DosGetNamedSharedMem(&pv, KVT_SHM_RUNNING, PAG_READ) != NO_ERROR) return 0;
  pid_t pid =
      static_cast<pid_t>(Le32(Bytes(static_cast<const uint8_t *>(pv), static_cast<const uint8_t *>(pv) + 4), 0));
  DosFreeMem(pv);
  return pid;
}

// A finished kvtclient run.
struct Outcome {
  int code = -1;
  std::string out;
  std::string pid;
  std::vector<Bytes> Streams() const { return Parse(code, out).streams; }
  std::string Shown() const { return Parse(code, out).Shown(); }
};

// Every test in a namespace and a trace directory of its own (the suite may
// run in one process), with the daemons the library started in it ended at
// its end.
class ClientTest : public Daemon {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    ns_ = kvttest::Namespace() + "-" + std::to_string(n++);
    setenv("KVT_NAMESPACE", ns_.c_str(), 1);
    setenv("KVT_TRACE_DIR", kvttest::TempDir().c_str(), 1);
  }
  void TearDown() override {
    Daemon::TearDown();
    pid_t pid = MarkerPid();
    if (pid > 0 && Comm(pid) == "os2kvt") kill(pid, SIGKILL);
  }

  // The scenario as a file, for KVT_SCENARIO.
  std::string ScenarioEnv(const json &scenario) {
    return "KVT_SCENARIO=" + kvttest::WriteFile(kvttest::TempDir(), "scenario.json", scenario.dump());
  }

  Outcome Client(const std::vector<std::string> &steps, const std::vector<std::string> &env = {}) {
    kvttest::Peer peer(kvttest::HelperPath("kvtclient"), steps, env);
    Outcome r;
    r.pid = std::to_string(peer.child.pid);
    r.code = peer.End();
    EXPECT_EQ(SanitizerReports(peer.child.Err()), "") << "kvtclient";
    r.out = peer.child.Out();
    return r;
  }

  std::string ns_;
};

// A one-group scenario: CPU (group 40, one count) rises by 5 in interval 1
// and by 7 in interval 3.
inline json RisingCpu(const char *pszSleep = "virtual") {
  json sc = Scenario({Group("CPU", 40, {{0, 4}}), Group("MEM", 41, {{6, 4}})},
                     {SetEvent(1, 40, 0, {5}), SetEvent(3, 40, 0, {12})});
  sc["sleep"] = pszSleep;
  return sc;
}

// What the library writes on standard output for a start that succeeds.
inline const std::vector<std::string> kStartLines = {"enter kvtapistart\n", "kvtapistart KvtRetCode=0\n",
                                                     "clientsem open=0\n", "serversem open=0\n", "shared mem open=0\n"};

}  // namespace kvtclient
