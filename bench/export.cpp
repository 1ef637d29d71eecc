// kvtexport's cost beside prometheus-node-exporter's, in one run: the CPU
// (their processes' CPU-time clocks) per scrape and per collected
// interval, and the scrape's latency, at the machine's own thread count
// and with 10,000 more sleeping threads (threadswarm, a process of its own).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemonrun.h"
#include "loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kScrapes = 40;    // per target, thread count and iteration
constexpr int kIntervals = 10;  // seconds of collection without scrapes

std::string ReadAll(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A process's CPU time in seconds, from its CPU-time clock: nanoseconds,
// with its ended threads' time, where utime and stime count whole ticks of
// USER_HZ. 0 when it is gone.
double CpuSeconds(pid_t pid) {
  clockid_t clk{};
  timespec ts{};
  if (clock_getcpuclockid(pid, &clk) != 0 || clock_gettime(clk, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One GET of /metrics over loopback: the whole reply, or "" when it failed.
std::string Scrape(unsigned uPort) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(uPort));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[65536];
    for (ssize_t cb; (cb = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(cb));
  }
  close(fd);
  return reply;
}

// A sample's value in an exposition, or -1.
double Sample(const std::string &text, const std::string &name) {
  size_t at = text.find("\n" + name + " ");
  return at == std::string::npos ? -1 : atof(text.c_str() + at + name.size() + 2);
}

template <typename Pred>
bool WaitFor(Pred pred, int nSeconds) {
  for (auto end = Clock::now() + std::chrono::seconds(nSeconds); Clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

// The daemon kvtexport started in the namespace given: its CPU counts
// with the exporter's, since it does the collecting.
pid_t DaemonOf(const std::string &ns) {
  pid_t found = 0;
  DIR *pd = opendir("/proc");
  if (pd == nullptr) return 0;
  while (dirent *pe = readdir(pd)) {
    const std::string dir = std::string("/proc/") + pe->d_name;
    if (ReadAll(dir + "/comm") != "os2kvt\n") continue;
    std::string env = ReadAll(dir + "/environ");
    std::replace(env.begin(), env.end(), '\0', '\n');
    if (("\n" + env).find("\nKVT_NAMESPACE=" + ns + "\n") != std::string::npos) found = atoi(pe->d_name);
  }
  closedir(pd);
  return found;
}

std::string InPath(const std::string &name) {
  const char *psz = getenv("PATH");
  std::istringstream in(psz != nullptr ? psz : "/usr/bin:/bin");
  for (std::string dir; std::getline(in, dir, ':');)
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return "";
}

// The processes measured, started once for the whole run; node exporter
// with the collectors of kvt's families only, both on loopback.
struct Targets {
  std::string ns = "kvtbench-export-" + std::to_string(getpid());
  std::string dir;
  pid_t kvt = -1, daemon = 0, node = -1, swarm = -1;
  unsigned uKvt = 0, uNode = 0;

  bool Start(const std::string &program) {
    char szDir[] = "/tmp/kvtbench-export-XXXXXX";
    if (mkdtemp(szDir) == nullptr) return false;
    dir = szDir;
    kvt = kvtbench::Spawn({kvtbench::BinDir() + "/kvtexport", "--listen", "127.0.0.1:0"},
                          {"KVT_NAMESPACE=" + ns, "KVT_TRACE=0"}, dir + "/kvtexport.out");
    uNode = kvttest::FreePort();
    node = kvtbench::Spawn({program, "--web.listen-address=127.0.0.1:" + std::to_string(uNode),
                            "--collector.disable-defaults", "--collector.cpu", "--collector.diskstats",
                            "--collector.netdev", "--collector.meminfo", "--web.disable-exporter-metrics"},
                           {}, dir + "/node.out");
    const std::string key = "port ";
    if (!WaitFor([&] { return ReadAll(dir + "/kvtexport.out").find(key) != std::string::npos; }, 30)) return false;
    const std::string out = ReadAll(dir + "/kvtexport.out");
    uKvt = static_cast<unsigned>(atoi(out.c_str() + out.find(key) + key.size()));
    // The port is told before the daemon starts.
    if (!WaitFor([&] { return (daemon = DaemonOf(ns)) > 0; }, 30)) return false;
    return WaitFor([&] { return Sample(Scrape(uKvt), "kvt_exporter_streams_read_total") >= 2; }, 30) &&
           WaitFor([&] { return Scrape(uNode).find("node_cpu_seconds_total") != std::string::npos; }, 30);
  }

  // Ends the swarm there is; then, unless nThreads is 0, starts one of
  // that many threads that sleep a second at a time.
  bool Swarm(int nThreads) {
    if (swarm > 0) {
      kill(swarm, SIGKILL);
      waitpid(swarm, nullptr, 0);
      swarm = -1;
    }
    if (nThreads == 0) return true;
    const std::string out = dir + "/swarm.out";
    swarm = kvtbench::Spawn({kvtbench::BinDir() + "/../tests/threadswarm", std::to_string(nThreads), "1000"}, {}, out);
    if (!WaitFor([&] { return ReadAll(out).find("ready") != std::string::npos; }, 60)) return false;
    // Their births reach the exporter before anything is measured.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return true;
  }

  void Stop() {
    Swarm(0);
    for (pid_t p : {kvt, node})
      if (p > 0) {
        kill(p, SIGTERM);
        waitpid(p, nullptr, 0);
      }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

Targets g_targets;

// One thread count's figures, written by the benchmarks, read by main.
struct Figures {
  double dKvtIntervalMs = 0, dKvtScrapeMs = 0, dKvtP99Ms = 0, dNodeScrapeMs = 0, dNodeP99Ms = 0;
};
Figures g_figures[2];

Figures &FiguresOf(const benchmark::State &state) { return g_figures[state.range(0) == 0 ? 0 : 1]; }

// The swarm of the benchmark's thread count, started when it changes.
bool Prepare(const benchmark::State &state) {
  static int64_t nNow = 0;
  if (state.range(0) == nNow) return true;
  nNow = state.range(0);
  return g_targets.Swarm(static_cast<int>(nNow));
}

double P99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

double Streams() { return Sample(Scrape(g_targets.uKvt), "kvt_exporter_streams_read_total"); }

double KvtCpu() { return CpuSeconds(g_targets.kvt) + CpuSeconds(g_targets.daemon); }

// kvtexport and its daemon left alone: their CPU per collected interval.
void BM_KvtInterval(benchmark::State &state) {
  if (!Prepare(state)) return state.SkipWithError("threadswarm did not start");
  double dCpu = 0, dIntervals = 0;
  for (auto _ : state) {
    const double dFrom = Streams();
    const double dCpu0 = KvtCpu();
    std::this_thread::sleep_for(std::chrono::seconds(kIntervals));
    const double dCpu1 = KvtCpu();
    dIntervals += Streams() - dFrom;
    dCpu += dCpu1 - dCpu0;
    state.SetIterationTime(dCpu1 - dCpu0);
  }
  const double dMs = dIntervals > 0 ? 1000 * dCpu / dIntervals : 0;
  FiguresOf(state).dKvtIntervalMs = dMs;
  state.counters["cpu_ms_per_interval"] = dMs;
}

// kScrapes scrapes one after the other: the CPU of the processes that
// answer them, per scrape, and each scrape's latency. kvtexport's
// intervals meanwhile are taken off at their cost measured just before.
void Scrapes(benchmark::State &state, bool bKvt) {
  if (!Prepare(state)) return state.SkipWithError("threadswarm did not start");
  const unsigned uPort = bKvt ? g_targets.uKvt : g_targets.uNode;
  auto cpu = [&] { return bKvt ? KvtCpu() : CpuSeconds(g_targets.node); };
  std::vector<double> latencies;
  double dCpu = 0, dIntervals = 0;
  for (auto _ : state) {
    const double dFrom = bKvt ? Streams() : 0;
    const double dCpu0 = cpu();
    for (int i = 0; i < kScrapes; ++i) {
      const auto t0 = Clock::now();
      if (Scrape(uPort).compare(0, 12, "HTTP/1.1 200") != 0) return state.SkipWithError("a scrape failed");
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const double dCpu1 = cpu();
    dIntervals += bKvt ? Streams() - dFrom : 0;
    dCpu += dCpu1 - dCpu0;
    state.SetIterationTime((dCpu1 - dCpu0) / kScrapes);
  }
  Figures &f = FiguresOf(state);
  const double dIntervalCpu = dIntervals * f.dKvtIntervalMs / 1000;
  const double dMs = 1000 * std::max(0.0, dCpu - dIntervalCpu) / (kScrapes * static_cast<double>(state.iterations()));
  (bKvt ? f.dKvtScrapeMs : f.dNodeScrapeMs) = dMs;
  (bKvt ? f.dKvtP99Ms : f.dNodeP99Ms) = P99(latencies);
  state.counters["cpu_ms_per_scrape"] = dMs;
  state.counters["p99_ms"] = P99(latencies);
}

void BM_KvtScrape(benchmark::State &state) { Scrapes(state, true); }
void BM_NodeScrape(benchmark::State &state) { Scrapes(state, false); }

// At each thread count the interval first: the scrape's figure needs it.
BENCHMARK(BM_KvtInterval)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KvtScrape)->Arg(0)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeScrape)->Arg(0)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KvtInterval)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KvtScrape)->Arg(10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeScrape)->Arg(10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void Report() {
  const char *names[] = {"the machine's threads", "10,000 more threads"};
  for (int i = 0; i < 2; ++i) {
    const Figures &f = g_figures[i];
    if (f.dNodeScrapeMs <= 0 || f.dNodeP99Ms <= 0) {
      printf("%s: node exporter's figures are missing or too small to measure\n", names[i]);
      continue;
    }
    printf(
        "%s: kvtexport %.2f ms CPU per interval + %.2f ms per scrape = %.2fx node exporter's %.2f ms per scrape; "
        "scrape p99 %.2f ms (%.2fx node exporter's %.2f ms)\n",
        names[i], f.dKvtIntervalMs, f.dKvtScrapeMs, (f.dKvtIntervalMs + f.dKvtScrapeMs) / f.dNodeScrapeMs,
        f.dNodeScrapeMs, f.dKvtP99Ms, f.dKvtP99Ms / f.dNodeP99Ms, f.dNodeP99Ms);
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string node = InPath("prometheus-node-exporter");
  if (node.empty()) {
    printf("kvtbench_export: skipped: prometheus-node-exporter is not installed (Debian package of that name)\n");
    return 0;
  }
  if (!g_targets.Start(node)) {
    fprintf(stderr, "kvtbench_export: kvtexport or node exporter did not start (in %s)\n", g_targets.dir.c_str());
    g_targets.Stop();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_targets.Stop();
  Report();
  return 0;
}
