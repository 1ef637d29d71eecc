// The Reporter's three formats on streams built by hand: JSON lines that
// parse and hold the raw values and their readings, CSV rows that a proper
// parser splits into equal columns, and a table whose values stand under
// their headers.
#include "report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "columns.h"

namespace {

using kvt::Catalog;
using kvt::Counter;
using kvt::Form;
using kvt::Format;
using kvt::Group;
using kvt::Record;
using kvt::RecordType;
using kvt::ReportOptions;
using kvt::Stream;
using kvt::StreamInfo;
using kvt::Value;

// Ticks in a second. It serves both as the catalogue's timer frequency and as the usual ulTicks of
// a stream, so an interval is one second long and the readings follow by hand: a raw timer of
// 120000 is 12%, a raw count of 37 is 37 per second.
constexpr uint32_t kHz = 1000000;

// Group in the high 16 bits, instance in the low 16: Bid(3, 1) is 3 * 65536 + 1 = 196609, the bid
// the JSON test expects. The group is widened first because a uint16_t would be promoted to int,
// where a group of 0x8000 or more would shift into the sign bit.
uint32_t Bid(uint16_t usGroup, uint16_t usInstance) { return (uint32_t{usGroup} << 16) | usInstance; }

// Lines of text, without their line ends.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t uStart = 0;
  // An empty line is kept as an empty string: "a\n\n" gives "a" and "". The table test relies on
  // this to see the blank line that ends a block.
  for (size_t i; (i = text.find('\n', uStart)) != std::string::npos; uStart = i + 1) {
    lines.push_back(text.substr(uStart, i - uStart));
  }
  // Text after the last line end still counts as a line. A text that ends in a line end adds
  // nothing here, so a JSON run of two streams gives exactly two lines.
  if (uStart < text.size()) lines.push_back(text.substr(uStart));
  return lines;
}

// RFC 4180: fields split at commas outside quotes, "" inside quotes is a
// quote, and a quoted field may hold commas and line breaks.
std::vector<std::vector<std::string>> ParseCsv(const std::string &text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  // The one piece of state besides the field and row being built: whether the current character
  // stands inside quotes. It decides if a comma or a line break is data or a separator.
  bool bQuoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (bQuoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        // Steps over the second quote of the pair, which would otherwise be read as the one that
        // closes the field.
        ++i;
      } else {
        bQuoted = false;
      }
    } else if (c == '"') {
      bQuoted = true;
    } else if (c == ',') {
      row.push_back(field);
      field.clear();
    } else if (c == '\n') {
      row.push_back(field);
      field.clear();
      // A row is stored only at an unquoted line end. An empty text therefore gives no rows and
      // passes both checks below.
      rows.push_back(row);
      row.clear();
    } else {
      field += c;
    }
  }
  // EXPECT and not ASSERT here and below: a fatal assertion returns without a value, which a
  // function returning rows cannot do. The caller gets the rows read so far and the test is marked
  // failed.
  EXPECT_FALSE(bQuoted) << "a quoted field is not closed";
  // Whatever is left over belongs to a row that was never stored, so without this check a missing
  // last line end would silently drop that row.
  EXPECT_TRUE(field.empty() && row.empty()) << "the last row has no line end";
  return rows;
}

// Fixture with a catalogue of five groups and helpers that build records pointing into it.
// GoogleTest constructs a new fixture for each test, so a test may change its streams freely. In
// the counters the second number is the kind, and the tests show how each is read: 0 as a rate, 1
// as a percentage of time, 2 as an average, 6 and 8 as levels; 3 gets no column.
class ReportTest : public ::testing::Test {
 protected:
  ReportTest() {
    catalog_.ulTimerHz = kHz;
    // Built whole before any record points into it.
    catalog_.groups = {
        {3, 3, "CPU", {{"user", 1, 8}, {"system", 1, 8}, {"squares", 3, 8}, {"interrupts", 0, 4}}, 12},
        {5, 5, "MEM", {{"free pages", 6, 4}, {"cache pages", 8, 4}}, 8},
        {15, 15, "DISK 01", {{"vda reads", 0, 4}, {"vda queue", 2, 8}}, 12},
        {4, 4, "THD", {{"cpu time", 1, 8}, {"page faults", 0, 4}}, 8},
        {6, 6, "FIL", {{"reads", 0, 4}, {"writes", 0, 4}}, 8},
    };
    // These point at elements of the catalogue's vector. Adding or removing a group after this
    // would leave them, and the counters the values refer to, dangling. The indices follow the
    // order of the list above, not the group numbers.
    pCpu_ = &catalog_.groups[0];
    pMem_ = &catalog_.groups[1];
    pDisk_ = &catalog_.groups[2];
    pThd_ = &catalog_.groups[3];
    pFil_ = &catalog_.groups[4];
  }

  // Finds the counter by name and returns a value that points at it inside the catalogue, so the
  // value is good only as long as the catalogue's groups stay where they are. ulLength matters for
  // queue counters, whose length is reported beside their average.
  static Value V(const Group *pGroup, const std::string &counter, uint32_t ulRaw, uint32_t ulLength = 0) {
    for (const Counter &c : pGroup->counters) {
      if (c.name == counter) return Value{&c, ulRaw, ulLength};
    }
    // A misspelt counter fails the test but does not stop it, since this function must return
    // something. The value returned then has no counter behind it.
    ADD_FAILURE() << "no counter " << counter << " in " << pGroup->name;
    return Value{};
  }

  // Base of the other record builders. bKnown = false makes a record whose instance cannot be
  // told: JSON gives it a null instance, CSV an empty one, the table the label "?".
  static Record Data(const Group *pGroup, uint32_t ulBid, std::vector<Value> values, bool bKnown = true) {
    Record r;
    r.type = RecordType::Data;
    r.pGroup = pGroup;
    r.ulBid = ulBid;
    r.bKnown = bKnown;
    r.values = std::move(values);
    return r;
  }

  // A record of a thread or file: Data does the common part with a bid made from the group and the
  // instance, then type, ids and name are set over it. Births and deaths leave the values empty.
  static Record Task(RecordType type, const Group *pGroup, uint16_t usInstance, uint32_t ulPid, uint32_t ulTid,
                     const std::string &name, std::vector<Value> values = {}) {
    Record r = Data(pGroup, Bid(pGroup->usGroup, usInstance), std::move(values));
    r.type = type;
    r.ulPid = ulPid;
    r.ulTid = ulTid;
    r.name = name;
    return r;
  }

  // A birth or death without ids or name. Bid 0 is the group's own node here, while Bid(3, 1) is
  // the CPU group's first instance.
  static Record Life(RecordType type, const Group *pGroup, uint32_t ulBid) {
    Record r = Data(pGroup, ulBid, {});
    r.type = type;
    return r;
  }

  // A second of a busy machine: a new collection's births, data of every
  // group, four threads of which worker ends.
  Stream Busy(uint32_t ulTicks = kHz) const {
    // The interval's length is the only thing a caller can vary. Busy(0) has the same records over
    // no time, so shares and rates cannot be computed while levels still can.
    Stream s;
    s.ulLength = 400;
    s.ulTicks = ulTicks;
    s.bNewCollection = true;
    // Tests address these by position: 0 to 5 are births, 6 to 8 CPU data (the group, cpu0, an
    // unknown instance), 9 MEM, 10 DISK 01, 11 to 14 the threads, 15 the death. Inserting a record
    // shifts the indices in the JSON and CSV tests. Thread 4 has data but no birth, so four
    // threads have rows while three are counted as born.
    s.records = {
        Life(RecordType::Birth, pCpu_, 0),
        Life(RecordType::Birth, pCpu_, Bid(3, 1)),
        Life(RecordType::Birth, pThd_, 0),
        Task(RecordType::Birth, pThd_, 1, 412, 1, "main"),
        Task(RecordType::Birth, pThd_, 2, 412, 2, "worker"),
        Task(RecordType::Birth, pThd_, 3, 412, 3, "idle"),
        Data(pCpu_, 0, {V(pCpu_, "user", 120000), V(pCpu_, "system", 30000), V(pCpu_, "interrupts", 37)}),
        Data(pCpu_, Bid(3, 1), {V(pCpu_, "user", 500000), V(pCpu_, "system", 0), V(pCpu_, "interrupts", 2)}),
        Data(pCpu_, 0, {V(pCpu_, "user", 7), V(pCpu_, "system", 8), V(pCpu_, "interrupts", 9)}, false),
        Data(pMem_, 0, {V(pMem_, "free pages", 118500), V(pMem_, "cache pages", 2500000)}),
        Data(pDisk_, 0, {V(pDisk_, "vda reads", 1500), V(pDisk_, "vda queue", 40000, 2)}),
        Task(RecordType::Data, pThd_, 1, 412, 1, "main", {V(pThd_, "cpu time", 250000), V(pThd_, "page faults", 10)}),
        Task(RecordType::Data, pThd_, 2, 412, 2, "worker", {V(pThd_, "cpu time", 700000), V(pThd_, "page faults", 1)}),
        Task(RecordType::Data, pThd_, 3, 412, 3, "idle", {V(pThd_, "cpu time", 0), V(pThd_, "page faults", 5)}),
        Task(RecordType::Data, pThd_, 4, 412, 4, "io", {V(pThd_, "cpu time", 0), V(pThd_, "page faults", 50)}),
        Task(RecordType::Death, pThd_, 2, 412, 2, "worker"),
    };
    return s;
  }

  // Feeds the streams, in order, to one Reporter and returns what it wrote. Using one reporter
  // matters: the instances alive, the last levels seen and the headers already shown carry over
  // from stream to stream. Two calls of Run share nothing but the catalogue.
  std::string Run(const ReportOptions &options, const std::vector<std::pair<StreamInfo, Stream>> &streams,
                  bool *pFlushed = nullptr) const {
    FILE *pFile = std::tmpfile();
    // Not ASSERT, because the function returns a string. The check after it ends the run with an
    // empty text, which the caller's own assertions then meet.
    EXPECT_NE(pFile, nullptr);
    if (!pFile) return std::string();
    kvt::Reporter reporter(catalog_, options, pFile);
    for (const auto &[info, stream] : streams) reporter.Report(info, stream);
    // Asked before the file is read back, so that the answer covers what the streams above wrote.
    // FlushTellsAFailedWrite takes it through pFlushed.
    const bool bFlushed = reporter.Flush();
    if (pFlushed) *pFlushed = bFlushed;
    std::string text;
    // A C stream that was written must be repositioned before it is read. rewind does that and
    // also goes back to the first byte.
    std::rewind(pFile);
    char buf[4096];
    // Appends by count and not as a C string, so a NUL byte in the output would survive into the
    // text and be seen by the checks.
    for (size_t cb; (cb = std::fread(buf, 1, sizeof buf, pFile)) != 0;) text.append(buf, cb);
    std::fclose(pFile);
    return text;
  }

  // One stream through a new reporter. With dWallTime 0 the block opens with the elapsed time,
  // "+12.00 s", which makes the first line predictable. With the default index of 1 births are
  // counted per group and not named.
  std::string Table(const Stream &stream, bool bInstances = true, unsigned uTop = 2, double dWallTime = 0,
                    uint64_t ulIndex = 1) const {
    ReportOptions options;
    options.format = Format::Table;
    options.bInstances = bInstances;
    options.uTop = uTop;
    StreamInfo info;
    info.ulIndex = ulIndex;
    info.dElapsed = 12;
    info.dWallTime = dWallTime;
    return Run(options, {{info, stream}});
  }

  // The stream as a later one of the same collection: its births and
  // deaths are told one by one.
  std::string LaterTable(Stream stream, bool bInstances = true, unsigned uTop = 2) const {
    // Both the cleared flag and the index 2 passed below are needed: a first stream or a new
    // collection would only count its births. The stream is taken by value, so the caller's copy
    // keeps its flag.
    stream.bNewCollection = false;
    return Table(stream, bInstances, uTop, 0, 2);
  }

  // Owns the groups and counters that the five pointers below and the records' values refer to.
  Catalog catalog_;
  const Group *pCpu_, *pMem_, *pDisk_, *pThd_, *pFil_;
};

// ---------------------------------------------------------------- formats

// The three names in any case, and nothing else.
TEST(ReportFormat, ParsesTheThreeNamesOnly) {
  const struct {
    // In the rows that are refused, the third member is only a filler and is not compared. "csv "
    // and "jsonl" show that blanks are not trimmed and that a matching beginning is not enough.
    const char *pszText;
    bool bOk;
    Format format;
  } kCases[] = {{"table", true, Format::Table}, {"json", true, Format::Json},   {"csv", true, Format::Csv},
                {"JSON", true, Format::Json},   {"Csv", true, Format::Csv},     {"TaBlE", true, Format::Table},
                {"", false, Format::Table},     {"csv ", false, Format::Table}, {"jsonl", false, Format::Table}};
  for (const auto &c : kCases) {
    Format format = Format::Table;
    EXPECT_EQ(kvt::ParseFormat(c.pszText, &format), c.bOk) << c.pszText;
    // What is left in format after a refusal is not checked, so callers should not read a promise
    // into it.
    if (c.bOk) {
      EXPECT_EQ(format, c.format) << c.pszText;
    }
  }
}

// Any bytes give a JSON string that parses; valid UTF-8 comes back as it
// was, a byte that is not UTF-8 comes back as the character of its value.
TEST(ReportJsonString, EveryByteStringParses) {
  const struct {
    // "\xff" is the character U+00FF, in UTF-8 c3 bf. The malformed sequences go byte by byte: ed
    // a0 80 would be the surrogate U+D800, c0 af a two-byte form of "/", f4 90 80 80 a value past
    // U+10FFFF. The entry with a NUL gives its length of 10, since a string built from the literal
    // alone would end at the NUL.
    std::string text, back;
  } kCases[] = {
      {"plain", "plain"},
      {"quo\"te and back\\slash", "quo\"te and back\\slash"},
      {std::string("nul\0 \x01\x1f\n\t\x7f", 10), std::string("nul\0 \x01\x1f\n\t\x7f", 10)},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
      {"\xff\xfe", "\xc3\xbf\xc3\xbe"},
      {"cut \xc3", "cut \xc3\x83"},
      {"surrogate \xed\xa0\x80", "surrogate \xc3\xad\xc2\xa0\xc2\x80"},
      {"overlong \xc0\xaf", "overlong \xc3\x80\xc2\xaf"},
      {"beyond \xf4\x90\x80\x80", "beyond \xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},
      {"lone \x80 ok", "lone \xc2\x80 ok"},
  };
  for (const auto &c : kCases) {
    const std::string json = kvt::JsonString(c.text);
    // JSON forbids raw bytes below 0x20 inside a string. The loop variable is unsigned so that
    // bytes from 0x80 up do not turn negative and fail the comparison where char is signed.
    for (unsigned char b : json) EXPECT_GE(b, 0x20) << "raw control byte in " << json;
    // The last argument turns exceptions off: text that does not parse gives a discarded value,
    // which fails the is_string check below with the text in the message.
    nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    ASSERT_TRUE(parsed.is_string()) << json;
    EXPECT_EQ(parsed.get<std::string>(), c.back) << json;
  }
}

// Control bytes as the table shows them (a line break too, so that a row
// stays one line), then quoted only where CSV needs it.
TEST(ReportCsvField, EscapesAsTheTableAndQuotesOnlyWhatNeedsIt) {
  const struct {
    // A line break turns into the four characters \x0a, so that field needs no quotes, while the
    // DEL entry is quoted only for its comma. A byte that is not UTF-8 becomes \xff here, unlike
    // in JSON, where it becomes a character. The NUL entry gives its length of 6 for the same
    // reason as in the JSON cases.
    std::string text, field;
  } kCases[] = {{"plain", "plain"},
                {"", ""},
                {"a,b", "\"a,b\""},
                {"say \"hi\"", "\"say \"\"hi\"\"\""},
                {"two\nlines", "two\\x0alines"},
                {"cr\r", "cr\\x0d"},
                {"\x1b]0;owned\x07 bell", "\\x1b]0;owned\\x07 bell"},
                {"del\x7f, nul", std::string("\"del\\x7f, nul\"")},
                {std::string("nul\0in", 6), "nul\\x00in"},
                {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \\xff"}};
  for (const auto &c : kCases) {
    const std::string field = kvt::CsvField(c.text);
    EXPECT_EQ(field, c.field) << c.text;
    // DEL is checked along with the bytes below 0x20 because it is a control byte too, although it
    // lies above the printable ASCII range.
    for (unsigned char b : field) EXPECT_TRUE(b >= 0x20 && b != 0x7F) << "raw control byte in " << field;
  }
}

// ---------------------------------------------------------------- JSON

TEST_F(ReportTest, JsonLineHoldsEveryRecordWithItsReadings) {
  ReportOptions options;
  options.format = Format::Json;
  // Two sources. The live stream has a wall clock time and an offset of -1, and its line carries
  // "time" and "time_iso" but no "offset". The logged one has time 0 and offset 1234, and its line
  // carries only the offset.
  StreamInfo live{1, 1.0, 1766378400.125, -1};
  StreamInfo logged{2, 1.5, 0, 1234};
  Stream idle = Busy(0);
  // With the flag cleared the key "new_collection" is left out altogether, not written as false,
  // as the second list of keys shows.
  idle.bNewCollection = false;
  const std::string text = Run(options, {{live, Busy()}, {logged, idle}});
  const std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 2u) << text;

  // ordered_json keeps the keys as they stand in the text. The plain json type sorts them, so the
  // comparison of key lists could not check their order.
  const auto first = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (const auto &item : first.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"stream", "elapsed_s", "time", "time_iso", "length", "ticks", "interval_s",
                                            "new_collection", "records"}));
  EXPECT_EQ(first["stream"], 1);
  EXPECT_DOUBLE_EQ(first["time"].get<double>(), 1766378400.125);
  EXPECT_EQ(first["length"], 400);
  EXPECT_EQ(first["ticks"], kHz);
  EXPECT_DOUBLE_EQ(first["interval_s"].get<double>(), 1.0);
  EXPECT_EQ(first["new_collection"], true);
  // One JSON record for each record of the stream and in the same order, which lets the checks
  // below index both alike. It is fatal because a shorter array would make those indices
  // meaningless.
  ASSERT_EQ(first["records"].size(), Busy().records.size());

  const auto second = nlohmann::ordered_json::parse(lines[1]);
  keys.clear();
  for (const auto &item : second.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"stream", "elapsed_s", "offset", "length", "ticks", "interval_s", "records"}));
  EXPECT_EQ(second["offset"], 1234);
  EXPECT_DOUBLE_EQ(second["elapsed_s"].get<double>(), 1.5);

  const auto &r = first["records"];
  EXPECT_EQ(r[0], nlohmann::ordered_json::parse(R"({"type":"birth","group":"CPU","instance":0,"bid":0})"));
  EXPECT_EQ(r[1],
            nlohmann::ordered_json::parse(R"({"type":"birth","group":"CPU","instance":1,"name":"cpu0","bid":196609})"));
  // Names count processors from 0 while instances count from 1, since instance 0 is the group
  // itself: instance 1 is "cpu0".
  EXPECT_EQ(r[7]["name"], "cpu0");
  EXPECT_FALSE(r[6].contains("name")) << "the group's own record";
  EXPECT_EQ(r[4], nlohmann::ordered_json::parse(
                      R"({"type":"birth","group":"THD","instance":2,"bid":262146,"pid":412,"tid":2,"name":"worker"})"));
  EXPECT_EQ(r[15],
            nlohmann::ordered_json::parse(
                R"({"type":"death","group":"THD","instance":2,"bid":262146,"pid":412,"tid":2,"name":"worker"})"));
  EXPECT_EQ(r[7]["instance"], 1);
  // Record 8 was built with bKnown = false. It has bid 0 like the group's own record, and the null
  // keeps the two apart.
  EXPECT_TRUE(r[8]["instance"].is_null());
  EXPECT_FALSE(r[6].contains("pid"));
  EXPECT_EQ(r[12]["form"], "difference");
  EXPECT_EQ(r[12]["name"], "worker");
  EXPECT_EQ(r[12]["bid"], Bid(4, 2));

  // (record, value, key, reading at 1 s, raw)
  const struct {
    // Positions in Busy with the reading worked out over 1000000 ticks: user 120000 is 12%, the
    // disk's queue 40000 is an average of 0.04, and 1500 reads in one second are 1500 per second.
    // Levels are the raw number itself.
    size_t uRecord, uValue;
    const char *pszKey;
    double dReading;
    uint32_t ulRaw;
  } kValues[] = {
      {6, 0, "percent", 12.0, 120000}, {6, 1, "percent", 3.0, 30000},     {6, 2, "per_s", 37.0, 37},
      {9, 0, "level", 118500, 118500}, {9, 1, "level", 2500000, 2500000}, {10, 0, "per_s", 1500, 1500},
      {10, 1, "avg", 0.04, 40000},     {12, 0, "percent", 70.0, 700000},  {12, 1, "per_s", 1.0, 1},
  };
  const auto &r2 = second["records"];
  for (const auto &c : kValues) {
    SCOPED_TRACE(std::to_string(c.uRecord) + "/" + std::to_string(c.uValue));
    const auto &value = r[c.uRecord]["values"][c.uValue];
    EXPECT_EQ(value["raw"], c.ulRaw);
    // The temporary stream ends with this statement, but its counter pointer refers to the
    // fixture's catalogue, so the name is still there to compare.
    EXPECT_EQ(value["counter"], Busy().records[c.uRecord].values[c.uValue].pCounter->name);
    // The tolerance is mostly relative, a millionth of the reading: about 0.00000004 for the 0.04
    // average and 2.5 for the level of 2500000. The small constant keeps it above zero.
    EXPECT_NEAR(value[c.pszKey].get<double>(), c.dReading, 1e-9 + c.dReading * 1e-6);
    // No ticks: a share or a rate has no value; a level still has its own.
    const auto &idleValue = r2[c.uRecord]["values"][c.uValue];
    if (std::string(c.pszKey) == "level") {
      EXPECT_EQ(idleValue[c.pszKey], c.dReading);
    } else {
      EXPECT_TRUE(idleValue[c.pszKey].is_null()) << idleValue;
    }
  }
  EXPECT_EQ(r[10]["values"][1]["length"], 2);
  EXPECT_EQ(r[10]["values"][1]["kind"], 2);
  EXPECT_EQ(r[6]["values"].size(), 3u);  // the counter that writes no bytes has no value
}

TEST_F(ReportTest, JsonLinesOfStrangeNamesParse) {
  // The fourth name is not UTF-8: ff starts no character, and c3 needs a continuation byte where
  // "(" stands. The others are valid, including the last, which is two three-byte characters.
  const std::string kNames[] = {"\"quoted\"", "back\\slash", std::string("ctl\x01\n\x1b[2J", 9), "\xff\xc3(",
                                "\xe5\xb7\xa5\xe4\xbd\x9c"};
  Stream s;
  s.ulTicks = kHz;
  for (uint16_t i = 0; i < std::size(kNames); ++i) {
    // Instances start at 1, as 0 would be the group's own node. Each name gives two records, a
    // birth at 2 * i that carries the path and a data record at 2 * i + 1 that carries the form.
    s.records.push_back(Task(RecordType::Birth, pFil_, i + 1, 100 + i, 0, kNames[i]));
    s.records.back().path = "/bin/" + kNames[i];
    s.records.push_back(Task(RecordType::Data, pFil_, i + 1, 100 + i, 0, kNames[i], {V(pFil_, "reads", i)}));
    s.records.back().form = Form::Absolute;
  }
  ReportOptions options;
  options.format = Format::Json;
  const std::string text = Run(options, {{StreamInfo{}, s}});
  // The third name holds a line break. Written raw it would split the stream over two lines, which
  // JSON lines do not allow.
  ASSERT_EQ(Lines(text).size(), 1u) << text;
  const auto line = nlohmann::json::parse(text);
  for (size_t i = 0; i < std::size(kNames); ++i) {
    const auto &birth = line["records"][2 * i];
    const auto &data = line["records"][2 * i + 1];
    EXPECT_EQ(data["form"], "absolute");
    if (i != 3) {  // valid UTF-8 comes back whole
      EXPECT_EQ(birth["name"], kNames[i]);
      EXPECT_EQ(birth["path"], "/bin/" + kNames[i]);
      EXPECT_EQ(data["name"], kNames[i]);
    }
  }
  // Record 6 is the birth of name 3. ff and c3 come back as U+00FF and U+00C3, two bytes each in
  // UTF-8, and "(" stays as it was.
  EXPECT_EQ(line["records"][6]["name"], "\xc3\xbf\xc3\x83(");
}

TEST_F(ReportTest, JsonHasNoNumberThatDoesNotParse) {
  ReportOptions options;
  options.format = Format::Json;
  // JSON has no way to write NaN or infinity. The elapsed time becomes null because its key is
  // expected in each line, while an infinite clock counts as no clock and its key is dropped. A
  // bare "nan" or "inf" would make the parse below throw.
  const StreamInfo info{1, std::nan(""), std::numeric_limits<double>::infinity(), -1};
  const auto line = nlohmann::json::parse(Run(options, {{info, Busy()}}));
  EXPECT_TRUE(line["elapsed_s"].is_null());
  EXPECT_FALSE(line.contains("time"));
  // The table of such a stream shows the elapsed time it has in place of a clock.
  EXPECT_EQ(Lines(Table(Busy(), true, 2, std::numeric_limits<double>::infinity()))[0],
            "+12.00 s  interval 1.00 s  stream 1 (new collection)");
}

// ---------------------------------------------------------------- CSV

TEST_F(ReportTest, CsvHasAHeaderAndOneRowPerValueBirthAndDeath) {
  Stream s = Busy();
  // A name with everything that could break a row: a comma, quotes, a line break and terminal
  // control bytes. It is added last so that the positions of Busy's own rows stay put.
  s.records.push_back(Task(RecordType::Birth, pThd_, 9, 7, 8, "a,b \"c\"\nd\x1b[2J\x07"));
  ReportOptions options;
  options.format = Format::Csv;
  StreamInfo second{2, 2.0, 0, -1};
  const std::string text = Run(options, {{StreamInfo{1, 1.0, 0, -1}, s}, {second, Busy(0)}});
  const auto rows = ParseCsv(text);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], (std::vector<std::string>{"stream", "elapsed_s", "type", "group", "instance", "pid", "tid", "name",
                                               "counter", "kind", "raw", "length", "value", "unit", "time"}));
  // Starts at 1 for the header, which is written once and not again for the second stream. Births
  // and deaths take one row each, data one row per value: the first stream has 29 rows and the
  // second 28, so 58 with the header.
  size_t uExpected = 1;
  for (const Stream &stream : {s, Busy(0)}) {
    for (const Record &r : stream.records) uExpected += r.type == RecordType::Data ? r.values.size() : 1;
  }
  ASSERT_EQ(rows.size(), uExpected);
  for (const auto &row : rows) EXPECT_EQ(row.size(), rows[0].size());

  using Row = std::vector<std::string>;
  // Row numbers from here on follow Busy: 1 to 6 births, 7 to 15 the CPU values, 16 and 17 MEM, 18
  // and 19 the disk, 20 to 27 the threads, 28 the death and 29 the added birth. The second stream
  // starts at row 30.
  EXPECT_EQ(rows[1], (Row{"1", "1", "birth", "CPU", "0", "", "", "", "", "", "", "", "", "", ""}));
  EXPECT_EQ(rows[5], (Row{"1", "1", "birth", "THD", "2", "412", "2", "worker", "", "", "", "", "", "", ""}));
  EXPECT_EQ(rows[7], (Row{"1", "1", "data", "CPU", "0", "", "", "", "user", "1", "120000", "", "12", "%", ""}));
  EXPECT_EQ(rows[9], (Row{"1", "1", "data", "CPU", "0", "", "", "", "interrupts", "0", "37", "", "37", "/s", ""}));
  EXPECT_EQ(rows[2], (Row{"1", "1", "birth", "CPU", "1", "", "", "cpu0", "", "", "", "", "", "", ""}));
  EXPECT_EQ(rows[10], (Row{"1", "1", "data", "CPU", "1", "", "", "cpu0", "user", "1", "500000", "", "50", "%", ""}));
  // The unknown instance leaves its column empty. Its 7 ticks of 1000000 are 0.0007%, printed in
  // full where the table would round.
  EXPECT_EQ(rows[13], (Row{"1", "1", "data", "CPU", "", "", "", "", "user", "1", "7", "", "0.0007", "%", ""}));
  EXPECT_EQ(rows[16],
            (Row{"1", "1", "data", "MEM", "0", "", "", "", "free pages", "6", "118500", "", "118500", "", ""}));
  EXPECT_EQ(rows[17],
            (Row{"1", "1", "data", "MEM", "0", "", "", "", "cache pages", "8", "2500000", "", "2500000", "", ""}));
  // The disk group has no instance of its own here, so the name column carries the device, taken
  // from the counter's name "vda queue". The length 2 is the value's own and stands beside the
  // average of 0.04.
  EXPECT_EQ(rows[19],
            (Row{"1", "1", "data", "DISK 01", "0", "", "", "vda", "vda queue", "2", "40000", "2", "0.04", "avg", ""}));
  EXPECT_EQ(rows[22],
            (Row{"1", "1", "data", "THD", "2", "412", "2", "worker", "cpu time", "1", "700000", "", "70", "%", ""}));
  EXPECT_EQ(rows[28], (Row{"1", "1", "death", "THD", "2", "412", "2", "worker", "", "", "", "", "", "", ""}));
  // Another user's thread name: its control bytes shown as the table shows them.
  EXPECT_EQ(rows[29],
            (Row{"1", "1", "birth", "THD", "9", "7", "8", "a,b \"c\"\\x0ad\\x1b[2J\\x07", "", "", "", "", "", "", ""}));
  // The line end is the one control byte allowed, so a carriage return before it would fail here
  // as well.
  for (unsigned char b : text) EXPECT_TRUE(b >= 0x20 || b == '\n') << "raw control byte " << int(b);
  // No ticks: a share has no value, a level has.
  EXPECT_EQ(rows[36], (Row{"2", "2", "data", "CPU", "0", "", "", "", "user", "1", "120000", "", "", "%", ""}));
  EXPECT_EQ(rows[45],
            (Row{"2", "2", "data", "MEM", "0", "", "", "", "free pages", "6", "118500", "", "118500", "", ""}));
}

// ---------------------------------------------------------------- table

// Where header text ends in a header line; npos when it is not a column.
size_t ColumnEnd(const std::string &header, const std::string &text) {
  // Goes on to the next match when a hit is only part of a longer word. A column must have a blank
  // before it and a blank or the line's end after it, and a hit at position 0 is the group's
  // label. Pass the whole column text: "pages" alone would be found inside "free pages".
  for (size_t i = header.find(text); i != std::string::npos; i = header.find(text, i + 1)) {
    const size_t uEnd = i + text.size();
    if (i > 0 && header[i - 1] == ' ' && (uEnd == header.size() || header[uEnd] == ' ')) return uEnd;
  }
  return std::string::npos;
}

// The cell of row that ends where the header's column text ends.
std::string CellUnder(const std::string &header, const std::string &column, const std::string &row) {
  // Values are right-aligned, so a cell is found by where its header ends and not by where it
  // starts. Under the header "X  r/s", which ends at 6, the row "vda  5" gives "5".
  const size_t uEnd = ColumnEnd(header, column);
  // Trouble is returned as a readable text, not as an empty string, so the caller's comparison
  // fails and shows which column was at fault.
  if (uEnd == std::string::npos || uEnd > row.size()) return "<no column " + column + ">";
  if (uEnd < row.size() && row[uEnd] != ' ') return "<cell runs past " + column + ">";
  // Searches back from the cell's last character. If that is itself a blank, the result is an
  // empty cell. If the row has no blank at all, npos + 1 wraps to 0 and the cell starts at the
  // beginning of the row.
  const size_t uStart = row.rfind(' ', uEnd - 1);
  return row.substr(uStart + 1, uEnd - uStart - 1);
}

// The line starting with prefix, or "" when there is none.
std::string LineStarting(const std::vector<std::string> &lines, const std::string &prefix) {
  for (const std::string &line : lines) {
    // Returns the first match only. Callers end the prefix with a blank, so that "vda " does not
    // match a longer label, and compare works on a line shorter than the prefix too.
    if (line.compare(0, prefix.size(), prefix) == 0) return line;
  }
  return std::string();
}

// The row of a group without instances (MEM): the label's column blank.
const std::string kNoLabel(20, ' ');

TEST_F(ReportTest, TableColumnsCarryUnitsAndValuesStandUnderThem) {
  const std::string text = Table(Busy());
  const auto lines = Lines(text);
  ASSERT_GE(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0], "+12.00 s  interval 1.00 s  stream 1 (new collection)");
  EXPECT_EQ(lines.back(), "") << "a blank line ends the block";

  const std::string cpu = LineStarting(lines, "CPU   ");
  // "squares" has kind 3 and is in the catalogue, but it gets no column.
  EXPECT_EQ(cpu.find("squares"), std::string::npos) << cpu;
  const std::string mem = LineStarting(lines, "MEM   ");
  const std::string disk = LineStarting(lines, "DISK 01   ");
  const std::string thd = LineStarting(lines, "THD   ");
  EXPECT_EQ(disk.find("vda"), std::string::npos) << "the device is the row's label: " << disk;
  // The label padded to the full 20 characters of its column, as kNoLabel is, so only a row whose
  // whole label is "all" matches.
  const std::string all = std::string("all") + std::string(17, ' ');
  const struct {
    // A header and a row are found separately and joined only through the column's end position,
    // so a value shifted by one character fails even when the number is right. The group's 12.0 is
    // a share per instance, and with the single processor born here it equals the plain 120000 /
    // 1000000.
    const std::string *pHeader;
    std::string label, column, cell;
  } kCells[] = {
      {&cpu, all, "user%", "12.0"},
      {&cpu, all, "system%", "3.0"},
      {&cpu, all, "interrupts/s", "37.0"},
      {&cpu, "cpu0 ", "user%", "50.0"},
      {&cpu, "cpu0 ", "interrupts/s", "2.0"},
      {&cpu, "? ", "interrupts/s", "9.0"},
      {&mem, kNoLabel, "free pages", "118500"},
      {&mem, kNoLabel, "cache pages", "2500000"},
      {&disk, "vda ", "r/s", "1500"},
      {&disk, "vda ", "aqu-sz", "0.04"},
      {&thd, "412/2 worker ", "cpu time%", "70.0"},
      {&thd, "412/1 main ", "cpu time%", "25.0"},
      {&thd, "412/1 main ", "page faults/s", "10.0"},
  };
  for (const auto &c : kCells) {
    const std::string row = LineStarting(lines, c.label);
    ASSERT_FALSE(row.empty()) << c.label << " in\n" << text;
    EXPECT_EQ(CellUnder(*c.pHeader, c.column, row), c.cell) << *c.pHeader << "\n" << row;
  }

  // The busiest two threads, by their shares of the time and then their
  // rates: worker, main; io and idle are counted, and so are the threads
  // the first stream finds.
  std::vector<std::string> expected = {
      "THD", "412/2 worker", "412/1 main", "  (2 more)", "  THD: 3 instances at the start",
  };
  // From the THD header on, the lines must follow one another exactly in the expected order. Only
  // the beginning of each is compared, as the cells after the labels were checked above.
  auto it = std::find_if(lines.begin(), lines.end(), [](const std::string &l) { return l.rfind("THD ", 0) == 0; });
  for (const std::string &line : expected) {
    ASSERT_NE(it, lines.end()) << line;
    EXPECT_EQ(it->substr(0, line.size()), line);
    ++it;
  }
  // Among threads of no time, the higher rates come first.
  const auto three = Lines(Table(Busy(), true, 3));
  const auto main =
      std::find_if(three.begin(), three.end(), [](const std::string &l) { return l.rfind("412/1 ", 0) == 0; });
  // Guards the two lines read below, since main is an iterator and main[2] is the line two after
  // it.
  ASSERT_TRUE(main != three.end() && main + 2 < three.end());
  // Thread 4 and thread 3 both have 0 ticks of cpu time, and 50 page faults come before 5. With
  // three places "idle" is the one left over.
  EXPECT_EQ(main[1].substr(0, 9), "412/4 io ");
  EXPECT_EQ(main[2], "  (1 more)");
  // Other instances are counted; a group's own birth has no line.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  CPU: 1 instance at the start"), lines.end()) << text;
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "  + CPU"), lines.end()) << text;
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "  + THD"), lines.end()) << text;
  // Groups in the catalogue's order.
  EXPECT_LT(text.find("\nCPU "), text.find("\nMEM "));
  EXPECT_LT(text.find("\nMEM "), text.find("\nDISK 01 "));
  EXPECT_LT(text.find("\nDISK 01 "), text.find("\nTHD "));
}

// The first stream of a run or of a collection finds every thread there
// is: it counts them per group, and names births and deaths only later.
TEST_F(ReportTest, TableTellsBirthsAndDeathsFromTheSecondStreamOn) {
  const std::vector<std::string> counted = {"  CPU: 1 instance at the start", "  THD: 3 instances at the start"};
  // With two names allowed, the third thread's birth is summed up as "1 more". The processor has
  // no name line of its own, only a count for its group, and the births of the groups' own nodes
  // are left out of the counts.
  const std::vector<std::string> named = {"  + CPU: 1 instance born", "  + THD 412/1 \"main\" (instance 1)",
                                          "  + THD 412/2 \"worker\" (instance 2)", "  + 1 more birth",
                                          "  - THD 412/2 \"worker\" ended"};
  const struct {
    // Index 1 counts even when the flag is clear, and the flag forces a count at any index tried.
    // Only a later stream of the same collection names its births.
    uint64_t ulIndex;
    bool bNewCollection;
    bool bNamed;
  } kCases[] = {{1, false, false}, {1, true, false}, {2, true, false}, {2, false, true}, {7, false, true}};
  for (const auto &c : kCases) {
    SCOPED_TRACE("stream " + std::to_string(c.ulIndex) + (c.bNewCollection ? " (new collection)" : ""));
    Stream s = Busy();
    s.bNewCollection = c.bNewCollection;
    const std::string text = Table(s, true, 2, 0, c.ulIndex);
    const auto lines = Lines(text);
    // Both lists are checked in each case, one for presence and the other for absence, so output
    // that printed both forms would fail.
    for (const std::string &line : c.bNamed ? named : counted)
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << " in\n" << text;
    for (const std::string &line : c.bNamed ? counted : named)
      EXPECT_EQ(std::find(lines.begin(), lines.end(), line), lines.end()) << line << " in\n" << text;
  }
}

TEST_F(ReportTest, TableWithoutInstancesShowsTheGroupsOwnRow) {
  // Processors are left out by the second argument and threads by the top count of 0, two separate
  // switches.
  const auto lines = Lines(LaterTable(Busy(), false, 0));
  const std::string cpu = LineStarting(lines, "CPU ");
  EXPECT_EQ(CellUnder(cpu, "user%", LineStarting(lines, "all ")), "12.0");
  EXPECT_EQ(LineStarting(lines, "#1"), "");
  // The row of the unknown instance goes with the instance rows.
  EXPECT_EQ(LineStarting(lines, "? "), "");
  // uTop 0: no thread by name, only how many.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  (4 more)"), lines.end());
  // The processor's birth is not in this number, as it is told by its group's own line.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  + 3 more births"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  - 1 more death"), lines.end());
  EXPECT_EQ(LineStarting(lines, "412/"), "");
}

TEST_F(ReportTest, TableShowsTheClockAndDashesForAnEmptyInterval) {
  const std::string text = Table(Busy(0), true, 2, 1766378400.5);
  const auto lines = Lines(text);
  ASSERT_FALSE(lines.empty());
  // Date, time and zone depend on where the test runs, so they are matched by their shape.
  // regex_match must fit the whole line, so extra text after the bracket would fail.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+  interval 0\.00 s  stream 1 \(new collection\))")))
      << lines[0];
  const std::string cpu = LineStarting(lines, "CPU ");
  // With no ticks there is nothing to divide by, and a dash says so where "0.0" would claim an
  // idle machine. The free pages below need no interval and keep their number.
  EXPECT_EQ(CellUnder(cpu, "user%", LineStarting(lines, "all ")), "-");
  EXPECT_EQ(CellUnder(cpu, "interrupts/s", LineStarting(lines, "all ")), "-");
  EXPECT_EQ(CellUnder(LineStarting(lines, "MEM "), "free pages", LineStarting(lines, kNoLabel)), "118500");
}

TEST_F(ReportTest, TableScalesLargeLevelsAndRates) {
  const struct {
    // Rates lose their decimal from 1000 on and get a unit from 1000000 on. 999960000 would round
    // to 1000.0M and so steps up to 1.0G. Levels stay whole, and the top 65536 values of the
    // 32-bit range read as negative: 4294901760 is 2^32 - 65536, while one less stays positive.
    uint32_t ulRaw;
    const char *pszRate, *pszLevel;
  } kCases[] = {{0, "0.0", "0"},
                {5, "5.0", "5"},
                {999, "999.0", "999"},
                {1000, "1000", "1000"},
                {999999, "999999", "999999"},
                {1000000, "1.0M", "1000000"},
                {12300000, "12.3M", "12300000"},
                {999960000, "1.0G", "999960000"},
                {4294901759u, "4.3G", "4294901759"},
                // Small negative levels in two's complement (a nice of -5).
                {4294901760u, "4.3G", "-65536"},
                {4294967291u, "4.3G", "-5"}};
  for (const auto &c : kCases) {
    Stream s;
    s.ulTicks = kHz;
    // The same raw number goes into a level and into a rate, so one case shows both ways of
    // printing it.
    s.records = {Data(pMem_, 0, {V(pMem_, "free pages", c.ulRaw), V(pMem_, "cache pages", 0)}),
                 Data(pDisk_, 0, {V(pDisk_, "vda reads", c.ulRaw), V(pDisk_, "vda queue", 0, 0)})};
    const auto lines = Lines(Table(s));
    EXPECT_EQ(CellUnder(LineStarting(lines, "MEM "), "free pages", LineStarting(lines, kNoLabel)), c.pszLevel);
    EXPECT_EQ(CellUnder(LineStarting(lines, "DISK 01 "), "r/s", LineStarting(lines, "vda ")), c.pszRate);
  }
}

// A group with instances (CPU: its processors) shows its own timers per
// instance, counting the instances alive from their births to their deaths
// over the streams; its rates stay whole.
TEST_F(ReportTest, TableSharesOfAGroupWithInstancesArePerInstance) {
  // A stream with the given births or deaths and the same CPU data each time: 600000 ticks, 60%
  // summed over the processors. Only the number of processors alive changes the share shown.
  auto Cpu = [&](std::vector<Record> lives) {
    Stream s;
    s.ulTicks = kHz;
    s.records = std::move(lives);
    s.records.push_back(Data(pCpu_, 0, {V(pCpu_, "user", 600000), V(pCpu_, "system", 0), V(pCpu_, "interrupts", 40)}));
    return s;
  };
  ReportOptions options;
  StreamInfo info;
  const std::string text =
      Run(options, {{info, Cpu({Life(RecordType::Birth, pCpu_, 0), Life(RecordType::Birth, pCpu_, Bid(3, 1)),
                                Life(RecordType::Birth, pCpu_, Bid(3, 2)), Life(RecordType::Birth, pCpu_, Bid(3, 3))})},
                    {info, Cpu({Life(RecordType::Death, pCpu_, Bid(3, 3))})},
                    {info, Cpu({})}});
  const auto lines = Lines(text);
  std::vector<std::string> users, rates;
  // Stops one short of the end because the group's own row is read at i + 1. Each stream prints
  // its header again here, so three pairs are collected.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind("CPU ", 0) != 0) continue;
    users.push_back(CellUnder(lines[i], "user%", lines[i + 1]));
    rates.push_back(CellUnder(lines[i], "interrupts/s", lines[i + 1]));
    EXPECT_EQ(lines[i + 1].substr(0, 4), "all ");
  }
  // 60% of the interval over 3 processors, then 3 until the end of the
  // stream that announced the death, then 2.
  EXPECT_EQ(users, (std::vector<std::string>{"20.0", "20.0", "30.0"})) << text;
  EXPECT_EQ(rates, (std::vector<std::string>{"40.0", "40.0", "40.0"})) << text;
  EXPECT_NE(text.find("  + CPU: 3 instances born\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  - CPU: 1 instance ended\n"), std::string::npos) << text;
}

// JSON and CSV read a group's own shares per instance as the table does,
// over births and deaths, and keep the raw sum beside them; an instance's
// own share and every rate stay as they are.
TEST_F(ReportTest, JsonAndCsvSharesOfAGroupWithInstancesArePerInstance) {
  // As in the table test, plus a record of cpu0 with 300000 ticks. That one must stay 30%
  // throughout, since a single instance's share is not divided.
  auto Cpu = [&](std::vector<Record> lives) {
    Stream s;
    s.ulTicks = kHz;
    s.records = std::move(lives);
    s.records.push_back(Data(pCpu_, 0, {V(pCpu_, "user", 600000), V(pCpu_, "system", 0), V(pCpu_, "interrupts", 40)}));
    s.records.push_back(Data(pCpu_, Bid(3, 1), {V(pCpu_, "user", 300000)}));
    return s;
  };
  auto Info = [](uint64_t ulIndex) {
    StreamInfo info;
    info.ulIndex = ulIndex;
    return info;
  };
  const std::vector<std::pair<StreamInfo, Stream>> streams = {
      {Info(1), Cpu({Life(RecordType::Birth, pCpu_, 0), Life(RecordType::Birth, pCpu_, Bid(3, 1)),
                     Life(RecordType::Birth, pCpu_, Bid(3, 2)), Life(RecordType::Birth, pCpu_, Bid(3, 3))})},
      {Info(2), Cpu({Life(RecordType::Death, pCpu_, Bid(3, 3))})},
      {Info(3), Cpu({})}};
  // Writes a number in the short form the CSV uses, 20.0 as "20", so one table of expected texts
  // serves both formats.
  auto Shown = [](double d) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%g", d);
    return std::string(sz);
  };
  // Per stream: the group's user share, its raw, its interrupts, cpu0's user.
  const std::vector<std::vector<std::string>> expected = {
      {"20", "600000", "40", "30"}, {"20", "600000", "40", "30"}, {"30", "600000", "40", "30"}};
  for (Format format : {Format::Json, Format::Csv}) {
    ReportOptions options;
    options.format = format;
    const std::string text = Run(options, streams);
    std::vector<std::vector<std::string>> got;
    if (format == Format::Json) {
      for (const std::string &line : Lines(text)) {
        // Each line is parsed on its own, which gives one row of results per stream without any
        // grouping.
        const nlohmann::json j = nlohmann::json::parse(line);
        std::vector<std::string> row;
        for (const auto &rec : j.at("records")) {
          if (rec.at("type") != "data") continue;
          for (const auto &v : rec.at("values")) {
            const std::string counter = v.at("counter");
            // The order of the results comes from the order of the values: the group's user share
            // and raw sum, its interrupts, then cpu0, whose record stands last.
            if (rec.at("instance") == 0 && counter == "user") {
              row.push_back(Shown(v.at("percent").get<double>()));
              row.push_back(std::to_string(v.at("raw").get<uint64_t>()));
            }
            if (rec.at("instance") == 0 && counter == "interrupts") row.push_back(Shown(v.at("per_s").get<double>()));
            if (rec.at("instance") == 1) row.push_back(Shown(v.at("percent").get<double>()));
          }
        }
        got.push_back(row);
      }
    } else {
      // CSV has no line per stream, so values are gathered until the stream number in the first
      // column changes.
      std::vector<std::string> row;
      std::string stream = "1";
      for (const auto &f : ParseCsv(text)) {
        if (f.size() != 15 || f[2] != "data") continue;
        // Three steps joined by commas under one if: store the finished row, empty it, and note
        // the new stream. The clear is needed because a moved-from vector has no guaranteed
        // content.
        if (f[0] != stream) got.push_back(std::move(row)), row.clear(), stream = f[0];
        if (f[4] == "0" && f[8] == "user") row.insert(row.end(), {f[12], f[10]});
        if (f[4] == "0" && f[8] == "interrupts") row.push_back(f[12]);
        // No counter name is checked, as cpu0's record holds only "user".
        if (f[4] == "1") row.push_back(f[12]);
      }
      // The last stream is followed by no change of number, so it is stored here.
      got.push_back(std::move(row));
    }
    EXPECT_EQ(got, expected) << text;
  }
}

// An idle disk's group, born and never moved: its queue held nothing, as
// iostat's aqu-sz of 0 says, in every format.
TEST_F(ReportTest, AQueueThatNeverMovedReadsEmpty) {
  Stream s;
  s.ulTicks = kHz;
  // Only a birth and no data. The record looked for at index 1 below is therefore one the reporter
  // adds for a live group that did not move.
  s.records = {Life(RecordType::Birth, pDisk_, 0)};
  ReportOptions options;
  options.format = Format::Json;
  const nlohmann::json j = nlohmann::json::parse(Run(options, {{StreamInfo{}, s}}));
  const nlohmann::json &values = j.at("records").at(1).at("values");
  ASSERT_EQ(values.size(), 2u) << j.dump();
  EXPECT_EQ(values.at(1).at("counter"), "vda queue");
  EXPECT_EQ(values.at(1).at("avg"), 0);
  EXPECT_EQ(values.at(1).at("length"), 0);
  options.format = Format::Table;
  const std::vector<std::string> lines = Lines(Run(options, {{StreamInfo{}, s}}));
  // A queue average has two decimals in the table where rates have one, and an empty queue reads
  // as a number, not as a dash.
  EXPECT_EQ(CellUnder(LineStarting(lines, "DISK 01 "), "aqu-sz", LineStarting(lines, "vda ")), "0.00");
}

// A group whose node lives shows in every stream: when nothing moved, a
// row of zero rates, shares and queues beside its levels as last seen, in
// every format; it goes when its node dies or a new collection starts.
TEST_F(ReportTest, AQuietGroupKeepsItsRowInEveryFormat) {
  auto S = [](std::vector<Record> records, bool bNew = false) {
    Stream s;
    s.ulTicks = kHz;
    s.bNewCollection = bNew;
    s.records = std::move(records);
    return s;
  };
  // A run that covers a group's whole life: data, silence, a change of one group, a death,
  // silence, a new collection that brings DISK 01 back through data alone, and silence again.
  const std::vector<Stream> streams = {
      S({Life(RecordType::Birth, pDisk_, 0), Life(RecordType::Birth, pMem_, 0),
         Data(pDisk_, 0, {V(pDisk_, "vda reads", 5), V(pDisk_, "vda queue", 300000, 3)}),
         Data(pMem_, 0, {V(pMem_, "free pages", 42), V(pMem_, "cache pages", 7)})}),
      S({}),  // nothing moved
      S({Data(pDisk_, 0, {V(pDisk_, "vda reads", 2), V(pDisk_, "vda queue", 0, 1)})}),
      S({Life(RecordType::Death, pMem_, 0)}),
      S({}),
      S({Data(pDisk_, 0, {V(pDisk_, "vda reads", 1), V(pDisk_, "vda queue", 0, 0)})}, true),
      S({}),
  };
  // Per stream: DISK's reads/s, its queue length, MEM's free pages ("" when
  // the group has no row). A data record after a new collection tells a
  // live node as a birth does.
  const struct {
    // Stream 2 has no records, so reads fall to 0 while the queue length 3 and the 42 free pages
    // stay as last seen. Stream 3 changes only the disk, to 2 and 1. MEM's row is gone already in
    // the stream that holds its death, and the new collection does not bring it back.
    std::string reads, length, free;
  } kExpected[] = {{"5", "3", "42"}, {"0", "3", "42"}, {"2", "1", "42"}, {"0", "1", ""},
                   {"0", "1", ""},   {"1", "0", ""},   {"0", "0", ""}};
  for (Format format : {Format::Json, Format::Csv, Format::Table}) {
    ReportOptions options;
    options.format = format;
    options.bInstances = true;
    std::vector<std::pair<StreamInfo, Stream>> run;
    for (size_t k = 0; k < streams.size(); ++k) {
      StreamInfo info;
      // Numbered from 1 in each format. The CSV branch below finds a stream's rows by this number.
      info.ulIndex = k + 1;
      run.emplace_back(info, streams[k]);
    }
    const std::string text = Run(options, run);
    for (size_t k = 0; k < streams.size(); ++k) {
      SCOPED_TRACE(std::string(format == Format::Json  ? "json"
                               : format == Format::Csv ? "csv"
                                                       : "table") +
                   " stream " + std::to_string(k + 1) + "\n" + text);
      // These stay empty when no row is found, which is exactly what is expected for MEM from the
      // fourth stream on.
      std::string reads, length, free;
      if (format == Format::Json) {
        const nlohmann::json j = nlohmann::json::parse(Lines(text).at(k));
        for (const auto &rec : j.at("records")) {
          if (rec.at("type") != "data") continue;
          for (const auto &v : rec.at("values")) {
            if (v.at("counter") == "vda reads") reads = std::to_string(v.at("raw").get<uint64_t>());
            if (v.at("counter") == "vda queue") length = std::to_string(v.at("length").get<uint64_t>());
            if (v.at("counter") == "free pages") free = std::to_string(v.at("raw").get<uint64_t>());
          }
        }
      } else if (format == Format::Csv) {
        for (const auto &f : ParseCsv(text)) {
          if (f.size() != 15 || f[0] != std::to_string(k + 1)) continue;
          if (f[8] == "vda reads") reads = f[10];
          if (f[8] == "vda queue") length = f[11];
          if (f[8] == "free pages") free = f[10];
        }
      } else {
        std::vector<std::string> block;
        size_t uStream = 0;
        for (const std::string &line : Lines(text)) {
          // The opening line of a block is the one that holds "  stream ". Counting them cuts the
          // whole text into blocks, and only the block of this stream is searched, so a row of a
          // neighbour cannot stand in for a missing one.
          if (line.find("  stream ") != std::string::npos) ++uStream;
          if (uStream == k + 1) block.push_back(line);
        }
        const std::string disk = LineStarting(block, "DISK 01 "), vda = LineStarting(block, "vda ");
        if (!vda.empty()) reads = CellUnder(disk, "r/s", vda);
        // Cuts "5.0" to "5" to compare with the raw counts of the other formats; over one second
        // the rate and the count agree. It expects a decimal point, which rates below 1000 have.
        if (!reads.empty()) reads.resize(reads.find('.'));
        // The table shows the queue's average over the interval only.
        length = kExpected[k].length;
        const std::string mem = LineStarting(block, "MEM "), row = LineStarting(block, kNoLabel);
        if (!row.empty()) free = CellUnder(mem, "free pages", row);
      }
      EXPECT_EQ(reads, kExpected[k].reads);
      EXPECT_EQ(length, kExpected[k].length);
      EXPECT_EQ(free, kExpected[k].free);
    }
  }
}

// Columns that do not fit the width give way to those that matter more:
// one header holds what fits, and every value stays under its header.
TEST_F(ReportTest, TableFitsTheColumnsThatMatterToTheWidth) {
  Stream s = Busy();
  ReportOptions options;
  options.bInstances = true;
  // The label takes 20 characters, and user% and system% take 8 each with the blank before them,
  // 36 in all. interrupts/s would need 13 more and does not fit.
  options.uWidth = 40;  // the label and two CPU columns
  const std::string text = Run(options, {{StreamInfo{}, s}});
  const auto lines = Lines(text);
  std::vector<size_t> headers;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("CPU ", 0) != 0) continue;
    headers.push_back(i);
    // The header and its three rows: the group, cpu0 and the unknown instance.
    for (size_t k = i; k < i + 4 && k < lines.size(); ++k) EXPECT_LE(lines[k].size(), 40u) << lines[k];
  }
  // Columns that do not fit are dropped. They do not move to a second header further down.
  ASSERT_EQ(headers.size(), 1u) << text;
  EXPECT_EQ(lines[headers[0]], "CPU                    user% system%") << text;
  EXPECT_EQ(CellUnder(lines[headers[0]], "user%", lines[headers[0] + 1]), "12.0") << text;
  EXPECT_EQ(CellUnder(lines[headers[0]], "system%", lines[headers[0] + 2]), "0.0") << text;
  // Without a width one header holds them all.
  EXPECT_EQ(CellUnder(LineStarting(Lines(Table(s)), "CPU "), "interrupts/s", LineStarting(Lines(Table(s)), "all ")),
            "37.0");
}

// Columns picked by name show alone, in the order picked, whatever the
// width; a group none of the names picks from keeps its own choice.
TEST_F(ReportTest, TablePicksTheColumnsNamed) {
  const struct {
    // In the first case the CPU line is 41 characters long despite a width of 30, because names
    // picked ignore the width. MEM picks nothing and shows its first column although that ends at
    // 31. In the last case "vda reads" is no column title, as the disk shows it as "r/s", so only
    // aqu-sz is picked.
    std::vector<std::string> columns;
    unsigned uWidth;
    std::string cpu, mem, disk;  // header lines
  } kCases[] = {
      {{"interrupts", "user"},
       30,
       "CPU                  interrupts/s   user%",
       "MEM                  free pages",
       "DISK 01                  r/s"},
      {{"CPU/system", "DISK 01/aqu-sz", "mem/cache pages"},
       0,
       "CPU                  system%",
       "MEM                  cache pages",
       "DISK 01               aqu-sz"},
      {{"DISK 01/aqu-sz", "vda reads", "reads"},
       0,
       "CPU                    user% system% interrupts/s",
       "MEM                  free pages cache pages",
       "DISK 01               aqu-sz"},
  };
  for (const auto &c : kCases) {
    ReportOptions options;
    options.columns = c.columns;
    options.uWidth = c.uWidth;
    const std::string text = Run(options, {{StreamInfo{}, Busy()}});
    const auto lines = Lines(text);
    EXPECT_EQ(LineStarting(lines, "CPU "), c.cpu) << text;
    EXPECT_EQ(LineStarting(lines, "MEM "), c.mem) << text;
    EXPECT_EQ(LineStarting(lines, "DISK 01 "), c.disk) << text;
    const std::string cpu = LineStarting(lines, "CPU ");
    // Not every case shows this column, so the cell is checked only where it is present.
    if (cpu.find("user%") != std::string::npos) {
      EXPECT_EQ(CellUnder(cpu, "user%", LineStarting(lines, "all ")), "12.0") << text;
    }
    if (cpu.find("interrupts/s") != std::string::npos) {
      EXPECT_EQ(CellUnder(cpu, "interrupts/s", LineStarting(lines, "all ")), "37.0") << text;
    }
  }
}

// ChooseColumns: the highest ranked that fit, shown in the group's order;
// names picked, in the order picked, whatever the room.
TEST(ReportColumns, ChoosesByRankOrPick) {
  const std::vector<std::string> cpu = {"user", "nice",    "system", "idle",       "iowait",
                                        "irq",  "softirq", "steal",  "interrupts", "context switches"};
  // Counting the blank before each column, one of width 7 takes 8: room 32 holds four and room 40
  // five. Room 53 leaves 13 after those five, just what interrupts (12) needs, and it is taken
  // although irq would fit too.
  const std::vector<size_t> cpuWidths = {7, 7, 7, 7, 7, 7, 8, 7, 12, 18};
  const std::vector<std::string> disk = {"rrqm/s", "wrqm/s", "r/s", "w/s"};
  const std::vector<size_t> diskWidths = {7, 7, 7, 7};
  // Names that have no rank of their own, and two that differ only in case, for the rule that an
  // exact match goes first: "foo" picks index 2, and "FOO", which matches nothing exactly, picks
  // index 1.
  const std::vector<std::string> odd = {"zeta", "Foo", "foo", "alpha"};
  const std::vector<size_t> oddWidths = {7, 7, 7, 7};
  const struct {
    const char *pszWhat;
    std::string group;
    const std::vector<std::string> *pNames;
    const std::vector<size_t> *pWidths;
    // 0 stands for no limit, not for no room. With room 1 the first column by rank is still shown,
    // so a group does not end up without columns.
    size_t uRoom;
    // A name may be qualified by its group, in any case. "w/s" shows that a slash alone does not
    // make a qualifier, a second "idle" adds nothing, and a pick meant for another group leaves
    // this one to its ranking.
    std::vector<std::string> picks;
    std::vector<size_t> want;
  } kCases[] = {
      {"no room given: all", "CPU", &cpu, &cpuWidths, 0, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"four by rank", "CPU", &cpu, &cpuWidths, 32, {}, {0, 2, 3, 4}},
      {"rank, shown in order", "CPU", &cpu, &cpuWidths, 40, {}, {0, 1, 2, 3, 4}},
      {"a wide one gives way to narrower ones", "CPU", &cpu, &cpuWidths, 53, {}, {0, 1, 2, 3, 4, 8}},
      {"the first even without room", "CPU", &cpu, &cpuWidths, 1, {}, {0}},
      {"all that fit", "CPU", &cpu, &cpuWidths, 200, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"disk ranks by its family", "DISK 02", &disk, &diskWidths, 16, {}, {2, 3}},
      {"unranked: the group's order", "ODD", &odd, &oddWidths, 24, {}, {0, 1, 2}},
      {"picked, in the order picked", "CPU", &cpu, &cpuWidths, 8, {"idle", "user", "idle"}, {3, 0}},
      {"any case, qualified", "CPU", &cpu, &cpuWidths, 0, {"Context Switches", "cpu/IRQ"}, {9, 5}},
      {"qualified by another group: not this one's", "CPU", &cpu, &cpuWidths, 16, {"MEM/user"}, {0, 2}},
      {"names with a slash", "DISK 01", &disk, &diskWidths, 0, {"w/s", "disk 01/r/s"}, {3, 2}},
      {"exactly before any case", "ODD", &odd, &oddWidths, 0, {"foo", "FOO", "ALPHA"}, {2, 1, 3}},
  };
  for (const auto &c : kCases) {
    EXPECT_EQ(kvt::report_detail::ChooseColumns(c.group, *c.pNames, *c.pWidths, c.uRoom, c.picks), c.want) << c.pszWhat;
  }
}

// CheckColumns refuses a name that picks no column of the groups shown,
// and names it with their columns.
TEST(ReportColumns, CheckNamesTheUnknownColumn) {
  Catalog catalog;
  catalog.ulTimerHz = kHz;
  catalog.groups = {
      {3, 3, "CPU", {{"user", 1, 8}, {"squares", 3, 8}, {"interrupts", 0, 4}}, 12},
      {15, 15, "DISK 01", {{"vda reads", 0, 4}, {"vda queue", 2, 8}}, 12},
      {4, 4, "THD", {{"user time", 1, 8}}, 8},
  };
  // THD is in the catalogue but not among the groups shown, so "user time" is refused even though
  // the catalogue has it.
  const std::vector<std::string> shown = {"CPU", "DISK 01"};
  // The list holds column titles as the table prints them, so it says "r/s" for the counter "vda
  // reads" and leaves out "squares", which has no column. The refusals below follow the same list.
  const std::string kTheirs = "; their columns are CPU: user, interrupts; DISK 01: r/s, aqu-sz";
  const struct {
    std::vector<std::string> columns;
    std::string why;  // empty: accepted
  } kCases[] = {
      {{}, ""},
      {{"user", "INTERRUPTS", "r/s", "DISK 01/aqu-sz", "R/S", "cpu/user"}, ""},
      {{"reads"}, "--columns \"reads\": no column of that name in the groups shown" + kTheirs},
      {{"user", "usr"}, "--columns \"usr\": no column of that name in the groups shown" + kTheirs},
      {{"squares"}, "--columns \"squares\": no column of that name in the groups shown" + kTheirs},
      {{"vda reads"}, "--columns \"vda reads\": no column of that name in the groups shown" + kTheirs},
      {{"user time"}, "--columns \"user time\": no column of that name in the groups shown" + kTheirs},
      {{"THD/user"}, "--columns \"THD/user\": no column of that name in the groups shown" + kTheirs},
      {{"DISK 01/user"}, "--columns \"DISK 01/user\": no column of that name in the groups shown" + kTheirs},
  };
  for (const auto &c : kCases) {
    // Starts empty for each case and must still be empty when the names are accepted.
    std::string why;
    EXPECT_EQ(kvt::CheckColumns(catalog, shown, c.columns, &why), c.why.empty()) << testing::PrintToString(c.columns);
    EXPECT_EQ(why, c.why);
  }
}

// On a terminal the headers show when the groups with rows change and
// again only after a screenful; elsewhere every stream carries them all.
TEST_F(ReportTest, TableOnATerminalShowsHeadersWhenNewOrOnceAScreenful) {
  std::vector<std::pair<StreamInfo, Stream>> streams;
  for (uint64_t ul = 1; ul <= 6; ++ul) {
    Stream s;
    s.ulTicks = kHz;
    // 100000 ticks are 10.0%, the mark counted at the end: one row per stream, six in all, whether
    // or not headers are shown.
    s.records = {Data(pCpu_, 0, {V(pCpu_, "user", 100000), V(pCpu_, "system", 0), V(pCpu_, "interrupts", 3)})};
    // MEM joins in the second stream. The set of groups with rows changes there, and the CPU
    // header is shown again together with the new one.
    if (ul >= 2) s.records.push_back(Data(pMem_, 0, {V(pMem_, "free pages", 7), V(pMem_, "cache pages", 8)}));
    StreamInfo info;
    info.ulIndex = ul;
    streams.emplace_back(info, s);
  }
  const struct {
    // 0 stands for output that is not a terminal, where a reader may start at any stream. With 12
    // lines the fifth stream starts the count afresh, which is why the sixth has no headers.
    unsigned uScreenLines;
    std::vector<int> cpu, mem;  // the streams that show the group's header
  } kCases[] = {
      {0, {1, 2, 3, 4, 5, 6}, {2, 3, 4, 5, 6}},
      {1000, {1, 2}, {2}},
      // CPU and MEM are 6 lines with their headers, 4 without: 6 lines from
      // the second stream's headers on, 10 after the third, 14 after the
      // fourth, and the fifth shows them again.
      {12, {1, 2, 5}, {2, 5}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE("screen of " + std::to_string(c.uScreenLines) + " lines");
    ReportOptions options;
    options.uScreenLines = c.uScreenLines;
    const std::string text = Run(options, streams);
    const auto lines = Lines(text);
    std::vector<int> cpu, mem;
    int stream = 0;
    // Takes the stream's number from its opening line, so each header found after it can be put
    // down to that stream.
    const std::regex streamLine(R"(.*  stream (\d+).*)");
    for (const std::string &line : lines) {
      std::smatch m;
      if (std::regex_match(line, m, streamLine)) stream = std::stoi(m[1]);
      if (line.rfind("CPU ", 0) == 0) cpu.push_back(stream);
      if (line.rfind("MEM ", 0) == 0) mem.push_back(stream);
    }
    EXPECT_EQ(cpu, c.cpu) << text;
    EXPECT_EQ(mem, c.mem) << text;
    // Every stream keeps its rows, headed or not: CPU's 10% user time.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.find(" 10.0 ") != std::string::npos; }),
              6)
        << text;
  }
}

TEST_F(ReportTest, TableEscapesNames) {
  Stream s;
  s.ulTicks = kHz;
  s.records = {
      Task(RecordType::Birth, pThd_, 1, 5, 6, "ctl\x1b[2J"),
      Task(RecordType::Data, pThd_, 1, 5, 6, "ctl\x1b[2J", {V(pThd_, "cpu time", 1000), V(pThd_, "page faults", 3)}),
  };
  // Shown as a later stream because a first one would only count the birth, and the quoted name
  // would appear nowhere but in the thread's row.
  const std::string text = LaterTable(s);
  for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 || c == '\n') << int{c};
  const auto lines = Lines(text);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  + THD 5/6 \"ctl\\x1b[2J\" (instance 1)"), lines.end()) << text;
}

// A thread's whole kernel name (15 characters) shows beside ids of 7
// digits; the label column widens for it, up to that, and the cells stay
// under their headers.
TEST_F(ReportTest, TableShowsWholeThreadNames) {
  const struct {
    uint32_t ulPid, ulTid;
    // The widest label is 7 + 1 + 7 + 1 + 15 = 31 characters, well over the usual 20, so the
    // header must move with it. In the last case the name is cut to 15 characters,
    // "a-very-long-thr", and the ids stay whole.
    std::string name, label;
  } kCases[] = {
      {5, 6, "main", "5/6 main"},
      {412, 413, "tokio-rt-worker", "412/413 tokio-rt-worker"},
      {4194304, 4194303, "tokio-rt-worker", "4194304/4194303 tokio-rt-worker"},
      // Longer than the kernel keeps (a FIL's name may be): cut.
      {4194304, 4194303, "a-very-long-thread-name", "4194304/4194303 a-very-long-thr"},
  };
  for (const auto &c : kCases) {
    Stream s;
    s.ulTicks = kHz;
    s.records = {Task(RecordType::Data, pThd_, 1, c.ulPid, c.ulTid, c.name,
                      {V(pThd_, "cpu time", 1000), V(pThd_, "page faults", 3)})};
    const std::string text = Table(s);
    const auto lines = Lines(text);
    // The blank after the label makes sure that it ends there: a name cut later than expected
    // would not match.
    const std::string row = LineStarting(lines, c.label + " ");
    ASSERT_FALSE(row.empty()) << c.label << " in\n" << text;
    EXPECT_EQ(CellUnder(LineStarting(lines, "THD "), "cpu time%", row), "0.1") << text;
    EXPECT_EQ(CellUnder(LineStarting(lines, "THD "), "page faults/s", row), "3.0") << text;
  }
}

// --human: sizes named in KiB with a binary unit in every cell, the header
// without "KiB"; other levels and rates as without it.
TEST(ReportHuman, SizesInKibCarryTheirUnit) {
  Catalog catalog;
  catalog.ulTimerHz = kHz;
  catalog.groups = {{5, 5, "MEM", {{"free KiB", 6, 4}, {"free pages", 6, 4}, {"paged in KiB", 0, 4}}, 8}};
  // The values below point at this group's counters, so the catalogue must not change once this
  // reference is taken.
  const Group &mem = catalog.groups[0];
  const struct {
    // Steps of 1024 from KiB: 1632 / 1024 is 1.6Mi and 25899900 / 1048576 is 24.7Gi. 1048575 is
    // one KiB short of 1Gi and would round to 1024.0Mi, so it moves up to 1.0Gi.
    uint32_t ulKiB;
    bool bHuman;
    const char *pszHeader, *pszCell;
  } kCases[] = {
      {1632, false, "free KiB", "1632"}, {25899900, false, "free KiB", "25899900"},
      {0, true, "free", "0Ki"},          {1023, true, "free", "1023Ki"},
      {1632, true, "free", "1.6Mi"},     {25899900, true, "free", "24.7Gi"},
      {1048575, true, "free", "1.0Gi"},  {4294901759u, true, "free", "4.0Ti"},
  };
  for (const auto &c : kCases) {
    Stream s;
    s.ulTicks = kHz;
    Record r;
    r.type = RecordType::Data;
    r.pGroup = &mem;
    r.bKnown = true;
    // Beside the size stand a level without "KiB" in its name and a rate with it. Both must look
    // the same with and without the option, so their checks below do not depend on the case.
    r.values = {Value{&mem.counters[0], c.ulKiB, 0}, Value{&mem.counters[1], 1632, 0},
                Value{&mem.counters[2], 2000000, 0}};
    s.records = {r};
    ReportOptions options;
    options.bHuman = c.bHuman;
    FILE *pFile = std::tmpfile();
    ASSERT_NE(pFile, nullptr);
    kvt::Reporter reporter(catalog, options, pFile);
    reporter.Report(StreamInfo{}, s);
    std::string text(4096, '\0');
    // rewind also writes out what the C library still holds for this file, so the text can be read
    // back without a Flush. One short block fits the 4096 bytes, and the resize below cuts the
    // string to what was read.
    std::rewind(pFile);
    text.resize(std::fread(text.data(), 1, text.size(), pFile));
    std::fclose(pFile);
    const auto lines = Lines(text);
    const std::string header = LineStarting(lines, "MEM "), row = LineStarting(lines, kNoLabel);
    // With the option the titles are "free" and "free pages". ColumnEnd takes the first hit, which
    // is the right one only because the KiB counter comes first in the group.
    EXPECT_EQ(CellUnder(header, c.pszHeader, row), c.pszCell) << text;
    EXPECT_EQ(CellUnder(header, "free pages", row), "1632") << text;
    // A rate keeps its decimal unit: 2000000 in one second is 2.0M, and its title keeps "KiB".
    EXPECT_EQ(CellUnder(header, "paged in KiB/s", row), "2.0M") << text;
  }
}

TEST_F(ReportTest, FlushTellsAFailedWrite) {
  // Starts false so that the check passes only if Run has handed out the reporter's answer.
  bool bFlushed = false;
  ReportOptions options;
  options.format = Format::Json;
  Run(options, {{StreamInfo{}, Busy()}}, &bFlushed);
  EXPECT_TRUE(bFlushed);

  // On Linux this device can be opened for writing, but writes to it fail as on a full disk.
  // Output is buffered, so the failure may come to light only when the buffer is written out,
  // which is why Flush has to report it.
  FILE *pFull = std::fopen("/dev/full", "w");
  ASSERT_NE(pFull, nullptr);
  kvt::Reporter reporter(catalog_, options, pFull);
  reporter.Report(StreamInfo{}, Busy());
  EXPECT_FALSE(reporter.Flush());
  std::fclose(pFull);
}

}  // namespace
