// Reports of a pipe's refused clients: the first of each uid at once, then
// a count per uid at most once a minute, and what is left at the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostdiag.h"
#include "internal/refusals.h"

namespace {

using Clock = host::RefusalReports::Clock;
using std::chrono::seconds;

// Written by Capture and emptied at the start of each test by Captured, so indexes into it count
// from that test's first report.
std::vector<std::string> g_lines;
void Capture(ULONG rc, PCSZ psz) { g_lines.push_back("rc=" + std::to_string(rc) + " " + psz); }

// Stands outside the inner block holding the RefusalReports, so the sink is still set when that
// object's destructor sends its closing counts.
struct Captured {
  Captured() {
    g_lines.clear();
    HostSetDiagSink(Capture);
  }
  ~Captured() { HostSetDiagSink(nullptr); }
};

TEST(RefusalReportsUnit, FirstOfEachUidThenACountAtMostOnceAMinute) {
  Captured cap;
  const Clock::time_point t0 = Clock::now();
  {
    host::RefusalReports r("\\PIPE\\CFGPIPE");
    r.Refused(65534, 100, t0);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0],
              "rc=5 pipe \\PIPE\\CFGPIPE: refused a client of uid 65534 (pid 100), not of this user or root; further "
              "refusals of uid 65534 are counted and reported at most once a minute");
    // The times are cut to whole seconds and run from 0 s (i = 1) to 59 s (i = 1000), one second
    // short of the next report.
    for (int i = 1; i <= 1000; ++i) r.Refused(65534, 100 + i, t0 + seconds(59) * i / 1000);
    r.Refused(1000, 7, t0 + seconds(30));
    ASSERT_EQ(g_lines.size(), 2u) << "a flood of 1000 in 59 s: nothing more of uid 65534";
    EXPECT_NE(g_lines[1].find("uid 1000 (pid 7)"), std::string::npos) << g_lines[1];

    // At 60 s the minute is up: the 1000 counted so far plus this one give 1001.
    r.Refused(65534, 2000, t0 + seconds(60));
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[2], "rc=5 pipe \\PIPE\\CFGPIPE: refused 1001 more clients of uid 65534 in the last 60 s");
    // Counted from the report at 60 s, so silent; uid 1000 was last told at 30 s, and 80 s is just
    // 50 s later.
    for (int i = 0; i < 5; ++i) r.Refused(65534, 3000, t0 + seconds(61));
    r.Refused(1000, 8, t0 + seconds(80));
    EXPECT_EQ(g_lines.size(), 3u);
  }
  // The end reports what the minutes had not yet.
  ASSERT_EQ(g_lines.size(), 5u);
  // The closing counts come by ascending uid, though 65534 was refused first.
  EXPECT_EQ(g_lines[3], "rc=5 pipe \\PIPE\\CFGPIPE: refused 1 more clients of uid 1000 since its last report");
  EXPECT_EQ(g_lines[4], "rc=5 pipe \\PIPE\\CFGPIPE: refused 5 more clients of uid 65534 since its last report");
}

TEST(RefusalReportsUnit, UidsBeyondTheLimitShareOneCount) {
  Captured cap;
  const Clock::time_point t0 = Clock::now();
  const uid_t kBase = 20000;
  const size_t kUids = host::RefusalReports::kMaxUids + 50;
  {
    host::RefusalReports r("\\PIPE\\X");
    for (size_t i = 0; i < kUids; ++i) r.Refused(static_cast<uid_t>(kBase + i), 1, t0);
    // One line for each of the 64 uids, plus one for the first uid beyond them; the other 49 are
    // counted silently.
    ASSERT_EQ(g_lines.size(), host::RefusalReports::kMaxUids + 1);
    EXPECT_NE(g_lines.back().find("it and any further uids (beyond 64) are counted together"), std::string::npos)
        << g_lines.back();
    // A uid not seen before, which still gets no line of its own: 49 + 1 = 50.
    r.Refused(kBase + kUids + 1, 1, t0 + seconds(60));
    ASSERT_EQ(g_lines.size(), host::RefusalReports::kMaxUids + 2);
    EXPECT_EQ(g_lines.back(), "rc=5 pipe \\PIPE\\X: refused 50 more clients of further uids in the last 60 s");
  }
  EXPECT_EQ(g_lines.size(), host::RefusalReports::kMaxUids + 2) << "nothing left to report";
}

}  // namespace
