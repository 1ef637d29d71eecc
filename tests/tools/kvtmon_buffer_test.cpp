// End to end, kvtmon on a machine of 20,000 busy threads (a scenario): the
// daemon it starts gets the larger buffer kvtmon asks for, so every
// thread's change is in every stream, each read against that stream's
// interval, and no thread shows more than all of one processor.
#include <map>
#include <sstream>

#include "client_e2e.h"

namespace {

using namespace kvtclient;

constexpr int kThreads = 20000;
constexpr int kStreams = 3;

// Each thread runs half of every interval; the stream's default size would
// hold about 12,000 of their data records.
json BusyMachine() {
  json events = json::array();
  for (int i = 1; i <= kThreads; ++i) {
    events.push_back(BirthEvent(0, 12, i, {{"w" + std::to_string(i), 0}, {"", 7}, {"", static_cast<uint32_t>(i)}}));
    for (int k = 1; k <= kStreams + 2; ++k) events.push_back(SetEvent(k, 12, i, {500000 * k, k}));
  }
  return Scenario({Group("THD", 12, {{1, 8}, {0, 4}})}, events);
}

TEST_F(ClientTest, KvtmonsBufferHoldsEveryThreadOfABusyMachineInEveryStream) {
  std::string scenario = kvttest::WriteFile(kvttest::TempDir(), "busy.json", BusyMachine().dump());
  kvttest::Peer mon(kvttest::BinPath("kvtmon"),
                    {"--scenario", scenario, "-g", "THD", "-n", std::to_string(kStreams), "-f", "json"},
                    {"KVT_TRACE=0"});
  // Under the sanitizers, 60,000 records in JSON take some tens of seconds.
  ASSERT_EQ(mon.End(std::chrono::seconds(100)), 0) << mon.child.Err();
  std::istringstream in(mon.child.Out());
  int nStreams = 0;
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line.substr(0, 200);
    ++nStreams;
    size_t cData = 0;
    for (const json &r : j["records"]) {
      if (r["type"] != "data") continue;
      ++cData;
      EXPECT_FALSE(r.contains("spans")) << r.dump();
      const json &share = r["values"][0]["percent"];
      ASSERT_TRUE(share.is_number()) << r.dump();
      EXPECT_LE(share.get<double>(), 100.0) << r.dump();
    }
    // The first stream covers two intervals; every later one each thread's one.
    EXPECT_EQ(cData, static_cast<size_t>(kThreads)) << "stream " << nStreams;
  }
  EXPECT_EQ(nStreams, kStreams);
}

}  // namespace
