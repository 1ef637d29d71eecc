// End to end, kvtmon's numbers in its three formats for a scenario of three
// processors: every share is of one processor (the group's own row their
// mean) and reads the same in the table, JSON and CSV; MEM's sizes are
// whole KiB unless --human asks for their units.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "client_e2e.h"

namespace {

using namespace kvtclient;

std::string Fixture(const std::string &name) { return kvttest::SourcePath("tests/tools/fixtures/" + name); }

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Words(const std::string &line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// stream, row ("all", "cpu0", ...), counter: a share or a rate.
using Key = std::tuple<uint64_t, std::string, std::string>;

std::string RowName(unsigned uInstance) { return uInstance == 0 ? "all" : "cpu" + std::to_string(uInstance - 1); }

std::string Tenths(double d) {
  char sz[32];
  std::snprintf(sz, sizeof sz, "%.1f", d);
  return sz;
}

class KvtmonNumbers : public ClientTest {
 protected:
  std::string Mon(std::vector<std::string> args, const std::string &scenario = "kvtmon_processors.json") {
    std::vector<std::string> all{"--scenario", Fixture(scenario), "-i", "2", "-n", "3"};
    all.insert(all.end(), args.begin(), args.end());
    kvttest::Peer peer(kvttest::BinPath("kvtmon"), all);
    EXPECT_EQ(peer.End(), 0);
    EXPECT_EQ(SanitizerReports(peer.child.Err()), "") << "kvtmon";
    return peer.child.Out();
  }

  // The CPU readings of the JSON lines, and their raw values.
  void ReadJson(std::map<Key, double> *pReadings, std::map<Key, uint64_t> *pRaws) {
    for (const std::string &line : Lines(Mon({"-g", "CPU", "-f", "json"}))) {
      const json j = json::parse(line, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << line;
      for (const json &rec : j.at("records")) {
        if (rec.at("type") != "data" || rec.at("group") != "CPU") continue;
        for (const json &v : rec.at("values")) {
          const Key key{j.at("stream").get<uint64_t>(), RowName(rec.at("instance")), v.at("counter")};
          (*pReadings)[key] = v.contains("percent") ? v.at("percent").get<double>() : v.at("per_s").get<double>();
          (*pRaws)[key] = v.at("raw");
        }
      }
    }
  }

  // CSV: stream, ..., instance (4), ..., counter (8), kind, raw, length, value (12).
  std::map<Key, double> ReadCsv() {
    std::map<Key, double> readings;
    for (const std::string &line : Lines(Mon({"-g", "CPU", "-f", "csv"}))) {
      std::vector<std::string> f;
      std::istringstream in(line);
      for (std::string field; std::getline(in, field, ',');) f.push_back(field);
      if (f.size() < 13 || f[2] != "data" || f[3] != "CPU") continue;
      readings[{std::stoull(f[0]), RowName(std::stoul(f[4])), f[8]}] = std::stod(f[12]);
    }
    return readings;
  }

  // The table's cells under their headers, by the stream line above them.
  std::map<Key, std::string> ReadTable() {
    std::map<Key, std::string> cells;
    uint64_t ulStream = 0;
    std::vector<std::string> header;
    for (const std::string &line : Lines(Mon({"-g", "CPU", "-P"}))) {
      const std::vector<std::string> words = Words(line);
      if (const size_t at = line.find("  stream "); at != std::string::npos) {
        ulStream = std::stoull(line.substr(at + 9));
      } else if (!words.empty() && words[0] == "CPU") {
        header = words;
      } else if (!words.empty() && words.size() == header.size() && words[0].rfind("+", 0) != 0) {
        for (size_t i = 1; i < words.size(); ++i) {
          std::string counter = header[i];
          counter.erase(counter.find_first_of("%/"));
          cells[{ulStream, words[0], counter}] = words[i];
        }
      }
    }
    return cells;
  }
};

TEST_F(KvtmonNumbers, TheThreeFormatsAgreeOnEveryShareOfOneProcessor) {
  std::map<Key, double> json;
  std::map<Key, uint64_t> raws;
  ReadJson(&json, &raws);
  const std::map<Key, double> csv = ReadCsv();
  const std::map<Key, std::string> table = ReadTable();
  ASSERT_FALSE(json.empty());
  size_t uGroupRows = 0;
  for (const auto &[key, dValue] : json) {
    const auto &[ulStream, row, counter] = key;
    SCOPED_TRACE("stream " + std::to_string(ulStream) + " " + row + " " + counter);
    ASSERT_EQ(csv.count(key), 1u);
    EXPECT_DOUBLE_EQ(csv.at(key), dValue);
    ASSERT_EQ(table.count(key), 1u);
    EXPECT_EQ(table.at(key), Tenths(dValue));
    if (counter == "interrupts") continue;
    EXPECT_GE(dValue, 0.0);
    EXPECT_LE(dValue, 100.0);
    // From the second stream on (the first counts the processors from
    // their births) the group's own row sums its processors in raw ticks,
    // and reads as their mean.
    if (row != "all" || ulStream < 2) continue;
    ++uGroupRows;
    double dSum = 0;
    uint64_t ullRawSum = 0;
    for (unsigned u = 1; u <= 3; ++u) {
      const Key cpu{ulStream, RowName(u), counter};
      dSum += json.count(cpu) ? json.at(cpu) : 0.0;
      ullRawSum += raws.count(cpu) ? raws.at(cpu) : 0;
    }
    EXPECT_EQ(raws.at(key), ullRawSum);
    EXPECT_NEAR(dValue, dSum / 3, 1e-4);
  }
  EXPECT_EQ(uGroupRows, 4u) << "user and idle of streams 2 and 3";
}

// Sizes in KiB: whole by default in every cell, with their unit under --human.
TEST_F(KvtmonNumbers, MemorySizesAreWholeKibUnlessHuman) {
  const struct {
    std::vector<std::string> args;
    bool bKibHeader;
    const char *pszCell;
  } kCases[] = {
      {{"-g", "MEM"}, true, "25899900"},
      {{"-g", "MEM", "--human"}, false, "24.7Gi"},
  };
  for (const auto &c : kCases) {
    const std::string out = Mon(c.args);
    SCOPED_TRACE(out);
    std::vector<std::string> cells;
    const std::vector<std::string> lines = Lines(out);
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].rfind("MEM ", 0) != 0 || lines[i].find("faults/s") == std::string::npos) continue;
      EXPECT_EQ(lines[i].find(" KiB") != std::string::npos, c.bKibHeader) << lines[i];
      const std::vector<std::string> row = Words(lines[i + 1]);
      ASSERT_GE(row.size(), 1u);
      EXPECT_EQ(lines[i + 1].rfind(std::string(20, ' '), 0), 0u) << "a group's only row has no label";
      cells.push_back(row[0]);
    }
    EXPECT_NE(std::find(cells.begin(), cells.end(), c.pszCell), cells.end());
  }
}

// A group asked for shows in every stream, with zero rates while nothing
// moves (NETWKST's counter moves only in the scenario's fifth interval).
TEST_F(KvtmonNumbers, AQuietGroupAskedForShowsItsRowInEveryStream) {
  const struct {
    const char *pszFormat;
    size_t uPerStream;  // lines or rows of NETWKST in each stream
  } kCases[] = {{"table", 2}, {"csv", 1}, {"json", 1}};
  for (const auto &c : kCases) {
    const std::string out = Mon({"-g", "NETWKST", "-f", c.pszFormat}, "kvtmon_virtual.json");
    SCOPED_TRACE(out);
    size_t uRows = 0, uZeros = 0;
    for (const std::string &line : Lines(out)) {
      uRows += line.rfind("NETWKST ", 0) == 0 || line.find(",data,NETWKST,") != std::string::npos;
      uRows += line.rfind("bytes ", 0) == 0;
      uZeros += line.rfind("bytes ", 0) == 0 && Words(line).back() == "0.0";
      uZeros += line.find(",data,NETWKST,0,,,,bytes received,0,0,,0,/s") != std::string::npos;
      if (line.rfind("{", 0) == 0) {
        const json j = json::parse(line);
        for (const json &rec : j.at("records")) {
          if (rec.at("type") != "data" || rec.at("group") != "NETWKST") continue;
          ++uRows;
          uZeros += rec.at("values").at(0).at("per_s") == 0;
        }
      }
    }
    EXPECT_EQ(uRows, 3 * c.uPerStream);
    EXPECT_EQ(uZeros, 3u);
  }
}

}  // namespace
