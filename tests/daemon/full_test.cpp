// End to end, streams fuller than the buffer: 5,000 thread instances that
// all change every interval need about one and a half buffers a stream.
// Every one must still be reported within a few streams, each report
// bringing all its change since the last, and no stream passes the buffer.
#include <map>

#include "cfgpipe.h"
#include "daemon_e2e.h"
#include "streamwalk.h"

namespace {

using namespace kvtdaemon;

constexpr int kInstances = 5000;
constexpr int kCounters = 16;  // a data record of 2 + 12 + 64 bytes
constexpr int kIntervals = 10;

// Per instance, the streams (from 1) that reported it and the sum of its
// first counter's changes after each.
struct Reports {
  int nBirths = 0;
  std::vector<std::pair<size_t, uint64_t>> sums;
};

void Tally(const Bytes &s, size_t iStream, std::map<uint32_t, Reports> *pAll) {
  kvttest::StreamRecords w = kvttest::WalkStream(
      s, [](uint16_t us) { return us == KVT_GROUP_THD ? size_t{kCounters} : kvttest::kNoSuchGroup; });
  ASSERT_EQ(w.fault, "") << "stream " << iStream;
  for (const kvttest::StreamRecord &r : w.records) {
    if (r.usCode == KVT_REC_BIRTH) {
      ++(*pAll)[r.ulBid].nBirths;
      continue;
    }
    ASSERT_EQ(r.usCode, KVT_GROUP_THD) << "stream " << iStream << " at " << r.at;
    Reports &rep = (*pAll)[r.ulBid];
    uint64_t ullSum = (rep.sums.empty() ? 0 : rep.sums.back().second) + r.values[0];
    rep.sums.push_back({iStream, ullSum});
  }
}

// Every instance's first counter is 10 k in interval k.
json BusyThreads() {
  json events = json::array();
  std::vector<Counter> counters(kCounters, Counter{0, 4});
  for (int i = 1; i <= kInstances; ++i) {
    events.push_back(BirthEvent(0, 12, i, {{"t", 0}, {"", 100}, {"", static_cast<uint32_t>(i)}}));
    for (int k = 1; k <= kIntervals + 2; ++k) {
      json values = json::array({10 * k});
      for (int c = 1; c < kCounters; ++c) values.push_back(0);
      events.push_back(SetEvent(k, 12, i, values));
    }
  }
  return Scenario({Group("THD", 12, counters)}, events);
}

TEST_F(Daemon, NoNodeWaitsForEverWhenEveryStreamIsFull) {
  ASSERT_NO_FATAL_FAILURE(Launch(BusyThreads()));
  Session s = Client({"start", "1", "1", "THD", "open", "streams", std::to_string(kIntervals), "stop"});
  ASSERT_EQ(s.code, 0) << s.Shown().substr(0, 2000) << Console();
  ASSERT_EQ(s.streams.size(), static_cast<size_t>(kIntervals));
  std::map<uint32_t, Reports> all;
  for (size_t k = 0; k < s.streams.size(); ++k) {
    EXPECT_LE(s.streams[k].size(), KVT_DELTADATA_SIZE);
    ASSERT_NO_FATAL_FAILURE(Tally(s.streams[k], k + 1, &all));
  }
  ASSERT_EQ(all.size(), static_cast<size_t>(kInstances));
  // Stream k covers up to interval k + 1, where the counter is 10 (k + 1);
  // each node's snapshot was taken at the set-up, at 0. So after a report
  // in stream k the sum is 10 (k + 1): nothing lost, nothing twice.
  int nLate = 0, nWrong = 0;
  for (const auto &[bid, r] : all) {
    EXPECT_EQ(r.nBirths, 1) << "instance " << (bid & 0xFFFF);
    size_t iLast = 0;
    for (const auto &[iStream, ullSum] : r.sums) {
      nLate += iStream - iLast > 3;
      nWrong += ullSum != 10 * (iStream + 1);
      iLast = iStream;
    }
    nLate += kIntervals - iLast >= 3;
  }
  EXPECT_EQ(nLate, 0) << "reports more than three streams apart";
  EXPECT_EQ(nWrong, 0) << "reports whose sums miss or repeat a change";
}

// KVT_BUFFER_SIZE gives the daemon a buffer that holds every node's change
// in every stream; a value it cannot take is reported and changes nothing.
TEST_F(Daemon, ALargerBufferAskedForHoldsEveryChangeOfEveryStream) {
  ASSERT_NO_FATAL_FAILURE(Launch(BusyThreads(), {}, {"KVT_BUFFER_SIZE=1M"}));
  Session s = Client({"start", "1", "1", "THD", "open", "streams", "4", "stop"});
  ASSERT_EQ(s.code, 0) << s.Shown().substr(0, 2000) << Console();
  ASSERT_EQ(s.streams.size(), 4u);
  std::map<uint32_t, Reports> all;
  for (size_t k = 0; k < s.streams.size(); ++k) ASSERT_NO_FATAL_FAILURE(Tally(s.streams[k], k + 1, &all));
  ASSERT_EQ(all.size(), static_cast<size_t>(kInstances));
  for (const auto &[bid, r] : all) {
    ASSERT_EQ(r.sums.size(), 4u) << "instance " << (bid & 0xFFFF) << " missed a stream";
    EXPECT_EQ(r.sums.back().second, 50u) << "every change since the set-up, the first interval's too";
  }
  EXPECT_GT(s.streams[1].size(), KVT_DELTADATA_SIZE);
  EXPECT_NE(Texts(Trace(Pid())).find("delta buffer size 1048576"), std::string::npos);
}

TEST_F(Daemon, ABufferSizeItCannotTakeIsReportedAndTheUsualOneKept) {
  for (const char *psz : {"12", "64K", "65M", "4096x", "-1", "huge"}) {
    SCOPED_TRACE(psz);
    ASSERT_NO_FATAL_FAILURE(Launch(Scenario({Group("CPU", 1, {{0, 4}})}), {}, {std::string("KVT_BUFFER_SIZE=") + psz}));
    EXPECT_NE(
        kvttest::ReadFile(daemon_.errPath)
            .find(std::string("os2kvt: KVT_BUFFER_SIZE=\"") + psz + "\" is not a size from 262144 to 67108864 bytes"),
        std::string::npos)
        << kvttest::ReadFile(daemon_.errPath);
    Session s = Client({"open", "start", "1", "1", "CPU", "streams", "1", "stop"});
    EXPECT_EQ(s.code, 0) << s.Shown();
    End();
  }
}

}  // namespace
