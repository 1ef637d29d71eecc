// Wake-up latency between two processes: ping-pong through a pair of event
// semaphores, beside the same ping-pong on raw shared futex words, so that
// the semaphore's cost over the bare kernel mechanism shows as a ratio.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "os2.h"

namespace {

constexpr int kIterations = 20000;

struct Figures {
  // Both stay 0 until a benchmark has stored its report, which the ratio code takes as "not
  // measured".
  double dMedianUs = 0;  // round trip
  double dP99Us = 0;
};
Figures g_sem, g_futex;  // written by each benchmark, read by main for the ratio

// Round-trip samples in ns -> figures in microseconds, set as counters.
Figures Report(benchmark::State &state, std::vector<int64_t> &samples) {
  Figures f;
  if (samples.empty()) return f;
  std::sort(samples.begin(), samples.end());
  f.dMedianUs = static_cast<double>(samples[samples.size() / 2]) / 1000.0;
  // With 20000 sorted samples the median is at index 10000 and this one at 20000 * 99 / 100 =
  // 19800; the integer division keeps the index below the size for one sample or more.
  f.dP99Us = static_cast<double>(samples[samples.size() * 99 / 100]) / 1000.0;
  state.counters["rt_median_us"] = f.dMedianUs;
  state.counters["rt_p99_us"] = f.dP99Us;
  state.counters["oneway_median_us"] = f.dMedianUs / 2;
  return f;
}

// Must be called before the fork: the child inherits the shared mapping, so both processes see
// each other's stores. Anonymous memory starts zeroed, which gives the stop flags and sequence
// numbers their initial 0.
void *SharedPage() {
  void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    perror("mmap");
    exit(1);
  }
  return p;
}

template <class Child>
pid_t ForkChild(Child loop) {
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    exit(1);
  }
  if (pid == 0) {
    loop();
    _exit(0);  // none of the parent's end processing in the child
  }
  return pid;
}

void Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void BM_SemaphorePingPong(benchmark::State &state) {
  std::string base = "\\SEM32\\kvtbench." + std::to_string(getpid()) + ".";
  HEV hevPing = 0, hevPong = 0;
  if (DosCreateEventSem((base + "ping").c_str(), &hevPing, 0, FALSE) ||
      DosCreateEventSem((base + "pong").c_str(), &hevPong, 0, FALSE)) {
    state.SkipWithError("cannot create the semaphores");
    return;
  }
  auto *pulStop = static_cast<uint32_t *>(SharedPage());
  std::atomic_ref<uint32_t> stop(*pulStop);
  pid_t pid = ForkChild([&] {
    ULONG ulCt;
    for (;;) {
      DosWaitEventSem(hevPing, SEM_INDEFINITE_WAIT);
      // Resetting before the reply matters: the parent posts the next ping only after it has seen
      // the pong, so this reset cannot wipe out a later ping.
      DosResetEventSem(hevPing, &ulCt);
      if (stop.load()) return;
      DosPostEventSem(hevPong);
    }
  });
  std::vector<int64_t> samples;
  samples.reserve(kIterations);
  ULONG ulCt;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    DosPostEventSem(hevPing);
    DosWaitEventSem(hevPong, SEM_INDEFINITE_WAIT);
    DosResetEventSem(hevPong, &ulCt);
    samples.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
  }
  // The flag is set before the last post, so the child finds it when that post wakes it and
  // returns without a pong; Reap would otherwise wait forever.
  stop.store(1);
  DosPostEventSem(hevPing);
  Reap(pid);
  munmap(pulStop, 4096);
  DosCloseEventSem(hevPing);
  DosCloseEventSem(hevPong);
  g_sem = Report(state, samples);
  // Holds only if the futex benchmark ran earlier in this process; a filter can leave it out, and
  // then no ratio is set.
  if (g_futex.dMedianUs > 0) {
    state.counters["ratio_median"] = g_sem.dMedianUs / g_futex.dMedianUs;
    state.counters["ratio_p99"] = g_sem.dP99Us / g_futex.dP99Us;
  }
}

// The callers pass ops without FUTEX_PRIVATE_FLAG because the words are shared between processes;
// the null timeout lets a wait last until a wake.
long Futex(uint32_t *pul, int op, uint32_t ulVal) { return syscall(SYS_futex, pul, op, ulVal, nullptr, nullptr, 0); }

// The bare mechanism: a sequence number in a shared word, FUTEX_WAIT while
// it is unchanged, FUTEX_WAKE after every store.
struct Words {
  uint32_t ulPing;
  uint32_t ulPong;
  uint32_t bStop;
};

// The kernel sleeps only if the word still equals ulOld, so a store between the load and the wait
// is not missed. The loop covers waits that end early, as on a signal.
uint32_t AwaitChange(uint32_t *pul, uint32_t ulOld) {
  std::atomic_ref<uint32_t> a(*pul);
  uint32_t ul;
  while ((ul = a.load()) == ulOld) Futex(pul, FUTEX_WAIT, ulOld);
  return ul;
}

void Store(uint32_t *pul, uint32_t ul) {
  std::atomic_ref<uint32_t>(*pul).store(ul);
  Futex(pul, FUTEX_WAKE, INT_MAX);
}

void BM_RawFutexPingPong(benchmark::State &state) {
  auto *pw = static_cast<Words *>(SharedPage());
  pid_t pid = ForkChild([&] {
    uint32_t ulSeen = 0;
    for (;;) {
      ulSeen = AwaitChange(&pw->ulPing, ulSeen);
      if (std::atomic_ref<uint32_t>(pw->bStop).load()) return;
      Store(&pw->ulPong, ulSeen);
    }
  });
  std::vector<int64_t> samples;
  samples.reserve(kIterations);
  uint32_t ulSeq = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Store(&pw->ulPing, ++ulSeq);
    // The child echoes each ping number, so before round n the pong word holds n - 1: in the first
    // round ulSeq is 1 and the wait is for a change from 0.
    AwaitChange(&pw->ulPong, ulSeq - 1);
    samples.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
  }
  std::atomic_ref<uint32_t>(pw->bStop).store(1);
  Store(&pw->ulPing, ++ulSeq);
  Reap(pid);
  munmap(pw, 4096);
  g_futex = Report(state, samples);
}

// Registered first so that its figures exist when the semaphore benchmark computes its ratios.
// Real time is used because the parent spends much of a round trip blocked, which its CPU time
// would not show.
BENCHMARK(BM_RawFutexPingPong)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SemaphorePingPong)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_sem.dMedianUs > 0 && g_futex.dMedianUs > 0)
    printf("semaphore/futex round trip: median %.2f/%.2f us = %.2fx, p99 %.2f/%.2f us = %.2fx (goal: within 2x)\n",
           g_sem.dMedianUs, g_futex.dMedianUs, g_sem.dMedianUs / g_futex.dMedianUs, g_sem.dP99Us, g_futex.dP99Us,
           g_sem.dP99Us / g_futex.dP99Us);
  return 0;
}
