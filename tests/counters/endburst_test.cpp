// A burst of ends: thousands of threads of one process wait at a barrier,
// sleep three times 10 ms, burn 2 ms each and end together, while the
// process lives on. Each one's reported time must be what its own clock
// showed at its end, however many end at once.
#include <pthread.h>

#include "tasks_e2e.h"

namespace {

using namespace kvttasks;

constexpr int kThreads = 3000;

struct BurstEnd {
  uint32_t tid = 0;
  double dOwn = 0;  // its own CPU clock as it ended, s
};

// The burst, and what each thread's clock said; the threads are named so
// that their births can be told from any other thread's.
std::vector<BurstEnd> Burst() {
  std::vector<BurstEnd> ended(kThreads);
  pthread_barrier_t barrier;
  if (pthread_barrier_init(&barrier, nullptr, kThreads) != 0) return {};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([i, &barrier, &ended] {
      char sz[16];
      snprintf(sz, sizeof sz, "kvt e%04d", i);
      pthread_setname_np(pthread_self(), sz);
      pthread_barrier_wait(&barrier);
      for (int k = 0; k < 3; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      double dUntil = ThreadCpuSeconds() + 0.002;
      volatile uint64_t x = 0;
      while (ThreadCpuSeconds() < dUntil) x = x + 1;
      ended[static_cast<size_t>(i)] = BurstEnd{static_cast<uint32_t>(Gettid()), ThreadCpuSeconds()};
    });
  for (std::thread &t : threads) t.join();
  pthread_barrier_destroy(&barrier);
  return ended;
}

std::string NameOf(size_t i) {
  std::string s = std::to_string(i);
  return "kvt e" + std::string(4 - std::min<size_t>(4, s.size()), '0') + s;
}

class EndBurst : public MachineTasks {
 protected:
  // Every thread born with its name and dead, then each one's reported time
  // against its own final reading: never less (the work lost at an end is
  // what this catches), and no more than its exit's own cost above it.
  void CheckEveryEnd() {
    auto peer = Collect(Via::kPeer, {"THD"}, 90);
    ASSERT_TRUE(WaitStream(*peer, 1)) << peer->child.Out() << peer->child.Err();
    KVT_SKIP_UNLESS_SOURCE_AS_ASKED(*peer);
    std::vector<BurstEnd> ended = Burst();
    ASSERT_EQ(ended.size(), static_cast<size_t>(kThreads));
    const uint32_t pid = static_cast<uint32_t>(getpid());
    Decoded d = DecodedWhen(*peer, [&](const Decoded &x) {
      for (size_t i = 0; i < ended.size(); ++i) {
        const Named *b = NamedBirth(x, kThd, pid, ended[i].tid, NameOf(i));
        if (b == nullptr || !DiedAfter(x, kThd, *b)) return false;
      }
      return true;
    });
    peer->Kill(SIGKILL);
    ASSERT_TRUE(d.faults.empty()) << d.faults[0];
    double dOwn = 0, dGot = 0;
    int nShort = 0, nLong = 0;
    double dLongest = 0;
    std::string worst;
    for (size_t i = 0; i < ended.size(); ++i) {
      const Named *b = NamedBirth(d, kThd, pid, ended[i].tid, NameOf(i));
      ASSERT_NE(b, nullptr) << NameOf(i) << " was never born";
      double dThd = double(CpuOf(d, *b)) / 1e6;
      dOwn += ended[i].dOwn;
      dGot += dThd;
      // Microseconds in the stream: a reading may round down by one.
      if (dThd < ended[i].dOwn - 2e-6) {
        if (nShort++ == 0) {
          worst = NameOf(i) + ": " + std::to_string(dThd) + " s of " + std::to_string(ended[i].dOwn);
          for (const auto &[t, nb] : d.births)
            if (t == kThd && nb.tid == ended[i].tid)
              worst += "; born as \"" + nb.name + "\" with " + std::to_string(CpuOf(d, nb)) + " us";
        }
      } else if (dThd > ended[i].dOwn + kExitCostSeconds) {
        ++nLong;
        dLongest = std::max(dLongest, dThd - ended[i].dOwn);
      }
    }
    EXPECT_EQ(nShort, 0) << "threads counted short of their own clock, e.g. " << worst;
    EXPECT_EQ(nLong, 0) << "threads counted more than " << kExitCostSeconds * 1e3
                        << " ms above their own clock, one by " << dLongest * 1e6 << " us";
    // The exits' own cost comes on top: 2 to 4% here, up to 10% under the
    // sanitizers, whose threads end slowly; a thread counted twice would
    // double it. But the run time the exit program reads is the one the
    // scheduler last brought up to date, which may be the thread's own last
    // reading of its clock: the cost is then none, and each thread's
    // microseconds may round down, as the check of each one allows.
    const double dRounding = 2e-6 * static_cast<double>(ended.size());
    EXPECT_GE(dGot, dOwn - dRounding) << "reported " << dGot << " s, their own final readings " << dOwn << " s";
    EXPECT_LE(dGot, dOwn * 1.25) << "reported " << dGot << " s, their own final readings " << dOwn << " s";
  }

  // What a thread still runs after its last reading of its own clock: its
  // return, the library's and the kernel's exit, which for thousands of
  // threads at once wait for the same locks of their process (up to 5 ms
  // seen here, in spinning that the kernel counts as the thread's; 31 ms
  // under ThreadSanitizer). A record of another thread's, or of an
  // interval's, would be far more.
  static constexpr double kExitCostSeconds = 0.1;
};

TEST_F(EndBurst, EveryThreadOfABurstOfEndsIsCountedToItsFinalReading) { CheckEveryEnd(); }

}  // namespace
