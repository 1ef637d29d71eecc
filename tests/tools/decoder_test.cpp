// The stream decoder: records of every type and counter kind, instance
// tracking across streams, attribution of data records to their nodes,
// catalogue files, damaged streams and logs, and the readings of values.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "catalog.h"
#include "logfile.h"
#include "pvw2.h"
#include "reading.h"
#include "samecatalog.h"
#include "stream.h"
#include "streambuild.h"
#include "streamwalk.h"
#include "support.h"

namespace {

using kvt::Catalog;
using kvt::DecodeError;
using kvt::Decoder;
using kvt::Form;
using kvt::Record;
using kvt::RecordType;
using kvt::Stream;
using kvtbuild::Bid;
using kvtbuild::Bytes;
using kvtbuild::StreamBuilder;

// These are record codes, the numbers that open a data record and stand in births and deaths. They
// are not the group numbers that go into a bid: FIL has code 6 while the tests build its bids with
// Bid(5, n), and CPU has code 3 but bids from Bid(1, n). Mixing the two gives a stream whose
// records and bids disagree.
constexpr uint16_t kCpu = 3, kThd = 4, kMem = 5, kFil = 6, kDisk = 15, kNet = 55;

// GoogleTest builds a new fixture for every TEST_F, so a test starts with a decoder that knows no
// nodes. Within one test decoder_ keeps its state: births and deaths passed to Decode change
// Nodes() for the next call, so the order of the Decode calls is part of what is tested. Tests
// that need a fresh state partway make a local Decoder instead.
class DecoderTest : public ::testing::Test {
 protected:
  // Must stay declared before decoder_: members are initialised in declaration order, and the
  // initialiser of decoder_ reads this one.
  Catalog catalog_ = kvtbuild::TestCatalog();
  Decoder decoder_{catalog_};

  // Decodes a stream from a buffer of exactly its size, so that a read past
  // it is caught by the sanitizers.
  Stream Decode(const Bytes &bytes) {
    std::vector<uint8_t> exact(bytes);
    Stream s;
    DecodeError e;
    // A failure is reported with EXPECT because the ASSERT macros return void and cannot be used
    // in a method that returns a Stream. After a failed decode the caller still gets whatever
    // records came before the fault, which is why tests check the record count with ASSERT before
    // they index.
    bool bOk = decoder_.Decode(exact.data(), exact.size(), &s, &e);
    EXPECT_TRUE(bOk) << "at " << e.offset << ": " << e.what;
    return s;
  }
};

// A record without a group gives "?" instead of dereferencing null, so a comparison fails with a
// readable name and the test does not crash.
std::string GroupOf(const Record &r) { return r.pGroup ? r.pGroup->name : "?"; }

// ---- The catalogue's helpers ----------------------------------------------------

TEST(Catalog, DaemonCodesMatchNamesExactly) {
  // The match is on the whole name, with case and spaces: "cpu" and "CPU " both give 0, the answer
  // for a name that has no code. Disk names carry two digits and run without a gap, so DISK 01 is
  // 15 and DISK 24 is 15 + 23 = 38, while DISK 25 is beyond the range and "DISK 1" lacks its zero.
  struct Case {
    const char *pszName;
    uint16_t usCode;
  } cases[] = {{"CPU", 3},      {"THD", 4},   {"MEM", 5},      {"FIL", 6},      {"DISK 01", 15},
               {"DISK 24", 38}, {"COM1", 48}, {"NETWKST", 55}, {"HPFS386", 56}, {"", 0},
               {"cpu", 0},      {"CPU ", 0},  {"DISK 1", 0},   {"DISK 25", 0},  {"Parallel Port Device Driver", 42}};
  for (const Case &c : cases) EXPECT_EQ(kvt::DaemonCode(c.pszName), c.usCode) << '"' << c.pszName << '"';
}

// Add takes a group whose code and value size are still 0 and fills in both. The name decides
// acceptance: a second CPU is refused although its group number differs from the first. A refused
// group leaves no trace, so DISK 01 lands at index 1, directly after CPU.
TEST(Catalog, AddRefusesUnknownAndRepeatedGroups) {
  Catalog c;
  EXPECT_TRUE(c.Add({0, 1, "CPU", {{"user", 1, 8}, {"q", 2, 12}, {"sq", 3, 4}}, 0}));
  EXPECT_FALSE(c.Add({0, 9, "CPU", {}, 0}));
  EXPECT_FALSE(c.Add({0, 9, "NOSUCH", {}, 0}));
  EXPECT_FALSE(c.Add({0, 9, "", {}, 0}));
  EXPECT_TRUE(c.Add({0, 3, "DISK 01", {}, 0}));
  ASSERT_EQ(c.groups.size(), 2u);
  EXPECT_EQ(c.groups[0].usCode, 3);
  // The value size counts what is written to a stream, not the sizes given with the counters: 4
  // bytes for "user", 8 for "q", which writes a value and a length, and none for "sq", which makes
  // 12. The sizes given sum to 24.
  EXPECT_EQ(c.groups[0].cbValues, 12u);
  // The lookups return pointers into the groups vector. A later Add may reallocate that vector, so
  // a pointer from ByCode or ByName should not be kept across one.
  EXPECT_EQ(c.ByCode(15), &c.groups[1]);
  EXPECT_EQ(c.ByName("DISK 01"), &c.groups[1]);
  EXPECT_EQ(c.ByCode(4), nullptr);
  EXPECT_EQ(c.ByName("disk 01"), nullptr);
  EXPECT_EQ(c.Names(), "CPU, DISK 01");
}

TEST(Catalog, SavedFileLoadsTheSame) {
  Catalog c = kvtbuild::TestCatalog();
  // Above 2147483647, so a writer or reader that passes the value through a signed 32-bit integer
  // would change it. The quotes put into the counter name below likewise come back intact only if
  // the writer escapes them.
  c.ulTimerHz = 4000000000u;
  c.groups[0].counters[0].name = "user \"time\"";
  std::string path = kvttest::TempDir() + "/cat.json";
  std::string why;
  ASSERT_TRUE(kvt::SaveCatalog(c, path, &why)) << why;
  Catalog d;
  ASSERT_TRUE(kvt::LoadCatalog(path, &d, &why)) << why;
  kvtbuild::ExpectSameCatalog(c, d);
  // A directory that does not exist makes the save fail with the system's own error text in why,
  // so the caller can show the reason without looking at errno.
  EXPECT_FALSE(kvt::SaveCatalog(c, kvttest::TempDir() + "/no/such/dir/cat.json", &why));
  EXPECT_NE(why.find("No such file"), std::string::npos) << why;
}

// Joins n copies of item with commas and puts none before the first, so the result fits between
// the brackets of a JSON array: "{}" taken 3 times gives "{},{},{}", and n = 0 gives an empty
// string.
std::string Repeated(const std::string &item, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + item;
  return s;
}

// Each row breaks one thing in a file that is otherwise acceptable, so the message can be tied to
// that fault. The expected texts show how a place is named: a path of keys and indexes such as
// groups[0].counters[1] for a wrong value, a line and column for JSON that does not parse. In the
// first row the text has 18 characters, so its early end is reported at column 19.
TEST(Catalog, LoadNamesWhatIsWrongAndWhere) {
  const std::string kGood = R"("counters": [{"name": "user", "kind": 1, "size": 8}])";
  // Wraps the text of one or more groups in a valid version and timer, which leaves the group as
  // the only possible source of the error.
  auto One = [&](const std::string &group) {
    return R"({"kvt_catalog": 1, "timer_hz": 1000000, "groups": [)" + group + "]}";
  };
  struct Case {
    std::string text;
    // Fragments that must all occur in the message. They are searched for and not compared whole,
    // because the path in front changes with the temporary directory.
    std::vector<std::string> parts;
  } cases[] = {
      {"{\"kvt_catalog\": 1,", {"line 1, column 19: the file ends before its JSON does"}},
      {"", {"the file is empty"}},
      {"[1]", {"not a JSON object"}},
      {R"({"timer_hz": 1, "groups": []})", {"kvt_catalog: missing"}},
      {R"({"kvt_catalog": 2, "timer_hz": 1, "groups": []})", {"kvt_catalog: not a number from 1 to 1"}},
      {R"({"kvt_catalog": 1, "timer_hz": -1, "groups": []})", {"timer_hz: not a number from 0 to 4294967295"}},
      {R"({"kvt_catalog": 1, "timer_hz": 4294967296, "groups": []})", {"timer_hz: not a number"}},
      {R"({"kvt_catalog": 1, "timer_hz": 1.5, "groups": []})", {"timer_hz: not a number"}},
      {R"({"kvt_catalog": 1, "timer_hz": 1})", {"groups: missing"}},
      {R"({"kvt_catalog": 1, "timer_hz": 1, "groups": {}})", {"groups: not an array"}},
      {One("7"), {"groups[0]: not an object"}},
      {One(R"({"code": 3, "group": 1, )" + kGood + "}"), {"groups[0].name: missing"}},
      {One(R"({"name": 3, "code": 3, "group": 1, )" + kGood + "}"), {"groups[0].name: not a string"}},
      {One(R"({"name": "CPU", "code": 0, "group": 1, )" + kGood + "}"),
       {"groups[0].code: not a number from 1 to 65534"}},
      {One(R"({"name": "CPU", "code": 65535, "group": 1, )" + kGood + "}"), {"groups[0].code: not a number"}},
      {One(R"({"name": "CPU", "code": 16, "group": 1, )" + kGood + "}"),
       {"groups[0].code: 16 is not the code of \"CPU\" (3)"}},
      {One(R"({"name": "BOGUS", "code": 16, "group": 1, )" + kGood + "}"),
       {"groups[0].name: \"BOGUS\" is not a group the daemon collects"}},
      {One(R"({"name": "CPU", "code": 3, "group": 0, )" + kGood + "}"),
       {"groups[0].group: not a number from 1 to 65535"}},
      {One(R"({"name": "CPU", "code": 3, "group": 65536, )" + kGood + "}"), {"groups[0].group: not a number"}},
      {One(R"({"name": "CPU", "code": 3, "group": 1})"), {"groups[0].counters: missing"}},
      {One(R"({"name": "CPU", "code": 3, "group": 1, "counters": 1})"), {"groups[0].counters: not an array"}},
      {One(R"({"name": "MEM", "code": 5, "group": 2, "counters": []}, {"name": "CPU", "code": 3, "group": 1, )" +
           kGood + "}, {\"name\": \"CPU\", \"code\": 3, \"group\": 1, " + kGood + "}"),
       {"groups[2].code: 3 is also the code of groups[1]"}},
      {One(R"({"name": "CPU", "code": 3, "group": 1, "counters": [{"name": "a", "kind": 1, "size": 8}, "x"]})"),
       {"groups[0].counters[1]: not an object"}},
      {One(R"({"name": "CPU", "code": 3, "group": 1, "counters": [{"kind": 1, "size": 8}]})"),
       {"groups[0].counters[0].name: missing"}},
      {One(R"({"name": "CPU", "code": 3, "group": 1, "counters": [{"name": "a", "kind": "1", "size": 8}]})"),
       {"groups[0].counters[0].kind: not a number from 0 to 4294967295"}},
      {One(R"({"name": "CPU", "code": 3, "group": 1, "counters": [{"name": "a", "kind": 4294967296, "size": 8}]})"),
       {"groups[0].counters[0].kind: not a number"}},
      {One(R"({"name": "CPU", "code": 3, "group": 1, "counters": [{"name": "a", "kind": 1, "size": 65536}]})"),
       {"groups[0].counters[0].size: not a number from 0 to 65535"}},
      {One(R"({"name": "CPU", "code": 3, "group": 1, "counters": [{"name": "a", "kind": 1, "size": -8}]})"),
       {"groups[0].counters[0].size: not a number from 0 to 65535"}},
      {One(R"({"name": "CPU", "code": 3, "group": 1, "counters": [{"name": "a", "kind": 1}]})"),
       {"groups[0].counters[0].size: missing"}},
      {One(R"({"name": "CPU", "code": 3, "group": 1, "counters": [)" + Repeated("{}", 65537) + "]}"),
       {"groups[0].counters: 65537 counters; a group may have at most 65536"}},
  };
  std::string dir = kvttest::TempDir();
  // The last row of the table holds 65537 counters that are empty objects, each of which would
  // also be refused for its missing name. The expected message speaks of the number, so the count
  // has to be checked before the counters themselves are read.
  for (const Case &c : cases) {
    std::string path = kvttest::WriteFile(dir, "cat.json", c.text);
    Catalog catalog;
    // A marker value that no row's file would leave behind. LoadCatalog must fill the caller's
    // catalogue only once the whole file has been accepted, and the check at the end of the loop
    // fails if it writes the timer earlier.
    catalog.ulTimerHz = 77;
    std::string why;
    EXPECT_FALSE(kvt::LoadCatalog(path, &catalog, &why)) << c.text;
    // rfind with position 0 can match only at the start of the string, so this asks whether the
    // message begins with the file's path.
    EXPECT_EQ(why.rfind(path + ": ", 0), 0u) << why;
    for (const std::string &part : c.parts) EXPECT_NE(why.find(part), std::string::npos) << c.text << "\n" << why;
    EXPECT_EQ(catalog.ulTimerHz, 77u) << "a refused file changed the catalogue";
  }
  std::string why;
  Catalog catalog;
  EXPECT_FALSE(kvt::LoadCatalog(dir + "/absent.json", &catalog, &why));
  EXPECT_EQ(why, dir + "/absent.json: No such file or directory");
  // Larger than 32 MiB, or without an end: refused, not taken whole.
  std::string big = kvttest::WriteFile(dir, "big.json", std::string(kvt::kMaxCatalogBytes + 1, ' '));
  // The two inputs reach the limit in different ways. The regular file is one byte over it, while
  // /dev/zero is a device whose reads do not end, so there the limit has to be applied to the
  // bytes as they arrive.
  for (const std::string &path : {big, std::string("/dev/zero")}) {
    EXPECT_FALSE(kvt::LoadCatalog(path, &catalog, &why));
    EXPECT_EQ(why, path + ": more than 33554432 bytes, the most that is read of it");
  }
}

// ---- Records ----------------------------------------------------------------------

TEST_F(DecoderTest, DataRecordsCarryEveryKindOfValue) {
  // The offsets expected below follow from the record sizes. The header takes 8 bytes, a birth
  // without a name area 8, and a data record of such a group 2 for the code plus 4 for each ULONG.
  // So CPU's birth is at 8, its data at 16, and MEM's birth at 16 + 2 + 8 = 26. The disk record
  // has five ULONGs, 22 bytes, which takes it from 56 to 78.
  Bytes s = StreamBuilder(500000)
                .Birth(kCpu)
                .Data(kCpu, {120000, 380000})
                .Birth(kMem)
                .Data(kMem, {118500, 37, 41500})
                .Birth(kDisk)
                .Data(kDisk, {12, 40000, 2, 300, 0xFFFFFFFFu})
                .Birth(kNet)
                .Build();
  Stream st = Decode(s);
  EXPECT_EQ(st.ulLength, s.size());
  EXPECT_EQ(st.ulTicks, 500000u);
  EXPECT_FALSE(st.bNewCollection);
  // DISK 01 is given five numbers but expects four values, since the queue counter takes two of
  // them: 40000 as its raw value and 2 as its length. For the other kinds the length stays 0.
  struct Want {
    RecordType type;
    const char *pszGroup;
    uint32_t ulOffset;
    std::vector<std::tuple<const char *, uint32_t, uint32_t, uint32_t>> values;  // name, kind, raw, length
  } want[] = {
      {RecordType::Birth, "CPU", 8, {}},
      {RecordType::Data, "CPU", 16, {{"user", 1, 120000, 0}, {"idle", 9, 380000, 0}}},
      {RecordType::Birth, "MEM", 26, {}},
      {RecordType::Data, "MEM", 34, {{"free", 6, 118500, 0}, {"faults", 0, 37, 0}, {"committed", 8, 41500, 0}}},
      {RecordType::Birth, "DISK 01", 48, {}},
      {RecordType::Data,
       "DISK 01",
       56,
       {{"reads", 0, 12, 0}, {"queue", 2, 40000, 2}, {"bulk", 4, 300, 0}, {"state", 7, 0xFFFFFFFFu, 0}}},
      {RecordType::Birth, "NETWKST", 78, {}},
  };
  // This has to be an ASSERT: the loop below indexes st.records by the size of want and would read
  // past the end of a shorter vector.
  ASSERT_EQ(st.records.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const Record &r = st.records[i];
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(r.type, want[i].type);
    EXPECT_EQ(GroupOf(r), want[i].pszGroup);
    EXPECT_EQ(r.ulOffset, want[i].ulOffset);
    EXPECT_EQ(r.ulBid, 0u);
    EXPECT_TRUE(r.bKnown);
    EXPECT_EQ(r.form, Form::Difference);
    ASSERT_EQ(r.values.size(), want[i].values.size());
    for (size_t k = 0; k < r.values.size(); ++k) {
      auto [pszName, ulKind, ulRaw, ulLength] = want[i].values[k];
      ASSERT_NE(r.values[k].pCounter, nullptr);
      EXPECT_EQ(r.values[k].pCounter->name, pszName);
      EXPECT_EQ(r.values[k].pCounter->ulKind, ulKind);
      EXPECT_EQ(r.values[k].ulRaw, ulRaw);
      EXPECT_EQ(r.values[k].ulLength, ulLength);
    }
  }
  // One node for each of the four births. Data records add none.
  EXPECT_EQ(decoder_.Nodes().size(), 4u);
}

// Each counter kind alone between two counts, of a group of those three: a
// kind read at the wrong width shifts the count after it, or moves the end
// of the record off the end marker.
TEST(Decode, EachKindTakesTheULongsItWrites) {
  // Two different, recognisable numbers, so that a shifted read shows which neighbour was picked
  // up. With equal values a record read one ULONG too far could still look right.
  const uint32_t kBefore = 0x11111111u, kAfter = 0x22222222u;
  struct {
    // The size and the numbers written are given separately because one does not follow from the
    // other. A timer has size 8 but writes one ULONG, and a queue counter has size 12 and writes
    // two. A decoder that advanced by usSize would lose its place, so the width must come from the
    // kind. Kinds that are not known write nothing.
    uint32_t ulKind;
    uint16_t usSize;                // in the counter area, as the facility gives it
    std::vector<uint32_t> written;  // the ULONGs the daemon writes for it
  } cases[] = {
      {TBN_FL_CT_CNT, 4, {0xA1}},   {TBN_FL_CT_TIMR, 8, {0xA1}},   {TBN_FL_CT_QLEN, 12, {0xA1, 0xB2}},
      {TBN_FL_CT_SUMSQ, 4, {}},     {TBN_FL_CT_BULKCT, 8, {0xA1}}, {TBN_FL_UNKNOWN, 4, {}},
      {PERF_CTR_STATE, 4, {0xA1}},  {PERF_TMR_STATE, 8, {0xA1}},   {PERF_BULK_CTR_STATE, 4, {0xA1}},
      {PERF_IDLE_TIMER, 8, {0xA1}}, {PERF_IDLE_TIMER + 1, 4, {}},  {12, 4, {}},
      {0xFFFFFFFFu, 8, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.ulKind);
    Catalog catalog;
    catalog.ulTimerHz = 1000000;
    ASSERT_TRUE(catalog.Add(
        {0, 1, "CPU", {{"before", TBN_FL_CT_CNT, 4}, {"it", c.ulKind, c.usSize}, {"after", TBN_FL_CT_CNT, 4}}, 0}));
    // The record is laid out as the daemon would write it: the count before, whatever the kind
    // under test writes, the count after. For a queue counter that is four ULONGs, and for a kind
    // that writes nothing just the two counts.
    std::vector<uint32_t> values = {kBefore};
    values.insert(values.end(), c.written.begin(), c.written.end());
    values.push_back(kAfter);
    std::vector<uint8_t> exact = StreamBuilder().Data(kCpu, values).Build();
    Decoder decoder(catalog);
    Stream st;
    DecodeError e;
    ASSERT_TRUE(decoder.Decode(exact.data(), exact.size(), &st, &e)) << "at " << e.offset << ": " << e.what;
    ASSERT_EQ(st.records.size(), 1u);
    const std::vector<kvt::Value> &v = st.records[0].values;
    // A counter that writes nothing is left out of the values, so the position in r.values is not
    // the position in the group's counters. Code that needs the counter has to go through
    // pCounter.
    ASSERT_EQ(v.size(), c.written.empty() ? 2u : 3u) << "a kind that writes nothing has no value";
    EXPECT_EQ(v.front().pCounter->name, "before");
    EXPECT_EQ(v.front().ulRaw, kBefore);
    EXPECT_EQ(v.back().pCounter->name, "after");
    EXPECT_EQ(v.back().ulRaw, kAfter);
    if (c.written.empty()) continue;
    EXPECT_EQ(v[1].pCounter->name, "it");
    EXPECT_EQ(v[1].ulRaw, c.written[0]);
    // Only a kind that writes two ULONGs has a length. The others must report 0 and not what
    // happens to follow them in the stream.
    EXPECT_EQ(v[1].ulLength, c.written.size() > 1 ? c.written[1] : 0u);
  }
}

TEST_F(DecoderTest, TaskBirthsCarryNamesIdsAndPaths) {
  struct Case {
    uint16_t usCode;
    std::string name, path;
    uint32_t ulPid, ulTid;
    // The area holds the name with its NUL, pid and tid, for FIL the path with its NUL, and one
    // closing NUL. "main" takes 5 + 8 + 1 = 14 bytes; "app.log" with its 16-character path takes 8
    // + 8 + 17 + 1 = 34. An empty name or path takes no bytes, not even its NUL, which leaves 9
    // when both are missing.
    uint32_t cbArea;  // L as the daemon writes it
  } cases[] = {
      {kThd, "main", "", 412, 1, 5 + 9},
      {kThd, "", "", 412, 2, 9},    // an empty name is not written at all
      {kThd, "", "", 0x100, 3, 9},  // pid whose low byte is 0
      {kThd, "", "", 0, 0, 9},
      {kThd, "a thread with a long name", "", 0xFFFFFFFFu, 0x01020304u, 26 + 9},
      {kFil, "app.log", "/var/log/app.log", 412, 2, 8 + 8 + 17 + 1},
      {kFil, "app.log", "", 412, 2, 8 + 8 + 1},
      {kFil, "", "/bin/sh", 77, 7, 8 + 8 + 1},
      {kFil, "", "", 78, 8, 9},
  };
  // Every case needs a bid of its own. All of them go through the same decoder_, and a second
  // birth of a known bid would be taken as the start of a new collection and clear the list.
  uint16_t usInstance = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE("\"" + c.name + "\" \"" + c.path + "\"");
    uint32_t ulBid = Bid(c.usCode == kThd ? 4 : 5, usInstance++);
    Bytes s = StreamBuilder().TaskBirth(c.usCode, ulBid, c.name, c.ulPid, c.ulTid, c.path).Build();
    // WalkStream looks at the bytes independently of the decoder. Checking the area's size here
    // first separates a mistake of the builder from one of the decoder. Its callback can answer
    // that no group exists, as the stream has no data record whose size would have to be looked
    // up.
    kvttest::StreamRecords w = kvttest::WalkStream(s, [](uint16_t) { return kvttest::kNoSuchGroup; });
    ASSERT_EQ(w.fault, "");
    ASSERT_EQ(w.records.size(), 1u);
    EXPECT_EQ(w.records[0].area.size(), c.cbArea);
    Stream st = Decode(s);
    ASSERT_EQ(st.records.size(), 1u);
    const Record &r = st.records[0];
    EXPECT_EQ(r.type, RecordType::Birth);
    EXPECT_EQ(r.pGroup->usCode, c.usCode);
    EXPECT_EQ(r.ulBid, ulBid);
    // The pids 77 and 78 are hard cases for the split of the area: their low byte is a printable
    // character and the next is 0, so an area without a name starts with bytes that look like a
    // one-letter name and its NUL. The pid 0x100 starts with a 0 byte instead, which looks like an
    // empty name.
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.ulPid, c.ulPid);
    EXPECT_EQ(r.ulTid, c.ulTid);
    ASSERT_FALSE(decoder_.Nodes().empty());
    // New nodes are appended, so the one just born is the last in the list.
    const kvt::Node &n = decoder_.Nodes().back();
    EXPECT_EQ(n.ulBid, ulBid);
    EXPECT_EQ(n.name, c.name);
    EXPECT_EQ(n.path, c.path);
    EXPECT_EQ(n.ulPid, c.ulPid);
  }
}

// Data and death records carry only bid, pid and tid. The name and path found in them here come
// from births one or two Decode calls earlier, which the decoder remembers. A stream without
// records, as the third one, must leave that memory as it is.
TEST_F(DecoderTest, InstancesAreFollowedAcrossStreams) {
  const uint32_t kMain = Bid(4, 1), kWorker = Bid(4, 2), kLog = Bid(5, 1);
  Decode(StreamBuilder().TaskBirth(kThd, kMain, "main", 412, 1).Build());
  Decode(StreamBuilder()
             .TaskBirth(kThd, kWorker, "worker", 412, 2)
             .TaskBirth(kFil, kLog, "app.log", 412, 2, "/x")
             .Build());
  Decode(StreamBuilder().Build());  // nothing moved
  Stream st = Decode(StreamBuilder()
                         .TaskData(kThd, kMain, 412, 1, {110000, 58})
                         .TaskData(kThd, kWorker, 412, 2, {5, 6})
                         .TaskData(kFil, kLog, 412, 2, {14, 57344})
                         .Death(kThd, kWorker, 412, 2)
                         .Build());
  ASSERT_EQ(st.records.size(), 4u);
  // The last entry is the death record. It still has the worker's name, so the name must be looked
  // up before the node is removed.
  const char *apszNames[] = {"main", "worker", "app.log", "worker"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(st.records[i].name, apszNames[i]) << i;
    EXPECT_TRUE(st.records[i].bKnown) << i;
    EXPECT_EQ(st.records[i].form, Form::Difference) << i;
  }
  EXPECT_EQ(st.records[0].values[0].ulRaw, 110000u);
  EXPECT_EQ(st.records[0].values[1].ulRaw, 58u);
  EXPECT_EQ(st.records[2].path, "/x");
  EXPECT_EQ(st.records[3].ulPid, 412u);
  EXPECT_EQ(st.records[3].ulTid, 2u);
  ASSERT_EQ(decoder_.Nodes().size(), 2u);  // main, app.log
  EXPECT_EQ(decoder_.Nodes()[0].ulBid, kMain);
  EXPECT_EQ(decoder_.Nodes()[1].ulBid, kLog);

  // The dead worker is gone: its bid names nothing any more.
  st = Decode(StreamBuilder().TaskData(kThd, kWorker, 412, 2, {1, 1}).TaskData(kThd, kMain, 412, 1, {2, 2}).Build());
  ASSERT_EQ(st.records.size(), 2u);
  // An unknown bid is not an error: the stream decodes, the record keeps its bid and has an empty
  // name, and the next record is unaffected. A reader that starts in the middle of a collection
  // depends on this.
  EXPECT_FALSE(st.records[0].bKnown);
  EXPECT_EQ(st.records[0].name, "");
  EXPECT_EQ(st.records[0].ulBid, kWorker);
  EXPECT_TRUE(st.records[1].bKnown);
  EXPECT_EQ(st.records[1].name, "main");
}

// A task that is born and ends within one stream has no earlier reading to be compared with, so
// its data is the total itself. The decoder needs both ends to tell: "old" only dies here and
// "new" is only born here, and both stay differences. The death comes after the data record, so
// the form of record 3 cannot be settled when that record is first read.
TEST_F(DecoderTest, AbsoluteFormForATaskBornAndEndedInOneStream) {
  const uint32_t kOld = Bid(4, 1), kBrief = Bid(4, 9), kNew = Bid(4, 10);
  Decode(StreamBuilder().TaskBirth(kThd, kOld, "old", 1, 1).Build());
  Stream st = Decode(StreamBuilder()
                         .TaskData(kThd, kOld, 1, 1, {7, 7})
                         .Death(kThd, kOld, 1, 1)
                         .TaskBirth(kThd, kBrief, "brief", 1, 9)
                         .TaskData(kThd, kBrief, 1, 9, {370000, 41})
                         .Death(kThd, kBrief, 1, 9)
                         .TaskBirth(kThd, kNew, "new", 1, 10)
                         .TaskData(kThd, kNew, 1, 10, {3, 3})
                         .Build());
  ASSERT_EQ(st.records.size(), 7u);
  EXPECT_EQ(st.records[0].form, Form::Difference);  // dies here, born before
  EXPECT_EQ(st.records[3].form, Form::Absolute);
  EXPECT_EQ(st.records[3].name, "brief");
  EXPECT_EQ(st.records[4].name, "brief");
  EXPECT_EQ(st.records[6].form, Form::Difference);  // born here, lives on
  ASSERT_EQ(decoder_.Nodes().size(), 1u);
  EXPECT_EQ(decoder_.Nodes()[0].ulBid, kNew);
}

// After a stream that may have filled its buffer, the data of a node that
// had no record in it may bring several intervals' change: such records
// are marked; those of nodes it reported, and every record after a stream
// with room to spare, are not.
TEST_F(DecoderTest, RecordsAfterAFullStreamOfNodesItLeftOutMaySpanIntervals) {
  // All three nodes are born in the first stream, but only a has data in it. The birth alone does
  // not count as a report: b is marked in the second stream although its birth was in the full
  // one.
  const uint32_t kA = Bid(4, 1), kB = Bid(4, 2), kC = Bid(4, 3);
  Bytes first = StreamBuilder()
                    .TaskBirth(kThd, kA, "a", 1, 1)
                    .TaskBirth(kThd, kB, "b", 1, 2)
                    .TaskBirth(kThd, kC, "c", 1, 3)
                    .TaskData(kThd, kA, 1, 1, {1, 1})
                    .Build();
  // One byte short of what the first stream plus the margin would need, so it counts as possibly
  // full by the smallest amount. With one byte more it would be taken as having had room and b
  // would not be marked.
  decoder_.SetBufferSize(first.size() + kvt::kFullMargin - 1);  // the first stream left room for no node
  Decode(first);
  Stream second = Decode(StreamBuilder().TaskData(kThd, kA, 1, 1, {2, 2}).TaskData(kThd, kB, 1, 2, {3, 3}).Build());
  ASSERT_EQ(second.records.size(), 2u);
  EXPECT_FALSE(second.records[0].bSpans) << "a was reported in the full stream";
  EXPECT_TRUE(second.records[1].bSpans) << "b may have been left out of it";
  // c was left out of the second stream as well, but that one was short. A node missing from a
  // stream with room had nothing to report, so its next data covers one interval only.
  Stream third = Decode(StreamBuilder().TaskData(kThd, kC, 1, 3, {4, 4}).Build());
  ASSERT_EQ(third.records.size(), 1u);
  EXPECT_FALSE(third.records[0].bSpans) << "the second stream had room";
  // A record that spans has no rate and no share.
  kvt::Reading r = kvt::Read(second.records[1].values[0], kvt::TicksOf(second.records[1], second.ulTicks), 1000000);
  EXPECT_FALSE(r.bValid);
}

// A reader that decodes every stream into one Stream, as kvtdump does,
// gets the same marks: a record in a slot that spanned before does not
// span after a stream with room.
TEST_F(DecoderTest, AReusedStreamKeepsNoMarkFromTheStreamBefore) {
  const uint32_t kA = Bid(4, 1), kB = Bid(4, 2);
  Bytes first = StreamBuilder().TaskBirth(kThd, kA, "a", 1, 1).TaskBirth(kThd, kB, "b", 1, 2).Build();
  decoder_.SetBufferSize(first.size() + kvt::kFullMargin - 1);  // the first stream left room for no node
  // Shared by the three calls below on purpose. Both data records land in slot 0, so a bSpans left
  // over from the second call would show up in the third.
  Stream s;
  DecodeError e;
  auto decode = [&](Bytes bytes) {
    EXPECT_TRUE(decoder_.Decode(bytes.data(), bytes.size(), &s, &e)) << "at " << e.offset << ": " << e.what;
  };
  decode(first);
  decode(StreamBuilder().TaskData(kThd, kB, 1, 2, {3, 3}).Build());
  ASSERT_EQ(s.records.size(), 1u);
  EXPECT_TRUE(s.records[0].bSpans) << "b may have been left out of the full stream";
  decode(StreamBuilder().TaskData(kThd, kA, 1, 1, {4, 4}).Build());
  ASSERT_EQ(s.records.size(), 1u);
  EXPECT_FALSE(s.records[0].bSpans) << "the second stream had room";
}

// The CPU group node and its processors: data records carry no bid, so
// the positions of the stream's anchors tell them apart, or do not.
TEST_F(DecoderTest, DataRecordsWithoutBidAreAttributedByPosition) {
  // The stream holds nine records, of which 1, 3, 6 and 8 are data. Record 6 follows two births in
  // a row and belongs to cpu2, the nearer one: data comes directly after the birth of its own
  // node, so cpu1 simply had none.
  const uint32_t kCpu0 = Bid(1, 1), kCpu1 = Bid(1, 2), kCpu2 = Bid(1, 3);
  // Each birth's data follows it: one candidate each.
  Stream st = Decode(StreamBuilder()
                         .Birth(kCpu)
                         .Data(kCpu, {1, 1})
                         .Birth(kCpu, kCpu0)
                         .Data(kCpu, {2, 2})
                         .Birth(kCpu, kCpu1)
                         .Birth(kCpu, kCpu2)
                         .Data(kCpu, {4, 4})
                         .Birth(kMem)
                         .Data(kMem, {1, 2, 3})
                         .Build());
  ASSERT_EQ(st.records.size(), 9u);
  EXPECT_TRUE(st.records[1].bKnown);
  EXPECT_EQ(st.records[1].ulBid, 0u);
  EXPECT_TRUE(st.records[3].bKnown);
  EXPECT_EQ(st.records[3].ulBid, kCpu0);
  EXPECT_TRUE(st.records[6].bKnown);
  EXPECT_EQ(st.records[6].ulBid, kCpu2);
  EXPECT_TRUE(st.records[8].bKnown);

  struct Case {
    const char *pszWhat;
    size_t cCpu;                     // CPU data records in the stream
    std::vector<uint32_t> expected;  // their bids when known; empty: none known
  } cases[] = {
      {"all changed", 4, {0, kCpu0, kCpu1, kCpu2}},
      {"fewer than the nodes", 2, {}},
      {"one of four", 1, {}},
      {"more than the nodes", 5, {}},
  };
  // The decoder now knows four CPU nodes in list order, and these streams have no birth or death
  // to narrow the choice. Four records can be matched to four nodes in only one way. Two records
  // could be any of six pairs and one any of four nodes, so they stay unknown; five cannot be
  // matched at all. The decode itself succeeds in all these cases.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    StreamBuilder b;
    // The first value of each record is its own index, so the check of ulRaw below also shows that
    // the records kept their order.
    for (size_t i = 0; i < c.cCpu; ++i) b.Data(kCpu, {uint32_t(i), 0});
    b.Data(kMem, {9, 9, 9});
    st = Decode(b.Build());
    ASSERT_EQ(st.records.size(), c.cCpu + 1);
    for (size_t i = 0; i < c.cCpu; ++i) {
      EXPECT_EQ(st.records[i].bKnown, !c.expected.empty()) << i;
      if (!c.expected.empty()) {
        EXPECT_EQ(st.records[i].ulBid, c.expected[i]) << i;
      }
      EXPECT_EQ(st.records[i].values[0].ulRaw, i);  // values are there either way
    }
    EXPECT_TRUE(st.records[c.cCpu].bKnown);  // the one MEM node
    EXPECT_EQ(st.records[c.cCpu].ulBid, 0u);
  }
  // The CPU group, its three processors and MEM. Data that could not be attributed has neither
  // added nor removed a node.
  ASSERT_EQ(decoder_.Nodes().size(), 5u);
}

// A record that names its node is an anchor: in a stream the nodes follow the order of the list,
// so data before the anchor belongs to a node ahead of it and data after it to one behind. Here
// main stands between cpu0 and cpu1, which leaves two candidates before it and one after it.
TEST_F(DecoderTest, AnchorsNarrowTheCandidates) {
  // List: CPU group, cpu0, THD main, cpu1 (a processor that came later).
  const uint32_t kCpu0 = Bid(1, 1), kCpu1 = Bid(1, 2), kMain = Bid(4, 1);
  Decode(StreamBuilder().Birth(kCpu).Birth(kCpu, kCpu0).TaskBirth(kThd, kMain, "main", 1, 1).Build());
  Decode(StreamBuilder().Birth(kCpu, kCpu1).Build());
  Stream st = Decode(StreamBuilder()
                         .Data(kCpu, {1, 1})  // the group or cpu0
                         .TaskData(kThd, kMain, 1, 1, {5, 5})
                         .Data(kCpu, {2, 2})  // after main: only cpu1
                         .Build());
  ASSERT_EQ(st.records.size(), 3u);
  EXPECT_FALSE(st.records[0].bKnown);
  EXPECT_TRUE(st.records[1].bKnown);
  EXPECT_TRUE(st.records[2].bKnown);
  EXPECT_EQ(st.records[2].ulBid, kCpu1);

  // A death's data precedes it: between main and cpu1's death, only cpu1.
  st = Decode(StreamBuilder().TaskData(kThd, kMain, 1, 1, {6, 6}).Data(kCpu, {3, 3}).Death(kCpu, kCpu1).Build());
  ASSERT_EQ(st.records.size(), 3u);
  EXPECT_TRUE(st.records[1].bKnown);
  EXPECT_EQ(st.records[1].ulBid, kCpu1);
  EXPECT_EQ(decoder_.Nodes().size(), 3u);
}

// A node is born once in a collection, so a birth of one that is already known means the
// collection was restarted and the old list is void. A new bid, as "other" has, is an ordinary
// addition and brings the list to four nodes.
TEST_F(DecoderTest, RepeatedBirthsStartANewCollection) {
  Decode(StreamBuilder().Birth(kCpu).Birth(kMem).TaskBirth(kThd, Bid(4, 1), "main", 1, 1).Build());
  Stream st = Decode(StreamBuilder().TaskBirth(kThd, Bid(4, 2), "other", 1, 2).Build());
  EXPECT_FALSE(st.bNewCollection);
  EXPECT_EQ(decoder_.Nodes().size(), 4u);
  // The same thread born again: the daemon's list began anew.
  st = Decode(StreamBuilder().Birth(kMem).TaskBirth(kThd, Bid(4, 1), "main", 1, 1).Build());
  EXPECT_TRUE(st.bNewCollection);
  // CPU and "other" are gone, while MEM, whose birth came first in this stream, is kept. The list
  // therefore has to be cleared at the first repeated birth and before that birth is added;
  // clearing it at the end or at the thread's birth would lose MEM.
  ASSERT_EQ(decoder_.Nodes().size(), 2u);
  EXPECT_EQ(decoder_.Nodes()[0].usCode, kMem);
  // And a group's birth alone does it too.
  st = Decode(StreamBuilder().Birth(kMem).Data(kMem, {1, 2, 3}).Build());
  EXPECT_TRUE(st.bNewCollection);
  EXPECT_TRUE(st.records[1].bKnown);
  EXPECT_EQ(decoder_.Nodes().size(), 1u);
  decoder_.Reset();
  EXPECT_TRUE(decoder_.Nodes().empty());
}

// ---- Damaged streams ------------------------------------------------------------------

Bytes WithLength(Bytes v, uint32_t ulLength) {
  kvtbuild::Set32(v, 0, ulLength);
  return v;
}

TEST_F(DecoderTest, DamagedStreamsNameTheFaultAndItsOffset) {
  // The base of most length cases: its records end at 38 and the end marker fills 38 and 39. The
  // decoder compares where the records end with where the length puts the marker, which is length
  // - 2. So a length of 39 expects it at 37, and 42 with two more bytes expects it at 40.
  Bytes good = StreamBuilder().Birth(kDisk).Data(kDisk, {1, 2, 3, 4, 5}).Build();  // 8 + 8 + 22 + 2 = 40
  ASSERT_EQ(good.size(), 40u);
  Bytes early = good;
  early.insert(early.end(), {0, 0});
  early = WithLength(early, 42);
  Bytes markerEarly = StreamBuilder().Birth(kDisk).Build();  // 18 bytes, marker at 16
  markerEarly.insert(markerEarly.end(), {1, 2});
  markerEarly = WithLength(markerEarly, 20);
  Bytes noMarker(good.begin(), good.end() - 2);
  noMarker = WithLength(noMarker, 38);
  Bytes cutDisk = StreamBuilder().Birth(kDisk).Raw({15, 0, 1, 0, 0, 0, 2, 0, 0, 0}).Build();
  // Has more bytes than its length word claims, so the limit of 67108864 is the only reason to
  // refuse it.
  Bytes big(kvt::kMaxStream + 16, 0);
  kvtbuild::Set32(big, 0, kvt::kMaxStream + 1);
  // Its length word is 0x03E8 = 1000, with nothing near that many bytes behind it. The two areas
  // built next have the right length but a wrong end: in the first the closing NUL after the tid
  // is missing, in the second the last byte is 7 instead of NUL.
  Bytes longArea = StreamBuilder().Birth(kThd, Bid(4, 1)).Raw({0xE8, 3, 0, 0, 1, 0, 0, 0}).Build();
  Bytes badArea = StreamBuilder().Birth(kThd, Bid(4, 1)).Raw({10, 0, 0, 0, 'x', 0, 1, 0, 0, 0, 2, 0, 0, 0}).Build();
  Bytes badFilArea =
      StreamBuilder().Birth(kFil, Bid(5, 1)).Raw({12, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, '/', 'x', 0, 7}).Build();
  struct Case {
    const char *pszWhat;
    Bytes bytes;
    size_t cb;  // bytes available; 0: the stream's size
    size_t offset;
    std::string what;
  } cases[] = {
      {"a header cut short", Bytes{10, 0, 0, 0}, 0, 0, "a stream needs at least 8 bytes for its header, 4 left"},
      {"a length below the minimum", WithLength(good, 9), 0, 0, "stream length 9 at offset 0 is below 10"},
      {"a length past the bytes", WithLength(good, 5000), 0, 0, "stream length 5000 runs past the 40 bytes available"},
      {"a length past the buffer", big, 0, 0, "stream length 67108865 at offset 0 is above 67108864"},
      {"a length one short", WithLength(good, 39), 0, 38,
       "no end marker: the records end at offset 38, but the length 39 puts it at 37"},
      {"a length one long", early, 0, 38, "end marker at offset 38, but the length 42 puts it at 40"},
      {"a marker too early", markerEarly, 0, 16, "end marker at offset 16, but the length 20 puts it at 18"},
      {"no end marker", noMarker, 0, 38,
       "no end marker: the records end at offset 38, but the length 38 puts it at 36"},
      {"an unknown data code", StreamBuilder().Birth(kCpu).Data(12, {}).Build(), 0, 16,
       "record code 12 at offset 16 names no group of the catalogue"},
      {"a data code 0", StreamBuilder().Data(0, {}).Build(), 0, 8,
       "record code 0 at offset 8 names no group of the catalogue"},
      {"a birth of an unknown group", StreamBuilder().Birth(7).Build(), 0, 8,
       "birth record at offset 8 names record code 7, no group of the catalogue"},
      {"a death of an unknown group", StreamBuilder().Death(1, 0).Build(), 0, 8,
       "death record at offset 8 names record code 1, no group of the catalogue"},
      {"a data record cut short", cutDisk, 0, 16, "data record of DISK 01 at offset 16 needs 22 bytes, 12 left"},
      {"a name area too long", longArea, 0, 20, "name area of 1000 bytes at offset 20 runs past the stream's 26 bytes"},
      {"a name area without its NUL", badArea, 0, 20,
       "name area of 10 bytes at offset 20 does not hold name, pid, tid and NUL"},
      {"a FIL path without its NULs", badFilArea, 0, 20,
       "name area of 12 bytes at offset 20 does not hold name, pid, tid, path and NUL"},
      {"a death cut short", StreamBuilder().Raw({2, 0, 4, 0, 1, 0, 4, 0, 0, 0}).Build(), 0, 8,
       "death record of THD at offset 8 needs 16 bytes, 12 left"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    // A new decoder for each case, as births decoded from one damaged stream would otherwise be
    // repeated births in the next.
    Decoder d(catalog_);
    std::vector<uint8_t> exact(c.bytes);
    size_t cb = c.cb ? c.cb : exact.size();
    DecodeError e;
    EXPECT_FALSE(d.Check(exact.data(), cb, &e));
    EXPECT_EQ(e.offset, c.offset);
    EXPECT_EQ(e.what, c.what);
    Stream st;
    // Cleared so that the comparisons below see what Decode wrote and not what Check left there.
    // Both must name the same offset in the same words.
    e = {};
    EXPECT_FALSE(d.Decode(exact.data(), cb, &st, &e));
    EXPECT_EQ(e.offset, c.offset);
    EXPECT_EQ(e.what, c.what);
    // Records kept from a damaged stream all start before the fault. What lies behind it is not
    // interpreted, because the position of the next record is no longer known.
    for (const Record &r : st.records) EXPECT_LT(r.ulOffset, c.offset);
  }
}

// Decoding does not roll back. The death and birth in front of the fault have changed the node
// list by the time the unknown code 99 is met, and a caller that gets false has to expect that.
// The birth of MEM behind the fault is not applied, so one node is left.
TEST_F(DecoderTest, RecordsBeforeAFaultAreKeptAndApplied) {
  Decode(StreamBuilder().TaskBirth(kThd, Bid(4, 1), "gone", 1, 1).Build());
  Bytes s = StreamBuilder()
                .Death(kThd, Bid(4, 1), 1, 1)
                .TaskBirth(kThd, Bid(4, 2), "main", 1, 2)
                .TaskData(kThd, Bid(4, 2), 1, 2, {1, 2})
                .Data(99, {})
                .Birth(kMem)
                .Build();
  Stream st;
  DecodeError e;
  EXPECT_FALSE(decoder_.Decode(s.data(), s.size(), &st, &e));
  EXPECT_EQ(st.ulLength, s.size());
  EXPECT_EQ(st.ulTicks, 1000000u);
  ASSERT_EQ(st.records.size(), 3u);
  EXPECT_EQ(st.records[0].name, "gone");
  EXPECT_EQ(st.records[2].name, "main");
  ASSERT_EQ(decoder_.Nodes().size(), 1u);
  EXPECT_EQ(decoder_.Nodes()[0].name, "main");
  // A THD data record is 22 bytes: code 2, bid 4, pid 4, tid 4 and two ULONGs. The records before
  // it put it at 8 + 16 + 26 = 50, so the fault is reported at 72.
  EXPECT_EQ(e.offset, st.records[2].ulOffset + 22u);
}

// A stream of every record type, decoded from each of its prefixes: each
// is an error within its bytes, and nothing is read past them.
Bytes EveryRecordStream() {
  return StreamBuilder()
      .Birth(kCpu)
      .Data(kCpu, {1, 2})
      .Birth(kDisk)
      .Data(kDisk, {1, 2, 3, 4, 5})
      .TaskBirth(kThd, Bid(4, 1), "main", 412, 1)
      .TaskData(kThd, Bid(4, 1), 412, 1, {3, 4})
      .TaskBirth(kFil, Bid(5, 1), "app.log", 412, 1, "/var/log/app.log")
      .TaskBirth(kFil, Bid(5, 2), "", 412, 1)
      .Death(kFil, Bid(5, 2), 412, 1)
      .Birth(kMem)
      .Data(kMem, {1, 2, 3})
      .Build();
}

TEST_F(DecoderTest, EveryCutOfAStreamIsAnError) {
  Bytes s = EveryRecordStream();
  Decode(s);
  // Two kinds of cut are tried for each length. With the original length word the stream claims
  // more bytes than there are, which the header check alone can find. From 8 bytes on the word is
  // then rewritten to match, so the fault has to be found in the records or in the missing end
  // marker.
  for (size_t n = 0; n < s.size(); ++n) {
    std::vector<uint8_t> cut(s.begin(), s.begin() + static_cast<long>(n));
    Decoder d(catalog_);
    Stream st;
    DecodeError e;
    EXPECT_FALSE(d.Decode(cut.data(), cut.size(), &st, &e)) << n;
    EXPECT_LE(e.offset, n);
    EXPECT_FALSE(e.what.empty());
    // Cut and relabelled as shorter: the length agrees with the bytes.
    if (n >= 8) {
      kvtbuild::Set32(cut, 0, static_cast<uint32_t>(n));
      EXPECT_FALSE(d.Check(cut.data(), cut.size(), &e)) << n;
      EXPECT_LE(e.offset, n);
    }
  }
}

// Check and Decode must give one verdict for any bytes, since a caller may test a stream with
// Check and rely on that for Decode. A flip need not cause an error: one that hits the ticks or a
// counter's value leaves a valid stream, and then both have to accept it.
TEST_F(DecoderTest, FlippedBytesNeverMakeDecodeAndCheckDisagree) {
  Bytes s = EveryRecordStream();
  for (size_t i = 0; i < s.size(); ++i) {
    for (uint8_t x : {0x01, 0x80, 0xFF}) {
      std::vector<uint8_t> v(s);
      v[i] ^= x;
      Decoder d(catalog_);
      Stream st;
      DecodeError e1, e2;
      bool bDecoded = d.Decode(v.data(), v.size(), &st, &e1);
      bool bChecked = d.Check(v.data(), v.size(), &e2);
      EXPECT_EQ(bDecoded, bChecked) << i;
      if (!bDecoded) {
        EXPECT_LE(e1.offset, v.size());
        EXPECT_EQ(e1.offset, e2.offset);
        EXPECT_EQ(e1.what, e2.what);
      }
      for (const Record &r : st.records) {
        if (r.type != RecordType::Data) continue;
        size_t cValues = 0;
        // Adds 1 for each counter whose kind writes something. Even in a stream that fails later,
        // a data record in the list must be complete: it is either kept with all its values or not
        // kept.
        for (const kvt::Counter &c : r.pGroup->counters) cValues += kvt::ValueBytes(c.ulKind) != 0;
        EXPECT_EQ(r.values.size(), cValues);
      }
    }
  }
}

// ---- Logs -------------------------------------------------------------------------------

struct Step {
  kvt::LogReader::Step step;
  size_t offset;  // of the stream or of the error
  std::string what;
  size_t cRecords;
};

// Reads a whole log from memory and lists the steps up to the end. Only intact streams go to
// pStreams, so its indexes do not match those of the steps once there is an error. A single
// decoder serves the whole log, as names from earlier streams are needed later.
std::vector<Step> ReadAll(const Catalog &catalog, const Bytes &log, std::vector<Stream> *pStreams = nullptr) {
  std::vector<uint8_t> exact(log);
  Decoder d(catalog);
  kvt::LogReader reader(exact.data(), exact.size(), &d);
  std::vector<Step> steps;
  // The bound keeps a reader that stops advancing from hanging the test. It has to stay above the
  // number of steps in the longest log here, which has more than 30000 streams.
  for (int i = 0; i < 100000; ++i) {
    // Taken before Next, which moves the reader on; afterwards it would be the position of the
    // following stream. For an error the position comes from e.offset instead.
    size_t off = reader.Offset();
    Stream st;
    DecodeError e;
    kvt::LogReader::Step step = reader.Next(&st, &e);
    if (step == kvt::LogReader::Step::End) break;
    if (step == kvt::LogReader::Step::Stream) {
      steps.push_back({step, off, "", st.records.size()});
      if (pStreams) pStreams->push_back(st);
    } else {
      steps.push_back({step, e.offset, e.what, st.records.size()});
    }
  }
  return steps;
}

TEST_F(DecoderTest, LogGoesOnAfterADamagedStream) {
  Bytes s1 = StreamBuilder().Birth(kMem).TaskBirth(kThd, Bid(4, 1), "main", 412, 1).Build();
  Bytes s2 = StreamBuilder().Data(kMem, {1, 2, 3}).Data(77, {}).Build();
  Bytes s3 = StreamBuilder().TaskData(kThd, Bid(4, 1), 412, 1, {1, 1}).Build();
  Bytes log = kvtbuild::Log({s1, s2, s3});
  std::vector<Stream> streams;
  std::vector<Step> steps = ReadAll(catalog_, log, &streams);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].step, kvt::LogReader::Step::Stream);
  EXPECT_EQ(steps[1].step, kvt::LogReader::Step::Error);
  size_t off2 = s1.size(), off3 = s1.size() + s2.size();
  // The error's offset counts from the start of the log, while the text gives the stream's
  // position in the log and the fault's position within the stream. Here the fault is 22 bytes
  // into s2, behind the header of 8 and MEM's data record of 14.
  EXPECT_EQ(steps[1].offset, off2 + 22);
  EXPECT_EQ(steps[1].what, "stream at offset " + std::to_string(off2) +
                               ": record code 77 at offset 22 names no group of the catalogue; skipped its " +
                               std::to_string(s2.size()) + " bytes to the next stream at offset " +
                               std::to_string(off3));
  EXPECT_EQ(steps[1].cRecords, 1u);
  EXPECT_EQ(steps[2].step, kvt::LogReader::Step::Stream);
  EXPECT_EQ(steps[2].offset, off3);
  ASSERT_EQ(streams.size(), 2u);
  // The name was learned from s1, so the damaged stream between has not cost the decoder its
  // nodes.
  EXPECT_EQ(streams[1].records[0].name, "main");

  // The damaged stream last: it ends the file.
  steps = ReadAll(catalog_, kvtbuild::Log({s1, s2}));
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_NE(steps[1].what.find("; skipped its " + std::to_string(s2.size()) + " bytes to the end of the file"),
            std::string::npos)
      << steps[1].what;
}

TEST_F(DecoderTest, LogFindsTheNextStreamPastGarbage) {
  Bytes s1 = StreamBuilder().Birth(kCpu).Data(kCpu, {1, 2}).Build();
  Bytes s2 = StreamBuilder().Birth(kMem).Data(kMem, {1, 2, 3}).Build();
  // With 37 bytes, an odd number, the next stream starts at a place that a search in steps of 2 or
  // 4 from the bad one would miss. The length word read from the garbage is far above the limit
  // and so gives no hint where to go on.
  Bytes garbage(37, 0x5A);
  garbage[0] = 0xFF;  // a length word of 0x5A5A5AFF
  Bytes log = kvtbuild::Log({s1, garbage, s2, s1});
  std::vector<Step> steps = ReadAll(catalog_, log);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[1].step, kvt::LogReader::Step::Error);
  EXPECT_EQ(steps[1].offset, s1.size());
  EXPECT_EQ(
      steps[1].what,
      "stream at offset " + std::to_string(s1.size()) +
          ": stream length 1515870975 at offset 0 is above 67108864; skipped 37 bytes to the next stream at offset " +
          std::to_string(s1.size() + 37));
  EXPECT_EQ(steps[2].step, kvt::LogReader::Step::Stream);
  EXPECT_EQ(steps[2].offset, s1.size() + 37);
  EXPECT_EQ(steps[3].step, kvt::LogReader::Step::Stream);

  // A stream whose length word was flipped: the next one is found.
  Bytes flipped = s2;
  // Adds 4096 to the length 32, so the stream claims 4128 bytes and runs past the end of the log.
  // The claimed length cannot be used to skip it; the reader has to search for s1 behind it, which
  // it finds after 32 bytes.
  flipped[1] ^= 0x10;
  steps = ReadAll(catalog_, kvtbuild::Log({s1, flipped, s1}));
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[1].step, kvt::LogReader::Step::Error);
  EXPECT_EQ(steps[1].offset, s1.size());
  EXPECT_NE(steps[1].what.find("; skipped " + std::to_string(s2.size()) + " bytes to the next stream at offset " +
                               std::to_string(s1.size() + s2.size())),
            std::string::npos)
      << steps[1].what;
  EXPECT_EQ(steps[2].step, kvt::LogReader::Step::Stream);
}

TEST_F(DecoderTest, LogWithACutLastStream) {
  Bytes s1 = StreamBuilder().Birth(kCpu).Data(kCpu, {1, 2}).Build();
  // Covers every incomplete tail from a single byte to all but the last. The reader must report
  // such a tail once and then end. A log of no bytes at all, tried afterwards, is an end and not
  // an error.
  for (size_t n = 1; n < s1.size(); ++n) {
    Bytes log = kvtbuild::Log({s1, Bytes(s1.begin(), s1.begin() + static_cast<long>(n))});
    std::vector<Step> steps = ReadAll(catalog_, log);
    ASSERT_EQ(steps.size(), 2u) << n;
    EXPECT_EQ(steps[0].step, kvt::LogReader::Step::Stream);
    EXPECT_EQ(steps[1].step, kvt::LogReader::Step::Error);
    EXPECT_EQ(steps[1].offset, s1.size());
    EXPECT_NE(steps[1].what.find("; no further stream in the last " + std::to_string(n) + " bytes"), std::string::npos)
        << steps[1].what;
  }
  std::vector<uint8_t> none;
  Decoder d(catalog_);
  kvt::LogReader empty(none.data(), 0, &d);
  Stream st;
  DecodeError e;
  EXPECT_EQ(empty.Next(&st, &e), kvt::LogReader::Step::End);
}

// The same log read in pieces from a descriptor: a regular file, or a pipe
// that a thread fills.
std::vector<Step> ReadAllFrom(const Catalog &catalog, const Bytes &log, bool bPipe) {
  std::vector<Step> steps;
  int fd = -1;
  std::thread writer;
  if (bPipe) {
    int afd[2];
    EXPECT_EQ(pipe2(afd, O_CLOEXEC), 0);
    fd = afd[0];
    writer = std::thread([&log, w = afd[1]] {
      // A reader that gives up closes its end: the write then fails here
      // with EPIPE instead of signalling the process.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      for (size_t off = 0; off < log.size();) {
        ssize_t n = write(w, log.data() + off, std::min<size_t>(log.size() - off, 70001));
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      // Closing the write end is what lets the reader see the end of the pipe; without it, Next
      // would wait for more bytes.
      close(w);
    });
  } else {
    std::string path = kvttest::WriteFile(kvttest::TempDir(), "perfdat.log", std::string(log.begin(), log.end()));
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  EXPECT_GE(fd, 0);
  Decoder d(catalog);
  // The second argument tells the reader whether the descriptor is a regular file. It decides how
  // far a search for the next stream may go, as the test of the pipe without streams shows.
  kvt::LogReader reader(fd, !bPipe, &d);
  for (int i = 0; i < 100000; ++i) {
    size_t off = reader.Offset();
    Stream st;
    DecodeError e;
    kvt::LogReader::Step step = reader.Next(&st, &e);
    if (step == kvt::LogReader::Step::End) break;
    steps.push_back({step, step == kvt::LogReader::Step::Stream ? off : e.offset, e.what, st.records.size()});
  }
  // Has to come before the join. If the reader gave up early, the thread may be blocked in write
  // on a full pipe, and only closing the read end makes that write fail and lets the thread
  // finish.
  close(fd);
  if (writer.joinable()) writer.join();
  return steps;
}

// Compares the text as well as the positions, so a reader that finds the same streams but counts
// the skipped bytes differently is noticed.
bool operator==(const Step &a, const Step &b) {
  return a.step == b.step && a.offset == b.offset && a.what == b.what && a.cRecords == b.cRecords;
}

// Damage of every kind around the places where the reader's window moves
// on (every 1 MiB or less): the pieces read give what the whole file gives.
TEST_F(DecoderTest, ALogReadInPiecesReadsAsAWholeOne) {
  Bytes small = StreamBuilder().Birth(kCpu).Data(kCpu, {1, 2}).Build();
  // The name is the only part that varies in size, so the stream has cbName + 32 bytes: header 8,
  // birth 8, area length 4, name with NUL, pid, tid and closing NUL cbName + 10, end marker 2.
  auto Big = [](size_t cbName, uint16_t usInstance) {
    return StreamBuilder().TaskBirth(kThd, Bid(4, usInstance), std::string(cbName, 'n'), 1, usInstance).Build();
  };
  Bytes garbage(30000, 0x5A);
  garbage[0] = 0xFF;
  // Large streams of sizes that put them across the window's moves.
  std::vector<Bytes> parts = {small};
  for (uint16_t i = 1; i <= 16; ++i) {
    parts.push_back(Big(180000 + 4513u * i, i));
    parts.push_back(small);
    if (i % 4 == 1) parts.push_back(garbage);
    if (i % 4 == 2) {
      Bytes flipped = Big(100000 + i, 100 + i);
      // Changes the length by 65536. For i = 2 the stream has 100034 bytes and then claims 34498,
      // which puts its end in the middle of the name. The reader has to get past the rest of the
      // name to find the next stream.
      flipped[2] ^= 0x01;  // its length word
      parts.push_back(flipped);
    }
  }
  for (int i = 0; i < 30000; ++i) parts.push_back(small);  // 420 KB of small streams
  parts.push_back(Big(kvt::kDefaultBuffer - 40, 200));     // near the largest of the usual buffer
  parts.push_back(Big(size_t{3} << 20, 201));              // of a larger buffer: longer than the window
  parts.push_back(Bytes(kvt::kDefaultBuffer + 5, 0));
  parts.push_back(small);
  Bytes cut = Big(150000, 4);
  // Half a stream at the very end, so that the last error is one that runs into the end of the
  // input, where a reader of pieces has to find out that no more bytes will come.
  cut.resize(cut.size() / 2);
  parts.push_back(cut);
  Bytes log;
  for (const Bytes &b : parts) log.insert(log.end(), b.begin(), b.end());
  // Guards the test itself: if the parts were made smaller, the window might hardly move and the
  // comparison would prove little.
  ASSERT_GT(log.size(), 4u << 20);

  std::vector<Step> whole = ReadAll(catalog_, log);
  size_t cErrors = 0;
  for (const Step &st : whole) cErrors += st.step != kvt::LogReader::Step::Stream;
  // Each damaged part must give exactly one error. If the search stopped at a false start inside
  // garbage or zeros, there would be more.
  EXPECT_EQ(cErrors, 10u);  // 4 garbage, 4 flipped lengths, the zeros, the cut stream
  for (bool bPipe : {false, true}) {
    SCOPED_TRACE(bPipe ? "a pipe" : "a file");
    std::vector<Step> pieces = ReadAllFrom(catalog_, log, bPipe);
    ASSERT_EQ(pieces.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) EXPECT_TRUE(pieces[i] == whole[i]) << i << ": " << pieces[i].what;
  }
}

// An input without an end it can see, and without a stream in it: a pipe
// gives up after kMaxGap bytes, a file is searched to its end.
TEST_F(DecoderTest, APipeWithoutStreamsIsGivenUpAfterTheGap) {
  // A length word of 0 is below the minimum, so no position in this input can start a stream. The
  // extra 1 MiB makes sure that the pipe still has data when the reader passes the gap, so it
  // gives up because of the limit and not because the input ended.
  Bytes zeros(kvt::kMaxGap + (1u << 20), 0);
  std::vector<Step> pipe = ReadAllFrom(catalog_, zeros, true);
  // One step means that the error was followed by the end: after giving up, the reader does not go
  // on with the bytes still in the pipe.
  ASSERT_EQ(pipe.size(), 1u);
  EXPECT_EQ(pipe[0].step, kvt::LogReader::Step::Error);
  EXPECT_NE(pipe[0].what.find("; no stream in the " + std::to_string(kvt::kMaxGap + 1) +
                              " bytes after it: this is not a trace log, or it is damaged past reading"),
            std::string::npos)
      << pipe[0].what;
  std::vector<Step> file = ReadAllFrom(catalog_, zeros, false);
  ASSERT_EQ(file.size(), 1u);
  EXPECT_NE(file[0].what.find("; no further stream in the last " + std::to_string(zeros.size()) + " bytes"),
            std::string::npos)
      << file[0].what;
}

TEST(LogFile, OpenLogTakesFilesAndPipesOnly) {
  std::string dir = kvttest::TempDir();
  std::string log = kvttest::WriteFile(dir, "perfdat.log", "x");
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int fdWriter = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // so that opening it to read does not wait
  ASSERT_GE(fdWriter, 0);
  const struct {
    std::string path;
    bool bOk, bRegular;
    std::string why;
  } kCases[] = {
      {log, true, true, ""},
      {fifo, true, false, ""},
      {"/dev/zero", false, false, "/dev/zero: not a regular file or a pipe; a log is read from one"},
      {dir, false, false, dir + ": Is a directory"},
      {dir + "/absent", false, false, dir + "/absent: No such file or directory"},
  };
  for (const auto &c : kCases) {
    int fd = -1;
    // Starts as the opposite of what is expected, so the test fails if OpenLog succeeds without
    // setting it.
    bool bRegular = !c.bRegular;
    std::string why;
    EXPECT_EQ(kvt::OpenLog(c.path, &fd, &bRegular, &why), c.bOk) << c.path;
    EXPECT_EQ(why, c.why);
    if (c.bOk) {
      EXPECT_EQ(bRegular, c.bRegular) << c.path;
      EXPECT_GE(fd, 0);
      // On success the descriptor belongs to the caller, who has to close it.
      close(fd);
    }
  }
  close(fdWriter);
}

TEST(LogFile, ReadFileReadsAllOrSaysWhy) {
  std::string dir = kvttest::TempDir();
  std::string text(200000, 'x');
  // A last byte unlike the rest shows that the end of the file was really read; the size alone
  // would not tell if a later piece had been put in the wrong place.
  text[199999] = 'y';
  std::string path = kvttest::WriteFile(dir, "perfdat.log", text);
  std::vector<uint8_t> bytes;
  std::string why;
  ASSERT_TRUE(kvt::ReadFile(path, &bytes, &why)) << why;
  ASSERT_EQ(bytes.size(), text.size());
  EXPECT_EQ(bytes.back(), 'y');
  EXPECT_FALSE(kvt::ReadFile(dir + "/perfdat.none", &bytes, &why));
  EXPECT_EQ(why, dir + "/perfdat.none: No such file or directory");
  EXPECT_FALSE(kvt::ReadFile(dir, &bytes, &why));
  EXPECT_EQ(why, dir + ": Is a directory");
  // A limit: a larger file is refused by its size, an endless one after it.
  EXPECT_TRUE(kvt::ReadFile(path, &bytes, &why, text.size())) << why;
  EXPECT_FALSE(kvt::ReadFile(path, &bytes, &why, text.size() - 1));
  EXPECT_EQ(why, path + ": more than 199999 bytes, the most that is read of it");
  EXPECT_FALSE(kvt::ReadFile("/dev/zero", &bytes, &why, 100000));
  EXPECT_EQ(why, "/dev/zero: more than 100000 bytes, the most that is read of it");
}

// ---- Readings -----------------------------------------------------------------------------

TEST(Reading, EachKindReadsAsItsMeasure) {
  // A rate is raw * hz / ticks: 37 in 500000 ticks of a 1 MHz timer is 37 in half a second, so 74
  // per second. A percentage is raw / ticks * 100, so 380000 of 500000 gives 76, and an average is
  // raw / ticks, so 40000 of 1000000 gives 0.04. A level is the raw value and needs neither ticks
  // nor a timer.
  struct Case {
    uint32_t ulKind, ulRaw, ulTicks, ulHz;
    kvt::Measure measure;
    double dValue;
    bool bValid;
  } cases[] = {
      {0, 37, 1000000, 1000000, kvt::Measure::Rate, 37.0, true},
      {0, 37, 500000, 1000000, kvt::Measure::Rate, 74.0, true},
      {0, 5, 2000, 1000, kvt::Measure::Rate, 2.5, true},
      {0, 4000000000u, 1, 4000000000u, kvt::Measure::Rate, 1.6e19, true},
      {1, 120000, 1000000, 1000000, kvt::Measure::Percent, 12.0, true},
      {9, 380000, 500000, 1000000, kvt::Measure::Percent, 76.0, true},
      {2, 40000, 1000000, 1000000, kvt::Measure::Average, 0.04, true},
      {4, 300, 1000000, 1000000, kvt::Measure::Level, 300, true},
      {6, 118500, 0, 1000000, kvt::Measure::Level, 118500, true},
      {7, 12, 1, 1, kvt::Measure::Level, 12, true},
      {8, 41500, 0, 0, kvt::Measure::Level, 41500, true},
      {0, 37, 0, 1000000, kvt::Measure::Rate, 0, false},
      {1, 37, 0, 1000000, kvt::Measure::Percent, 0, false},
      {2, 37, 0, 1000000, kvt::Measure::Average, 0, false},
      {0, 37, 1000000, 0, kvt::Measure::Rate, 0, false},
  };
  for (const Case &c : cases) {
    // The value only points to its counter, so the counter has to live until Read has returned.
    kvt::Counter counter{"c", c.ulKind, 4};
    kvt::Value v;
    v.pCounter = &counter;
    v.ulRaw = c.ulRaw;
    kvt::Reading r = kvt::Read(v, c.ulTicks, c.ulHz);
    SCOPED_TRACE("kind " + std::to_string(c.ulKind) + " raw " + std::to_string(c.ulRaw) + " ticks " +
                 std::to_string(c.ulTicks));
    EXPECT_EQ(r.measure, c.measure);
    EXPECT_EQ(kvt::MeasureOf(c.ulKind), c.measure);
    EXPECT_DOUBLE_EQ(r.dValue, c.dValue);
    // Where a division by zero ticks or a missing timer rate would be needed, the reading is 0
    // with bValid false. Callers have to look at bValid, since a valid reading can be 0 too.
    EXPECT_EQ(r.bValid, c.bValid);
  }
  EXPECT_STREQ(kvt::UnitOf(kvt::Measure::Rate), "/s");
  EXPECT_STREQ(kvt::UnitOf(kvt::Measure::Percent), "%");
  EXPECT_STREQ(kvt::UnitOf(kvt::Measure::Average), "avg");
  EXPECT_STREQ(kvt::UnitOf(kvt::Measure::Level), "");
  EXPECT_DOUBLE_EQ(kvt::Seconds(1500000, 1000000), 1.5);
  // A timer rate of 0 gives 0 seconds and not infinity, so a catalogue whose timer_hz is 0, which
  // LoadCatalog's range allows, does not spoil sums of time.
  EXPECT_DOUBLE_EQ(kvt::Seconds(1500000, 0), 0.0);
  EXPECT_DOUBLE_EQ(kvt::Seconds(0xFFFFFFFFu, 1), 4294967295.0);
}

}  // namespace
