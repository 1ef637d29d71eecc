// End to end, the delta streams: the real os2kvt collects from a scenario
// and kvtpeer reads what it publishes; each stream is compared byte for byte
// with one worked out here from the scenario's values.
#include <filesystem>

#include "cfgpipe.h"
#include "daemon_e2e.h"

namespace {

using namespace kvtdaemon;

// A counter area from scenario values, laid out as the facility keeps it:
// integers little-endian and sign-extended, [t, len] as t at 0 and len at 8.
Bytes Area(const std::vector<Counter> &counters, const json &values) {
  Bytes area;
  for (size_t i = 0; i < counters.size(); ++i) {
    Bytes v(counters[i].usSize, 0);
    const json &j = values.at(i);
    if (j.is_array()) {
      auto t = static_cast<uint64_t>(j[0].get<int64_t>());
      auto len = static_cast<uint32_t>(j[1].get<int64_t>());
      for (int k = 0; k < 8; ++k) v[k] = static_cast<uint8_t>(t >> (8 * k));
      for (int k = 0; k < 4; ++k) v[8 + k] = static_cast<uint8_t>(len >> (8 * k));
    } else {
      auto x = static_cast<uint64_t>(j.get<int64_t>());
      for (size_t k = 0; k < v.size(); ++k)
        v[k] = k < 8 ? static_cast<uint8_t>(x >> (8 * k)) : (j.get<int64_t>() < 0 ? 0xFF : 0);
    }
    area.insert(area.end(), v.begin(), v.end());
  }
  return area;
}

// A timer's value at time T: a negative one is running and has T added.
uint32_t TimerAt(const Bytes &area, size_t off, uint32_t T) {
  uint32_t ulLo = Le32(area, off), ulHi = Le32(area, off + 4);
  return (ulHi & 0x80000000u) ? ulLo + T : ulLo;
}

// The counter values of a data record: the difference form from the area
// as last reported (pPrev), or the absolute form (pPrev null).
Bytes Values(const std::vector<Counter> &counters, const Bytes &cur, const Bytes *pPrev, uint32_t T, uint32_t Tprev) {
  Out o;
  size_t off = 0;
  for (const Counter &c : counters) {
    const Bytes &prev = pPrev ? *pPrev : cur;
    uint32_t ulQueueCur = TimerAt(cur, off, T) + T * Le32(cur, off + 8);
    switch (c.ulKind) {
      case 0:
        o.U32(pPrev ? Le32(cur, off) - Le32(prev, off) : Le32(cur, off));
        break;
      case 1:
      case 9:
        o.U32(pPrev ? TimerAt(cur, off, T) - TimerAt(prev, off, Tprev) : TimerAt(cur, off, T));
        break;
      case 2:
        o.U32(pPrev ? ulQueueCur - (TimerAt(prev, off, Tprev) + Tprev * Le32(prev, off + 8)) : ulQueueCur);
        o.U32(Le32(cur, off + 8));
        break;
      case 4:
      case 7:
        o.U32(TimerAt(cur, off, T));
        break;
      case 6:
      case 8:
        o.U32(Le32(cur, off));
        break;
      default:  // 3, 5 and unknown kinds are not reported
        break;
    }
    off += c.usSize;
  }
  return o.b;
}

// Timer ticks after k one-second intervals.
uint32_t Tick(uint64_t ullStart, uint32_t ulHz, uint64_t k) { return static_cast<uint32_t>(ullStart + k * ulHz); }

// The first stream covers the process's first two intervals (the first one
// publishes nothing); each later one covers one.
TEST_F(Daemon, PublishesTheRiseOfACounterThenEmptyStreams) {
  json sc = Scenario({Group("CPU", 40, {{0, 4}}), Group("MEM", 41, {{6, 4}})},
                     {SetEvent(1, 40, 0, {5}), SetEvent(3, 40, 0, {12})});
  ASSERT_NO_FATAL_FAILURE(Launch(sc));
  Session s = Client({"start", "1", "1", "CPU", "open", "streams", "3", "stop"});
  ASSERT_EQ(s.code, 0) << s.Shown() << Console();
  ASSERT_EQ(s.streams.size(), 3u);
  // Length, 2000000 ticks (the first stream covers the unpublished first
  // interval too: two seconds at 1 MHz), then the records: the CPU group's
  // birth and data as its table ordinal 3, whatever its block id.
  EXPECT_TRUE(Same(s.streams[0], FromHex("18000000 80841e00 0100 0300 00000000 0300 05000000 ffff")));
  EXPECT_TRUE(Same(s.streams[1], FromHex("10000000 40420f00 0300 07000000 ffff")));
  EXPECT_TRUE(Same(s.streams[2], FromHex("0a000000 40420f00 ffff")));
}

struct TimerCase {
  const char *pszName;
  uint64_t ullStart;  // timer_start
  uint32_t ulHz;      // timer_hz
};
void PrintTo(const TimerCase &c, std::ostream *os) { *os << c.pszName; }

class CounterKinds : public Daemon, public testing::WithParamInterface<TimerCase> {};

// Every kind, and sizes that make the offsets of later counters move.
const std::vector<Counter> kAllKinds = {{0, 4}, {1, 8}, {2, 12}, {3, 8},  {4, 8},   {5, 4}, {6, 4},
                                        {7, 8}, {8, 4}, {9, 8},  {10, 4}, {77, 16}, {0, 4}};
// Their values at set-up and after intervals 1, 2 and 3; a negative timer runs.
const json kSteps = json::parse(R"([
  [4294967280,   100, [-300, 2], 1, -20,  9, 0,     0, 0, -100, 1, 5, 1],
  [4294967288,   100, [-300, 2], 1, -20,  9, 0,     0, 0, -100, 1, 5, 1],
  [16,         -5000, [400, 3],  2, -30, 10, 6, -1000, 8, -200, 2, 6, 4],
  [16,          7000, [-50, 1],  3,  77, 10, 6,  1000, 0,  555, 3, 7, 9]])");

TEST_P(CounterKinds, AreReportedAsDifferencesOrAbsoluteValues) {
  const TimerCase tc = GetParam();
  json disk = Group("DISK 01", 2, kAllKinds);
  disk["values"] = kSteps[0];
  json mem = Group("MEM", 5, {{6, 4}});
  mem["values"] = {42};
  json born = BirthEvent(3, 12, 1, {{"worker", 0}, {"", 77}, {"", 78}});
  born["birth"]["values"] = kSteps[2];
  json died = DeathEvent(3, 12, 1);
  died["death"]["values"] = kSteps[3];
  json sc =
      Scenario({disk, mem, Group("CPU", 9, {{0, 4}}), Group("THD", 12, kAllKinds)},
               {SetEvent(1, 2, 0, kSteps[1]), SetEvent(2, 2, 0, kSteps[2]), SetEvent(3, 2, 0, kSteps[3]), born, died});
  sc["timer_start"] = tc.ullStart;
  sc["timer_hz"] = tc.ulHz;
  ASSERT_NO_FATAL_FAILURE(Launch(sc));
  Session s = Client({"start", "1", "4", "DISK 01", "MEM", "CPU", "THD", "open", "streams", "3", "stop"});
  ASSERT_EQ(s.code, 0) << s.Shown() << Console();
  ASSERT_EQ(s.streams.size(), 3u);

  auto T = [&](uint64_t k) { return Tick(tc.ullStart, tc.ulHz, k); };
  Bytes a0 = Area(kAllKinds, kSteps[0]), a2 = Area(kAllKinds, kSteps[2]), a3 = Area(kAllKinds, kSteps[3]);
  Bytes diskFirst = Values(kAllKinds, a2, &a0, T(2), T(0)), diskSecond = Values(kAllKinds, a3, &a2, T(3), T(2));
  Bytes mem42 = Data(5, Out().U32(42).b);  // reported every interval, changed or not
  uint32_t bid = Bid(12, 1);
  // The THD group itself is never announced.
  EXPECT_TRUE(Same(s.streams[0], Stream(2 * tc.ulHz, Cat({GroupBirth(15), Data(15, diskFirst), GroupBirth(5), mem42,
                                                          GroupBirth(3)}))));
  // A thread born and dead within the interval: its final values, absolute.
  EXPECT_TRUE(
      Same(s.streams[1], Stream(tc.ulHz, Cat({Data(15, diskSecond), mem42, NamedBirth(4, bid, "worker", 77, 78),
                                              NamedData(4, bid, 77, 78, Values(kAllKinds, a3, nullptr, T(3), 0)),
                                              Death(4, bid, 77, 78)}))));
  EXPECT_TRUE(Same(s.streams[2], Stream(tc.ulHz, mem42)));

  // The idle timer's difference (at byte 32 of the values) is printed too.
  auto Idle = [](const Bytes &values) {
    return "idletmr=" + std::to_string(static_cast<int32_t>(Le32(values, 32))) + "\n";
  };
  EXPECT_TRUE(InOrder(Console(), {Idle(diskFirst), Idle(diskSecond)}));
  EXPECT_EQ(Count(Console(), "idletmr="), 2u);
}

INSTANTIATE_TEST_SUITE_P(Timers, CounterKinds,
                         testing::Values(TimerCase{"FromZero", 0, 1000000},
                                         // the low word wraps between the first two intervals
                                         TimerCase{"LowWordWraps", (uint64_t{1} << 32) - 1500000, 1000000},
                                         TimerCase{"OtherFrequency", 0x123456789ABull, 1193182}),
                         [](const testing::TestParamInfo<TimerCase> &c) { return c.param.pszName; });

TEST_F(Daemon, AnnouncesThreadsAndFilesWithTheirNamesAndTheirEnds) {
  json set = SetEvent(2, 20, 1, {3});
  json died = DeathEvent(3, 20, 1);
  died["death"]["values"] = {10};
  json brief = BirthEvent(3, 21, 4, {{"", 0}, {"", 412}, {"", 2}, {"mode", 2}, {"", 0}});
  brief["birth"]["values"] = {6};
  json sc =
      Scenario({Group("THD", 20, {{0, 4}}), Group("FIL", 21, {{0, 4}})},
               {BirthEvent(0, 20, 1, {{"main", 0}, {"pid", 412}, {"tid", 1}}),
                BirthEvent(1, 21, 3, {{"app.log", 0}, {"pid", 412}, {"tid", 2}, {"mode", 1}, {"/var/log/app.log", 0}}),
                BirthEvent(1, 20, 2, {{"", 0}, {"", 412}, {"", 3}}), set, died, DeathEvent(3, 21, 3), brief,
                DeathEvent(3, 21, 4), DeathEvent(4, 20, 2)});
  ASSERT_NO_FATAL_FAILURE(Launch(sc));
  Session s = Client({"start", "1", "2", "THD", "FIL", "open", "streams", "4", "stop"});
  ASSERT_EQ(s.code, 0) << s.Shown() << Console();
  ASSERT_EQ(s.streams.size(), 4u);
  uint32_t main = Bid(20, 1), worker = Bid(20, 2), log = Bid(21, 3), tmp = Bid(21, 4);
  // The THD and FIL groups themselves are never announced; the thread alive
  // before the start comes first, as it was queued at attach.
  EXPECT_TRUE(Same(s.streams[0],
                   Stream(2000000, Cat({NamedBirth(4, main, "main", 412, 1), NamedData(4, main, 412, 1, Out().U32(3).b),
                                        NamedBirth(6, log, "app.log", 412, 2, "/var/log/app.log"),
                                        NamedBirth(4, worker, "", 412, 3)}))));
  EXPECT_TRUE(
      Same(s.streams[1], Stream(1000000, Cat({NamedData(4, main, 412, 1, Out().U32(7).b), Death(4, main, 412, 1),
                                              Death(6, log, 412, 2), NamedBirth(6, tmp, "", 412, 2),
                                              NamedData(6, tmp, 412, 2, Out().U32(6).b), Death(6, tmp, 412, 2)}))));
  EXPECT_TRUE(Same(s.streams[2], Stream(1000000, Death(4, worker, 412, 3))));
  EXPECT_TRUE(Same(s.streams[3], Stream(1000000, {})));
}

// Blocks the daemon cannot use stay out of the stream, each with its trace.
TEST_F(Daemon, LeavesOutBlocksItCannotUseAndTracesWhy) {
  json mem = Group("MEM", 2, {{6, 4}});
  mem["alias_fail"] = 87;
  json unaliased = BirthEvent(1, 4, 1, {{"f.log", 0}, {"", 9}, {"", 8}, {"", 0}, {"/f.log", 0}});
  unaliased["birth"]["alias_fail"] = 5;
  json sc =
      Scenario({Group("CPU", 1, {{0, 4}}), mem, Group("THD", 3, {{0, 4}}), Group("FIL", 4, {{0, 4}})},
               {SetEvent(1, 1, 0, {1}), BirthEvent(1, 3, 1, {{"t", 0}, {"", 1}, {"", 2}}), unaliased,
                Event(1, "record", {{"entity", 0x1000}, {"group", 1}}), DeathEvent(2, 3, 1), DeathEvent(3, 4, 1)});
  ASSERT_NO_FATAL_FAILURE(Launch(sc));
  Session s = Client({"start", "1", "3", "CPU", "MEM", "FIL", "open", "streams", "2", "stop"});
  ASSERT_EQ(s.code, 0) << s.Shown() << Console();
  ASSERT_EQ(s.streams.size(), 2u);
  uint32_t bid = Bid(4, 1);
  // No MEM (its data block cannot be aliased), no THD (not asked for); the
  // file without a data block has a node but no data records.
  EXPECT_TRUE(Same(s.streams[0], Stream(2000000, Cat({GroupBirth(3), Data(3, Out().U32(1).b),
                                                      NamedBirth(6, bid, "f.log", 9, 8, "/f.log")}))));
  EXPECT_TRUE(Same(s.streams[1], Stream(1000000, Death(6, bid, 9, 8))));
  std::string trace = Texts(Trace(Pid()));
  EXPECT_TRUE(InOrder(trace, {"msg=0 rc=87 Error, aliasing data block", "group ! found", "msg=13 rc=0"})) << trace;
  EXPECT_TRUE(InOrder(trace, {"error, unable to find group", "msg=19 rc=0"})) << trace;
  EXPECT_TRUE(InOrder(trace, {"msg=18 rc=0", "rc=5", "Sample Group Instance <4,1> was not aliased"})) << trace;
}

// Records that do not fit one stream go in the next; the trace log holds
// the streams back to back.
TEST_F(Daemon, CarriesWhatDoesNotFitTheBufferIntoTheNextStream) {
  const int kThreads = 30;
  json events = json::array();
  std::vector<Bytes> births;
  for (int i = 0; i < kThreads; ++i) {
    std::string name = std::to_string(i) + std::string(10000, static_cast<char>('a' + i % 26));
    events.push_back(BirthEvent(1, 1, i + 1, {{name, 0}, {"", 100}, {"", static_cast<uint32_t>(i)}}));
    births.push_back(NamedBirth(4, Bid(1, i + 1), name, 100, static_cast<uint32_t>(i)));
  }
  json sc = Scenario({Group("THD", 1, {})}, events);
  sc["queue_size"] = 1 << 20;  // every birth in one read
  ASSERT_NO_FATAL_FAILURE(Launch(sc, {"LOG=Y"}));
  Session s = Client({"start", "1", "1", "THD", "open", "read", "post", "read", "post", "read", "stop"});
  ASSERT_EQ(s.code, 0) << s.Shown() << Console();
  ASSERT_EQ(s.streams.size(), 3u);

  // As many births as fit with the header and the end marker, the rest next time.
  Bytes first;
  size_t n = 0;
  for (; n < births.size() && 10 + first.size() + births[n].size() <= KVT_DELTADATA_SIZE; ++n)
    first.insert(first.end(), births[n].begin(), births[n].end());
  ASSERT_LT(n, births.size()) << "the scenario must overfill one stream";
  Bytes rest;
  for (size_t i = n; i < births.size(); ++i) rest.insert(rest.end(), births[i].begin(), births[i].end());
  EXPECT_TRUE(Same(s.streams[0], Stream(2000000, first)));
  EXPECT_TRUE(Same(s.streams[1], Stream(1000000, rest)));
  EXPECT_TRUE(Same(s.streams[2], Stream(1000000, {})));

  End();  // closes the log
  std::string log = kvttest::ReadFile(dir_ + "/perfdat.log");
  EXPECT_TRUE(Same(Bytes(log.begin(), log.end()), Cat({s.streams[0], s.streams[1], s.streams[2]})));
}

// A stop ends the run while the client still holds the buffer, which keeps
// its stream; the next run publishes from its first interval, with every
// group enabled so far. The start gives the buffer back to the collector:
// the client reads the new run's first stream without a post.
TEST_F(Daemon, StopsWhileTheClientHoldsTheBufferAndRestartsFromTheFirstInterval) {
  json events = json::array();
  for (int k = 1; k <= 30; ++k) events.push_back(SetEvent(k, 1, 0, {10 * k}));  // 10 more every interval
  json sc = Scenario({Group("CPU", 1, {{0, 4}}), Group("COM1", 3, {{0, 4}})}, events);
  ASSERT_NO_FATAL_FAILURE(Launch(sc));
  Session s = Client({"start", "1", "1", "CPU", "open", "read", "post", "read", "stop", "peek", "start", "1", "1",
                      "COM1", "read", "post", "read", "stop"});
  ASSERT_EQ(s.code, 0) << s.Shown() << Console();
  EXPECT_EQ(s.replies, (std::vector<unsigned long>{0, 0, 0, 0}));
  ASSERT_EQ(s.streams.size(), 4u);
  ASSERT_EQ(s.buffers.size(), 1u);
  auto Rise = [](uint32_t ul) { return Data(3, Out().U32(ul).b); };
  EXPECT_TRUE(Same(s.streams[0], Stream(2000000, Cat({GroupBirth(3), Rise(20)}))));  // two intervals
  EXPECT_TRUE(Same(s.streams[1], Stream(1000000, Rise(10))));
  EXPECT_TRUE(Same(s.buffers[0], s.streams[1])) << "the stopped collector wrote the buffer";
  EXPECT_TRUE(Same(s.streams[2], Stream(1000000, Cat({GroupBirth(3), Rise(10), GroupBirth(48)}))));  // one interval
  EXPECT_TRUE(Same(s.streams[3], Stream(1000000, Rise(10))));
  EXPECT_EQ(Count(Console(), "\n Collector started, interval = 1 seconds\n"), 2u) << Console();
  EXPECT_EQ(Count(Console(), "stop request received \n"), 2u) << Console();
  // Each run's queue semaphore goes with the next run's set-up: one is left.
  std::string prefix = kvttest::LinuxObjectName("\\SEM32\\") + "anon.";
  size_t cAnon = 0;
  for (const auto &e : std::filesystem::directory_iterator(kvttest::ObjectDir()))
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++cAnon;
  EXPECT_EQ(cAnon, 1u);
}

// The client reads every stream it is given and stops. Its run publishes
// once more before the stop arrives (virtual sleep makes that certain); the
// next run's first stream is still the next run's own, with its births.
TEST_F(Daemon, ANewRunsFirstStreamIsItsOwnAfterARunThatPublishedPastItsLastRead) {
  json events = json::array();
  for (int k = 1; k <= 40; ++k) events.push_back(SetEvent(k, 1, 0, {10 * k}));  // 10 more every interval
  json sc = Scenario({Group("CPU", 1, {{0, 4}})}, events);
  ASSERT_NO_FATAL_FAILURE(Launch(sc));
  Session s = Client(
      {"open", "start", "1", "1", "CPU", "streams", "2", "stop", "start", "1", "1", "CPU", "streams", "2", "stop"});
  ASSERT_EQ(s.code, 0) << s.Shown() << Console();
  EXPECT_EQ(s.replies, (std::vector<unsigned long>{0, 0, 0, 0}));
  ASSERT_EQ(s.streams.size(), 4u);
  auto Rise = [](uint32_t ul) { return Data(3, Out().U32(ul).b); };
  EXPECT_TRUE(Same(s.streams[0], Stream(2000000, Cat({GroupBirth(3), Rise(20)}))));
  EXPECT_TRUE(Same(s.streams[1], Stream(1000000, Rise(10))));
  EXPECT_TRUE(Same(s.streams[2], Stream(1000000, Cat({GroupBirth(3), Rise(10)}))));
  EXPECT_TRUE(Same(s.streams[3], Stream(1000000, Rise(10))));
  // The first run did publish past the client's last read.
  std::string trace = Texts(Trace(Pid()));
  EXPECT_GE(Count(trace, "wake up client application"), 5u) << trace;
}

}  // namespace
