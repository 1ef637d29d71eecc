// kvtmon --record end to end: the real daemon and kvtmon in a namespace of
// their own over a scenario, the archive read back by kvtdump stream for
// stream as kvtmon showed it live, with the same times in every format and
// the zone of TZ; an archive cut or damaged, told with its offset and the
// rest read; and a recording rotated at its bound, whose newest file reads
// alone as the same streams did live.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "archive.h"
#include "client_e2e.h"
#include "kvtcoding.h"

namespace {

using namespace kvtclient;
using json = nlohmann::json;

// A zone no machine is set to, offset half an hour, written in full so
// that it needs no zone database.
constexpr char kZone[] = "TZ=XYZ-5:30";

struct Ran {
  int code = -1;
  std::string out, err;
};

Ran Program(const std::string &name, const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
  kvttest::Peer peer(kvttest::BinPath(name), args, env);
  Ran r;
  r.code = peer.End(std::chrono::seconds(90));
  r.out = peer.child.Out();
  r.err = peer.child.Err();
  EXPECT_EQ(SanitizerReports(r.err), "") << name;
  return r;
}

std::vector<std::string> TextLines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<json> JsonLines(const std::string &text) {
  std::vector<json> lines;
  for (const std::string &line : TextLines(text)) {
    lines.push_back(json::parse(line, nullptr, false));
    EXPECT_FALSE(lines.back().is_discarded()) << line;
  }
  return lines;
}

// What a stream's line says beside where it lay in a file.
json Unplaced(json j) {
  j.erase("offset");
  return j;
}

// The moment t (Unix seconds) in kZone, as strftime would give "%Y-%m-%d %H:%M:%S".
std::string InZone(double t) {
  const auto tShifted = static_cast<time_t>(t) + 5 * 3600 + 30 * 60;
  struct tm tmUtc {};
  gmtime_r(&tShifted, &tmUtc);
  char sz[64];
  strftime(sz, sizeof sz, "%Y-%m-%d %H:%M:%S", &tmUtc);
  return sz;
}

// Streams as fast as the daemon makes them: a thread and the
// processor group change in every interval.
json BusyScenario(int nIntervals) {
  json events = json::array();
  events.push_back(
      {{"interval", 0},
       {"birth",
        {{"group", 4},
         {"instance", 1},
         {"text", {{{"name", "main"}}, {{"name", "pid"}, {"flags", 100}}, {{"name", "tid"}, {"flags", 100}}}},
         {"values", {0, 0}}}}});
  for (int cpu = 1; cpu <= 2; ++cpu)
    events.push_back({{"interval", 0}, {"birth", {{"group", 3}, {"instance", cpu}, {"values", {0, 0}}}}});
  for (int k = 1; k <= nIntervals; ++k) {
    events.push_back({{"interval", k}, {"set", {{"group", 4}, {"instance", 1}, {"values", {k * 10, k}}}}});
    events.push_back({{"interval", k}, {"set", {{"group", 3}, {"instance", 0}, {"values", {k * 20, k * 500}}}}});
    for (int cpu = 1; cpu <= 2; ++cpu)
      events.push_back({{"interval", k}, {"set", {{"group", 3}, {"instance", cpu}, {"values", {k * 10, k * 250}}}}});
  }
  return {
      {"timer_hz", 1000},
      {"sleep", "virtual"},
      {"groups",
       {{{"name", "CPU"},
         {"group", 3},
         {"counters", {{{"name", "user"}, {"kind", 1}, {"size", 8}}, {{"name", "idle"}, {"kind", 9}, {"size", 8}}}}},
        {{"name", "THD"},
         {"group", 4},
         {"counters",
          {{{"name", "user time"}, {"kind", 1}, {"size", 8}}, {{"name", "switches"}, {"kind", 0}, {"size", 4}}}}}}},
      {"events", events}};
}

class Record : public ClientTest {
 protected:
  std::string Fixture(const std::string &name) { return kvttest::SourcePath("tests/tools/fixtures/" + name); }
};

TEST_F(Record, AnArchiveReadsBackAsKvtmonShowedItWithItsTimes) {
  const std::string dir = kvttest::TempDir();
  const std::string archive = dir + "/rec.kvt";
  Ran mon = Program("kvtmon",
                    {"--scenario", Fixture("kvtmon_virtual.json"), "-g", "all", "-i", "2", "-n", "5", "-f", "json",
                     "--record", archive},
                    {kZone});
  ASSERT_EQ(mon.code, 0) << mon.err;
  const std::vector<json> live = JsonLines(mon.out);
  ASSERT_EQ(live.size(), 5u);

  Ran dump = Program("kvtdump", {"-f", "json", archive}, {kZone});
  ASSERT_EQ(dump.code, 0) << dump.err;
  EXPECT_EQ(dump.err, "");
  const std::vector<json> replay = JsonLines(dump.out);
  ASSERT_EQ(replay.size(), live.size());
  for (size_t i = 0; i < live.size(); ++i) {
    SCOPED_TRACE("stream " + std::to_string(i + 1));
    EXPECT_EQ(Unplaced(replay[i]), live[i]);
    // The clock, in the zone of TZ, beside the Unix time.
    ASSERT_TRUE(live[i].contains("time"));
    const double t = live[i]["time"].get<double>();
    const std::string iso = live[i].value("time_iso", "");
    EXPECT_EQ(iso.substr(0, 19), InZone(t).replace(10, 1, "T")) << iso;
    EXPECT_EQ(iso.substr(19, 4), "." + std::to_string(1000 + std::llround(t * 1000) % 1000).substr(1));
    EXPECT_EQ(iso.substr(23), "+05:30");
  }

  // The table and CSV of the archive carry the same moments.
  Ran table = Program("kvtdump", {archive}, {kZone});
  ASSERT_EQ(table.code, 0) << table.err;
  std::vector<std::string> heads;
  for (const std::string &line : TextLines(table.out))
    if (line.find("  interval ") != std::string::npos) heads.push_back(line);
  ASSERT_EQ(heads.size(), live.size()) << table.out;
  for (size_t i = 0; i < live.size(); ++i)
    EXPECT_EQ(heads[i].rfind(InZone(live[i]["time"].get<double>()) + " XYZ  interval ", 0), 0u) << heads[i];
  // The chart's x axis in clock times of the zone.
  const std::string svg = dir + "/chart.svg";
  Ran chart = Program("kvtdump", {"--svg", svg, "--counter", "CPU/user", archive}, {kZone});
  ASSERT_EQ(chart.code, 0) << chart.err;
  const std::string drawn = kvttest::ReadFile(svg);
  EXPECT_TRUE(std::regex_search(drawn, std::regex(R"(>time \(XYZ\), from \d{4}-\d\d-\d\d \d\d:\d\d:\d\d<)"))) << drawn;
  EXPECT_TRUE(std::regex_search(drawn, std::regex(R"(text-anchor="middle">\d\d:\d\d:\d\d<)"))) << drawn;
  EXPECT_EQ(drawn.find("elapsed ("), std::string::npos);
  Ran csv = Program("kvtdump", {"-f", "csv", archive}, {kZone});
  ASSERT_EQ(csv.code, 0) << csv.err;
  const std::vector<std::string> rows = TextLines(csv.out);
  ASSERT_GT(rows.size(), 1u);
  for (size_t i = 1; i < rows.size(); ++i) {
    const size_t uStream = std::stoul(rows[i].substr(0, rows[i].find(',')));
    ASSERT_GE(uStream, 1u);
    ASSERT_LE(uStream, live.size());
    EXPECT_EQ(rows[i].substr(rows[i].rfind(',') + 1), live[uStream - 1].value("time_iso", "")) << rows[i];
  }
}

// -q records without printing, and with traces off; a recording begun
// where one lies keeps the earlier one as FILE.1.
TEST_F(Record, QuietRecordsAloneAndKeepsTheEarlierRecording) {
  const std::string dir = kvttest::TempDir();
  const std::string archive = dir + "/rec.kvt";
  const std::vector<std::string> args{"--scenario", Fixture("kvtmon_virtual.json"), "-n", "3", "--record", archive,
                                      "-q"};
  Ran first = Program("kvtmon", args);
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "");
  // Without KVT_TRACE a recording leaves no trace files to outgrow it.
  const std::string traces = getenv("KVT_TRACE_DIR");
  EXPECT_FALSE(kvttest::Exists(traces + "/os2kvt.trc"));
  EXPECT_FALSE(kvttest::Exists(traces + "/client.trc"));
  const std::string earlier = kvttest::ReadFile(archive);
  Ran second = Program("kvtmon", args);
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(kvttest::ReadFile(archive + ".1"), earlier);
  for (const std::string &name : {archive, archive + ".1"}) {
    Ran dump = Program("kvtdump", {"-f", "json", name});
    EXPECT_EQ(dump.code, 0) << dump.err;
    EXPECT_EQ(JsonLines(dump.out).size(), 3u) << name;
  }
  // A catalogue given beside an archive is not used, and kvtdump says so.
  Ran withCatalog = Program("kvtdump", {"-f", "json", "--scenario", Fixture("kvtdump_scenario.json"), archive});
  EXPECT_EQ(withCatalog.code, 0) << withCatalog.err;
  EXPECT_EQ(withCatalog.err,
            "kvtdump: " + archive + " is an archive with a catalogue of its own; --scenario is not used\n");
  EXPECT_EQ(withCatalog.out, Program("kvtdump", {"-f", "json", archive}).out);
}

// A file that cannot be written is named, and nothing is left running.
TEST_F(Record, AnArchiveThatCannotBeWrittenIsNamed) {
  Ran mon = Program("kvtmon",
                    {"--scenario", Fixture("kvtmon_virtual.json"), "-n", "2", "--record", "/nonexistent/dir/rec.kvt"});
  EXPECT_EQ(mon.code, 1);
  EXPECT_NE(mon.err.find("kvtmon: --record \"/nonexistent/dir/rec.kvt\": "), std::string::npos) << mon.err;
  EXPECT_EQ(mon.out, "");
}

struct Harm {
  const char *pszName;
  bool bCut;            // cut the last frame short, else flip a byte of the second frame's stream
  const char *pszSaid;  // in kvtdump's message, after "offset N: "
};

class RecordDamage : public Record, public ::testing::WithParamInterface<Harm> {};

// The damaged frame is named with its offset and kvtdump exits 1; every
// other stream is still printed.
TEST_P(RecordDamage, IsToldAndTheOtherStreamsRead) {
  const std::string dir = kvttest::TempDir();
  const std::string archive = dir + "/rec.kvt";
  Ran mon = Program("kvtmon",
                    {"--scenario", Fixture("kvtmon_virtual.json"), "-g", "all", "-n", "4", "-q", "--record", archive});
  ASSERT_EQ(mon.code, 0) << mon.err;
  std::string bytes = kvttest::ReadFile(archive);
  // The frames' offsets, walked by their lengths.
  std::vector<size_t> frames;
  for (size_t off = GetLe32(reinterpret_cast<const unsigned char *>(bytes.data()) + 12); off < bytes.size();) {
    frames.push_back(off);
    off += kvt::kFrameHeader + GetLe32(reinterpret_cast<const unsigned char *>(bytes.data()) + off + 4);
  }
  ASSERT_EQ(frames.size(), 4u);
  const Harm &h = GetParam();
  const size_t offBad = h.bCut ? frames[3] : frames[1];
  if (h.bCut) {
    bytes.resize(bytes.size() - 3);
  } else {
    bytes[frames[1] + kvt::kFrameHeader + 4] ^= 0x01;  // the stream's ticks
  }
  kvttest::WriteFile(dir, "rec.kvt", bytes);
  Ran dump = Program("kvtdump", {"-f", "json", archive});
  EXPECT_EQ(dump.code, 1);
  EXPECT_NE(dump.err.find("kvtdump: " + archive + ": offset " + std::to_string(offBad) + ": " + h.pszSaid),
            std::string::npos)
      << dump.err;
  EXPECT_EQ(JsonLines(dump.out).size(), 3u) << dump.out;
}

INSTANTIATE_TEST_SUITE_P(Archives, RecordDamage,
                         ::testing::Values(Harm{"Cut", true, "the archive ends inside the frame begun here"},
                                           Harm{"Flipped", false, "the frame's checksum does not match"}),
                         [](const ::testing::TestParamInfo<Harm> &param) { return std::string(param.param.pszName); });

// At the bound the newest file begins with the nodes then alive, so that
// it reads alone as kvtmon showed those streams: the thread's name, the
// processor group's share per processor (of two).
TEST_F(Record, ARotatedFileReadsAloneAsItsStreamsWereShown) {
  constexpr int kIntervals = 3000;
  const std::string dir = kvttest::TempDir();
  const std::string archive = dir + "/rec.kvt";
  Ran mon = Program("kvtmon",
                    {"-g", "all", "-n", std::to_string(kIntervals), "-f", "json", "--record", archive, "--record-size",
                     "64k", "--record-keep", "1"},
                    {ScenarioEnv(BusyScenario(kIntervals))});
  ASSERT_EQ(mon.code, 0) << mon.err;
  const std::vector<json> live = JsonLines(mon.out);
  ASSERT_EQ(live.size(), size_t{kIntervals});
  EXPECT_TRUE(kvttest::Exists(archive + ".1"));
  EXPECT_FALSE(kvttest::Exists(archive + ".2"));

  Ran dump = Program("kvtdump", {"-f", "json", archive});
  ASSERT_EQ(dump.code, 0) << dump.err;
  const std::vector<json> newest = JsonLines(dump.out);
  ASSERT_FALSE(newest.empty());
  ASSERT_LT(newest.size(), live.size());
  const size_t uFirst = live.size() - newest.size();
  for (size_t i = 0; i < newest.size(); ++i) {
    SCOPED_TRACE("stream " + std::to_string(uFirst + i + 1));
    json a = Unplaced(newest[i]), b = live[uFirst + i];
    for (json *p : {&a, &b}) {
      p->erase("stream");
      p->erase("elapsed_s");
    }
    ASSERT_EQ(a, b);
  }
  bool bNamed = false;
  for (const json &rec : newest[0]["records"])
    if (rec["group"] == "THD" && rec["type"] == "data") bNamed = rec.value("name", "") == "main";
  EXPECT_TRUE(bNamed) << newest[0].dump();
}

}  // namespace
