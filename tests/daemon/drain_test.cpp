// End to end, the collector's reading of the facility's queue: a burst of
// births larger than one read of the queue is taken whole in the interval
// it came, so that each new node's snapshot is its state at birth and no
// change after it goes unreported.
#include <map>

#include "daemon_e2e.h"
#include "streamwalk.h"

namespace {

using namespace kvtdaemon;

struct Instance {
  int nBirths = 0, nDeaths = 0;
  uint64_t ullChange = 0;  // the sum of its data records' values
};

// The births, data and deaths of THD instances (one 4-byte count each) in a stream.
void Tally(const Bytes &s, std::map<uint32_t, Instance> *pInstances) {
  kvttest::StreamRecords w =
      kvttest::WalkStream(s, [](uint16_t us) { return us == KVT_GROUP_THD ? size_t{1} : kvttest::kNoSuchGroup; });
  ASSERT_EQ(w.fault, "");
  for (const kvttest::StreamRecord &r : w.records) {
    Instance &inst = (*pInstances)[r.ulBid];
    if (r.usCode == KVT_REC_BIRTH) {
      ++inst.nBirths;
    } else if (r.usCode == KVT_REC_DEATH) {
      ++inst.nDeaths;
    } else {
      inst.ullChange += r.values[0];
    }
  }
}

// 3,000 births at once hold about 400 KB of queue records, six reads of the
// scenario's 64 KiB queue. Each instance starts at 5 and is set to 12 in the
// next interval: every one must show the change of 7, once born.
TEST_F(Daemon, ABurstOfBirthsBeyondOneQueueReadLosesNoChange) {
  const int kInstances = 3000;
  json events = json::array();
  for (int i = 1; i <= kInstances; ++i) {
    json born = BirthEvent(1, 12, i, {{"t", 0}, {"", 100}, {"", static_cast<uint32_t>(i)}});
    born["birth"]["values"] = {5};
    events.push_back(born);
    events.push_back(SetEvent(2, 12, i, {12}));
  }
  ASSERT_NO_FATAL_FAILURE(Launch(Scenario({Group("THD", 12, {{0, 4}})}, events)));
  Session s = Client({"start", "1", "1", "THD", "open", "streams", "4", "stop"});
  ASSERT_EQ(s.code, 0) << s.Shown().substr(0, 2000) << Console();
  std::map<uint32_t, Instance> instances;
  for (const Bytes &stream : s.streams) ASSERT_NO_FATAL_FAILURE(Tally(stream, &instances));
  ASSERT_EQ(instances.size(), static_cast<size_t>(kInstances));
  int nWrong = 0;
  for (const auto &[bid, inst] : instances) {
    EXPECT_EQ(inst.nBirths, 1) << "instance " << (bid & 0xFFFF);
    nWrong += inst.ullChange != 7;
  }
  EXPECT_EQ(nWrong, 0) << "of " << kInstances << " instances, with a change other than 7";
}

}  // namespace
