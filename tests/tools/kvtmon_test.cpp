// End to end, the live monitor kvtmon with the real daemon and scenario
// files: its JSON lines, CSV and table carry what the scenario implies, and
// signals, a busy daemon, a daemon that ends under it, a closed output and
// bad options end it with the statuses its manual page gives.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "catalog.h"
#include "client_e2e.h"
#include "samecatalog.h"

namespace {

using namespace kvtclient;

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Every line of the output as JSON; a line that does not parse fails the test.
std::vector<json> JsonLines(const std::string &out) {
  std::vector<json> objects;
  for (const std::string &line : Lines(out)) {
    json j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
    if (!j.is_discarded()) objects.push_back(j);
  }
  return objects;
}

// The fields of a CSV row; quoted fields may hold commas and doubled quotes.
std::vector<std::string> CsvFields(const std::string &row) {
  std::vector<std::string> fields(1);
  bool bQuoted = false;
  for (size_t i = 0; i < row.size(); ++i) {
    char c = row[i];
    if (bQuoted && c == '"' && i + 1 < row.size() && row[i + 1] == '"') {
      fields.back() += '"';
      ++i;
    } else if (c == '"') {
      bQuoted = !bQuoted;
    } else if (c == ',' && !bQuoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

struct MonRun {
  int code = -1;
  std::string out, err;
};

class Kvtmon : public ClientTest {
 protected:
  MonRun Mon(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
    kvttest::Peer peer(kvttest::BinPath("kvtmon"), args, env);
    MonRun r;
    r.code = peer.End();
    r.out = peer.child.Out();
    r.err = peer.child.Err();
    EXPECT_EQ(SanitizerReports(r.err), "") << "kvtmon";
    return r;
  }

  // Neither the library nor a daemon began a trace: KvtApiInit never ran.
  bool NoCollectorContacted() {
    std::string dir = getenv("KVT_TRACE_DIR");
    return !kvttest::Exists(dir + "/client.trc") && !kvttest::Exists(dir + "/os2kvt.trc") && MarkerPid() == 0;
  }

  // A kvtmon collecting the real-sleep scenario until a signal, once its
  // first stream is out, and the daemon that serves it.
  void StartLong(std::unique_ptr<kvttest::Peer> *pMon, pid_t *pDaemon) {
    *pMon = std::make_unique<kvttest::Peer>(
        kvttest::BinPath("kvtmon"), std::vector<std::string>{"--scenario", kvttest::ToolFixture("kvtmon_real.json"),
                                                             "-f", "json", "-g", "CPU", "-g", "MEM"});
    ASSERT_TRUE(kvttest::WaitOutput((*pMon)->child, "{\"stream\":1,")) << (*pMon)->child.Err();
    *pDaemon = MarkerPid();
    ASSERT_GT(*pDaemon, 0);
  }

  bool DaemonGone(pid_t daemon) {
    return kvttest::WaitUntil([&] { return !Running(daemon); }) && MarkerPid() == 0;
  }
};

// ---- What the scenario implies ------------------------------------------------

// kvtmon_virtual.json at -i 2 with its timer at 1000 Hz: the first stream
// covers the scenario's intervals 1 and 2 (4000 ticks), each later one
// interval (2000 ticks). Differences are those between the values the
// scenario sets; a queue's raw value is the change of t + T * length, T
// being the timer at the stamp (4000, 6000, ...).
struct WantValue {
  int stream;
  const char *pszGroup;
  int instance;
  const char *pszCounter;
  uint32_t ulRaw;
  uint32_t ulLength;  // queue counters
};
const std::vector<WantValue> kWantValues = {
    {1, "CPU", 0, "user", 1000, 0},
    {1, "CPU", 0, "idle", 2000, 0},
    {1, "CPU", 0, "interrupts", 30, 0},
    {1, "MEM", 0, "free KiB", 4700, 0},
    {1, "MEM", 0, "page faults", 11, 0},
    {1, "DISK 01", 0, "vda reads", 8, 0},
    {1, "DISK 01", 0, "vda queue", 500 + 4000 * 2, 2},
    {1, "DISK 01", 0, "vda time busy", 200, 0},
    {1, "THD", 1, "user time", 400, 0},
    {1, "THD", 1, "switches", 5, 0},
    {2, "CPU", 0, "user", 500, 0},
    {2, "CPU", 0, "idle", 1500, 0},
    {2, "CPU", 0, "interrupts", 6, 0},
    {2, "DISK 01", 0, "vda reads", 12, 0},
    {2, "DISK 01", 0, "vda queue", (1500 + 6000 * 3) - (500 + 4000 * 2), 3},
    {2, "DISK 01", 0, "vda time busy", 400, 0},
    {3, "THD", 1, "user time", 300, 0},
    {3, "THD", 1, "switches", 3, 0},
    {3, "THD", 2, "user time", 600, 0},
    {3, "THD", 2, "switches", 9, 0},
    {3, "THD", 3, "user time", 50, 0},
    {3, "THD", 3, "switches", 2, 0},  // born and ended: totals
    {4, "NETWKST", 0, "bytes received", 1000, 0},
};

struct WantEvent {
  int stream;
  const char *pszType;
  const char *pszGroup;
  int instance;
  const char *pszName;  // THD only
  int pid, tid;
};
const std::vector<WantEvent> kWantEvents = {
    {1, "birth", "CPU", 0, nullptr, 0, 0},     {1, "birth", "MEM", 0, nullptr, 0, 0},
    {1, "birth", "DISK 01", 0, "vda", 0, 0},   {1, "birth", "NETWKST", 0, nullptr, 0, 0},
    {1, "birth", "THD", 1, "main", 100, 100},  {2, "birth", "THD", 2, "worker", 100, 101},
    {3, "death", "THD", 1, "main", 100, 100},  {3, "birth", "THD", 3, "flash", 100, 102},
    {3, "death", "THD", 3, "flash", 100, 102},
};

using Key = std::tuple<int, std::string, int, std::string>;  // stream, group, instance, counter

TEST_F(Kvtmon, JsonLinesCarryTheScenariosValuesAndRates) {
  MonRun r = Mon({"--scenario", kvttest::ToolFixture("kvtmon_virtual.json"), "-g", "all", "-i", "2", "-n", "4", "-f",
                  "json", "-v"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The library's console lines (shown with -v) went to standard error, not
  // into the data.
  EXPECT_TRUE(InOrder(r.err, kStartLines)) << r.err;
  std::vector<json> streams = JsonLines(r.out);
  ASSERT_EQ(Lines(r.out).size(), 4u) << r.out;
  ASSERT_EQ(streams.size(), 4u);

  std::map<Key, const WantValue *> wanted;
  for (const WantValue &w : kWantValues) wanted[{w.stream, w.pszGroup, w.instance, w.pszCounter}] = &w;
  std::set<Key> seen;
  std::vector<std::tuple<int, std::string, std::string, int, std::string, int, int>> events;
  std::map<int, std::string> threadNames;  // THD instance -> the name of its birth
  for (size_t i = 0; i < streams.size(); ++i) {
    const json &s = streams[i];
    int stream = static_cast<int>(i) + 1;
    SCOPED_TRACE("stream " + std::to_string(stream));
    ASSERT_EQ(s.at("stream"), stream);
    uint32_t ulTicks = stream == 1 ? 4000 : 2000;
    double dInterval = ulTicks / 1000.0;
    EXPECT_EQ(s.at("ticks"), ulTicks);
    EXPECT_DOUBLE_EQ(s.at("interval_s").get<double>(), dInterval);
    EXPECT_DOUBLE_EQ(s.at("elapsed_s").get<double>(), 2.0 + 2.0 * stream);
    EXPECT_TRUE(s.contains("time"));
    EXPECT_FALSE(s.contains("offset"));  // a live stream has no place in a file
    for (const json &rec : s.at("records")) {
      std::string type = rec.at("type"), group = rec.at("group");
      int instance = rec.at("instance").is_null() ? -1 : rec.at("instance").get<int>();
      if (type != "data") {
        std::string name = rec.value("name", "");
        if (type == "birth" && group == "THD") threadNames[instance] = name;
        events.emplace_back(stream, type, group, instance, name, rec.value("pid", 0), rec.value("tid", 0));
        continue;
      }
      if (group == "THD") {
        EXPECT_EQ(rec.at("name"), threadNames[instance]) << rec.dump();
        EXPECT_EQ(rec.at("form"), instance == 3 ? "absolute" : "difference") << rec.dump();
      }
      // A processor's shares are of the time its own timers cover (CPU's
      // user and idle here), any other's, and a quiet one's, of the
      // stream's ticks.
      double dCovered = 0;
      bool bSplit = false;
      for (const json &v : rec.at("values")) {
        if (v.at("kind") == 1 || v.at("kind") == 9) dCovered += v.at("raw").get<double>();
        bSplit = bSplit || v.at("kind") == 9;
      }
      if (!bSplit || dCovered == 0) dCovered = ulTicks;
      for (const json &v : rec.at("values")) {
        std::string counter = v.at("counter");
        uint32_t kind = v.at("kind"), raw = v.at("raw");
        Key key{stream, group, instance, counter};
        SCOPED_TRACE(group + " " + std::to_string(instance) + " " + counter);
        if (auto it = wanted.find(key); it != wanted.end()) {
          seen.insert(key);
          EXPECT_EQ(raw, it->second->ulRaw);
          if (kind == 2) {
            EXPECT_EQ(v.at("length"), it->second->ulLength);
          }
        } else if (kind == 6) {
          EXPECT_EQ(raw, 4700u);  // MEM's free KiB, unchanged since interval 2
        } else {
          EXPECT_EQ(raw, 0u) << "nothing moved here";
        }
        switch (kind) {
          case 0:
            EXPECT_DOUBLE_EQ(v.at("per_s").get<double>(), raw / dInterval);
            break;
          case 1:
          case 9:
            EXPECT_NEAR(v.at("percent").get<double>(), 100.0 * raw / dCovered, 1e-4);
            break;
          case 2:
            EXPECT_DOUBLE_EQ(v.at("avg").get<double>(), static_cast<double>(raw) / ulTicks);
            break;
          case 6:
            EXPECT_EQ(v.at("level"), raw);
            break;
          default:
            ADD_FAILURE() << "a kind the scenario has not: " << kind;
        }
      }
    }
  }
  for (const WantValue &w : kWantValues)
    EXPECT_TRUE(seen.count({w.stream, w.pszGroup, w.instance, w.pszCounter}))
        << "missing: stream " << w.stream << " " << w.pszGroup << " " << w.instance << " " << w.pszCounter;
  decltype(events) want;
  for (const WantEvent &e : kWantEvents)
    want.emplace_back(e.stream, e.pszType, e.pszGroup, e.instance, e.pszName ? e.pszName : "", e.pid, e.tid);
  EXPECT_EQ(events, want);
}

// Without -g: CPU, MEM, every DISK nn and NETWKST, in the catalogue's order.
// What the streams cannot show, from the source's health area, on standard
// error as it grows: once at its first growth (the rest within a minute
// waits for the next line).
TEST_F(Kvtmon, TellsWhatTheSourceLostOnStandardError) {
  // Real sleeps: the first stream is read a second before interval 3 ends.
  json sc = kvtclient::RisingCpu("real");
  sc["events"].push_back({{"interval", 2}, {"lost", {{"events", 4}, {"unfinished_ends", 1}}}});
  sc["events"].push_back({{"interval", 3}, {"lost", {{"events", 2}}}});
  MonRun r = Mon({"-g", "CPU", "-i", "1", "-n", "4"}, {ScenarioEnv(sc)});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string want =
      "kvtmon: the collector's source lost 4 process events (threads that lived less than an interval may be "
      "missing); saw 1 threads or processes end without their final figures (what they did after their last "
      "reading is missing)\n";
  EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("lost 2 more"), std::string::npos) << "within the minute: " << r.err;
  EXPECT_EQ(r.out.find("lost"), std::string::npos) << "not in the report: " << r.out;
}

TEST_F(Kvtmon, CollectsTheSystemGroupsByDefault) {
  MonRun r = Mon({"--scenario", kvttest::ToolFixture("kvtmon_virtual.json"), "-n", "1", "-f", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<json> streams = JsonLines(r.out);
  ASSERT_EQ(streams.size(), 1u);
  std::vector<std::string> births;
  for (const json &rec : streams[0].at("records"))
    if (rec.at("type") == "birth") births.push_back(rec.at("group"));
  EXPECT_EQ(births, (std::vector<std::string>{"CPU", "MEM", "DISK 01", "NETWKST"}));
}

// The daemon's first interval publishes nothing. From -i 3 on, kvtmon
// runs that interval at 0 s first, so its first stream covers one interval
// of its own ticks; at -i 1 and 2 the skip would cost more than it saves,
// and the first stream covers two. This machine's source, on recorded
// files that never change.
struct FirstCase {
  const char *pszSeconds;
  double dCovers;  // the first stream's seconds, at least
  double dBelow;   // and below this
};

class KvtmonFirst : public Kvtmon, public testing::WithParamInterface<FirstCase> {};

TEST_P(KvtmonFirst, TheFirstStreamSaysWhichIntervalItCovers) {
  const FirstCase &c = GetParam();
  const std::string root = kvttest::SourcePath("tests/counters/fixtures/root1");
  MonRun r = Mon({"-g", "CPU", "-i", c.pszSeconds, "-n", "2", "-f", "json"}, {"KVT_SCENARIO=", "KVT_ROOT=" + root});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<json> streams = JsonLines(r.out);
  ASSERT_EQ(streams.size(), 2u) << r.out;
  EXPECT_EQ(streams[0].at("stream"), 1);
  const double dFirst = streams[0].at("interval_s"), dSecond = streams[1].at("interval_s");
  EXPECT_GE(dFirst, c.dCovers);
  EXPECT_LT(dFirst, c.dBelow);
  // The intervals keep to a clock: one stamp comes as much later than its
  // deadline as its interval's work took, so an interval may be that much
  // short of or over the one asked for.
  EXPECT_GE(dSecond, std::stod(c.pszSeconds) * 0.95);
  EXPECT_LT(dSecond, c.dBelow);
}

INSTANTIATE_TEST_SUITE_P(Intervals, KvtmonFirst, testing::Values(FirstCase{"1", 2.0, 2.9}, FirstCase{"3", 3.0, 5.9}),
                         [](const testing::TestParamInfo<FirstCase> &param) {
                           return std::string("Seconds") + param.param.pszSeconds;
                         });

TEST_F(Kvtmon, CsvIsTheHeaderAndRowsOfEqualWidth) {
  MonRun r = Mon({"--scenario", kvttest::ToolFixture("kvtmon_virtual.json"), "-g", "all", "-i", "2", "-n", "4", "-f",
                  "csv", "-v"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(InOrder(r.err, kStartLines)) << r.err;
  std::vector<std::string> rows = Lines(r.out);
  ASSERT_GT(rows.size(), 1u);
  EXPECT_EQ(rows[0], "stream,elapsed_s,type,group,instance,pid,tid,name,counter,kind,raw,length,value,unit,time");
  std::set<std::string> streams;
  // Each row without its last column, the clock when the stream came.
  std::set<std::string> all;
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
  for (size_t i = 1; i < rows.size(); ++i) {
    std::vector<std::string> f = CsvFields(rows[i]);
    ASSERT_EQ(f.size(), 15u) << rows[i];
    streams.insert(f[0]);
    EXPECT_TRUE(std::regex_match(f[14], iso)) << rows[i];
    all.insert(rows[i].substr(0, rows[i].rfind(',')));
  }
  EXPECT_EQ(streams, (std::set<std::string>{"1", "2", "3", "4"}));
  for (const char *psz :
       {"1,4,data,DISK 01,0,,,vda,vda queue,2,8500,2,2.125,avg", "1,4,data,CPU,0,,,,user,1,1000,,33.3333,%",
        "3,8,birth,THD,3,100,102,flash,,,,,,", "3,8,data,THD,2,100,101,worker,switches,0,9,,4.5,/s",
        "4,10,data,NETWKST,0,,,,bytes received,0,1000,,500,/s"})
    EXPECT_TRUE(all.count(psz)) << psz << " not in\n" << r.out;
}

// The table: per group a header of its counters with their units.
TEST_F(Kvtmon, TableHeadsEachGroupWithItsCountersAndUnits) {
  MonRun r = Mon({"--scenario", kvttest::ToolFixture("kvtmon_virtual.json"), "-i", "2", "-n", "4"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("kvtapistart"), std::string::npos) << r.out;
  std::map<std::string, std::string> headers;  // group -> its first header line
  std::vector<std::string> lines = Lines(r.out);
  for (const std::string &line : lines)
    for (const char *psz : {"CPU ", "MEM ", "DISK 01 ", "NETWKST ", "THD "})
      if (line.compare(0, strlen(psz), psz) == 0 && !headers.count(psz)) headers[psz] = line;
  for (const auto &[group, units] :
       std::map<std::string, std::vector<std::string>>{{"CPU ", {"user%", "idle%", "interrupts/s"}},
                                                       {"MEM ", {"free KiB", "page faults/s"}},
                                                       {"DISK 01 ", {"r/s", "aqu-sz", "%util"}},
                                                       {"NETWKST ", {"/s"}}}) {
    ASSERT_TRUE(headers.count(group)) << group << "in\n" << r.out;
    for (const std::string &unit : units) EXPECT_NE(headers[group].find(unit), std::string::npos) << headers[group];
  }
  EXPECT_FALSE(headers.count("THD ")) << "THD is not among the default groups";
  // The first stream's CPU row: a third user, two thirds idle of the 3 s
  // its timers cover, 7.5 interrupts a second.
  auto cpu = std::find(lines.begin(), lines.end(), headers["CPU "]);
  ASSERT_NE(cpu + 1, lines.end());
  std::istringstream row(*(cpu + 1));
  std::vector<std::string> words{std::istream_iterator<std::string>(row), {}};
  ASSERT_GE(words.size(), 3u) << *(cpu + 1);
  EXPECT_EQ(std::vector<std::string>(words.end() - 3, words.end()), (std::vector<std::string>{"33.3", "66.7", "7.5"}));
}

// The first stream finds the scenario's thread that is already there: it is
// counted, and births and deaths are named from the second stream on.
TEST_F(Kvtmon, TableNamesBirthsAndDeathsFromTheSecondStreamOn) {
  MonRun r = Mon({"--scenario", kvttest::ToolFixture("kvtmon_virtual.json"), "-i", "2", "-n", "3", "-g", "THD"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::vector<std::string>> streams(1);  // each stream's lines, up to its blank line
  for (const std::string &line : Lines(r.out)) {
    if (line.empty()) {
      streams.emplace_back();
    } else {
      streams.back().push_back(line);
    }
  }
  ASSERT_GE(streams.size(), 3u) << r.out;
  const std::vector<std::vector<std::string>> want = {
      {"  THD: 1 instance at the start"},
      {"  + THD 100/101 \"worker\" (instance 2)"},
      {"  - THD 100/100 \"main\" ended", "  + THD 100/102 \"flash\" (instance 3)", "  - THD 100/102 \"flash\" ended"}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("stream " + std::to_string(i + 1));
    std::vector<std::string> lives;
    for (const std::string &line : streams[i])
      if (line.rfind("  + ", 0) == 0 || line.rfind("  - ", 0) == 0 || line.find(" at the start") != std::string::npos)
        lives.push_back(line);
    std::sort(lives.begin(), lives.end());
    std::vector<std::string> sorted = want[i];
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(lives, sorted) << r.out;
  }
}

// ---- The client library's own lines --------------------------------------------------

// The library prints its lines on every run; kvtmon keeps them out of
// sight unless asked, and shows them when a start fails, where they tell
// what the library did.
struct ConsoleCase {
  const char *pszName;
  std::vector<std::string> extra;  // after the scenario and the count
  bool bMissingDaemon;             // the library where no os2kvt is beside it or on PATH
  int code;
  std::vector<std::string> shown;   // on standard error, in this order
  std::vector<std::string> hidden;  // nowhere
};

class KvtmonConsole : public Kvtmon, public testing::WithParamInterface<ConsoleCase> {};

TEST_P(KvtmonConsole, ShowsTheLibrarysLinesOnlyWhenAskedOrOnFailure) {
  const ConsoleCase &c = GetParam();
  std::vector<std::string> args{"--scenario", kvttest::ToolFixture("kvtmon_virtual.json"), "-n", "1", "-f", "json"};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  std::vector<std::string> env;
  if (c.bMissingDaemon) {
    std::string root = kvttest::TempDir();
    std::filesystem::create_directories(root + "/lib");
    kvttest::CopyApiLibrary(root + "/lib");
    env = {"LD_LIBRARY_PATH=" + root + "/lib", "PATH=/nonexistent"};
  }
  MonRun r = Mon(args, env);
  EXPECT_EQ(r.code, c.code) << r.err;
  EXPECT_TRUE(kvtdaemon::InOrder(r.err, c.shown)) << r.err;
  for (const std::string &line : c.hidden) {
    EXPECT_EQ(r.err.find(line), std::string::npos) << line << " in\n" << r.err;
    EXPECT_EQ(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, KvtmonConsole,
                         testing::Values(ConsoleCase{"Quiet", {}, false, 0, {}, kStartLines},
                                         ConsoleCase{"Verbose", {"-v"}, false, 0, kStartLines, {}},
                                         ConsoleCase{"VerboseLong", {"--verbose"}, false, 0, kStartLines, {}},
                                         ConsoleCase{"MissingDaemon",
                                                     {},
                                                     true,
                                                     1,
                                                     {"Error loading os2kvt.exe\n",
                                                      "kvtmon: the collector daemon os2kvt was looked for"},
                                                     {"enter kvtapistart"}}),
                         [](const testing::TestParamInfo<ConsoleCase> &tp) { return std::string(tp.param.pszName); });

// A daemon started on the terminal (OS2KVTEXEC=F) prints a line per idle
// timer and interval: kvtmon keeps it there only with -v, and otherwise
// starts it detached, its output going nowhere.
TEST_F(Kvtmon, TheDaemonsOwnLinesReachTheTerminalOnlyWithVerbose) {
  const std::vector<std::string> args{"--scenario", kvttest::ToolFixture("kvtmon_virtual.json"), "-n", "3", "-f",
                                      "json"};
  MonRun quiet = Mon(args, {"OS2KVTEXEC=F"});
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(JsonLines(quiet.out).size(), 3u);
  EXPECT_EQ(quiet.err.find("idletmr="), std::string::npos) << quiet.err;
  EXPECT_EQ(quiet.out.find("idletmr="), std::string::npos) << quiet.out;
  std::vector<std::string> verbose = args;
  verbose.push_back("-v");
  MonRun shown = Mon(verbose, {"OS2KVTEXEC=F"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(JsonLines(shown.out).size(), 3u);
  EXPECT_NE(shown.err.find("idletmr="), std::string::npos) << shown.err;
}

// ---- Ends ---------------------------------------------------------------------------

class KvtmonSignal : public Kvtmon, public testing::WithParamInterface<int> {};

TEST_P(KvtmonSignal, StopsCleanlyAndTheDaemonEndsWithIt) {
  std::unique_ptr<kvttest::Peer> mon;
  pid_t daemon = 0;
  ASSERT_NO_FATAL_FAILURE(StartLong(&mon, &daemon));
  kill(mon->child.pid, GetParam());
  EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(mon->child, std::chrono::seconds(10))), 0) << mon->child.Err();
  EXPECT_TRUE(DaemonGone(daemon));
  EXPECT_EQ(Count(mon->child.Err(), "kvtmon:"), 0u) << mon->child.Err();
  EXPECT_EQ(SanitizerReports(mon->child.Err()), "");
  EXPECT_FALSE(JsonLines(mon->child.Out()).empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, KvtmonSignal, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int> &c) { return c.param == SIGINT ? "Sigint" : "Sigterm"; });

TEST_F(Kvtmon, ASecondSharedOneIsToldTheDaemonIsBusyAndTheFirstGoesOn) {
  std::unique_ptr<kvttest::Peer> first;
  pid_t daemon = 0;
  ASSERT_NO_FATAL_FAILURE(StartLong(&first, &daemon));
  MonRun second = Mon({"--shared", "--scenario", kvttest::ToolFixture("kvtmon_real.json"), "-n", "1", "-f", "json"});
  EXPECT_EQ(second.code, 3);
  EXPECT_NE(second.err.find("kvtmon: the collector daemon is serving another application (it serves one at a time); "
                            "try again when that one has stopped\n"),
            std::string::npos)
      << second.err;
  // A refused start shows the library's lines, its answer among them.
  EXPECT_TRUE(kvtdaemon::InOrder(
      second.err, {"enter kvtapistart\n", "kvtapistart KvtRetCode=", "kvtmon: the collector daemon is serving"}))
      << second.err;
  EXPECT_EQ(second.out, "");
  // The second one's end left the daemon and its collection alone.
  size_t n = Lines(first->child.Out()).size();
  EXPECT_TRUE(kvttest::WaitUntil([&] { return Lines(first->child.Out()).size() >= n + 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(MarkerPid(), daemon);
  EXPECT_EQ(first->Kill(SIGINT), 0) << first->child.Err();
  EXPECT_TRUE(DaemonGone(daemon));
}

// ---- One viewer beside another ----------------------------------------------------

// A second kvtmon beside a first: one line on standard error, then a daemon
// of its own in the namespace derived from its pid, which it leaves empty
// at its end, however it ends; the first and its daemon go on.
class KvtmonBeside : public Kvtmon, public testing::WithParamInterface<int> {
 protected:
  std::string PrivateNs(pid_t pid) { return ns_ + "-mon" + std::to_string(pid); }
};

TEST_P(KvtmonBeside, BothGetDataAndTheSecondLeavesNothing) {
  std::unique_ptr<kvttest::Peer> first;
  pid_t daemon = 0;
  ASSERT_NO_FATAL_FAILURE(StartLong(&first, &daemon));
  int sig = GetParam();
  std::vector<std::string> args{"--scenario", kvttest::ToolFixture("kvtmon_real.json"), "-f", "json", "-g", "CPU"};
  if (sig == 0) args.insert(args.end(), {"-n", "2"});
  kvttest::Peer second(kvttest::BinPath("kvtmon"), args);
  const std::string ns = PrivateNs(second.child.pid);
  if (sig == 0) {
    EXPECT_EQ(second.End(), 0) << second.child.Err();
  } else {
    ASSERT_TRUE(kvttest::WaitOutput(second.child, "{\"stream\":1,")) << second.child.Err();
    EXPECT_EQ(second.Kill(sig), 0) << second.child.Err();
  }
  std::string err = second.child.Err();
  EXPECT_EQ(Count(err, "kvtmon:"), 1u) << err;
  EXPECT_NE(err.find("kvtmon: the collector daemon of namespace \"" + ns_ +
                     "\" serves another application; starting one of kvtmon's own in namespace \"" + ns +
                     "\" (--shared: exit instead)\n"),
            std::string::npos)
      << err;
  std::vector<json> streams = JsonLines(second.child.Out());
  EXPECT_GE(streams.size(), sig == 0 ? 2u : 1u) << second.child.Out();
  if (!streams.empty()) {
    EXPECT_EQ(streams[0].at("stream"), 1);
  }
  EXPECT_TRUE(kvttest::WaitUntil([&] { return kvttest::NamespaceEntries(ns).empty(); }))
      << testing::PrintToString(kvttest::NamespaceEntries(ns));
  // The first one's collection went on throughout, with its daemon.
  size_t n = Lines(first->child.Out()).size();
  EXPECT_TRUE(kvttest::WaitUntil([&] { return Lines(first->child.Out()).size() > n; }, std::chrono::seconds(10)));
  EXPECT_EQ(MarkerPid(), daemon);
  EXPECT_EQ(first->Kill(SIGTERM), 0) << first->child.Err();
  EXPECT_TRUE(DaemonGone(daemon));
  EXPECT_TRUE(kvttest::WaitUntil([&] { return kvttest::NamespaceEntries(ns_).empty(); }))
      << testing::PrintToString(kvttest::NamespaceEntries(ns_));
}

INSTANTIATE_TEST_SUITE_P(Ends, KvtmonBeside, testing::Values(0, SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int> &c) {
                           return c.param == 0 ? "Count" : c.param == SIGINT ? "Sigint" : "Sigterm";
                         });

// A stop signal at any moment of the start (before the library, while the
// daemon comes up, at the start of the collection, in the first streams)
// ends kvtmon and leaves nothing of its namespace behind. Also for
// a second kvtmon on its way to a daemon of its own, which passes through
// the busy answer and the new start in between.
TEST_F(Kvtmon, AStopSignalAtAnyMomentOfTheStartLeavesNothing) {
  const std::vector<int> aMs = {0, 30, 200, 480, 560, 700, 1100};
  for (bool bBeside : {false, true}) {
    std::unique_ptr<kvttest::Peer> first;
    pid_t daemon = 0;
    if (bBeside) {
      ASSERT_NO_FATAL_FAILURE(StartLong(&first, &daemon));
    }
    for (size_t i = 0; i < aMs.size(); ++i) {
      int sig = i % 2 == 0 ? SIGTERM : SIGINT;
      SCOPED_TRACE(std::string(bBeside ? "beside another, " : "alone, ") + strsignal(sig) + " after " +
                   std::to_string(aMs[i]) + " ms");
      kvttest::Peer mon(kvttest::BinPath("kvtmon"),
                        {"--scenario", kvttest::ToolFixture("kvtmon_real.json"), "-f", "json", "-g", "CPU"});
      std::this_thread::sleep_for(std::chrono::milliseconds(aMs[i]));
      // Before its handlers are in place the signal ends it as any program.
      int code = mon.Kill(sig);
      EXPECT_TRUE(code == 0 || code == 128 + sig) << code << "\n" << mon.child.Err();
      const std::string ns = bBeside ? ns_ + "-mon" + std::to_string(mon.child.pid) : ns_;
      EXPECT_TRUE(kvttest::WaitUntil([&] { return kvttest::NamespaceEntries(ns).empty(); }))
          << testing::PrintToString(kvttest::NamespaceEntries(ns)) << mon.child.Err();
      if (bBeside) {
        EXPECT_EQ(MarkerPid(), daemon);
      }
    }
    if (bBeside) {
      EXPECT_EQ(first->Kill(SIGTERM), 0);
      EXPECT_TRUE(DaemonGone(daemon));
      EXPECT_TRUE(kvttest::WaitUntil([&] { return kvttest::NamespaceEntries(ns_).empty(); }))
          << testing::PrintToString(kvttest::NamespaceEntries(ns_));
    }
  }
}

// -p: the threads and files of the processes named, their births and
// deaths too; the scenario has threads of processes 100, 200 and 300 and
// files of 100 and 200. Without -g, THD and FIL come beside the defaults.
struct PidCase {
  std::vector<std::string> args;
  std::set<uint32_t> wantPids;  // of the THD and FIL records shown
  std::set<std::string> wantGroups;
};
void PrintTo(const PidCase &c, std::ostream *os) {
  for (const std::string &a : c.args) *os << a << " ";
}

class KvtmonPids : public Kvtmon, public testing::WithParamInterface<PidCase> {};

TEST_P(KvtmonPids, ShowOnlyThoseProcesses) {
  std::vector<std::string> args{"--scenario", kvttest::ToolFixture("kvtmon_pids.json"), "-n", "3", "-f", "json"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  MonRun r = Mon(args);
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<json> streams = JsonLines(r.out);
  ASSERT_EQ(streams.size(), 3u) << r.out;
  std::set<uint32_t> pids;
  std::set<std::string> groups, types;
  for (const json &s : streams)
    for (const json &rec : s.at("records")) {
      std::string group = rec.at("group");
      groups.insert(group);
      if (group != "THD" && group != "FIL") continue;
      pids.insert(rec.at("pid").get<uint32_t>());
      types.insert(rec.at("type").get<std::string>());
    }
  EXPECT_EQ(pids, GetParam().wantPids) << r.out;
  EXPECT_EQ(groups, GetParam().wantGroups) << r.out;
  if (!pids.empty()) {
    EXPECT_EQ(types, (std::set<std::string>{"birth", "data", "death"})) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KvtmonPids,
    testing::Values(PidCase{{"-g", "all"}, {100, 200, 300}, {"CPU", "THD", "FIL"}},
                    PidCase{{"-g", "all", "-p", "100", "--pid", "300"}, {100, 300}, {"CPU", "THD", "FIL"}},
                    PidCase{{"-g", "THD", "-p", "200"}, {200}, {"THD"}},
                    PidCase{{"-p", "100"}, {100}, {"CPU", "THD", "FIL"}},
                    // a process that is not there: no rows of threads or files, the rest as without -p
                    PidCase{{"-p", "999"}, {}, {"CPU"}}));

TEST_F(Kvtmon, ReportsADaemonThatEndedUnderIt) {
  std::unique_ptr<kvttest::Peer> mon;
  pid_t daemon = 0;
  ASSERT_NO_FATAL_FAILURE(StartLong(&mon, &daemon));
  Outcome other = Client({"init", "exit", "0"});  // another client's end ends the daemon
  EXPECT_EQ(Word(other.out, "init"), "0");
  EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(mon->child, std::chrono::seconds(10))), 1);
  EXPECT_NE(mon->child.Err().find("kvtmon: the collector daemon ended: another client of it ended (pid " + other.pid +
                                  "), and with it the daemon\n"),
            std::string::npos)
      << mon->child.Err();
  EXPECT_TRUE(DaemonGone(daemon));
}

// A reader that goes away ("| head -n 1") ends the collection quietly.
TEST_F(Kvtmon, ExitsQuietlyWhenItsOutputIsClosed) {
  kvttest::Peer sh("/bin/bash", {"-c", "'" + kvttest::BinPath("kvtmon") + "' --scenario '" +
                                           kvttest::ToolFixture("kvtmon_virtual.json") +
                                           "' -f json | head -n 1; echo \"kvtmon=${PIPESTATUS[0]}\" >&2"});
  EXPECT_EQ(sh.End(), 0);
  EXPECT_EQ(JsonLines(sh.child.Out()).size(), 1u) << sh.child.Out();
  EXPECT_NE(sh.child.Err().find("kvtmon=0\n"), std::string::npos) << sh.child.Err();
  EXPECT_EQ(Count(sh.child.Err(), "kvtmon:"), 0u) << sh.child.Err();
  EXPECT_TRUE(kvttest::WaitUntil([&] { return MarkerPid() == 0; }));
}

// ---- Refusals -------------------------------------------------------------------------

TEST_F(Kvtmon, AnUnknownGroupListsTheKnownOnesAndStartsNoDaemon) {
  MonRun r = Mon({"--scenario", kvttest::ToolFixture("kvtmon_virtual.json"), "-g", "CPU", "-g", "FOO"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "kvtmon: no group \"FOO\" here; known groups: CPU, THD, MEM, DISK 01 (vda), NETWKST\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(NoCollectorContacted());
}

// A column that no group shown has: named with the columns there are,
// before any daemon starts; one of a group not shown is as unknown.
TEST_F(Kvtmon, AnUnknownColumnIsNamedWithTheKnownOnesAndStartsNoDaemon) {
  const std::string kTheirs =
      ": no column of that name in the groups shown; their columns are CPU: user, idle, interrupts; "
      "MEM: free KiB, page faults\n";
  for (const char *psz : {"usr", "CPU/user time", "THD/user time", "user time", "vda reads"}) {
    MonRun r = Mon({"--scenario", kvttest::ToolFixture("kvtmon_virtual.json"), "-g", "CPU", "-g", "mem", "--columns",
                    std::string("idle,") + psz + ",free KiB"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, std::string("kvtmon: --columns \"") + psz + "\"" + kTheirs);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(NoCollectorContacted());
  }
}

struct BadCase {
  std::vector<std::string> args;
  const char *pszWhat;  // in the message
};
void PrintTo(const BadCase &c, std::ostream *os) {
  for (const std::string &a : c.args) *os << a << " ";
}

class KvtmonBadOption : public Kvtmon, public testing::WithParamInterface<BadCase> {};

TEST_P(KvtmonBadOption, IsNamedWithTheUsageAndExit2) {
  std::vector<std::string> args{"--scenario", kvttest::ToolFixture("kvtmon_virtual.json")};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  MonRun r = Mon(args);
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(InOrder(r.err, {"kvtmon: ", GetParam().pszWhat, "\nusage: kvtmon "})) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(NoCollectorContacted());
}

INSTANTIATE_TEST_SUITE_P(Cases, KvtmonBadOption,
                         testing::Values(BadCase{{"-i", "0"}, "-i \"0\""}, BadCase{{"-i", "66"}, "-i \"66\""},
                                         BadCase{{"-i", "x"}, "-i \"x\""}, BadCase{{"-i", "2s"}, "-i \"2s\""},
                                         BadCase{{"-n", "0"}, "-n \"0\""}, BadCase{{"-n", "-3"}, "-n \"-3\""},
                                         BadCase{{"-n", "abc"},
                                                 "-n \"abc\": the count of streams is a whole number "
                                                 "from 1 to 1000000000"},
                                         BadCase{{"-n", "1000000001"}, "-n \"1000000001\""},
                                         BadCase{{"-f", "jsonl"}, "-f \"jsonl\""}, BadCase{{"-f", "xml"}, "-f \"xml\""},
                                         BadCase{{"--top", "-1"}, "--top \"-1\""}, BadCase{{"-g"}, "-g needs a value"},
                                         BadCase{{"-i"}, "-i needs a value"},
                                         BadCase{{"--bogus"}, "unknown option \"--bogus\""},
                                         BadCase{{"-P3"}, "unknown option \"-P3\""}, BadCase{{"-p", "0"}, "-p \"0\""},
                                         BadCase{{"-p", "12x"}, "-p \"12x\""},
                                         BadCase{{"--pid", "4194305"}, "--pid \"4194305\""},
                                         BadCase{{"--shared=1"}, "--shared takes no value"},
                                         BadCase{{"CPU"}, "unexpected argument \"CPU\""}));

// The table's width and columns.
INSTANTIATE_TEST_SUITE_P(
    Columns, KvtmonBadOption,
    testing::Values(
        BadCase{{"--width", "19"}, "--width \"19\": the width is a whole number of characters from 20 to 10000"},
        BadCase{{"--width", "10001"}, "--width \"10001\""}, BadCase{{"--width=80c"}, "--width \"80c\""},
        BadCase{{"--width"}, "--width needs a value"},
        BadCase{{"-w", "--width", "80"}, "-w shows every column and --width fits them to a width: give one of them"},
        BadCase{{"--wide=1"}, "--wide takes no value"}, BadCase{{"-w2"}, "unknown option \"-w2\""},
        BadCase{{"--columns", "user,,idle"}, "--columns \"user,,idle\": a column name is empty"},
        BadCase{{"--columns", " "}, "--columns \" \": a column name is empty"},
        BadCase{{"--columns="}, "--columns \"\": a column name is empty"}));

// The bounds of a recording, and its options without one.
INSTANTIATE_TEST_SUITE_P(
    Record, KvtmonBadOption,
    testing::Values(BadCase{{"--record", ""}, "--record: the file name is empty"},
                    BadCase{{"--record", "r.kvt", "--record-size", "63k"}, "--record-size \"63k\": the size of one"},
                    BadCase{{"--record", "r.kvt", "--record-size", "2T"}, "--record-size \"2T\""},
                    BadCase{{"--record", "r.kvt", "--record-size", "1025G"}, "--record-size \"1025G\""},
                    BadCase{{"--record", "r.kvt", "--record-keep", "1001"}, "--record-keep \"1001\""},
                    BadCase{{"--record-size", "1M"}, "--record-size bounds the archive of --record FILE"},
                    BadCase{{"--record-keep", "2"}, "--record-keep bounds the archive of --record FILE"},
                    BadCase{{"-q"}, "-q shows nothing, which is of use only beside --record FILE"}));

TEST_F(Kvtmon, HelpShowsEveryOptionAndTheExitStatuses) {
  MonRun r = Mon({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(InOrder(r.out, {"usage: kvtmon ", "-g, --group GROUP", "-i, --interval", "-n, --count", "-f, --format",
                              "-P, --instances", "--top N", "-p, --pid PID", "--shared", "--save-catalog FILE",
                              "--scenario FILE", "-h, --help", "Exit status", "  0  ", "  1  ", "  2  ", "  3  "}))
      << r.out;
  EXPECT_TRUE(InOrder(r.out, {"--top N", "-w, --wide", "--width N", "--columns NAME", "-p, --pid PID"})) << r.out;
  EXPECT_TRUE(NoCollectorContacted());
}

// ---- The catalogue file ---------------------------------------------------------------

TEST_F(Kvtmon, SavesTheCatalogueOfTheFacility) {
  std::string path = kvttest::TempDir() + "/catalog.json";
  MonRun r =
      Mon({"--scenario", kvttest::ToolFixture("kvtmon_virtual.json"), "-n", "1", "-f", "json", "--save-catalog", path});
  ASSERT_EQ(r.code, 0) << r.err;
  kvt::Catalog saved, facility;
  std::string why;
  ASSERT_TRUE(kvt::LoadCatalog(path, &saved, &why)) << why;
  // The first load of this process's facility: it serves the same file.
  setenv("KVT_SCENARIO", kvttest::ToolFixture("kvtmon_virtual.json").c_str(), 1);
  ASSERT_TRUE(kvt::CatalogFromFacility(&facility, &why)) << why;
  unsetenv("KVT_SCENARIO");
  ASSERT_EQ(facility.Names(), "CPU, THD, MEM, DISK 01 (vda), NETWKST");
  EXPECT_EQ(saved.ulTimerHz, 1000u);
  kvtbuild::ExpectSameCatalog(saved, facility);
}

TEST_F(Kvtmon, ACatalogueThatCannotBeWrittenIsNamedBeforeAnyDaemonStarts) {
  std::string path = kvttest::TempDir() + "/no/such/dir/catalog.json";
  MonRun r = Mon({"--scenario", kvttest::ToolFixture("kvtmon_virtual.json"), "-n", "1", "--save-catalog", path});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(InOrder(r.err, {"kvtmon: --save-catalog \"" + path + "\": "})) << r.err;
  EXPECT_EQ(Count(r.err, path), 1u) << "the path named once: " << r.err;
  EXPECT_TRUE(NoCollectorContacted());
}

TEST_F(Kvtmon, AMissingScenarioIsNamed) {
  MonRun r = Mon({"--scenario", "/nonexistent/kvtmon.json"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "kvtmon: --scenario \"/nonexistent/kvtmon.json\": No such file or directory\n");
  EXPECT_TRUE(NoCollectorContacted());
}

}  // namespace
