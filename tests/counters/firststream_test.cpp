// End to end on this machine: the first stream of a collection started
// while thousands of threads wake. Registering their nodes takes long; the
// first stream's changes must still cover exactly its ticks, so the
// processors' times in it add up to the ticks on every processor.
#include <unistd.h>

#include <algorithm>

#include "daemon_e2e.h"

namespace {

using namespace kvtdaemon;

// The CPU group's own data record, the first of record type 3: its eight
// processor states. Births are skipped by their lengths.
std::vector<uint32_t> CpuStates(const Bytes &s) {
  size_t at = 8;
  auto u16 = [&](size_t off) { return static_cast<uint32_t>(s.at(off) | s.at(off + 1) << 8); };
  while (at + 2 <= s.size()) {
    uint32_t code = u16(at);
    if (code == kEnd) break;
    if (code == 1) {
      uint32_t usType = u16(at + 2);
      at += 8 + (usType == 4 || usType == 6 ? 4 + Le32(s, at + 8) : 0);
    } else if (code == 2) {
      at += 16;
    } else if (code == 3) {
      std::vector<uint32_t> v;
      for (int i = 0; i < 8; ++i) v.push_back(Le32(s, at + 2 + 4 * i));
      return v;
    } else {
      return {};  // only CPU is collected
    }
  }
  return {};
}

// How the processors' times compare with the elapsed ticks varies with the
// machine (a virtual machine's accounting runs a few percent short under
// load), so the first stream is held against the later ones: each covers
// its own ticks as well as they do. A first stream whose changes began
// before its ticks (snapshots taken before a long registration) shows more
// time than the others.
TEST_F(Daemon, TheFirstStreamUnderManyWakingThreadsCoversItsOwnTicks) {
  const int kThreads = 4000 / kvttest::kThreadScale;
  kvttest::Peer swarm(kvttest::HelperPath("threadswarm"), {std::to_string(kThreads), "200"});
  ASSERT_TRUE(swarm.Said("ready " + std::to_string(kThreads))) << swarm.child.Err();
  Launch(json(), {}, {"KVT_SCENARIO=", "KVT_TRACE=0"});
  const size_t kStreams = 5;
  Session s = Client({"open", "start", "1", "1", "CPU", "streams", std::to_string(kStreams), "stop"});
  ASSERT_EQ(s.code, 0) << s.Shown().substr(0, 2000);
  ASSERT_EQ(s.streams.size(), kStreams);
  const double dCpus = static_cast<double>(kvttest::OnlineCpus());
  std::vector<double> ratios;
  std::string shown = "processor time per tick in streams 1 to " + std::to_string(kStreams) + ":";
  for (size_t k = 0; k < s.streams.size(); ++k) {
    std::vector<uint32_t> states = CpuStates(s.streams[k]);
    ASSERT_EQ(states.size(), 8u) << "stream " << k + 1;
    double dSum = 0;
    for (uint32_t ul : states) dSum += ul;
    ratios.push_back(dSum / (double(Le32(s.streams[k], 4)) * dCpus));
    shown += " " + std::to_string(ratios.back());
  }
  // The later streams are the measure: their median, and their spread,
  // which other work on the machine widens. A first stream whose changes
  // began before its ticks stands out by more than both (by a tenth at
  // 8,000 threads before the mend).
  std::vector<double> later(ratios.begin() + 1, ratios.end());
  std::sort(later.begin(), later.end());
  const double dMedian = later[later.size() / 2];
  const double dSpread = later.back() - later.front();
  EXPECT_NEAR(ratios[0], dMedian, 0.01 + dSpread) << shown;
  // That the streams carry the processors' time at all: a virtual machine
  // whose host is busy accounts a tenth or more short of the ticks.
  EXPECT_GT(dMedian, 0.5) << shown;
  EXPECT_LT(dMedian, 1.05) << shown;
}

}  // namespace
