// End to end, the daemon's trace as it runs: written out at every interval,
// so that a daemon killed outright (SIGKILL, no exit list) has left every
// line up to its last completed interval, whole and in order.
#include <signal.h>

#include <chrono>
#include <thread>

#include "daemon_e2e.h"

namespace {

using namespace kvtdaemon;

// The texts of a daemon's trace with every number of the text masked (the
// pids of its clients differ from run to run), apart by thread: the
// collector's (the thread that does the persistent initialization), and all
// the others' (the server's, the exit list's), in order each.
struct Lines {
  std::vector<std::string> collector, others;
};
Lines Masked(const std::vector<Entry> &entries) {
  Lines l;
  std::string tidCollector;
  for (const Entry &e : entries)
    if (e.text == "do persistent initialization") tidCollector = e.tid;
  for (const Entry &e : entries) {
    std::string s = "msg=" + e.msg + " rc=" + e.rc + " ";
    bool bDigits = false;
    for (char c : e.text) {
      bool bDigit = c >= '0' && c <= '9';
      if (bDigit && !bDigits) s += '#';
      if (!bDigit) s += c;
      bDigits = bDigit;
    }
    (e.tid == tidCollector ? l.collector : l.others).push_back(s);
  }
  return l;
}

// The line the daemon writes in every interval just before it wakes its
// client, after its trace of the interval's stream was written out.
constexpr char kWake[] = "msg=0 rc=0 wake up client application";

size_t IndexOfNth(const std::vector<std::string> &v, const std::string &what, size_t n) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == what && --n == 0) return i;
  return v.size();
}

class DaemonTrace : public Daemon {
 protected:
  // One run: a client reads kStreams streams and holds the last; then the
  // daemon is ended by sig. Its masked trace.
  Lines Run(int sig) {
    json born = BirthEvent(1, 20, 2, {{"worker", 0}, {"", 412}, {"", 3}});
    born["birth"]["values"] = {1};
    json sc =
        Scenario({Group("CPU", 40, {{0, 4}, {6, 4}}), Group("THD", 20, {{0, 4}})},
                 {BirthEvent(0, 20, 1, {{"main", 0}, {"pid", 412}, {"tid", 1}}), born, SetEvent(1, 40, 0, {5, 2}),
                  SetEvent(2, 20, 1, {3}), SetEvent(3, 40, 0, {9, 4}), SetEvent(4, 20, 2, {8}), DeathEvent(5, 20, 2)});
    EXPECT_NO_FATAL_FAILURE(Launch(sc));
    if (testing::Test::HasFatalFailure()) return {};
    std::string pid = Pid();
    kvttest::Peer client(kvttest::HelperPath("kvtpeer"), {"start", "1", "2", "CPU", "THD", "open", "streams",
                                                          std::to_string(kStreams - 1), "read", "quiet", "2000"});
    EXPECT_TRUE(kvttest::WaitOutput(client.child, "stream " + std::to_string(kStreams) + " "))
        << client.child.Out() << Console();
    if (sig == SIGKILL) {
      kill(daemon_.pid, SIGKILL);
      kvttest::WaitChild(daemon_);
    } else {
      // The collector settles in its wait for the held buffer first, so
      // that the exit list's lines follow all of its own.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      End();
    }
    client.End();
    return Masked(Trace(pid));
  }
  static constexpr size_t kStreams = 6;
};

TEST_F(DaemonTrace, KilledOutrightKeepsEveryLineUpToItsLastCompletedInterval) {
  // The whole trace of a run that ends as usual is the reference.
  Lines whole = Run(SIGTERM);
  ASSERT_FALSE(whole.others.empty());
  ASSERT_EQ(whole.others.back(), "msg=0 rc=0 os#kvt has terminated");
  size_t iWake = IndexOfNth(whole.collector, kWake, kStreams);
  ASSERT_LT(iWake, whole.collector.size()) << "the reference run woke its client fewer than " << kStreams << " times";

  Lines killed = Run(SIGKILL);
  // Nothing torn: the file ends with a whole line.
  std::string text = kvttest::ReadFile(std::string(getenv("KVT_TRACE_DIR")) + "/os2kvt.trc");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // Every line of the collector up to the wake of the last stream the
  // client read is there, the same lines as in the reference and in its
  // order; whatever followed is the reference's continuation, cut at an
  // interval's end at most. The server's lines are the reference's too,
  // without the exit list's.
  ASSERT_GT(killed.collector.size(), iWake) << "lines of completed intervals were lost";
  ASSERT_LE(killed.collector.size(), whole.collector.size());
  for (size_t i = 0; i < killed.collector.size(); ++i)
    ASSERT_EQ(killed.collector[i], whole.collector[i]) << "collector line " << i;
  ASSERT_LT(killed.others.size(), whole.others.size()) << "the killed daemon ran no exit list";
  for (size_t i = 0; i < killed.others.size(); ++i) ASSERT_EQ(killed.others[i], whole.others[i]) << "line " << i;
  EXPECT_GE(killed.others.size(), 3u) << "the start request's lines, written before its reply";
}

}  // namespace
