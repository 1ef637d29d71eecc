// End to end, kvtmon's numbers in its three formats for a scenario of three
// processors and a disk: every share is of one processor (the group's own
// row their mean, from the first stream on), a disk's counters read as
// iostat's, and each reads the same in the table, JSON and CSV; MEM's sizes
// are whole KiB unless --human asks for their units.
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

std::vector<std::string> Words(const std::string &line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// stream, row ("all", "cpu0", ..., "vda"), counter (a disk's as iostat's
// column): a share, a rate or a wait.
using Key = std::tuple<uint64_t, std::string, std::string>;

std::string RowName(const std::string &group, unsigned uInstance) {
  if (group != "CPU") return "vda";
  return uInstance == 0 ? "all" : "cpu" + std::to_string(uInstance - 1);
}

// The disk's counters under iostat's names, as the table heads them.
std::string Column(const std::string &counter) {
  static const std::map<std::string, std::string> kIostat = {{"vda reads", "r/s"},
                                                             {"vda reads merged", "rrqm/s"},
                                                             {"vda sectors read", "rkB/s"},
                                                             {"vda time reading", "r_await"},
                                                             {"vda writes", "w/s"},
                                                             {"vda writes merged", "wrqm/s"},
                                                             {"vda sectors written", "wkB/s"},
                                                             {"vda time writing", "w_await"},
                                                             {"vda time busy", "%util"},
                                                             {"vda queue", "aqu-sz"}};
  const auto it = kIostat.find(counter);
  return it == kIostat.end() ? counter : it->second;
}

// As the table shows a reading: waits and queues in hundredths.
std::string Cell(const std::string &counter, double d) {
  char sz[32];
  const bool bHundredths = counter == "r_await" || counter == "w_await" || counter == "aqu-sz";
  std::snprintf(sz, sizeof sz, bHundredths ? "%.2f" : "%.1f", d);
  return sz;
}

bool IsGroup(const std::string &group) { return group == "CPU" || group == "DISK 01"; }

class KvtmonNumbers : public ClientTest {
 protected:
  std::string Mon(std::vector<std::string> args, const std::string &scenario = "kvtmon_processors.json") {
    std::vector<std::string> all{"--scenario", kvttest::ToolFixture(scenario), "-i", "2", "-n", "3"};
    all.insert(all.end(), args.begin(), args.end());
    kvttest::Peer peer(kvttest::BinPath("kvtmon"), all);
    EXPECT_EQ(peer.End(), 0);
    EXPECT_EQ(SanitizerReports(peer.child.Err()), "") << "kvtmon";
    return peer.child.Out();
  }

  // The CPU readings of the JSON lines, and their raw values.
  void ReadJson(std::map<Key, double> *pReadings, std::map<Key, uint64_t> *pRaws) {
    for (const std::string &line : kvttest::TextLines(Mon({"-g", "CPU", "-g", "vda", "-f", "json"}))) {
      const json j = json::parse(line, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << line;
      for (const json &rec : j.at("records")) {
        if (rec.at("type") != "data" || !IsGroup(rec.at("group"))) continue;
        if (rec.at("group") == "DISK 01") {
          EXPECT_EQ(rec.at("name"), "vda");
        }
        for (const json &v : rec.at("values")) {
          const Key key{j.at("stream").get<uint64_t>(), RowName(rec.at("group"), rec.at("instance")),
                        Column(v.at("counter"))};
          for (const char *pszReading : {"percent", "per_s", "kB_per_s", "await_ms", "avg"})
            if (v.contains(pszReading)) (*pReadings)[key] = v.at(pszReading).get<double>();
          (*pRaws)[key] = v.at("raw");
        }
      }
    }
  }

  // CSV: stream, ..., instance (4), ..., counter (8), kind, raw, length, value (12).
  std::map<Key, double> ReadCsv() {
    std::map<Key, double> readings;
    for (const std::string &line : kvttest::TextLines(Mon({"-g", "CPU", "-g", "VDA", "-f", "csv"}))) {
      std::vector<std::string> f;
      std::istringstream in(line);
      for (std::string field; std::getline(in, field, ',');) f.push_back(field);
      if (f.size() < 13 || f[2] != "data" || !IsGroup(f[3])) continue;
      if (f[3] == "DISK 01") {
        EXPECT_EQ(f[7], "vda") << line;
      }
      readings[{std::stoull(f[0]), RowName(f[3], std::stoul(f[4])), Column(f[8])}] = std::stod(f[12]);
    }
    return readings;
  }

  // The table's cells under their headers, by the stream line above them.
  std::map<Key, std::string> ReadTable() {
    std::map<Key, std::string> cells;
    uint64_t ulStream = 0;
    std::vector<std::string> header;
    for (const std::string &line : kvttest::TextLines(Mon({"-g", "CPU", "-g", "DISK 01", "-P"}))) {
      std::vector<std::string> words = Words(line);
      if (const size_t at = line.find("  stream "); at != std::string::npos) {
        ulStream = std::stoull(line.substr(at + 9));
      } else if (!words.empty() && words[0] == "CPU") {
        header = words;
      } else if (words.size() > 1 && words[0] == "DISK") {
        header = words;
        header.erase(header.begin());  // "DISK 01" is one label
      } else if (!words.empty() && words.size() == header.size() && words[0].rfind("+", 0) != 0) {
        for (size_t i = 1; i < words.size(); ++i) {
          std::string counter = header[i];
          // CPU's headers carry the unit after the name; the disk's are iostat's.
          if (header[0] == "CPU") counter.erase(counter.find_first_of("%/"));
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
    EXPECT_EQ(table.at(key), Cell(counter, dValue));
    if (row == "vda") continue;
    if (counter == "interrupts") continue;
    EXPECT_GE(dValue, 0.0);
    EXPECT_LE(dValue, 100.0);
    // In every stream, the first too, the group's own row sums its
    // processors in raw ticks, and reads as their mean.
    if (row != "all") continue;
    ++uGroupRows;
    double dSum = 0;
    uint64_t ullRawSum = 0;
    for (unsigned u = 1; u <= 3; ++u) {
      const Key cpu{ulStream, RowName("CPU", u), counter};
      dSum += json.count(cpu) ? json.at(cpu) : 0.0;
      ullRawSum += raws.count(cpu) ? raws.at(cpu) : 0;
    }
    EXPECT_EQ(raws.at(key), ullRawSum);
    EXPECT_NEAR(dValue, dSum / 3, 1e-4);
  }
  EXPECT_EQ(uGroupRows, 6u) << "user and idle of streams 1 to 3";
  // The disk as iostat shows it: 30 reads of 240 sectors in 150 ms and 10
  // writes of 80 in 40 ms over the first stream's 4 s, busy 900 ms.
  const struct {
    uint64_t ulStream;
    const char *pszColumn;
    double dValue;
  } kDisk[] = {
      {1, "r/s", 7.5},   {1, "rkB/s", 30},   {1, "r_await", 5}, {1, "w/s", 2.5},   {1, "wkB/s", 10},
      {1, "w_await", 4}, {1, "%util", 22.5}, {2, "r/s", 10},    {2, "rkB/s", 40},  {2, "r_await", 10},
      {2, "w_await", 0}, {2, "%util", 30},   {3, "wkB/s", 30},  {3, "w_await", 4}, {3, "r_await", 3},
  };
  for (const auto &d : kDisk) {
    const Key key{d.ulStream, "vda", d.pszColumn};
    ASSERT_EQ(json.count(key), 1u) << d.ulStream << " " << d.pszColumn;
    EXPECT_DOUBLE_EQ(json.at(key), d.dValue) << d.ulStream << " " << d.pszColumn;
  }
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
    const std::vector<std::string> lines = kvttest::TextLines(out);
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
    for (const std::string &line : kvttest::TextLines(out)) {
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
