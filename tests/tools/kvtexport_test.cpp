// kvtexport end to end: the exporter against a scenario, scraped over
// loopback. The values are those the scenario implies, summed over its
// intervals; on this machine's counters, its rates are node exporter's;
// bad requests get their errors and leave the server serving.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_e2e.h"
#include "loopback.h"
#include "support.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

using kvtdaemon::SanitizerReports;
using kvttest::BodyOf;
using kvttest::ConnectLoopback;
using kvttest::Exchange;
using kvttest::Get;
using kvttest::Status;

// Timer at 1000 Hz: a timer's 300 ticks are 0.3 s. Interval 0 holds the
// threads found at the start; the first stream covers intervals 1 and 2
// (the daemon publishes nothing in its first), so its births are those
// found too. The third stream brings interval 4, the last that changes
// anything.
constexpr char kScenario[] = R"({
  "timer_hz": 1000, "timer_start": 0, "sleep": "virtual",
  "groups": [
    {"name": "CPU", "group": 3,
     "counters": [{"name": "user", "kind": 1, "size": 8}, {"name": "idle", "kind": 9, "size": 8},
                  {"name": "interrupts", "kind": 0, "size": 4}], "values": [0, 0, 0]},
    {"name": "THD", "group": 4,
     "counters": [{"name": "user time", "kind": 1, "size": 8}, {"name": "switches", "kind": 0, "size": 4}]},
    {"name": "MEM", "group": 5,
     "counters": [{"name": "free KiB", "kind": 6, "size": 4}, {"name": "page faults", "kind": 0, "size": 4}],
     "values": [5000, 0]},
    {"name": "FIL", "group": 6, "counters": [{"name": "bytes read", "kind": 0, "size": 4}]},
    {"name": "DISK 01", "group": 15,
     "counters": [{"name": "vda reads", "kind": 0, "size": 4}, {"name": "vda sectors read", "kind": 0, "size": 4},
                  {"name": "vda time busy", "kind": 1, "size": 8}]},
    {"name": "NETWKST", "group": 55, "counters": [{"name": "bytes received", "kind": 0, "size": 4}]}
  ],
  "events": [
    {"interval": 0, "birth": {"group": 4, "instance": 1, "values": [0, 0],
      "text": [{"name": "main"}, {"name": "pid", "flags": 100}, {"name": "tid", "flags": 100}]}},
    {"interval": 0, "birth": {"group": 4, "instance": 2, "values": [0, 0],
      "text": [{"name": "db"}, {"name": "pid", "flags": 200}, {"name": "tid", "flags": 200}]}},
    {"interval": 0, "birth": {"group": 4, "instance": 3, "values": [0, 0],
      "text": [{"name": "quiet"}, {"name": "pid", "flags": 300}, {"name": "tid", "flags": 300}]}},
    {"interval": 0, "birth": {"group": 6, "instance": 1, "values": [0],
      "text": [{"name": "db"}, {"name": "pid", "flags": 200}, {"name": "tid", "flags": 200},
               {"name": "mode", "flags": 1}, {"name": "/srv/db"}]}},

    {"interval": 1, "set": {"group": 3, "instance": 0, "values": [300, 700, 10]}},
    {"interval": 1, "set": {"group": 5, "instance": 0, "values": [4800, 7]}},
    {"interval": 1, "set": {"group": 15, "instance": 0, "values": [3, 16, 200]}},
    {"interval": 1, "set": {"group": 4, "instance": 1, "values": [100, 5]}},
    {"interval": 1, "set": {"group": 4, "instance": 2, "values": [400, 9]}},

    {"interval": 2, "set": {"group": 3, "instance": 0, "values": [900, 1100, 30]}},
    {"interval": 2, "set": {"group": 55, "instance": 0, "values": [1000]}},
    {"interval": 2, "set": {"group": 4, "instance": 2, "values": [700, 12]}},
    {"interval": 2, "set": {"group": 6, "instance": 1, "values": [4096]}},
    {"interval": 2, "lost": {"events": 7, "unfinished_ends": 2}},

    {"interval": 3, "set": {"group": 5, "instance": 0, "values": [4700, 11]}},
    {"interval": 3, "set": {"group": 15, "instance": 0, "values": [8, 40, 500]}},
    {"interval": 3, "birth": {"group": 4, "instance": 4, "values": [0, 0],
      "text": [{"name": "worker"}, {"name": "pid", "flags": 100}, {"name": "tid", "flags": 101}]}},
    {"interval": 3, "death": {"group": 4, "instance": 1, "values": [150, 6]}},
    {"interval": 3, "birth": {"group": 4, "instance": 5, "values": [0, 0],
      "text": [{"name": "flash"}, {"name": "pid", "flags": 100}, {"name": "tid", "flags": 102}]}},
    {"interval": 3, "death": {"group": 4, "instance": 5, "values": [50, 2]}},

    {"interval": 4, "set": {"group": 4, "instance": 4, "values": [300, 4]}},
    {"interval": 4, "lost": {"events": 5, "unnumbered": 3}}
  ]
})";

// Sample name with labels -> value, from an exposition's text.
std::map<std::string, std::string> Samples(const std::string &text) {
  std::map<std::string, std::string> samples;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.rfind(' ');
    samples[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return samples;
}

class Kvtexport : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    ns_ = kvttest::Namespace() + "-x" + std::to_string(n++);
    setenv("KVT_NAMESPACE", ns_.c_str(), 1);
    scenario_ = kvttest::WriteFile(kvttest::TempDir(), "exporter.json", kScenario);
  }
  void TearDown() override {
    if (child_.pid > 0 && kvtclient::Running(child_.pid)) {
      kill(child_.pid, SIGTERM);
      EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(child_)), 0) << child_.Err();
    }
    if (child_.pid > 0) {
      EXPECT_EQ(SanitizerReports(child_.Err()), "");
    }
    pid_t daemon = kvtclient::MarkerPid();
    if (daemon > 0 && kvtclient::Comm(daemon) == "os2kvt") kill(daemon, SIGKILL);
  }

  // Starts the exporter on a free loopback port: its port, told on its
  // standard error, or 0.
  // With an empty scenario the daemon reads this machine's counters.
  // env: more of the exporter's environment, which its daemon inherits.
  unsigned Start(const std::vector<std::string> &args = {}, bool bMachine = false,
                 const std::vector<std::string> &env = {}) {
    std::vector<std::string> argv = {kvttest::BinPath("kvtexport"), "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> all = {"KVT_SCENARIO=" + (bMachine ? std::string() : scenario_), "KVT_NAMESPACE=" + ns_,
                                    "KVT_TRACE=0"};
    all.insert(all.end(), env.begin(), env.end());
    child_ = kvttest::Spawn(argv, all);
    const std::string key = "port ";
    if (!kvttest::WaitUntil([&] { return child_.Err().find(key) != std::string::npos; }, std::chrono::seconds(30)))
      return 0;
    const std::string err = child_.Err();
    return static_cast<unsigned>(atoi(err.c_str() + err.find(key) + key.size()));
  }

  // Starts the exporter on the scenario and waits for its sums: its
  // daemon's pid, or 0 (with a failure) when either is not there.
  pid_t StartSettled() {
    const unsigned uPort = Start();
    EXPECT_NE(uPort, 0u) << child_.Err();
    if (uPort == 0) return 0;
    Settled(uPort);
    const pid_t daemon = kvtclient::MarkerPid();
    EXPECT_GT(daemon, 0);
    EXPECT_EQ(kvtclient::Comm(daemon), "os2kvt");
    return daemon > 0 && kvtclient::Comm(daemon) == "os2kvt" ? daemon : 0;
  }

  // Waits until the streams up to the scenario's last change are summed.
  std::map<std::string, std::string> Settled(unsigned uPort) {
    std::map<std::string, std::string> samples;
    kvttest::WaitUntil(
        [&] {
          samples = Samples(BodyOf(Get(uPort, "/metrics")));
          return atoi(samples["kvt_exporter_streams_read_total"].c_str()) >= 4;
        },
        std::chrono::seconds(30));
    return samples;
  }

  std::string ns_, scenario_;
  kvttest::Child child_;
};

struct Want {
  const char *pszSeries;
  const char *pszValue;
};

// What the scenario implies once its last interval was read.
const std::vector<Want> kWant = {
    // Counters summed across intervals, timers in seconds.
    {R"(kvt_cpu_seconds_total{cpu="all",mode="user"})", "0.9"},
    {R"(kvt_cpu_seconds_total{cpu="all",mode="idle"})", "1.1"},
    {"kvt_cpu_interrupts_total", "30"},
    {"kvt_mem_page_faults_total", "11"},
    {"kvt_netwkst_received_bytes_total", "1000"},
    {R"(kvt_disk_reads_total{device="vda"})", "8"},
    {R"(kvt_disk_read_bytes_total{device="vda"})", "20480"},  // 40 sectors of 512
    {R"(kvt_disk_time_busy_seconds_total{device="vda"})", "0.5"},
    // Levels as they stand, KiB as bytes.
    {"kvt_mem_free_bytes", "4812800"},
    // Births and deaths after the start: worker and flash born, main and
    // flash ended; quiet, db and worker alive.
    {"kvt_thread_births_total", "2"},
    {"kvt_thread_deaths_total", "2"},
    {"kvt_threads", "3"},
    // flash was born and ended within one interval.
    {"kvt_thread_short_lived_total", "1"},
    {"kvt_thread_short_lived_cpu_seconds_total", "0.05"},
    // --top 1: db (0.7 s) ahead of pid 100 (main 0.15 + worker 0.3 +
    // flash 0.05 s) and quiet (0), which are summed as other.
    {R"(kvt_process_user_time_seconds_total{pid="200",comm="db"})", "0.7"},
    {R"(kvt_process_user_time_seconds_total{pid="",comm="other"})", "0.5"},
    {R"(kvt_process_switches_total{pid="200",comm="db"})", "12"},
    {R"(kvt_process_switches_total{pid="",comm="other"})", "12"},
    {R"(kvt_process_file_read_bytes_total{pid="200",comm="db"})", "4096"},
    {R"(kvt_process_file_read_bytes_total{pid="",comm="other"})", "0"},
    {"kvt_exporter_stream_errors_total", "0"},
    // The source's own count of lost process events, from its health area.
    {"kvt_exporter_process_events_lost_total", "12"},
    // And what the streams cannot carry.
    {"kvt_source_ends_unfinished_total", "2"},
    {"kvt_source_instances_unnumbered_total", "3"},
};

TEST_F(Kvtexport, ScrapeShowsTheScenariosSums) {
  const unsigned uPort = Start({"--top", "1"});
  ASSERT_NE(uPort, 0u) << child_.Err();
  std::map<std::string, std::string> samples = Settled(uPort);
  for (const Want &w : kWant) {
    ASSERT_TRUE(samples.count(w.pszSeries)) << w.pszSeries << " missing";
    EXPECT_EQ(samples[w.pszSeries], w.pszValue) << w.pszSeries;
  }
  // Only the busiest process by its own labels.
  for (const auto &[series, value] : samples) EXPECT_EQ(series.find("pid=\"100\""), std::string::npos) << series;
}

TEST_F(Kvtexport, FormatFollowsTheAcceptHeader) {
  const unsigned uPort = Start();
  ASSERT_NE(uPort, 0u) << child_.Err();
  Settled(uPort);
  const std::string plain = Get(uPort, "/metrics");
  EXPECT_EQ(Status(plain), 200);
  EXPECT_NE(plain.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << plain.substr(0, 300);
  EXPECT_NE(plain.find("# TYPE kvt_thread_births_total counter\n"), std::string::npos);
  EXPECT_EQ(plain.find("# EOF"), std::string::npos);

  const std::string open = Get(uPort, "/metrics", "Accept: application/openmetrics-text; version=1.0.0\r\n");
  EXPECT_EQ(Status(open), 200);
  EXPECT_NE(open.find("Content-Type: application/openmetrics-text"), std::string::npos) << open.substr(0, 300);
  EXPECT_NE(open.find("# TYPE kvt_thread_births counter\nkvt_thread_births_total "), std::string::npos);
  const std::string body = BodyOf(open);
  ASSERT_GE(body.size(), 6u);
  EXPECT_EQ(body.substr(body.size() - 6), "# EOF\n");
  // The same samples in both, but for the exporter's own timings and
  // counts, which move with every stream and scrape.
  auto settled = [](std::map<std::string, std::string> samples) {
    std::erase_if(samples, [](const auto &kv) { return kv.first.compare(0, 13, "kvt_exporter_") == 0; });
    return samples;
  };
  EXPECT_EQ(settled(Samples(body)), settled(Samples(BodyOf(plain))));
  EXPECT_EQ(settled(Samples(body)).size(), 24u);  // none left out
}

TEST_F(Kvtexport, PromtoolAcceptsTheExposition) {
  if (system("command -v promtool >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  const unsigned uPort = Start();
  ASSERT_NE(uPort, 0u) << child_.Err();
  Settled(uPort);
  const std::string path = kvttest::WriteFile(kvttest::TempDir(), "scrape.txt", BodyOf(Get(uPort, "/metrics")));
  const std::string out = kvttest::TempDir() + "/promtool.out";
  const int rc = system(("promtool check metrics < " + path + " > " + out + " 2>&1").c_str());
  EXPECT_EQ(rc, 0) << kvttest::ReadFile(out);
  EXPECT_EQ(kvttest::ReadFile(out), "");
}

// A program's path through PATH, or "" when it is in none of its places.
std::string InPath(const std::string &name) {
  const char *psz = getenv("PATH");
  std::istringstream in(psz != nullptr ? psz : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(in, dir, ':')) {
    const std::string path = dir + "/" + name;
    if (!dir.empty() && access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

std::string UrlEncoded(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '_' || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char sz[4];
      snprintf(sz, sizeof sz, "%%%02X", c);
      out += sz;
    }
  }
  return out;
}

// The one value of an instant query, or "" when it has none.
std::string Query(unsigned uPort, const std::string &query) {
  const std::string body = BodyOf(Get(uPort, "/api/v1/query?query=" + UrlEncoded(query)));
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || j.value("status", "") != "success") return "";
  const nlohmann::json &result = j["data"]["result"];
  if (!result.is_array() || result.size() != 1) return "";
  return result[0]["value"][1].get<std::string>();
}

TEST_F(Kvtexport, PrometheusScrapesItWithoutErrors) {
  const std::string prometheus = InPath("prometheus");
  if (prometheus.empty()) GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
  const unsigned uPort = Start();
  ASSERT_NE(uPort, 0u) << child_.Err();
  Settled(uPort);
  const unsigned uProm = kvttest::FreePort();
  ASSERT_NE(uProm, 0u);
  const std::string dir = kvttest::TempDir();
  const std::string config = kvttest::WriteFile(dir, "prometheus.yml",
                                                "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                                "scrape_configs:\n  - job_name: kvt\n    static_configs:\n"
                                                "      - targets: ['127.0.0.1:" +
                                                    std::to_string(uPort) + "']\n");
  kvttest::Child prom =
      kvttest::Spawn({prometheus, "--config.file=" + config, "--web.listen-address=127.0.0.1:" + std::to_string(uProm),
                      "--storage.tsdb.path=" + dir + "/tsdb"});
  // A few scrapes, the last of them after the scenario's last change.
  const bool bScraped =
      kvttest::WaitUntil([&] { return atoi(Query(uProm, "count_over_time(up{job=\"kvt\"}[1m])").c_str()) >= 3; },
                         std::chrono::seconds(60));
  struct PromWant {
    const char *pszQuery;
    const char *pszValue;
  };
  const std::vector<PromWant> wants = {
      {"up{job=\"kvt\"}", "1"},
      {"min_over_time(up{job=\"kvt\"}[1m])", "1"},
      {"kvt_cpu_interrupts_total", "30"},
      {"kvt_cpu_seconds_total{mode=\"user\"}", "0.9"},
      {"kvt_mem_free_bytes", "4812800"},
      {"kvt_disk_read_bytes_total{device=\"vda\"}", "20480"},
      {"kvt_thread_short_lived_cpu_seconds_total", "0.05"},
      {"sum(kvt_process_user_time_seconds_total)", "1.2"},  // 0.7 s of db, 0.5 s of pid 100
      // The scenario stands still after its last interval: nothing moves.
      {"rate(kvt_cpu_interrupts_total[10s])", "0"},
      {"rate(kvt_disk_reads_total[10s])", "0"},
  };
  // Checked in a function of its own, so that a failed assertion still
  // leaves the server to be stopped below.
  auto check = [&] {
    for (const PromWant &w : wants) EXPECT_EQ(Query(uProm, w.pszQuery), w.pszValue) << w.pszQuery;
    const std::string targets = BodyOf(Get(uProm, "/api/v1/targets"));
    const nlohmann::json j = nlohmann::json::parse(targets, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << targets;
    const nlohmann::json &active = j["data"]["activeTargets"];
    ASSERT_EQ(active.size(), 1u) << targets;
    EXPECT_EQ(active[0].value("health", ""), "up");
    EXPECT_EQ(active[0].value("lastError", "?"), "");
  };
  if (bScraped) check();
  kill(prom.pid, SIGTERM);
  EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(prom)), 0) << prom.Err();
  ASSERT_TRUE(bScraped) << prom.Err();
}

// An instant query's samples at a given moment, keyed by the values of the
// labels named (joined by '/'); empty when the query failed.
std::map<std::string, double> QueryAt(unsigned uPort, const std::string &query, double dAt,
                                      const std::vector<std::string> &keys) {
  char szAt[32];
  snprintf(szAt, sizeof szAt, "%.3f", dAt);
  // HTTP/1.0, so that a long answer comes whole rather than in chunks.
  const std::string body = BodyOf(Exchange(
      uPort, "GET /api/v1/query?query=" + UrlEncoded(query) + "&time=" + std::string(szAt) + " HTTP/1.0\r\n\r\n"));
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  std::map<std::string, double> out;
  if (j.is_discarded() || j.value("status", "") != "success") return out;
  for (const nlohmann::json &r : j["data"]["result"]) {
    std::string key;
    for (const std::string &k : keys) key += (key.empty() ? "" : "/") + r["metric"].value(k, std::string("?"));
    out[key] = std::stod(r["value"][1].get<std::string>());
  }
  return out;
}

// Disk writes and reads that reach the device while the rates are taken,
// steady enough that the disks' byte counters have something to agree on
// beside what others write: 256 KiB flushed and read back every 100 ms in
// the test's own directory.
class DiskWriter {
 public:
  explicit DiskWriter(const std::string &path) : thread_([this, path] { Run(path); }) {}
  ~DiskWriter() {
    bStop_ = true;
    thread_.join();
  }

 private:
  void Run(const std::string &path) {
    const std::string block(256 * 1024, 'k');
    std::string buf(block.size(), '\0');
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int rd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || rd < 0) return;
    for (int i = 0; !bStop_; ++i) {
      if (i % 64 == 0 && ftruncate(fd, 0) == 0) lseek(fd, 0, SEEK_SET);
      if (write(fd, block.data(), block.size()) < 0) break;
      fdatasync(fd);
      // Out of the page cache and read again: from the disk.
      posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      if (pread(rd, buf.data(), buf.size(), lseek(fd, 0, SEEK_CUR) - static_cast<off_t>(block.size())) < 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    close(fd);
    close(rd);
  }

  std::atomic<bool> bStop_{false};
  std::thread thread_;
};

// The window of every rate compared, and the share of its 1-second scrapes
// that each target must have had in it. A window of 60 s keeps an interval
// of kvt's that a busy machine stretched by a second within the 2% below
// (over 30 s one such interval put every pair 2.7% apart).
constexpr int kWindow = 60;
constexpr int kMinScrapes = kWindow / 2;
const std::string kRange = "[" + std::to_string(kWindow) + "s]";
// The windows compared end at this many moments a second apart.
constexpr int kMoments = 6;

struct Pair {
  std::string kvt, node;
  std::vector<std::string> keys;
  double dFloor;  // the difference always allowed
};

// kvt's rates beside node exporter's: per processor and mode within 2% or
// one tick of USER_HZ (0.01 s per second); the disks' and the interfaces'
// bytes within 2%. Lo is in neither: both leave it out of their sums.
const std::vector<Pair> kPairs = {
    {R"(rate(kvt_cpu_seconds_total{cpu!="all"})" + kRange + ")", "rate(node_cpu_seconds_total" + kRange + ")",
     {"cpu", "mode"}, 0.01},
    {"rate(kvt_disk_read_bytes_total" + kRange + ")", "rate(node_disk_read_bytes_total" + kRange + ")", {"device"}, 0},
    {"rate(kvt_disk_written_bytes_total" + kRange + ")", "rate(node_disk_written_bytes_total" + kRange + ")",
     {"device"}, 0},
    {"rate(kvt_netwkst_received_bytes_total" + kRange + ")",
     "sum(rate(node_network_receive_bytes_total" + kRange + "))", {}, 0},
    {"rate(kvt_netwkst_sent_bytes_total" + kRange + ")", "sum(rate(node_network_transmit_bytes_total" + kRange + "))",
     {}, 0},
};

// Each pair compared at one moment: its figures, and whether they agree.
struct Compared {
  std::string figures;
  bool bAgree = false;
};

std::map<std::string, Compared> Compare(unsigned uProm, double dKvtAt, double dNodeAt) {
  std::map<std::string, Compared> out;
  for (const Pair &p : kPairs) {
    const std::map<std::string, double> kvt = QueryAt(uProm, p.kvt, dKvtAt, p.keys);
    const std::map<std::string, double> node = QueryAt(uProm, p.node, dNodeAt, p.keys);
    for (const auto &[key, dNode] : node) {
      auto it = kvt.find(key);
      if (it == kvt.end()) continue;
      const double dAllowed = std::max(p.dFloor, 0.02 * std::max(std::fabs(dNode), std::fabs(it->second)));
      char sz[256];
      snprintf(sz, sizeof sz, "%s %s: kvt %.6g node %.6g\n", p.kvt.c_str(), key.c_str(), it->second, dNode);
      out[p.kvt + " " + key] = Compared{sz, std::fabs(it->second - dNode) <= dAllowed};
    }
  }
  return out;
}

TEST_F(Kvtexport, MachineRatesAgreeWithNodeExporters) {
  const std::string prometheus = InPath("prometheus");
  const std::string node = InPath("prometheus-node-exporter");
  if (prometheus.empty()) GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
  if (node.empty()) GTEST_SKIP() << "node exporter is not installed (Debian package prometheus-node-exporter)";
  const unsigned uPort = Start({}, true);
  ASSERT_NE(uPort, 0u) << child_.Err();
  const unsigned uNode = kvttest::FreePort(), uProm = kvttest::FreePort();
  ASSERT_NE(uNode, 0u);
  ASSERT_NE(uProm, 0u);
  const std::string dir = kvttest::TempDir();
  kvttest::Child exporter =
      kvttest::Spawn({node, "--web.listen-address=127.0.0.1:" + std::to_string(uNode), "--collector.disable-defaults",
                      "--collector.cpu", "--collector.diskstats", "--collector.netdev", "--collector.meminfo",
                      "--web.disable-exporter-metrics"});
  const std::string config = kvttest::WriteFile(
      dir, "prometheus.yml",
      "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nscrape_configs:\n"
      "  - job_name: kvt\n    static_configs:\n      - targets: ['127.0.0.1:" +
          std::to_string(uPort) + "']\n  - job_name: node\n    static_configs:\n      - targets: ['127.0.0.1:" +
          std::to_string(uNode) + "']\n");
  kvttest::Child prom =
      kvttest::Spawn({prometheus, "--config.file=" + config, "--web.listen-address=127.0.0.1:" + std::to_string(uProm),
                      "--storage.tsdb.path=" + dir + "/tsdb"});
  std::optional<DiskWriter> writer(std::in_place, dir + "/disk.load");
  // Both targets up, then a whole window of their scrapes (waited for, not
  // timed: how many were made is checked below).
  const bool bUp = kvttest::WaitUntil([&] { return Query(uProm, "count(up == 1)") == "2"; }, std::chrono::seconds(30));
  if (bUp) std::this_thread::sleep_for(std::chrono::seconds(kWindow + kMoments + 3));
  writer.reset();
  auto check = [&] {
    EXPECT_EQ(Query(uProm, "min(min_over_time(up" + kRange + "))"), "1");
    // The latest moment both targets were scraped: both rates end there.
    const std::map<std::string, double> last =
        QueryAt(uProm, "timestamp(up)",
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(), {"job"});
    ASSERT_EQ(last.size(), 2u);
    const double dAt = std::min(last.at("kvt"), last.at("node"));
    EXPECT_GE(atoi(Query(uProm, "min(count_over_time(up" + kRange + "))").c_str()), kMinScrapes);
    // A processor or a disk busy or idle at a window's edge moves one rate
    // before the other: kvt's values stand at the end of its last
    // interval, up to one interval and a collection before the scrape,
    // node exporter's at the scrape. So each pair is compared over windows
    // ending a second apart, node exporter's ending up to 2 s before kvt's,
    // and must agree in one of them.
    std::map<std::string, Compared> never = Compare(uProm, dAt, dAt);
    const std::map<std::string, Compared> first = never;
    for (int i = 0; i < kMoments; ++i) {
      for (double dLag : {0.0, 0.5, 1.0, 1.5, 2.0}) {
        const std::map<std::string, Compared> now = Compare(uProm, dAt - i, dAt - i - dLag);
        std::erase_if(never, [&](const auto &kv) {
          return kv.second.bAgree || (now.count(kv.first) && now.at(kv.first).bAgree);
        });
      }
    }
    std::string bad;
    for (const auto &[key, c] : never) bad += c.figures;
    EXPECT_EQ(bad, "");
    EXPECT_GT(first.size(), static_cast<size_t>(std::thread::hardware_concurrency()));
    for (const auto &[key, c] : first) printf("%s", c.figures.c_str());
  };
  if (bUp) check();
  kill(prom.pid, SIGTERM);
  EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(prom)), 0) << prom.Err();
  kill(exporter.pid, SIGTERM);
  kvttest::WaitChild(exporter);
  ASSERT_TRUE(bUp) << prom.Err() << exporter.Err();
}

struct BadRequest {
  const char *pszWhat;
  std::string request;
  int status;  // -1: the connection closed without an answer
};

TEST_F(Kvtexport, BadRequestsGetTheirErrorsAndServingGoesOn) {
  const unsigned uPort = Start();
  ASSERT_NE(uPort, 0u) << child_.Err();
  const std::string end = "Host: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::vector<BadRequest> cases = {
      {"unknown path", "GET /nothing HTTP/1.1\r\n" + end, 404},
      {"path below /metrics", "GET /metrics/x HTTP/1.1\r\n" + end, 404},
      {"POST", "POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n" + end + "abc", 405},
      {"DELETE", "DELETE / HTTP/1.1\r\n" + end, 405},
      {"unknown version", "GET /metrics HTTP/9.9\r\n" + end, 505},
      {"HTTP/1.1 without Host", "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400},
      {"header of 64 KiB", "GET /metrics HTTP/1.1\r\nX-Big: " + std::string(65536, 'a') + "\r\n" + end, 431},
  };
  for (const BadRequest &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    const std::string reply = Exchange(uPort, c.request);
    if (c.status == 431) {
      // The library answers an oversized request with 431 or 413.
      EXPECT_TRUE(Status(reply) == 431 || Status(reply) == 413) << reply.substr(0, 200);
    } else {
      EXPECT_EQ(Status(reply), c.status) << reply.substr(0, 200);
    }
    EXPECT_EQ(Status(Get(uPort, "/metrics")), 200);
  }
  const std::string page = Get(uPort, "/");
  EXPECT_EQ(Status(page), 200);
  EXPECT_NE(page.find("<a href=\"/metrics\">"), std::string::npos);
}

TEST_F(Kvtexport, SilentClientsDoNotStopTheOthers) {
  const unsigned uPort = Start();
  ASSERT_NE(uPort, 0u) << child_.Err();
  // 500 connections that never send, held open while others are served.
  std::vector<int> silent;
  for (int i = 0; i < 500; ++i) {
    int fd = ConnectLoopback(uPort);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  // Half a request on one more.
  int fdHalf = ConnectLoopback(uPort);
  ASSERT_GE(fdHalf, 0);
  ASSERT_EQ(send(fdHalf, "GET /metr", 9, MSG_NOSIGNAL), 9);
  for (int i = 0; i < 5; ++i) {
    const std::string reply = Get(uPort, "/metrics");
    EXPECT_EQ(Status(reply), 200);
    EXPECT_NE(reply.find("kvt_exporter_streams_read_total "), std::string::npos);
  }
  for (int fd : silent) close(fd);
  close(fdHalf);
}

// A daemon that ends under the exporter, not of a stop it was asked for,
// is told with its reason, and the exit is nonzero.
TEST_F(Kvtexport, ADaemonThatEndsIsToldWithWhyAndTheExitIsNonzero) {
  struct EndCase {
    const char *pszHow;
    int sig;             // sent to the daemon; 0: none
    std::vector<std::string> env;  // for both, the exporter and its daemon
    const char *pszTold;
  };
  const EndCase cases[] = {
      {"killed", SIGKILL, {}, "the collector daemon ended: it ended without saying why (killed outright?)\n"},
      {"signalled", SIGTERM, {}, "the collector daemon ended: it was sent a termination signal\n"},
      // The collector's first page allocation is its queue buffer. It fails
      // in the start request or just after, so the line is the start's or
      // the wait's.
      {"collector failed", 0, {"KVT_FAULTS=DosAllocMem@1=8"},
       "the collector daemon ended: cannot allocate the counter message queue buffer (rc=8)\n"},
  };
  for (const EndCase &c : cases) {
    SCOPED_TRACE(c.pszHow);
    const unsigned uPort = Start({}, false, c.env);
    ASSERT_NE(uPort, 0u) << child_.Err();
    if (c.sig != 0) {
      Settled(uPort);
      pid_t daemon = kvtclient::MarkerPid();
      ASSERT_GT(daemon, 0);
      ASSERT_EQ(kvtclient::Comm(daemon), "os2kvt");
      kill(daemon, c.sig);
    }
    EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(child_)), 1);
    EXPECT_NE(child_.Err().find(c.pszTold), std::string::npos) << child_.Err();
    EXPECT_EQ(SanitizerReports(child_.Err()), "");
    child_.pid = -1;  // ended: nothing left for TearDown
  }
}

// A service manager's stop signals the exporter and its daemon together, in
// either order: a stop, status 0, whichever of the two ends first.
TEST_F(Kvtexport, AStopSignalToItAndItsDaemonTogetherIsAStop) {
  for (int i = 0; i < 6; ++i) {
    const bool bDaemonFirst = i % 2 == 0;
    SCOPED_TRACE(bDaemonFirst ? "the daemon first" : "the exporter first");
    const pid_t daemon = StartSettled();
    ASSERT_GT(daemon, 0);
    // The daemon ends at once; the exporter's own signal comes a moment
    // after (i / 2 * 100 ms), as a manager going through its processes.
    kill(bDaemonFirst ? daemon : child_.pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(i / 2 * 100));
    kill(bDaemonFirst ? child_.pid : daemon, SIGTERM);
    EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(child_)), 0) << child_.Err();
    EXPECT_EQ(SanitizerReports(child_.Err()), "");
    child_.pid = -1;
  }
}

// Whatever OS2KVTEXEC asks, the daemon runs detached: its console lines
// (a banner, idletmr= for every processor and interval) never reach the
// exporter's output, which is a service's journal.
TEST_F(Kvtexport, TheDaemonsConsoleLinesStayOutOfItsOutput) {
  const unsigned uPort = Start({}, false, {"OS2KVTEXEC=F"});
  ASSERT_NE(uPort, 0u) << child_.Err();
  Settled(uPort);
  kill(child_.pid, SIGTERM);
  EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(child_)), 0) << child_.Err();
  child_.pid = -1;
  for (const std::string &text : {child_.Out(), child_.Err()}) {
    EXPECT_EQ(text.find("idletmr="), std::string::npos) << text;
    EXPECT_EQ(text.find("os2kvt: performance-counter collector"), std::string::npos) << text;
  }
}

// Killed outright, the exporter runs no exit routine: its daemon notices
// the end of the client that started its collection, and ends too.
TEST_F(Kvtexport, KilledOutrightItTakesItsDaemonWithIt) {
  const pid_t daemon = StartSettled();
  ASSERT_GT(daemon, 0);
  const auto tKill = std::chrono::steady_clock::now();
  kill(child_.pid, SIGKILL);
  kvttest::WaitChild(child_);
  child_.pid = -1;
  // Gone, or a zombie that only waits for its reaper.
  auto gone = [&] {
    const std::string stat = kvttest::ReadFile("/proc/" + std::to_string(daemon) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  };
  ASSERT_TRUE(kvttest::WaitUntil(gone));
  // Within the 2 s a service's stop allows; the sanitizers' runtimes take
  // longer to end a process.
  if (!kSanitized) {
    EXPECT_LT(std::chrono::steady_clock::now() - tKill, std::chrono::seconds(2));
  }
}

struct BadOption {
  std::vector<std::string> args;
  const char *pszMessage;
};

TEST_F(Kvtexport, BadOptionsAreNamedAndNoDaemonStarts) {
  const std::vector<BadOption> cases = {
      {{"-i", "0"}, "kvtexport: -i 0: the interval is 1 to 65 seconds"},
      {{"-i", "66"}, "kvtexport: -i 66: the interval is 1 to 65 seconds"},
      {{"--top", "x"}, "kvtexport: --top x: 0 to 100000 processes"},
      {{"--listen", "127.0.0.1"}, "kvtexport: --listen 127.0.0.1: not ADDR:PORT"},
      {{"--listen", "127.0.0.1:70000"}, "kvtexport: --listen 127.0.0.1:70000: not ADDR:PORT"},
      {{"--listen", "localhost:80"}, "kvtexport: --listen localhost:80: \"localhost\" is not a numeric address"},
      {{"--bogus"}, "kvtexport: unknown option \"--bogus\""},
  };
  for (const BadOption &c : cases) {
    SCOPED_TRACE(c.pszMessage);
    std::vector<std::string> argv = {kvttest::BinPath("kvtexport")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    kvttest::Child child = kvttest::Spawn(argv, {"KVT_NAMESPACE=" + ns_});
    EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(child)), 2);
    EXPECT_EQ(child.Err().find(c.pszMessage), 0u) << child.Err();
    EXPECT_EQ(kvtclient::MarkerPid(), 0);
  }
}

}  // namespace
