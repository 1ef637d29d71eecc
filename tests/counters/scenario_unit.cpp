// The scenario reader: every kind of mistake is reported with the file, the
// place and the problem, and leaves a source without groups; values are
// laid into the counters' bytes little-endian, two's complement.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "counters/source.h"
#include "counters/store.h"
#include "hostdiag.h"
#include "pvwxport.h"
#include "support.h"

namespace {

using host::perf::MakeBid;

// Shared between Load and Capture: Load empties it, Capture appends to it while the sink is
// installed, and Load then copies it into Loaded::diag. It is a global because Capture receives
// just a number and a text, with no pointer through which to reach a caller's object.
std::string g_diag;
// Drops the number and ends each message with a newline, so that several messages of one load stay
// apart. The tests look for a text inside the result or at its start, so the added newline does
// not disturb them; a load without messages leaves the string empty.
void Capture(ULONG, PCSZ psz) { g_diag += std::string(psz) + "\n"; }

// What one load leaves behind. The order of the members matters: the store's clock calls into the
// source through a raw pointer, and members are destroyed in reverse order, so the store goes
// before the source it refers to. Keep source declared ahead of store.
struct Loaded {
  std::unique_ptr<host::perf::Source> source;
  std::unique_ptr<host::perf::StoreImpl> store;
  std::string diag;
};

// Builds a source from the file at path, then a store whose clock asks that source, and lays the
// scenario into the store. The sink is installed just around MakeScenarioSource, so diag holds
// what reading the file reported and nothing that the later Load into the store may say.
Loaded Load(const std::string &path) {
  g_diag.clear();
  HostSetDiagSink(Capture);
  Loaded l;
  l.source = host::perf::MakeScenarioSource(path);
  HostSetDiagSink(nullptr);
  l.diag = g_diag;
  // The closure below takes the address of the source object itself, not of l or its unique_ptr.
  // Returning l may move the unique_ptr, but the object on the heap stays where it is, so the
  // pointer keeps its meaning in the caller's Loaded.
  host::perf::Source *ps = l.source.get();
  l.store = std::make_unique<host::perf::StoreImpl>([ps] {
    // The returned flag of VirtualClock is dropped here, so t starts at 0 to give the clock a
    // defined value should the call write none, as may happen for a scenario that runs on the real
    // clock.
    uint64_t t = 0;
    ps->VirtualClock(&t);
    return t;
  });
  // Runs for a refused file too: the tests of bad files then check that the store has received no
  // groups from it.
  l.source->Load(*l.store);
  return l;
}

// Counts groups by walking the store's text blocks: each call asks for the block that follows bid,
// and the block found supplies the next bid. With groups 3 and 5 the walk goes from 0 to 3:0, from
// there to 5:0, and the third call fails, which gives 2. A store without groups fails on the first
// call and gives 0.
size_t GroupCount(host::perf::StoreImpl &store) {
  size_t n = 0;
  ULONG bid = 0;
  PVOID p = nullptr;
  ULONG cb = 0;
  while (store.NextTextBlock(bid, &p, &cb) == NO_ERROR) {
    ++n;
    USHORT usGroup;
    // The group number is the two bytes at offset 6 of the text block. It is copied out with
    // memcpy because p is an untyped pointer, and a cast would assume alignment and type.
    memcpy(&usGroup, static_cast<BYTE *>(p) + 6, 2);
    bid = MakeBid(usGroup, 0);
  }
  return n;
}

// A group 3 with a 4-byte, an 8-byte and a 16-byte counter, and group 5
// without data, that the cases below build on.
const char kGroups[] = R"("groups": [
  {"name": "CPU", "group": 3, "counters": [{"name": "a", "kind": 0, "size": 4},
     {"name": "b", "kind": 1, "size": 8}, {"name": "q", "kind": 2, "size": 16}]},
  {"name": "NOD", "group": 5, "data": false, "counters": []}])";

// n counters of cb bytes, as the text of a counters array.
std::string Counters(int n, int cb) {
  // The comma goes before each element but the first, so n = 0 gives an empty text and n = 2 gives
  // two objects with one comma between them. The caller supplies the brackets. The counters carry
  // no name, which the reader accepts.
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"kind": 0, "size": )" + std::to_string(cb) + "}";
  return s;
}

// The expected text is looked up as a substring, so it may be just the beginning of the message;
// whatever follows it is not checked. Where a message's ending matters, it has to be written out
// in where_what.
struct BadCase {
  std::string text;        // the whole file
  std::string where_what;  // expected after "scenario <path>: "
};

// Each case is a complete file that goes through Load, and three things must hold: the message
// names path and place, the store has no groups, and the source has no virtual clock. Places are
// spelled as a path through the JSON, such as groups[0].counters[0].size, except for a syntax
// error, which has line and column: in the first case 2:14 is the stray comma, the 14th character
// of the second line.
TEST(ScenarioErrors, EachMistakeNamesFilePlaceAndProblem) {
  // A std::string rather than the bare array, because "{" + g + R"(...)" below needs a string
  // operand; two character arrays cannot be added.
  const std::string g = kGroups;
  // A case meant for one limit has to stay within the others, or a different message could come
  // first. The 4097 counters have size 0 and so take no bytes, while the 65 counters of 1024 bytes
  // are far below 4096 in number but take 65 * 1024 = 66560 bytes, over the 65536 allowed.
  const std::vector<BadCase> cases = {
      {"{\n  \"groups\": [,\n", "2:14: not valid JSON"},
      {"[1, 2]", "top level: expected an object, not an array"},
      {R"({"timer": 1})", "timer: unknown field"},
      {R"({"timer_hz": "fast"})", "timer_hz: expected an integer from 1 to 4294967295, not a string"},
      {R"({"timer_hz": 0})", "timer_hz: 0 is outside 1 to 4294967295"},
      {R"({"timer_hz": 1.5})", "timer_hz: expected an integer from 1 to 4294967295, not a non-integral number"},
      {R"({"timer_start": -1})", "timer_start: -1 is outside 0 to 18446744073709551615"},
      // The queue that readers allocate: a preamble at least, 16 MiB at most.
      {R"({"queue_size": 4294967295})", "queue_size: 4294967295 is outside 20 to 16777216"},
      {R"({"queue_size": 16777217})", "queue_size: 16777217 is outside 20 to 16777216"},
      {R"({"queue_size": 19})", "queue_size: 19 is outside 20 to 16777216"},
      {R"({"work_ms": 3600001})", "work_ms: 3600001 is outside 0 to 3600000"},
      {R"({"sleep": "fast"})", "sleep: expected \"real\" or \"virtual\", not \"fast\""},
      {R"({"sleep": true})", "sleep: expected a string, not a boolean"},
      {R"({"groups": {}})", "groups: expected an array, not an object"},
      {R"({"groups": [{"name": "X", "group": 0, "counters": []}]})", "groups[0].group: group 0 is reserved"},
      {R"({"groups": [{"name": "X", "group": 65536, "counters": []}]})",
       "groups[0].group: 65536 is outside 1 to 65535"},
      {R"({"groups": [{"name": "X", "group": 3, "counters": []}, {"name": "Y", "group": 3, "counters": []}]})",
       "groups[1].group: block id 3:0 is defined twice"},
      {R"({"groups": [{"name": "X", "group": 3}]})", "groups[0]: missing field \"counters\""},
      {R"({"groups": [{"group": 3, "counters": []}]})", "groups[0]: missing field \"name\""},
      {R"({"groups": [{"name": "X", "group": 3, "counters": [], "colour": 1}]})", "groups[0].colour: unknown field"},
      {R"({"groups": [{"name": "X\u0000Y", "group": 3, "counters": []}]})", "groups[0].name: a name cannot hold a NUL"},
      {R"({"groups": [{"name": "X", "group": 3, "data": 1, "counters": []}]})",
       "groups[0].data: expected true or false, not an integer"},
      {R"({"groups": [{"name": "X", "group": 3, "counters": [{"kind": 4294967296, "size": 4}]}]})",
       "groups[0].counters[0].kind: 4294967296 is outside 0 to 4294967295"},
      {R"({"groups": [{"name": "X", "group": 3, "counters": [{"kind": -1, "size": 4}]}]})",
       "groups[0].counters[0].kind: -1 is outside 0 to 4294967295"},
      {R"({"groups": [{"name": "X", "group": 3, "counters": [{"kind": 0, "size": 1025}]}]})",
       "groups[0].counters[0].size: 1025 is outside 0 to 1024"},
      {R"({"groups": [{"name": "X", "group": 3, "counters": [)" + Counters(4097, 0) + "]}]}",
       "groups[0].counters: 4097 counters; a group may have at most 4096"},
      {R"({"groups": [{"name": "X", "group": 3, "counters": [)" + Counters(65, 1024) + "]}]}",
       "groups[0].counters: the counters take 66560 bytes; a group's may take at most 65536"},
      {R"({"groups": [{"name": "X", "group": 3, "counters": [{"kind": 0}]}]})",
       "groups[0].counters[0]: missing field \"size\""},
      {R"({"groups": [{"name": "X", "group": 3, "counters": [{"kind": 0, "size": 4, "unit": "ms"}]}]})",
       "groups[0].counters[0].unit: unknown field"},
      {R"({"groups": [{"name": "X", "group": 3, "counters": [{"kind": 0, "size": 4}], "values": [4294967296]}]})",
       "groups[0].values[0]: 4294967296 does not fit the counter's 4 bytes"},
      {R"({"groups": [{"name": "X", "group": 3, "counters": [{"kind": 0, "size": 2}], "values": [-32769]}]})",
       "groups[0].values[0]: -32769 does not fit the counter's 2 bytes"},
      {R"({"groups": [{"name": "X", "group": 3, "counters": [{"kind": 0, "size": 0}], "values": [1]}]})",
       "groups[0].values[0]: 1 does not fit the counter's 0 bytes"},
      {R"({"groups": [{"name": "X", "group": 3, "counters": [{"kind": 0, "size": 4}], "values": [1, 2]}]})",
       "groups[0].values: has 2 values; group 3 has 1 counters"},
      {R"({"groups": [{"name": "X", "group": 3, "counters": [{"kind": 0, "size": 4}], "values": [0.5]}]})",
       "groups[0].values[0]: expected an integer, not a non-integral number"},
      {R"({"groups": [{"name": "X", "group": 3, "counters": [{"kind": 2, "size": 8}], "values": [[1, 2]]}]})",
       "groups[0].values[0]: a [t, len] pair needs a counter of 12 bytes or more; this one has 8"},
      {R"({"groups": [{"name": "X", "group": 3, "counters": [{"kind": 2, "size": 12}], "values": [[1, 4294967296]]}]})",
       "groups[0].values[0][1]: 4294967296 does not fit the 4 bytes of the length"},
      {R"({"groups": [{"name": "X", "group": 3, "counters": [{"kind": 2, "size": 12}], "values": [[1]]}]})",
       "groups[0].values[0]: a [t, len] pair has two integers, not 1"},
      {R"({"groups": [{"name": "X", "group": 3, "data": false, "counters": [], "values": []}]})",
       "groups[0].values: a group without data (\"data\": false) has no values"},
      {R"({"groups": [{"name": "X", "group": 3, "counters": [], "config_fail": 0}]})",
       "groups[0].config_fail: 0 is outside 1 to 4294967295"},
      {R"({"configure_fail": {"2,2": 5}})", "configure_fail.2,2: unknown field"},
      {"{" + g + R"(, "events": [{"set": {"group": 3, "values": [0, 0, 0]}}]})",
       "events[0]: missing field \"interval\""},
      {"{" + g + R"(, "events": [{"interval": 1}]})",
       "events[0]: an event holds exactly one of set, birth, death, record, lost"},
      {"{" + g + R"(, "events": [{"interval": 1, "set": {"group": 3, "values": [0, 0, 0]},
                                  "record": {"entity": 1, "group": 3}}]})",
       "events[0]: an event holds exactly one of set, birth, death, record, lost"},
      {"{" + g + R"(, "events": [{"interval": 1, "set": {"group": 9, "values": []}}]})",
       "events[0].set.group: group 9 is not defined"},
      {"{" + g + R"(, "events": [{"interval": 1, "lost": {}}]})", "events[0].lost: missing field \"events\""},
      {"{" + g + R"(, "events": [{"interval": 1, "lost": {"events": -1}}]})",
       "events[0].lost.events: -1 is outside 0 to 4294967295"},
      {"{" + g + R"(, "events": [{"interval": 1, "lost": {"events": 1, "group": 3}}]})",
       "events[0].lost.group: unknown field"},
      {"{" + g + R"(, "events": [{"interval": 0, "lost": {"events": 1}}]})",
       "events[0].lost: lost events at interval 0: no collection runs at load"},
      {"{" + g + R"(, "events": [{"interval": 1, "set": {"group": 3}}]})", "events[0].set: missing field \"values\""},
      {"{" + g + R"(, "events": [{"interval": 2, "set": {"group": 3, "instance": 7, "values": [0, 0, 0]}}]})",
       "events[0].set: instance 3:7 is not alive at interval 2"},
      {"{" + g + R"(, "events": [{"interval": 1, "set": {"group": 5, "values": []}}]})",
       "events[0].set: block 5:0 has no data block"},
      {"{" + g + R"(, "events": [{"interval": 1, "birth": {"group": 3, "instance": 7}},
                                  {"interval": 2, "birth": {"group": 3, "instance": 7}}]})",
       "events[1].birth: instance 3:7 is already alive at interval 2"},
      {"{" + g + R"(, "events": [{"interval": 1, "death": {"group": 3, "instance": 7}}]})",
       "events[0].death: instance 3:7 is not alive at interval 1"},
      {"{" + g + R"(, "events": [{"interval": 1, "birth": {"group": 3, "instance": 7}},
                                  {"interval": 2, "death": {"group": 3, "instance": 7}},
                                  {"interval": 3, "death": {"group": 3, "instance": 7}}]})",
       "events[2].death: instance 3:7 is not alive at interval 3"},
      // Events of one interval take effect in file order.
      {"{" + g + R"(, "events": [{"interval": 1, "death": {"group": 3, "instance": 7}},
                                  {"interval": 1, "birth": {"group": 3, "instance": 7}}]})",
       "events[0].death: instance 3:7 is not alive at interval 1"},
      {"{" + g + R"(, "events": [{"interval": 1, "death": {"group": 3, "instance": 0}}]})",
       "events[0].death.instance: a group (instance 0) does not die"},
      {"{" + g + R"(, "events": [{"interval": 1, "birth": {"group": 3, "instance": 0, "text": []}}]})",
       "events[0].birth.text: the birth of a group (instance 0) carries only its text block"},
      {"{" + g + R"(, "events": [{"interval": 1, "birth": {"group": 3, "instance": 7, "name": "w"}}]})",
       "events[0].birth.name: unknown field"},
      {"{" + g + R"(, "events": [{"interval": 1, "birth": {"group": 3, "instance": 7, "data": false,
                                  "values": [0, 0, 0]}}]})",
       "events[0].birth.values: an instance without data (\"data\": false) has no values"},
      {"{" + g + R"(, "events": [{"interval": 1, "birth": {"group": 3, "instance": 7, "text": [{"name": 5}]}}]})",
       "events[0].birth.text[0].name: expected a string, not an integer"},
      {"{" + g + R"(, "events": [{"interval": 1, "birth": {"group": 3, "instance": 7, "text": [{"flags": -2}]}}]})",
       "events[0].birth.text[0].flags: -2 is outside 0 to 4294967295"},
      {"{" + g + R"(, "events": [
         {"interval": 1, "set": {"group": 3, "values": [1, 2, 3]}},
         {"interval": 1, "record": {"entity": 2048, "group": 3}},
         {"interval": 2, "birth": {"group": 3, "instance": 1}},
         {"interval": 2, "birth": {"group": 3, "instance": 2, "values": [1, "two", 3]}}]})",
       "events[3].birth.values[1]: expected an integer, not a string"},
      {"{" + g + R"(, "events": [{"interval": 0, "record": {"entity": 2048, "group": 3}}]})",
       "events[0].record: a record at interval 0 would be lost"},
      {"{" + g + R"(, "events": [{"interval": 0, "birth": {"group": 3}}]})",
       "events[0].birth: a record at interval 0 would be lost"},
      {"{" + g + R"(, "events": [{"interval": 1, "record": {"group": 3}}]})",
       "events[0].record: missing field \"entity\""},
      {"{" + g + R"(, "events": [{"interval": 1, "record": {"entity": 2048, "group": 12}}]})",
       "events[0].record.group: group 12 is not defined"},
  };
  // One directory serves all cases; the index in the file name gives each its own path, so a
  // message can be matched to the case that caused it.
  std::string dir = kvttest::TempDir();
  for (size_t i = 0; i < cases.size(); ++i) {
    // Adds the case's number and text to the failures reported within this pass of the loop, since
    // the checks below are the same lines for each case.
    SCOPED_TRACE("case " + std::to_string(i) + ": " + cases[i].text);
    std::string path = kvttest::WriteFile(dir, "bad" + std::to_string(i) + ".json", cases[i].text);
    Loaded l = Load(path);
    EXPECT_NE(l.diag.find("scenario " + path + ": " + cases[i].where_what), std::string::npos) << l.diag;
    EXPECT_EQ(GroupCount(*l.store), 0u);
    // Left without a value on purpose of the check alone: the returned flag is what counts, and t
    // is not read afterwards.
    uint64_t t;
    EXPECT_FALSE(l.source->VirtualClock(&t)) << "a bad scenario runs on the real clock";
  }
}

// Memory in proportion to the file: a scenario whose groups, births and
// events together would hold more than 64 MiB of counter bytes is refused
// at the event that passes it, however small the file.
TEST(ScenarioErrors, CounterBytesBeyondTheBoundAreRefusedWhereTheyPassIt) {
  // A group of 64 KiB of counters: its own area, then 64 KiB per birth and
  // per event with values. 1024 areas make the 64 MiB: the group's and
  // those of events[0] to events[1022]; events[1023] passes it.
  std::string values;
  // 64 zeros, one for each counter of the group made below by Counters(64, 1024). The number must
  // match, because a values array longer than the group's counters is refused for that reason
  // instead. 64 counters of 1024 bytes are 65536 bytes, exactly the most a group may have, so the
  // group itself passes.
  for (int i = 0; i < 64; ++i) values += std::string(i ? "," : "") + "0";
  const struct {
    const char *pszEvent;  // the event's text up to its values or instance
    std::string where;
  } kCases[] = {
      {R"({"interval": 1, "set": {"group": 3, "values": [)", "events[1023].set"},
      {R"({"interval": 1, "birth": {"group": 3, "instance": )", "events[1023].birth"},
  };
  // Each kind of event gets its own file, so that set and birth are each shown to count towards
  // the bound without help from the other.
  for (const auto &c : kCases) {
    std::string events;
    // 1100 events are more than the 1024 needed to pass the bound, so events remain after the
    // refused one. The expected index 1023 thus shows that the reader stops where the sum passes
    // 64 MiB and does not just name the last event.
    for (int k = 0; k < 1100; ++k) {
      events += k ? "," : "";
      events += c.pszEvent;
      // The expected place tells which kind is being built. A set needs its values and the closing
      // bracket of their array; a birth needs an instance number. That number is k + 1, since 0
      // stands for the group itself and a repeated instance would be refused as already alive:
      // events[1023] gives birth to instance 1024.
      events += c.where.find("set") != std::string::npos ? values + "]}}" : std::to_string(k + 1) + "}}";
    }
    std::string text = R"({"groups": [{"name": "X", "group": 3, "counters": [)" + Counters(64, 1024) +
                       R"(]}], "events": [)" + events + "]}";
    std::string path = kvttest::WriteFile(kvttest::TempDir(), "held.json", text);
    Loaded l = Load(path);
    EXPECT_NE(l.diag.find("scenario " + path + ": " + c.where +
                          ": the counter bytes of the groups, births and events so far pass 67108864 (64 MiB)"),
              std::string::npos)
        << l.diag;
    EXPECT_EQ(GroupCount(*l.store), 0u);
  }
}

// A file larger than 32 MiB is refused by its size, one without an end
// after 32 MiB: neither is taken whole.
TEST(ScenarioErrors, FilesBeyondTheSizeBoundAreRefused) {
  std::string dir = kvttest::TempDir();
  // Spelled out here because the path is used again after the write, both in the first case and by
  // truncate. It must stay the same directory and name that WriteFile is given.
  std::string big = dir + "/big.json";
  {
    // Valid JSON: a small scenario padded with blanks past the bound.
    std::string text = "{}" + std::string((32u << 20) - 1, ' ');
    // The text is 2 + 33554431 = 33554433 bytes, a single byte past the bound and the very number
    // the first case expects in its message. The enclosing braces let this large string go before
    // the loads begin.
    kvttest::WriteFile(dir, "big.json", text);
  }
  // The two cases need different checks in the reader: the first file has a size that can be asked
  // for beforehand, while /dev/zero yields bytes without end, so there the limit has to stop the
  // reading itself.
  const struct {
    std::string path, what;
  } kCases[] = {
      {big, "it is 33554433 bytes; more than 33554432 bytes (32 MiB), the most a scenario file may hold"},
      {"/dev/zero", "it holds more than 33554432 bytes (32 MiB), the most a scenario file may hold"},
  };
  for (const auto &c : kCases) {
    Loaded l = Load(c.path);
    EXPECT_NE(l.diag.find("scenario " + c.path + ": " + c.what + "; the facility has no groups"), std::string::npos)
        << l.diag;
    EXPECT_EQ(GroupCount(*l.store), 0u);
  }
  // At the bound itself the file loads.
  ASSERT_EQ(truncate(big.c_str(), 32 << 20), 0);
  // The cut removed one trailing blank, leaving exactly 33554432 bytes that are still valid JSON.
  // An empty diag shows that the bound is inclusive, and that an object without any fields is an
  // acceptable scenario.
  Loaded l = Load(big);
  EXPECT_EQ(l.diag, "");
}

// The directory exists but nothing is written under this name, so opening the file is what fails.
// The outcome for the store is the same as for a malformed file: no groups.
TEST(ScenarioErrors, MissingFileIsReported) {
  std::string path = kvttest::TempDir() + "/absent.json";
  Loaded l = Load(path);
  EXPECT_NE(l.diag.find("scenario " + path + ": cannot open it"), std::string::npos) << l.diag;
  EXPECT_EQ(GroupCount(*l.store), 0u);
}

// Read in file order, the death of instance 7 would come first and be refused as not alive. Sorted
// by interval, the birth at 1, the set at 2 and the death at 3 make a valid life. File order
// decides just among events of the same interval, which a case of the test above covers. The count
// of 2 includes group 5: it has no data, but the walk goes over text blocks.
TEST(ScenarioErrors, ValidTimelineOutOfFileOrderIsAccepted) {
  // The timeline follows the intervals, not the order in the file.
  std::string path = kvttest::WriteFile(kvttest::TempDir(), "ok.json", "{" + std::string(kGroups) + R"(,
    "events": [{"interval": 3, "death": {"group": 3, "instance": 7}},
               {"interval": 2, "set": {"group": 3, "instance": 7, "values": [1, 2, 3]}},
               {"interval": 1, "birth": {"group": 3, "instance": 7}}]})");
  Loaded l = Load(path);
  EXPECT_EQ(l.diag, "");
  EXPECT_EQ(GroupCount(*l.store), 2u);
}

// The bytes of group 3's counter area after loading values.
std::vector<BYTE> Area(const std::string &values) {
  // The five counters take 1 + 2 + 8 + 12 + 16 = 39 bytes and lie one after another without
  // padding, so the 2-byte counter starts at the odd offset 1. The sizes cover the narrow, the
  // 8-byte and the wider case, and the last one has room for a pair.
  std::string path = kvttest::WriteFile(kvttest::TempDir(), "v.json", R"({"groups": [{"name": "V", "group": 3,
     "counters": [{"kind": 0, "size": 1}, {"kind": 0, "size": 2}, {"kind": 1, "size": 8},
                  {"kind": 0, "size": 12}, {"kind": 2, "size": 16}],
     "values": )" + values + "}]}");
  Loaded l = Load(path);
  EXPECT_EQ(l.diag, "");
  PVOID p = nullptr;
  ULONG cb = 0;
  EXPECT_EQ(l.store->AliasDataBlock(MakeBid(3, 0), &p, &cb), NO_ERROR);
  // EXPECT_EQ above records a failure but lets the function go on, and an ASSERT cannot be used in
  // a function that returns a value. Without this return, a failed lookup would lead to reading
  // through a null pointer.
  if (p == nullptr) return {};
  // 24 bytes precede the counter area in the block, so the whole block is 24 + 39 = 63 bytes.
  EXPECT_EQ(cb, 24u + 1 + 2 + 8 + 12 + 16);
  const BYTE *pb = static_cast<const BYTE *>(p) + 24;
  // The bytes are copied out because p points into a block that belongs to the store, and that
  // mapping ends with the reset on the next line.
  std::vector<BYTE> v(pb, pb + cb - 24);
  l.store.reset();  // unmaps the block (and forgets it for DosFreeMem)
  return v;
}

// Two rounds over the same five counters. Between them they show that a counter takes both the
// signed and the unsigned range of its width (-128 and 255 in one byte, -32768 and 65535 in two),
// and that a pair is 8 bytes of t followed by 4 of length, with the rest of the counter zero.
TEST(ScenarioValues, LittleEndianTwosComplementAndPairs) {
  std::vector<BYTE> got = Area("[255, -32768, -2, -1, [-3, 4294967295]]");
  std::vector<BYTE> want = {0xFF,                                            // 255 in 1 byte
                            0x00, 0x80,                                      // -32768 in 2 bytes
                            0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // -2 in 8 bytes
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // -1 in 12
                            0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,                          // t = -3
                            0xFF, 0xFF, 0xFF, 0xFF,                                                  // len
                            0x00, 0x00, 0x00, 0x00};  // the rest of 16 bytes
  EXPECT_EQ(got, want);
  // 258 is 0x0102, so its bytes are 02 01 and then ten zeros: a positive value is filled up with
  // zeros, whereas -1 above filled the same 12 bytes with FF. In the pair, a length of -1 gives
  // the same four bytes as 4294967295 did in the first round.
  got = Area("[-128, 65535, 18446744073709551615, 258, [1, -1]]");
  want = {0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0,    0,    0, 0, 0, 0, 0,
          0,    0,    0,    0x01, 0,    0,    0,    0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  EXPECT_EQ(got, want);
}

// Arbitrary damage to a good scenario: every result is either a scenario
// that loads and runs its timeline, or a refusal that names the file and a
// place and leaves no groups. Nothing in between, and no crash (the
// sanitizer builds run this too).
TEST(ScenarioInputs, DamagedScenariosLoadOrAreRefusedWithAPlace) {
  // The starting point of every damaged text. Were it empty, the edit loop below would be skipped
  // each time, hence the assertion that follows.
  const std::string good = kvttest::ReadFile(kvttest::SourcePath("examples/demo.json"));
  ASSERT_FALSE(good.empty());
  const std::string dir = kvttest::TempDir();
  // These replace a run of digits as raw text, so strings, arrays and null land where a number
  // stood. Several lie just past a limit: 1025 past a counter's size, 65536 past a group number,
  // 4294967296 past 32 bits, 18446744073709551616 past 64 unsigned bits and -9223372036854775809
  // below 64 signed ones.
  const char *const extremes[] = {"-1",    "0",  "4294967296", "18446744073709551616", "1e400", "0.5", "true", "null",
                                  "\"x\"", "[]", "{}",         "-9223372036854775809", "65536", "1025"};
  // The fixed seed makes each run draw the same numbers, so a failure comes back on the next run
  // as long as the demo file is unchanged. Adding, removing or reordering a draw changes the
  // inputs that follow it.
  std::mt19937 rng(20261222);
  int cAccepted = 0, cRefused = 0;
  for (int i = 0; i < 600; ++i) {
    std::string text = good;
    int cEdits = rng() % 4 == 0 ? 2 : 1;
    // An edit can leave nothing, for instance a cut at position 0. The test for empty must then
    // end the loop before the next edit takes a remainder by a size of 0.
    for (int e = 0; e < cEdits && !text.empty(); ++e) {
      size_t at = rng() % text.size();
      switch (rng() % 5) {
        case 0:  // one byte becomes another
          // Draws from 32 to 126, the printable ASCII characters. The new byte may equal the old
          // one, in which case the text stays good.
          text[at] = static_cast<char>(32 + rng() % 95);
          break;
        case 1:  // a span goes
          text.erase(at, 1 + rng() % 40);
          break;
        case 2:  // a span comes twice
          text.insert(at, text.substr(at, 1 + rng() % 60));
          break;
        case 3: {  // a number becomes an extreme value
          // Searches from the chosen position to the end. If it falls inside a number, just the
          // digits from there on are replaced: in 500, hitting the second digit keeps the 5 and
          // puts the extreme value after it. A minus sign in front also stays, so -5 can become
          // --1. Without a digit ahead, the break leaves the text as it is.
          size_t d = text.find_first_of("0123456789", at);
          if (d == std::string::npos) break;
          size_t end = text.find_first_not_of("0123456789", d);
          // When the digits reach the end of the text, end is npos; the length is then larger than
          // what remains, and replace limits it to the rest of the string.
          text.replace(d, end - d, extremes[rng() % (sizeof extremes / sizeof extremes[0])]);
          break;
        }
        default:  // cut short
          text.resize(at);
      }
    }
    std::string path = kvttest::WriteFile(dir, "damaged.json", text);
    Loaded l = Load(path);
    // An empty diag is the sign of acceptance, the same one the tests of valid files rely on.
    if (l.diag.empty()) {
      ++cAccepted;
      // Loading alone applies no timeline events, so the accepted scenario is driven through
      // intervals 1 to 6. They start at 1 because interval 0 is the load itself. Nothing is
      // compared afterwards; the requirement is that the events run through.
      for (uint64_t k = 1; k <= 6; ++k) l.source->OnIntervalSleep(*l.store, 500, k);
    } else {
      ++cRefused;
      // rfind with position 0 matches at the very start or not at all, so this is stricter than
      // the find used in the other tests: the refusal must be the first message. The damaged text
      // is printed as well, because the next pass overwrites the file.
      EXPECT_EQ(l.diag.rfind("scenario " + path + ": ", 0), 0u) << l.diag << "\n" << text;
      EXPECT_EQ(GroupCount(*l.store), 0u) << l.diag;
    }
  }
  // Both outcomes occur, or the damage did not exercise the reader.
  EXPECT_GT(cAccepted, 0);
  // The two counters add up to the 600 inputs. Requiring more than 100 refusals keeps the test
  // from passing on edits that mostly leave the scenario valid.
  EXPECT_GT(cRefused, 100);
}

}  // namespace
