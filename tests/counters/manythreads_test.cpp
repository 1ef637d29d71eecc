// End to end on this machine, kvtmon while thousands of threads wake every
// 200 ms (threadswarm processes of the test's own). At the default buffer
// the streams are full: every thread is still born, every one that keeps
// changing is reported every few streams, the processors are born in the
// first stream, and no thread shows more than one processor's time. With
// the buffer kvtmon asks for, everything fits in every stream.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "client_e2e.h"

namespace {

using namespace kvtclient;

// Swarms of nThreads in all, at most kThreadsPerProcess a process.
struct Swarms {
  std::vector<std::unique_ptr<kvttest::Peer>> peers;
  std::set<uint32_t> tids;  // every waking thread of theirs (not their first, which only waits)
  explicit Swarms(int nThreads) {
    for (int nLeft = nThreads; nLeft > 0; nLeft -= kvttest::kThreadsPerProcess) {
      int n = std::min(nLeft, kvttest::kThreadsPerProcess);
      peers.push_back(std::make_unique<kvttest::Peer>(kvttest::HelperPath("threadswarm"),
                                                      std::vector<std::string>{std::to_string(n), "200"}));
      EXPECT_TRUE(peers.back()->Said("ready " + std::to_string(n))) << peers.back()->child.Err();
    }
    for (const auto &p : peers) {
      std::error_code ec;
      for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(p->child.pid) + "/task", ec)) {
        auto tid = static_cast<uint32_t>(std::stoul(e.path().filename().string()));
        if (tid != static_cast<uint32_t>(p->child.pid)) tids.insert(tid);
      }
    }
  }
};

std::vector<json> Monitor(const std::vector<std::string> &env, int nStreams) {
  kvttest::Peer mon(kvttest::BinPath("kvtmon"),
                    {"-g", "CPU", "-g", "THD", "-n", std::to_string(nStreams), "-f", "json"}, env);
  EXPECT_EQ(mon.End(std::chrono::seconds(100)), 0) << mon.child.Err();
  std::vector<json> lines;
  std::istringstream in(mon.child.Out());
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line.substr(0, 200);
    if (!j.is_discarded()) lines.push_back(std::move(j));
  }
  EXPECT_EQ(lines.size(), static_cast<size_t>(nStreams));
  return lines;
}

// No share of a thread's time passes one processor's, but for a tick of the
// kernel's at each end of the interval.
void ExpectNoThreadAboveOneProcessor(const json &stream) {
  const double dTick = 100.0 / double(sysconf(_SC_CLK_TCK)) / stream["interval_s"].get<double>();
  for (const json &r : stream["records"]) {
    if (r["type"] != "data" || r["group"] != "THD") continue;
    double dShare = 0;
    for (const json &v : r["values"])
      if (v.contains("percent") && v["percent"].is_number()) dShare += v["percent"].get<double>();
    EXPECT_LE(dShare, 100.0 + 2 * dTick) << r.dump().substr(0, 300);
  }
}

TEST_F(ClientTest, AtTheDefaultBufferEveryWakingThreadIsBornAndReportedInTurn) {
  unsetenv("KVT_SCENARIO");
  Swarms swarms(8000 / kvttest::kThreadScale);
  const size_t kStreams = 14;  // enough to judge also beside another 10,000 waking threads
  std::vector<json> streams = Monitor({"KVT_SCENARIO=", "KVT_TRACE=0", "KVT_BUFFER_SIZE=262144"}, kStreams);
  ASSERT_EQ(streams.size(), kStreams);
  size_t nCpuBirths = 0;
  for (const json &r : streams[0]["records"]) nCpuBirths += r["type"] == "birth" && r["group"] == "CPU";
  EXPECT_EQ(nCpuBirths, 1 + kvttest::OnlineCpus()) << "the group and its processors in the first stream";
  std::map<uint32_t, std::vector<size_t>> seen;  // tid: the streams (from 1) with its data
  std::map<uint32_t, size_t> born;               // tid: the stream of its birth
  std::set<uint32_t> changing;                   // every thread of the machine with data in the last streams
  size_t nPerStream = SIZE_MAX;                  // the fewest data records of THD in one of them
  for (size_t k = 0; k < streams.size(); ++k) {
    size_t nData = 0;
    for (const json &r : streams[k]["records"]) {
      if (r["group"] != "THD") continue;
      const uint32_t tid = r.value("tid", 0u);  // the group's own record has none
      bool bData = r["type"] == "data";
      nData += bData;
      if (bData && k + 4 >= kStreams) changing.insert(tid);
      if (!swarms.tids.count(tid)) continue;
      if (r["type"] == "birth") born[tid] = k + 1;
      if (bData) seen[tid].push_back(k + 1);
    }
    if (k + 4 >= kStreams) nPerStream = std::min(nPerStream, std::max<size_t>(nData, 1));
    ExpectNoThreadAboveOneProcessor(streams[k]);
  }
  ASSERT_EQ(born.size(), swarms.tids.size()) << "threads of the swarms born";
  // From the stream in which the last of them was born, each waking thread
  // changes in every interval. The fair walk reports it within the streams
  // it takes to write every changing thread of the machine once, plus one
  // (three for the swarms alone; more where other work adds threads).
  size_t iAllBorn = 0;
  for (const auto &[tid, k] : born) iAllBorn = std::max(iAllBorn, k);
  const size_t nBound = std::max<size_t>(3, (changing.size() + nPerStream - 1) / nPerStream + 1);
  ASSERT_LE(iAllBorn + nBound, kStreams) << "too few streams to judge: born by " << iAllBorn << ", bound " << nBound;
  size_t nLate = 0;
  for (uint32_t tid : swarms.tids) {
    size_t iLast = iAllBorn;
    for (size_t k : seen[tid])
      if (k > iAllBorn) {
        nLate += k - iLast > nBound;
        iLast = k;
      }
    nLate += kStreams + 1 - iLast > nBound;
  }
  EXPECT_EQ(nLate, 0u) << "of " << swarms.tids.size() << " waking threads, gaps of more than " << nBound << " streams ("
                       << changing.size() << " threads changing, " << nPerStream
                       << " data records a stream, all born by stream " << iAllBorn << ")";
}

TEST_F(ClientTest, WithKvtmonsBufferEveryStreamHoldsEveryThread) {
  unsetenv("KVT_SCENARIO");
  Swarms swarms(20000 / kvttest::kThreadScale);
  std::vector<json> streams = Monitor({"KVT_SCENARIO=", "KVT_TRACE=0"}, 3);
  ASSERT_EQ(streams.size(), 3u);
  std::set<uint32_t> born;
  for (const json &r : streams[0]["records"])
    if (r["type"] == "birth" && r["group"] == "THD") born.insert(r.value("tid", 0u));
  for (uint32_t tid : swarms.tids) EXPECT_TRUE(born.count(tid)) << "thread " << tid << " not born in stream 1";
  for (const json &stream : streams) {
    for (const json &r : stream["records"]) EXPECT_FALSE(r.contains("spans")) << r.dump().substr(0, 200);
    ExpectNoThreadAboveOneProcessor(stream);
  }
}

}  // namespace
