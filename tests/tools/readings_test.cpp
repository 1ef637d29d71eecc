// A whole record's readings: a processor's shares of the time its own timers
// cover, a disk's counters as iostat shows them, and disks found by their
// device's name, against records built by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disks.h"
#include "reading.h"

namespace {

using kvt::Catalog;
using kvt::Counter;
using kvt::Group;
using kvt::Measure;
using kvt::Reading;
using kvt::Record;
using kvt::Value;

constexpr uint32_t kHz = 1000000;

class Readings : public ::testing::Test {
 protected:
  Readings() {
    catalog_.ulTimerHz = kHz;
    catalog_.groups = {
        {3, 3, "CPU", {{"user", 1, 8}, {"system", 1, 8}, {"idle", 9, 8}, {"iowait", 1, 8}, {"interrupts", 0, 4}}, 36},
        {15,
         15,
         "DISK 01",
         {{"vda reads", 0, 4},
          {"vda reads merged", 0, 4},
          {"vda sectors read", 0, 4},
          {"vda time reading", 1, 8},
          {"vda writes", 0, 4},
          {"vda writes merged", 0, 4},
          {"vda sectors written", 0, 4},
          {"vda time writing", 1, 8},
          {"vda time busy", 1, 8},
          {"vda queue", 2, 12}},
         44},
        // A scenario's disk: its counters carry no device's name.
        {16, 16, "DISK 02", {{"reads", 0, 4}, {"busy", 1, 8}}, 8},
        // A group of instances whose timers are no processor's split.
        {9, 9, "HPFS", {{"busy", 1, 8}}, 4},
    };
  }

  const Group &G(size_t i) const { return catalog_.groups[i]; }

  static Record Data(const Group &group, uint32_t ulBid, const std::vector<uint32_t> &raws) {
    Record r;
    r.pGroup = &group;
    r.ulBid = ulBid;
    for (size_t i = 0; i < raws.size(); ++i) r.values.push_back(Value{&group.counters[i], raws[i], 0});
    return r;
  }

  static std::vector<Reading> Read(const Record &record, uint32_t ulTicks, double dInstances = 1) {
    std::vector<Reading> readings;
    kvt::ReadRecord(record, ulTicks, kHz, dInstances, &readings);
    EXPECT_EQ(readings.size(), record.values.size());
    return readings;
  }

  Catalog catalog_;
};

// The kernel's processor times advance in whole ticks and are read a little
// after the stream's stamp: what they cover is not quite the stream's
// interval. Their shares are of what they cover, and add up to 100.
TEST_F(Readings, AProcessorsSharesAreOfTheTimeItsTimersCover) {
  const struct {
    const char *pszWhat;
    uint32_t ulTicks;            // the stream's
    std::vector<uint32_t> raws;  // user, system, idle, iowait, interrupts
    std::vector<double> shares;  // user, system, idle, iowait
    double dInterrupts;          // per second of the stream's ticks
  } kCases[] = {
      {"counters a tick ahead of the stream", 1000000, {610000, 400000, 0, 0, 50}, {60.3960, 39.6040, 0, 0}, 50},
      {"counters a tick behind", 1000000, {0, 10000, 980000, 0, 10}, {0, 1.0101, 98.9899, 0}, 10},
      {"a whole machine of four", 2000000, {2000000, 1000000, 4800000, 200000, 8}, {25, 12.5, 60, 2.5}, 4},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.pszWhat);
    const std::vector<Reading> r = Read(Data(G(0), 0, c.raws), c.ulTicks, 4);
    double dSum = 0;
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(r[i].measure, Measure::Percent);
      ASSERT_TRUE(r[i].bValid);
      EXPECT_NEAR(r[i].dValue, c.shares[i], 1e-4) << i;
      dSum += r[i].dValue;
    }
    EXPECT_NEAR(dSum, 100.0, 1e-9);
    EXPECT_EQ(r[4].measure, Measure::Rate);
    EXPECT_DOUBLE_EQ(r[4].dValue, c.dInterrupts);
  }
}

// Shares of other groups' own rows are divided by their instances; a
// record that may span streams (no ticks) reads nothing but levels.
TEST_F(Readings, OtherSharesAreOfTheStreamsInterval) {
  const std::vector<Reading> hpfs = Read(Data(G(3), 0, {500000}), 1000000, 2);
  EXPECT_DOUBLE_EQ(hpfs[0].dValue, 25.0);
  const std::vector<Reading> scenarioDisk = Read(Data(G(2), 0, {10, 300000}), 2000000);
  EXPECT_DOUBLE_EQ(scenarioDisk[0].dValue, 5.0);
  EXPECT_EQ(scenarioDisk[1].measure, Measure::Percent);
  EXPECT_DOUBLE_EQ(scenarioDisk[1].dValue, 15.0);
  for (const Reading &r : Read(Data(G(0), 0, {1, 2, 3, 4, 5}), 0)) EXPECT_FALSE(r.bValid);
}

// iostat's readings from the counters of /proc/diskstats, over 2 s: 120
// reads of 960 sectors in 600 ms, 30 writes of 240 sectors in 90 ms, busy
// 500 ms, 1.5 requests in flight on average.
TEST_F(Readings, ADisksCountersReadAsIostatShowsThem) {
  const Record disk = Data(G(1), 0, {120, 6, 960, 600000, 30, 2, 240, 90000, 500000, 3000000});
  const std::vector<Reading> r = Read(disk, 2000000);
  const struct {
    const char *pszTitle;
    Measure measure;
    double dValue;
  } kWant[] = {
      {"r/s", Measure::Rate, 60},        {"rrqm/s", Measure::Rate, 3},  {"rkB/s", Measure::KiBRate, 240},
      {"r_await", Measure::Wait, 5},     {"w/s", Measure::Rate, 15},    {"wrqm/s", Measure::Rate, 1},
      {"wkB/s", Measure::KiBRate, 60},   {"w_await", Measure::Wait, 3}, {"%util", Measure::Percent, 25},
      {"aqu-sz", Measure::Average, 1.5},
  };
  ASSERT_EQ(r.size(), std::size(kWant));
  for (size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(kWant[i].pszTitle);
    EXPECT_STREQ(kvt::IostatTitle(kvt::DiskCounterOf(G(1), G(1).counters[i])), kWant[i].pszTitle);
    EXPECT_EQ(kvt::MeasureIn(G(1), G(1).counters[i]), kWant[i].measure);
    EXPECT_EQ(r[i].measure, kWant[i].measure);
    ASSERT_TRUE(r[i].bValid);
    EXPECT_DOUBLE_EQ(r[i].dValue, kWant[i].dValue);
  }
  // No requests: no wait, as iostat shows it.
  const std::vector<Reading> idle = Read(Data(G(1), 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 1000000);
  EXPECT_TRUE(idle[3].bValid);
  EXPECT_EQ(idle[3].dValue, 0.0);
  // A record cut short before its writes: their wait cannot be told.
  Record cut = disk;
  cut.values.erase(cut.values.begin() + 4, cut.values.end());
  cut.values.push_back(disk.values[7]);
  const std::vector<Reading> rc = Read(cut, 2000000);
  EXPECT_TRUE(rc[3].bValid);
  EXPECT_FALSE(rc[4].bValid);
  // A scenario's disk, without a device's name, keeps the plain readings.
  EXPECT_EQ(kvt::DiskCounterOf(G(2), G(2).counters[0]), kvt::DiskCounter::None);
  EXPECT_EQ(kvt::MeasureIn(G(2), G(2).counters[1]), Measure::Percent);
}

TEST_F(Readings, GroupsAreFoundByNameOrDevice) {
  EXPECT_EQ(kvt::DeviceName(G(1)), "vda");
  EXPECT_EQ(kvt::DeviceName(G(2)), "");
  EXPECT_EQ(kvt::DeviceName(G(0)), "");
  EXPECT_EQ(kvt::BaseName(G(1), G(1).counters[8]), "time busy");
  const struct {
    const char *pszName;
    const char *pszGroup;  // null: none
  } kCases[] = {
      {"DISK 01", "DISK 01"}, {"disk 01", "DISK 01"}, {"vda", "DISK 01"}, {"VDA", "DISK 01"},
      {"cpu", "CPU"},         {"reads", nullptr},     {"vd", nullptr},    {"", nullptr},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.pszName);
    const Group *pg = catalog_.Find(c.pszName);
    if (c.pszGroup == nullptr) {
      EXPECT_EQ(pg, nullptr);
    } else {
      ASSERT_NE(pg, nullptr);
      EXPECT_EQ(pg->name, c.pszGroup);
    }
  }
  EXPECT_EQ(catalog_.Names(), "CPU, DISK 01 (vda), DISK 02, HPFS");
}

}  // namespace
