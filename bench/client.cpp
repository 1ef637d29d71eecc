// Wake-up latency of a monitoring application on the client library: over
// 10,000 intervals of a scenario with virtual sleeps, the time from the
// daemon's post of \SEM32\KVTCLIENT to the moment the application's wait
// returns, beside the raw semaphore round trip between two processes
// measured in the same run. The daemon's post moment comes from a shim
// preloaded into it (postshim.c), which notes the monotonic clock just
// before each post of that semaphore into a file shared with us.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "cfgpipe.h"
#include "kvtapi.h"
#include "os2.h"

namespace {

constexpr int kIntervals = 10000;
constexpr int kWarmUp = 100;  // intervals read before the measured ones
constexpr int kRoundTrips = 10000;

struct Figures {
  double dMedianUs = 0;
  double dP99Us = 0;
};
Figures g_roundTrip, g_wakeUp;  // written by the benchmarks, read by main

Figures Report(benchmark::State &state, std::vector<int64_t> &samples, const char *pszWhat) {
  Figures f;
  if (samples.empty()) return f;
  std::sort(samples.begin(), samples.end());
  f.dMedianUs = static_cast<double>(samples[samples.size() / 2]) / 1000.0;
  f.dP99Us = static_cast<double>(samples[samples.size() * 99 / 100]) / 1000.0;
  state.counters[std::string(pszWhat) + "_median_us"] = f.dMedianUs;
  state.counters[std::string(pszWhat) + "_p99_us"] = f.dP99Us;
  return f;
}

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The baseline: a post in one process waking a waiter in another and back,
// through two named event semaphores (as kvtbench_sem measures it).
void BM_SemaphoreRoundTrip(benchmark::State &state) {
  std::string base = "\\SEM32\\kvtbench." + std::to_string(getpid()) + ".";
  HEV hevPing = 0, hevPong = 0;
  if (DosCreateEventSem((base + "ping").c_str(), &hevPing, 0, FALSE) ||
      DosCreateEventSem((base + "pong").c_str(), &hevPong, 0, FALSE)) {
    state.SkipWithError("cannot create the semaphores");
    return;
  }
  auto *pulStop =
      static_cast<uint32_t *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (pulStop == MAP_FAILED) {
    state.SkipWithError("mmap failed");
    return;
  }
  std::atomic_ref<uint32_t> stop(*pulStop);
  pid_t pid = fork();
  if (pid == 0) {
    ULONG ulCt;
    for (;;) {
      DosWaitEventSem(hevPing, SEM_INDEFINITE_WAIT);
      DosResetEventSem(hevPing, &ulCt);
      if (stop.load()) _exit(0);
      DosPostEventSem(hevPong);
    }
  }
  std::vector<int64_t> samples;
  samples.reserve(kRoundTrips);
  ULONG ulCt;
  for (auto _ : state) {
    int64_t t0 = NowNs();
    DosPostEventSem(hevPing);
    DosWaitEventSem(hevPong, SEM_INDEFINITE_WAIT);
    DosResetEventSem(hevPong, &ulCt);
    samples.push_back(NowNs() - t0);
  }
  stop.store(1);
  DosPostEventSem(hevPing);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  munmap(pulStop, 4096);
  DosCloseEventSem(hevPing);
  DosCloseEventSem(hevPong);
  g_roundTrip = Report(state, samples, "rt");
}

struct PostLog {
  uint64_t cPosts;
  uint64_t aullNs[1];  // as many as the file holds
};

// A namespace, a scenario and the post log of our own; the daemon that the
// library starts inherits them, and the shim.
bool PrepareDaemonEnvironment(std::string *pdir, PostLog **pplog, size_t *pcb) {
  char szDir[] = "/tmp/kvtbench.XXXXXX";
  if (mkdtemp(szDir) == nullptr) return false;
  *pdir = szDir;
  std::string scenario = *pdir + "/scenario.json";
  FILE *f = fopen(scenario.c_str(), "w");
  if (f == nullptr) return false;
  fputs(R"({"sleep": "virtual", "groups": [
      {"name": "CPU", "group": 1, "counters": [{"kind": 1, "size": 8}, {"kind": 9, "size": 8}]},
      {"name": "MEM", "group": 2, "counters": [{"kind": 6, "size": 4}, {"kind": 0, "size": 4}]}],
    "events": [{"interval": 1, "set": {"group": 1, "instance": 0, "values": [5, 7]}}]})",
        f);
  if (fclose(f) != 0) return false;
  std::string log = *pdir + "/posts";
  *pcb = sizeof(uint64_t) * (kIntervals + kWarmUp + 64);
  int fd = open(log.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(*pcb)) != 0) return false;
  void *pv = mmap(nullptr, *pcb, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (pv == MAP_FAILED) return false;
  *pplog = static_cast<PostLog *>(pv);
  std::string ns = "kvtbench-" + std::to_string(getpid());
  setenv("KVT_NAMESPACE", ns.c_str(), 1);
  setenv("KVT_SCENARIO", scenario.c_str(), 1);
  setenv("KVT_BENCH_POSTS", log.c_str(), 1);
  setenv("KVT_TRACE", "0", 1);            // 10,000 intervals of trace would weigh on both sides
  setenv("LD_PRELOAD", KVT_POSTSHIM, 1);  // for the daemon: this process is loaded already
  return true;
}

void BM_ClientWakeUp(benchmark::State &state) {
  std::string dir;
  PostLog *pLog = nullptr;
  size_t cbLog = 0;
  if (!PrepareDaemonEnvironment(&dir, &pLog, &cbLog)) {
    state.SkipWithError("cannot prepare the scenario and the post log");
    return;
  }
  if (KvtApiInit() != 0) {
    state.SkipWithError("KvtApiInit failed");
    return;
  }
  unsetenv("LD_PRELOAD");
  PSZ apszGroups[] = {const_cast<PSZ>("CPU"), const_cast<PSZ>("MEM")};
  PVOID pBuf = nullptr;
  HEV hevClient = 0, hevServer = 0;
  if (KvtApiStart(apszGroups, 2, 1, &pBuf, &hevClient, &hevServer, 0) != 0) {
    state.SkipWithError("KvtApiStart failed");
    return;
  }
  std::vector<int64_t> samples;
  samples.reserve(kIntervals);
  ULONG ulCt;
  uint64_t k = 0;
  auto readOne = [&]() -> int64_t {
    if (DosWaitEventSem(hevClient, 20000) != NO_ERROR) return -1;
    int64_t tWake = NowNs();
    DosResetEventSem(hevClient, &ulCt);
    // The daemon publishes the next stream only after our post: the k-th
    // wake-up answers the k-th post.
    uint64_t cPosts = __atomic_load_n(&pLog->cPosts, __ATOMIC_ACQUIRE);
    int64_t tPost = cPosts > k ? static_cast<int64_t>(pLog->aullNs[k]) : -1;
    ++k;
    benchmark::DoNotOptimize(*static_cast<volatile ULONG *>(pBuf));
    DosPostEventSem(hevServer);
    return tPost < 0 ? -1 : tWake - tPost;
  };
  for (int i = 0; i < kWarmUp; ++i) readOne();
  for (auto _ : state) {
    int64_t ns = readOne();
    if (ns < 0) {
      state.SkipWithError("no stream, or no post noted (is the shim loaded?)");
      break;
    }
    samples.push_back(ns);
  }
  KvtApiStop();
  munmap(pLog, cbLog);
  std::string rm[] = {dir + "/posts", dir + "/scenario.json"};
  for (const std::string &p : rm) unlink(p.c_str());
  rmdir(dir.c_str());
  g_wakeUp = Report(state, samples, "wake");
  if (g_roundTrip.dMedianUs > 0) {
    state.counters["ratio_median_to_rt"] = g_wakeUp.dMedianUs / g_roundTrip.dMedianUs;
    state.counters["ratio_p99_to_rt"] = g_wakeUp.dP99Us / g_roundTrip.dP99Us;
  }
}

BENCHMARK(BM_SemaphoreRoundTrip)->Iterations(kRoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientWakeUp)->Iterations(kIntervals)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_wakeUp.dMedianUs > 0 && g_roundTrip.dMedianUs > 0)
    printf(
        "post of \\SEM32\\KVTCLIENT to wake-up: median %.2f us, p99 %.2f us; semaphore round trip: median %.2f us, "
        "p99 %.2f us; ratios %.2fx (median), %.2fx (p99)\n",
        g_wakeUp.dMedianUs, g_wakeUp.dP99Us, g_roundTrip.dMedianUs, g_roundTrip.dP99Us,
        g_wakeUp.dMedianUs / g_roundTrip.dMedianUs, g_wakeUp.dP99Us / g_roundTrip.dP99Us);
  return 0;
}
