// The pace of a repeated report: its first line at once, then a line at
// most once a minute with the growth since the last, under a clock the test
// sets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/reportpace.h"

namespace {

constexpr uint64_t kSec = 1'000'000'000;

// One look at the count: where it stands and when, and the line due then
// ("" for none, else first or growth/age in seconds).
struct Look {
  uint64_t ullCount;
  uint64_t ullAtSec;
  std::string line;
};

std::string Shown(const host::ReportLine &l) {
  if (l.bFirst) return "first " + std::to_string(l.ullGrowth);
  return std::to_string(l.ullGrowth) + " in " + std::to_string(l.ullAgeNs / kSec) + " s";
}

struct PaceCase {
  const char *pszWhat;
  std::vector<Look> looks;
};

const PaceCase kPaceCases[] = {
    {"nothing counted, nothing told", {{0, 1, ""}, {0, 100, ""}}},
    {"a loss at every interval: the first at once, then once a minute",
     {{3, 10, "first 3"}, {5, 11, ""}, {9, 69, ""}, {12, 70, "9 in 60 s"}, {13, 71, ""}, {20, 130, "8 in 60 s"}}},
    {"losses that stop are still told when their minute is up",
     {{2, 5, "first 2"}, {4, 6, ""}, {4, 30, ""}, {4, 66, "2 in 61 s"}, {4, 200, ""}}},
    {"after a quiet while a new loss is told at once",
     {{1, 0, "first 1"}, {1, 500, ""}, {6, 900, "5 in 900 s"}, {7, 901, ""}}},
    {"a count that falls (its source started again) counts from 0",
     {{10, 1, "first 10"}, {4, 100, "4 in 99 s"}, {4, 300, ""}}},
    {"the first line at time 0 is a line like any other", {{1, 0, "first 1"}, {2, 59, ""}, {2, 60, "1 in 60 s"}}},
};

TEST(ReportPace, FirstAtOnceThenAtMostOnceAMinute) {
  for (const PaceCase &c : kPaceCases) {
    host::ReportPace pace;
    for (const Look &look : c.looks) {
      host::ReportLine line;
      bool bDue = host::ReportDue(&pace, look.ullCount, look.ullAtSec * kSec, &line);
      EXPECT_EQ(bDue ? Shown(line) : "", look.line) << c.pszWhat << ", at " << look.ullAtSec << " s";
    }
  }
}

}  // namespace
