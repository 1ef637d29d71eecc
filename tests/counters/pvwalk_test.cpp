// pvwalk, the program that shows the facility: what it prints for a small
// scenario, the bundled example, and its answers to bad options.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "support.h"

namespace {

using kvttest::Child;

// The result of one finished run: `code` is the exit code that `ExitCode` takes from the wait
// status, and the two strings are what the program wrote to standard output and standard error.
struct Outcome {
  int code;
  std::string out, err;
};

// Runs the built pvwalk with `args` after its own path, which has to come first as argv[0]. The
// child is waited for before its output is read, so the checks see all that it printed.
Outcome Pvwalk(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {kvttest::BinPath("pvwalk")};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c = kvttest::Spawn(argv);
  int status = kvttest::WaitChild(c);
  return Outcome{kvttest::ExitCode(status), c.Out(), c.Err()};
}

TEST(Pvwalk, ShowsGroupsRecordsAndChangedValues) {
  std::string path = kvttest::WriteFile(kvttest::TempDir(), "s.json", R"({"sleep": "virtual", "timer_start": 100,
    "groups": [{"name": "CPU", "group": 3, "counters": [{"name": "busy", "kind": 1, "size": 8}], "values": [7]},
               {"name": "THD", "group": 4, "counters": [{"name": "sw", "kind": 0, "size": 4}]}],
    "events": [{"interval": 1, "set": {"group": 3, "values": [-40]}},
               {"interval": 1, "birth": {"group": 4, "instance": 2,
                  "text": [{"name": "worker"}, {"name": "pid", "flags": 55}, {"name": "tid", "flags": 66}]}},
               {"interval": 2, "death": {"group": 4, "instance": 2, "values": [12]}},
               {"interval": 2, "record": {"entity": 4096, "group": 3}}]})");
  // Each interval of 250 ms must add exactly 250000 ticks, a tick being a microsecond: from
  // `timer_start` 100 the timer shows 250100, then 500100. A real sleep would overshoot by a
  // varying amount, hence the scenario's virtual one.
  Outcome r = Pvwalk({"--scenario", path, "--intervals", "2", "--interval-ms", "250"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Each text is looked for anywhere in the output, so this loop says nothing about order. A timer
  // set to a negative value is to be marked as running, and entity 4096 to be shown in hexadecimal
  // as 0x1000.
  for (const char *line : {"group 3 \"CPU\": 1 counters", "busy            timer          8 bytes  7",
                           "interval 1: timer 250100 (+250000 ticks)", "birth 4:2 of THD: \"worker\" pid=55 tid=66",
                           "CPU busy: 7 -> -40 (running)", "interval 2: timer 500100 (+250000 ticks)",
                           "death 4:2 of THD, final values:", "sw              count          4 bytes  12",
                           "record 0x1000 (mark) 3:0, 20 bytes"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  // The birth belongs to interval 1 and the death to interval 2, so they must be printed in that
  // order.
  EXPECT_LT(r.out.find("birth 4:2"), r.out.find("death 4:2"));
}

TEST(Pvwalk, TheExampleScenarioLoadsAndRuns) {
  Outcome r =
      Pvwalk({"--scenario", kvttest::SourcePath("examples/demo.json"), "--intervals", "4", "--interval-ms", "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "") << "the example has no mistakes";
  // The last text, "interval 4:", shows that the run got through all the intervals asked for.
  for (const char *line : {"group 3 \"DISK 01\"", "birth 4:2 of THD: \"worker\"", "/var/log/app.log",
                           "death 4:2 of THD", "death 5:1 of FIL", "interval 4:"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

TEST(Pvwalk, BadOptionsAreRefused) {
  struct Case {
    // `message` is matched as a substring after "pvwalk: ", so a case may give only the beginning,
    // as the one for -1 does.
    std::vector<std::string> args;
    std::string message;
  };
  // The value -1 must be taken as a bad count and not as another option; 65536 is the first number
  // above the range.
  const std::vector<Case> cases = {
      {{"--frobnicate"}, "unknown option: --frobnicate"},
      {{"--intervals"}, "missing value after: --intervals"},
      {{"--intervals", "three"}, "--intervals takes a count from 0 to 1000000, not: three"},
      {{"--intervals", "-1"}, "--intervals takes a count"},
      {{"--interval-ms", "65536"}, "--interval-ms takes milliseconds from 0 to 65535, not: 65536"},
      {{"--scenario", ""}, "empty file name after: --scenario"},
  };
  for (const Case &c : cases) {
    Outcome r = Pvwalk(c.args);
    EXPECT_EQ(r.code, 2) << c.message;
    EXPECT_NE(r.err.find("pvwalk: " + c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: pvwalk"), std::string::npos);
    // A refused command line leaves standard output empty: the message and the usage both go to
    // standard error.
    EXPECT_EQ(r.out, "");
  }
}

// Kinds by what they measure, and columns as wide as the longest name.
TEST(Pvwalk, KindsAreNamedAndLongNamesKeepTheColumns) {
  std::string longName(40, 'L');
  std::string path = kvttest::WriteFile(kvttest::TempDir(), "s.json", R"({"sleep": "virtual",
    "groups": [{"name": "CPU", "group": 3, "counters": [{"name": "a", "kind": 0, "size": 4},
      {"name": ")" + longName + R"(", "kind": 9, "size": 8}, {"name": "q", "kind": 2, "size": 12},
      {"name": "lv", "kind": 6, "size": 4}], "values": [1, 2, [3, 4], 5]}]})");
  // With no intervals only the groups and their starting values are of interest; 0 is a valid
  // count.
  Outcome r = Pvwalk({"--scenario", path, "--intervals", "0"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The padding that brings a name of one letter to the width of the long one: 1 + 39 = 40. The
  // name `lv` has two letters and takes one space less, hence `substr(1)`.
  const std::string pad(longName.size() - 1, ' ');
  for (const std::string &line :
       {"  a" + pad + "  count          4 bytes  1\n", "  " + longName + "  idle timer     8 bytes  2\n",
        "  q" + pad + "  queue         12 bytes  t=3 len=4\n",
        "  lv" + pad.substr(1) + "  level          4 bytes  5\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  EXPECT_EQ(r.out.find("TBN_FL"), std::string::npos) << r.out;
}

// A scenario that gives no groups is not what was asked for: status 2.
TEST(Pvwalk, ABadScenarioIsReportedAndShowsNoGroups) {
  std::string path = kvttest::WriteFile(kvttest::TempDir(), "bad.json", R"({"groups": [{"name": "X", "group": 0,
    "counters": []}]})");
  Outcome r = Pvwalk({"--scenario", path, "--intervals", "0"});
  EXPECT_EQ(r.code, 2);
  // Two messages are expected: pvwalk's own, that nothing is left to show, and the scenario's,
  // which names the faulty field by its place in the JSON.
  EXPECT_NE(r.err.find("pvwalk: the scenario " + path + " gives no groups\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("scenario " + path + ": groups[0].group: group 0 is reserved"), std::string::npos) << r.err;
  // Unlike a bad option, which prints nothing here, a bad scenario still gets its answer on
  // standard output.
  EXPECT_NE(r.out.find("no groups"), std::string::npos) << r.out;
}

}  // namespace
