// kvtexport's sums over built streams: whatever the ranking does from one
// stream to the next (processes entering and leaving the top N, threads
// and whole processes ending), the series of a family add up to every
// change the streams brought, no more and no less.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "catalog.h"
#include "pvw2.h"
#include "stream.h"
#include "tally.h"

namespace {

constexpr uint32_t kHz = 100;

kvt::Catalog ThdCatalog() {
  kvt::Catalog c;
  c.ulTimerHz = kHz;
  kvt::Group g;
  g.usGroup = 12;
  g.name = "THD";
  g.counters = {{"user time", TBN_FL_CT_TIMR, 8}, {"switches", TBN_FL_CT_CNT, 4}, {"nice", PERF_CTR_STATE, 4}};
  EXPECT_TRUE(c.Add(g));
  return c;
}

struct Thread {
  uint32_t ulBid, ulPid, ulTid;
};

class Streams {
 public:
  explicit Streams(const kvt::Catalog &catalog) : pGroup_(catalog.ByName("THD")) {}

  void Birth(const Thread &t, std::string name = "") { Add(kvt::RecordType::Birth, t, {}, kvt::Form::Difference, std::move(name)); }
  void Death(const Thread &t) { Add(kvt::RecordType::Death, t, {}); }
  void Data(const Thread &t, uint32_t ulTicks, uint32_t ulSwitches, kvt::Form form = kvt::Form::Difference) {
    Add(kvt::RecordType::Data, t, {ulTicks, ulSwitches, 0}, form);
  }
  kvt::Stream Take() {
    kvt::Stream s;
    s.records = std::move(records_);
    records_.clear();
    return s;
  }

 private:
  void Add(kvt::RecordType type, const Thread &t, std::vector<uint32_t> values,
           kvt::Form form = kvt::Form::Difference, std::string name = "") {
    kvt::Record r;
    r.type = type;
    r.pGroup = pGroup_;
    r.ulBid = t.ulBid;
    r.ulPid = t.ulPid;
    r.ulTid = t.ulTid;
    r.name = name.empty() ? "p" + std::to_string(t.ulPid) : std::move(name);
    r.form = form;
    for (size_t i = 0; i < values.size(); ++i) r.values.push_back(kvt::Value{&pGroup_->counters[i], values[i], 0});
    records_.push_back(std::move(r));
  }

  const kvt::Group *pGroup_;
  std::vector<kvt::Record> records_;
};

// A family's samples by their labels.
std::map<std::string, double> SamplesOf(const std::vector<kvtexport::Family> &families, const std::string &name) {
  std::map<std::string, double> out;
  for (const kvtexport::Family &f : families)
    if (f.name == name)
      for (const kvtexport::Sample &s : f.samples) out[s.labels] = s.dValue;
  return out;
}

double Sum(const std::map<std::string, double> &samples) {
  double d = 0;
  for (const auto &[labels, value] : samples) d += value;
  return d;
}

TEST(KvtexportTally, SeriesAddUpToEveryChangeWhileTheRankingMoves) {
  const kvt::Catalog catalog = ThdCatalog();
  kvtexport::Tally tally(catalog, 2);
  Streams streams(catalog);
  // Six processes of two threads each, found at the start.
  std::vector<Thread> threads;
  for (uint32_t p = 1; p <= 6; ++p)
    for (uint32_t t = 0; t < 2; ++t) threads.push_back(Thread{(12u << 16) | (p * 2 + t), 100 * p, 100 * p + t});
  for (const Thread &t : threads) streams.Birth(t);
  tally.Add(streams.Take(), false);

  uint64_t ullTicks = 0, ullSwitches = 0;
  uint32_t ulSeed = 12345;
  auto next = [&] { return (ulSeed = ulSeed * 1103515245u + 12345u) >> 16; };
  for (int k = 1; k <= 12; ++k) {
    // Each stream another process is the busiest; a thread of a changing
    // process is quiet.
    for (const Thread &t : threads) {
      if (t.ulTid == 0) continue;  // ended below
      const uint32_t ulTicks = (t.ulPid / 100 == static_cast<uint32_t>(k % 6 + 1) ? 500 : 0) + next() % 40;
      const uint32_t ulSwitches = next() % 9;
      if (ulTicks == 0 && ulSwitches == 0) continue;
      streams.Data(t, ulTicks, ulSwitches);
      ullTicks += ulTicks;
      ullSwitches += ulSwitches;
    }
    // A thread born and ended within the interval.
    const Thread flash{(12u << 16) | (100 + k), 300, 9000 + static_cast<uint32_t>(k)};
    streams.Birth(flash);
    streams.Data(flash, 7, 1, kvt::Form::Absolute);
    streams.Death(flash);
    ullTicks += 7;
    ullSwitches += 1;
    // At stream 5 one thread of process 400 ends; at stream 8 all of 500.
    for (Thread &t : threads) {
      if ((k == 5 && t.ulPid == 400 && t.ulTid == 401) || (k == 8 && t.ulPid == 500)) {
        streams.Death(t);
        t.ulTid = 0;
      }
    }
    tally.Add(streams.Take(), false);

    const std::vector<kvtexport::Family> families = tally.Families();
    const std::map<std::string, double> user = SamplesOf(families, "kvt_process_user_time_seconds");
    const std::map<std::string, double> sw = SamplesOf(families, "kvt_process_switches");
    SCOPED_TRACE("stream " + std::to_string(k + 1));
    EXPECT_NEAR(Sum(user), static_cast<double>(ullTicks) / kHz, 1e-9);
    EXPECT_EQ(Sum(sw), static_cast<double>(ullSwitches));
    // The top two by their own labels, the rest as one "other".
    EXPECT_EQ(user.size(), 3u);
    EXPECT_EQ(user.count(R"(pid="",comm="other")"), 1u);
    const std::string busiest =
        "pid=\"" + std::to_string(100 * (k % 6 + 1)) + "\",comm=\"p" + std::to_string(100 * (k % 6 + 1)) + "\"";
    if (k % 6 + 1 != 5 || k < 8) {
      EXPECT_EQ(user.count(busiest), 1u) << busiest;
    }
    EXPECT_EQ(SamplesOf(families, "kvt_thread_short_lived").at(""), k);
    EXPECT_NEAR(SamplesOf(families, "kvt_thread_short_lived_cpu_seconds").at(""), 0.07 * k, 1e-9);
  }
  // The nice level is no per-process series.
  EXPECT_TRUE(SamplesOf(tally.Families(), "kvt_process_nice").empty());
}

// A process's "(more threads)" (tid 0) sums its threads past the end of the
// instance numbers: its work is the process's, but it is no thread, and its
// name is not the process's, even when its birth comes first.
TEST(KvtexportTally, AProcesssMoreThreadsCountsItsWorkButIsNoThread) {
  const kvt::Catalog catalog = ThdCatalog();
  kvtexport::Tally tally(catalog, 5);
  Streams streams(catalog);
  tally.Add(streams.Take(), false);  // the first stream's births are the machine as found
  const Thread more{(12u << 16) | 7, 700, 0}, worker{(12u << 16) | 8, 700, 701};
  streams.Birth(more, "(more threads)");
  streams.Birth(worker, "worker");
  streams.Data(more, 30, 2);
  streams.Data(worker, 20, 1);
  tally.Add(streams.Take(), false);
  const std::vector<kvtexport::Family> families = tally.Families();
  const std::map<std::string, double> user = SamplesOf(families, "kvt_process_user_time_seconds");
  EXPECT_NEAR(user.at(R"(pid="700",comm="worker")"), 50.0 / kHz, 1e-9);
  EXPECT_EQ(SamplesOf(families, "kvt_threads").at(""), 1.0);
  EXPECT_EQ(SamplesOf(families, "kvt_thread_births").at(""), 1.0);
  streams.Death(more);
  streams.Death(worker);
  tally.Add(streams.Take(), false);
  EXPECT_EQ(SamplesOf(tally.Families(), "kvt_thread_deaths").at(""), 1.0);
  EXPECT_EQ(SamplesOf(tally.Families(), "kvt_threads").at(""), 0.0);
}

}  // namespace
