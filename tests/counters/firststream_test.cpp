// End to end on this machine: the first stream of a collection started
// while thousands of threads wake. Registering their nodes takes long; the
// first stream's changes must still cover exactly its ticks, so the
// processors' times in it add up to the ticks on every processor.
#include <unistd.h>

#include <algorithm>

#include "daemon_e2e.h"
#include "streamwalk.h"

namespace {

using namespace kvtdaemon;

constexpr uint16_t kCpu = 3;       // the CPU group's ordinal
constexpr size_t kCpuValues = 10;  // eight processor states, interrupts, context switches

// Only CPU is collected: a data record of any other group is a fault.
size_t CpuOnly(uint16_t usGroup) { return usGroup == kCpu ? kCpuValues : kvttest::kNoSuchGroup; }

// The CPU group's own data record, the first of record type 3: its eight
// processor states.
std::vector<uint32_t> CpuStates(const kvttest::StreamRecords &w) {
  for (const kvttest::StreamRecord &r : w.records)
    if (r.usCode == kCpu) return std::vector<uint32_t>(r.values.begin(), r.values.begin() + 8);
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
    kvttest::StreamRecords w = kvttest::WalkStream(s.streams[k], CpuOnly);
    ASSERT_EQ(w.fault, "") << "stream " << k + 1;
    std::vector<uint32_t> states = CpuStates(w);
    ASSERT_EQ(states.size(), 8u) << "stream " << k + 1;
    double dSum = 0;
    for (uint32_t ul : states) dSum += ul;
    ratios.push_back(dSum / (double(w.ulTicks) * dCpus));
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
