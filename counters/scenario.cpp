// The scenario source: a JSON file (KVT_SCENARIO) describes groups, their
// counters and a timeline of interval events, so that the facility runs
// the same way every time. The whole file is checked before anything loads;
// the first mistake is reported with its place in the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "counters/health.h"
#include "counters/source.h"
#include "internal/diag.h"
#include "internal/errors.h"
#include "kvtcoding.h"
#include "pvw2.h"

namespace host::perf {
namespace {

using nlohmann::json;

// Turns JSON text into groups and events filed by interval, then replays them into the Store.
// MakeScenarioSource reads the text and constructs a ScenarioSource, whose constructor parses the
// groups first, then the events that refer to them, then follows the timeline for consistency.
// Load defines the groups and applies interval 0; OnIntervalSleep later moves the clock and
// applies the events of its index. The parsing helpers pass a place string down and throw
// ScenarioError through Fail; MakeScenarioSource catches it, reports it and returns an EmptySource
// instead. The clock reading is atomic because it may be asked for from any thread.
constexpr ULONG kMaxCounterSize = 1024;
// The bounds that keep a scenario's memory in proportion to a test's
// needs, whatever its numbers say: the file itself, the queue the readers
// allocate, a group's counters, and all the counter bytes its groups,
// births and events hold together.
constexpr size_t kMaxFileBytes = 32u << 20;
constexpr ULONG kMinQueueSize = sizeof(PRE);   // one record's preamble
constexpr ULONG kMaxQueueSize = 16u << 20;     // four times the machine source's
constexpr size_t kMaxCounters = 4096;          // per group
// This bites long before the other two limits together would: 4096 counters of 1024 bytes would be
// 4 MiB.
constexpr ULONG kMaxGroupArea = 65536;         // a group's counter bytes
constexpr uint64_t kMaxHeldBytes = 64u << 20;  // all groups', births' and events' counter bytes

// The first mistake found: where in the file, and what is wrong.
struct ScenarioError : std::runtime_error {
  // A path such as "groups[0].counters[2].size", "top level" for the outermost object, or
  // line:column when the text is not JSON.
  std::string where;
  ScenarioError(std::string w, const std::string &what) : std::runtime_error(what), where(std::move(w)) {}
};

// Being noreturn lets value-returning helpers such as Need and Unsigned end in a call to it
// without a return statement.
[[noreturn]] void Fail(const std::string &where, const std::string &what) { throw ScenarioError(where, what); }

// An empty place means the top level, so its fields read "groups" and not ".groups".
std::string Field(const std::string &where, const char *key) {
  return where.empty() ? std::string(key) : where + "." + key;
}
std::string Index(const std::string &where, size_t i) { return where + "[" + std::to_string(i) + "]"; }

// Shows a block id as group:instance, so 0x00050002 becomes "5:2".
std::string Bid(ULONG bid) { return std::to_string(BidGroup(bid)) + ":" + std::to_string(BidInstance(bid)); }

const char *TypeName(const json &j) {
  switch (j.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    // The parser makes a float of any number written with a fraction or exponent, so 1.0 and 1e3
    // are refused where an integer is needed.
    case json::value_t::number_float:
      return "a non-integral number";
    default:
      return "an integer";
  }
}

// The fields an object may hold; anything else is a mistake.
void OnlyFields(const json &j, const std::string &where, std::initializer_list<const char *> allowed) {
  // Callers run this before they look up fields, so a value of the wrong type is reported as such
  // and not as an object whose fields are missing.
  if (!j.is_object()) Fail(where.empty() ? "top level" : where, std::string("expected an object, not ") + TypeName(j));
  for (const auto &item : j.items()) {
    const std::string &key = item.key();
    bool bKnown = std::any_of(allowed.begin(), allowed.end(), [&](const char *a) { return key == a; });
    if (!bKnown) {
      std::string list;
      for (const char *a : allowed) list += std::string(list.empty() ? "" : ", ") + a;
      Fail(Field(where, key.c_str()), "unknown field (expected " + list + ")");
    }
  }
}

// Null means the field is absent. A field written as JSON null is present, so it reaches the type
// check of its reader and fails there instead of taking the default.
const json *Find(const json &j, const char *key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

const json &Need(const json &j, const std::string &where, const char *key) {
  const json *p = Find(j, key);
  if (p == nullptr) Fail(where.empty() ? "top level" : where, std::string("missing field \"") + key + "\"");
  return *p;
}

// Checks type and range in one place, so that callers may narrow the result with a plain cast:
// their maximum must fit the type they cast to.
uint64_t Unsigned(const json &j, const std::string &where, uint64_t ullMin, uint64_t ullMax) {
  std::string range = std::to_string(ullMin) + " to " + std::to_string(ullMax);
  if (!j.is_number_integer()) Fail(where, "expected an integer from " + range + ", not " + TypeName(j));
  // The parser stores integers without a minus sign as unsigned, which is what lets a field such
  // as timer_start use the full range up to UINT64_MAX.
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v >= ullMin && v <= ullMax) return v;
    Fail(where, std::to_string(v) + " is outside " + range);
  }
  int64_t v = j.get<int64_t>();
  // The sign is tested before the cast; otherwise -1 would turn into 18446744073709551615 and pass
  // when the maximum is UINT64_MAX.
  if (v >= 0 && static_cast<uint64_t>(v) >= ullMin && static_cast<uint64_t>(v) <= ullMax)
    return static_cast<uint64_t>(v);
  Fail(where, std::to_string(v) + " is outside " + range);
}

// The default is not held to the range. The failure codes rely on this: their range starts at 1
// and their default is 0, so leaving the field out means no failure while writing 0 is a mistake.
uint64_t UnsignedOr(const json &j, const std::string &where, const char *key, uint64_t ullMin, uint64_t ullMax,
                    uint64_t ullDefault) {
  const json *p = Find(j, key);
  return p == nullptr ? ullDefault : Unsigned(*p, Field(where, key), ullMin, ullMax);
}

bool BoolOr(const json &j, const std::string &where, const char *key, bool bDefault) {
  const json *p = Find(j, key);
  if (p == nullptr) return bDefault;
  if (!p->is_boolean()) Fail(Field(where, key), std::string("expected true or false, not ") + TypeName(*p));
  return p->get<bool>();
}

std::string String(const json &j, const std::string &where) {
  if (!j.is_string()) Fail(where, std::string("expected a string, not ") + TypeName(j));
  std::string s = j.get<std::string>();
  // JSON can spell this character as an escape, so the test is on the decoded string.
  if (s.find('\0') != std::string::npos) Fail(where, "a name cannot hold a NUL character");
  return s;
}

// Returns its argument, so that a check and a use can be written as one expression.
const json &Array(const json &j, const std::string &where) {
  if (!j.is_array()) Fail(where, std::string("expected an array, not ") + TypeName(j));
  return j;
}

// A JSON integer as 64 bits of two's complement, and whether it is negative.
struct Int64 {
  // -1 is held as sixty-four one bits, the same pattern as 18446744073709551615; bNegative tells
  // the two apart.
  uint64_t ull;
  bool bNegative;
};

Int64 Integer(const json &j, const std::string &where) {
  if (!j.is_number_integer()) Fail(where, std::string("expected an integer, not ") + TypeName(j));
  if (j.is_number_unsigned()) return Int64{j.get<uint64_t>(), false};
  int64_t v = j.get<int64_t>();
  return Int64{static_cast<uint64_t>(v), v < 0};
}

// Whether an integer fits cb bytes, two's complement for a negative one.
bool Fits(Int64 v, unsigned cb) {
  if (cb >= 8) return true;
  // A counter of size 0 takes only the value 0. Returning here also keeps the shift by bits - 1
  // below from going negative.
  if (cb == 0) return v.ull == 0;
  unsigned bits = 8 * cb;
  // A counter may be signed or unsigned, so both readings are accepted: one byte takes -128 to
  // 255. 256 fails here and -129 fails the test below. With cb from 1 to 7 the shifts stay under
  // 64.
  if (!v.bNegative) return v.ull < (uint64_t{1} << bits);
  int64_t s = static_cast<int64_t>(v.ull);
  return s >= -(int64_t{1} << (bits - 1));
}

std::string Shown(const json &j) { return j.dump(); }

// One counter's value into its cb bytes at p: an integer, little-endian
// and sign-extended, or for 12 bytes and more [t, len].
void PutValue(const json &j, const std::string &where, unsigned cb, BYTE *p) {
  // The pair takes 8 bytes for t and 4 for the length, hence the minimum of 12. A plain integer is
  // still accepted for a counter of that size and is handled further down.
  if (j.is_array()) {
    if (cb < 12) Fail(where, "a [t, len] pair needs a counter of 12 bytes or more; this one has " + std::to_string(cb));
    if (j.size() != 2) Fail(where, "a [t, len] pair has two integers, not " + std::to_string(j.size()));
    Int64 t = Integer(j[0], Index(where, 0));
    Int64 len = Integer(j[1], Index(where, 1));
    if (!Fits(len, 4)) Fail(Index(where, 1), Shown(j[1]) + " does not fit the 4 bytes of the length");
    // Clears the bytes past the first 12, which the two writes below do not reach.
    memset(p, 0, cb);
    PutLe64(p, t.ull);
    PutLe32(p + 8, static_cast<uint32_t>(len.ull));
    return;
  }
  Int64 v = Integer(j, where);
  if (!Fits(v, cb)) Fail(where, Shown(j) + " does not fit the counter's " + std::to_string(cb) + " bytes");
  // The fill supplies the sign for bytes beyond the eighth, and the loop then writes the low ones.
  // -2 becomes FE FF in 2 bytes, and FE followed by eleven FF in 12 bytes.
  memset(p, v.bNegative ? 0xFF : 0, cb);
  for (unsigned i = 0; i < cb && i < 8; ++i) p[i] = static_cast<BYTE>(v.ull >> (8 * i));
}

struct GroupInfo {
  GroupDef def;
  std::vector<BYTE> values;  // initial counter area
  APIRET rcConfig = 0;       // 1,1 of this group fails with it
  // The sum of the counters' sizes. Each "values" list of the group, in the group itself or in an
  // event, becomes an area of exactly this length, and Hold is charged with it.
  ULONG cbCounters = 0;
};

// The counter area of a group from a "values" list, one value per counter.
std::vector<BYTE> Values(const json &j, const std::string &where, const GroupInfo &grp) {
  Array(j, where);
  if (j.size() != grp.def.counters.size())
    Fail(where, "has " + std::to_string(j.size()) + " values; group " + std::to_string(grp.def.usGroup) + " has " +
                    std::to_string(grp.def.counters.size()) + " counters");
  std::vector<BYTE> area(grp.cbCounters, 0);
  // Counters are packed in list order without padding: sizes 4, 8 and 2 start at offsets 0, 4 and
  // 12 and make an area of 14 bytes.
  size_t off = 0;
  for (size_t i = 0; i < j.size(); ++i) {
    unsigned cb = grp.def.counters[i].usSize;
    PutValue(j[i], Index(where, i), cb, area.data() + off);
    off += cb;
  }
  return area;
}

// One struct serves every kind, and the kind decides which fields count: inst for Birth, ulEntity
// for Record, the three totals for Lost. bid stays 0 for Lost, which names no block.
struct Event {
  enum class Kind { Set, Birth, GroupBirth, Death, Record, Lost };
  Kind kind = Kind::Set;
  uint64_t ulInterval = 0;
  ULONG bid = 0;
  // Needed besides the vector, because a group without counters has a valid "values" list that is
  // empty.
  bool bValues = false;
  std::vector<BYTE> values;
  InstanceDef inst;
  ULONG ulEntity = 0;
  uint64_t ullLost = 0;        // process events the source lost
  uint64_t ullUnfinished = 0;  // ends without their final figures
  uint64_t ullUnnumbered = 0;  // instances without a number
};

// After construction only the clock, the elapsed time and the totals of lost events change.
// Groups, timeline and configured failures are then only read, so the query methods use them
// without a lock.
class ScenarioSource final : public Source {
 public:
  // Reads and checks the file; throws ScenarioError at the first mistake.
  explicit ScenarioSource(const std::string &text);

  void Load(Store &store) override;
  void OnIntervalSleep(Store &store, ULONG msec, uint64_t ulIndex) override;
  // The acquire pairs with the release in OnIntervalSleep. The reading stands still between
  // interval sleeps, whether the sleeps themselves are real or virtual.
  bool VirtualClock(uint64_t *pticks) override {
    *pticks = ullTicks_.load(std::memory_order_acquire);
    return true;
  }
  ULONG TimerHz() override { return ulHz_; }
  bool VirtualSleep() override { return bVirtualSleep_; }
  ULONG QueueSize() override { return ulQueueSize_; }
  APIRET ConfigureFault(ULONG ul1, ULONG ul2, ULONG ul3) override;

 private:
  void ParseGroup(const json &j, const std::string &where);
  Event ParseEvent(const json &j, const std::string &where);
  // Follows the timeline as the store will, so that every event meets the
  // block it names in the state it needs.
  void CheckTimeline(const std::vector<std::pair<std::string, Event>> &events);
  // Counts cb more counter bytes against kMaxHeldBytes.
  void Hold(const std::string &where, uint64_t cb);
  void Apply(Store &store, const Event &ev);

  ULONG ulHz_ = 1000000;
  uint64_t ullStart_ = 0;
  ULONG ulQueueSize_ = 65536;
  bool bVirtualSleep_ = false;
  std::map<USHORT, GroupInfo> groups_;
  // Kept beside groups_ because the map sorts by number, while Load defines the groups in this
  // order.
  std::vector<USHORT> groupOrder_;  // as the file lists them
  std::map<std::string, APIRET> configureFail_;
  std::map<uint64_t, std::vector<Event>> timeline_;  // by interval, in file order
  ULONG ulWorkMs_ = 0;                               // the clock's ms that each interval's work takes
  uint64_t ullElapsedMs_ = 0;                        // interval sleeps' and work's ms so far
  uint64_t cbHeld_ = 0;                              // counter bytes of groups, births and events so far
  uint64_t ullUnfinished_ = 0, ullUnnumbered_ = 0;   // the "lost" events' totals so far
  std::atomic<uint64_t> ullTicks_{0};
};

// ConfigureFault rebuilds these strings from its arguments. A key added here must also go into the
// OnlyFields list for "configure_fail" in the constructor, or a file that uses it is refused.
const char *const kConfigureKeys[] = {"0,4", "32,0", "0,3", "1,1", "256"};

ScenarioSource::ScenarioSource(const std::string &text) {
  // Find, Need and Array hand out pointers and references into this tree, which ends with the
  // constructor, so what the members keep are copies.
  json top;
  try {
    top = json::parse(text);
  } catch (const json::parse_error &e) {
    // Where the parser stopped, as line:column.
    size_t pos = e.byte == 0 ? 0 : std::min(static_cast<size_t>(e.byte - 1), text.size());
    size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(pos), '\n'));
    size_t nl = text.rfind('\n', pos == 0 ? 0 : pos - 1);
    size_t col = (nl == std::string::npos || pos == 0) ? pos + 1 : pos - nl;
    std::string what = e.what();
    // Cuts the library's own prefix with its position, since the place is already given. When no
    // such prefix is found, the message is kept whole.
    size_t at = what.find(": ", what.find("parse error"));
    if (at != std::string::npos) what = what.substr(at + 2);
    Fail(std::to_string(line) + ":" + std::to_string(col), "not valid JSON: " + what);
  }
  OnlyFields(top, "",
             {"timer_hz", "timer_start", "queue_size", "sleep", "work_ms", "groups", "events", "configure_fail"});
  ulHz_ = static_cast<ULONG>(UnsignedOr(top, "", "timer_hz", 1, 0xFFFFFFFF, 1000000));
  ullStart_ = UnsignedOr(top, "", "timer_start", 0, UINT64_MAX, 0);
  ulQueueSize_ = static_cast<ULONG>(UnsignedOr(top, "", "queue_size", kMinQueueSize, kMaxQueueSize, 65536));
  ulWorkMs_ = static_cast<ULONG>(UnsignedOr(top, "", "work_ms", 0, 3600000, 0));
  if (const json *p = Find(top, "sleep")) {
    std::string s = String(*p, "sleep");
    if (s != "real" && s != "virtual") Fail("sleep", "expected \"real\" or \"virtual\", not \"" + s + "\"");
    bVirtualSleep_ = s == "virtual";
  }
  if (const json *p = Find(top, "configure_fail")) {
    OnlyFields(*p, "configure_fail", {"0,4", "32,0", "0,3", "1,1", "256"});
    // The codes start at 1, because 0 is NO_ERROR and could not be told from no failure.
    for (const char *key : kConfigureKeys)
      if (const json *q = Find(*p, key))
        configureFail_[key] = static_cast<APIRET>(Unsigned(*q, Field("configure_fail", key), 1, 0xFFFFFFFF));
  }
  // Groups must come before events: ParseEvent looks its group up in groups_ for the counter
  // sizes. Either list may be absent, which leaves it empty.
  if (const json *p = Find(top, "groups")) {
    Array(*p, "groups");
    for (size_t i = 0; i < p->size(); ++i) ParseGroup((*p)[i], Index("groups", i));
  }
  // Each event keeps its place in the file until CheckTimeline has run, because only then are
  // mistakes between events found.
  std::vector<std::pair<std::string, Event>> events;
  if (const json *p = Find(top, "events")) {
    Array(*p, "events");
    for (size_t i = 0; i < p->size(); ++i) {
      std::string where = Index("events", i);
      events.emplace_back(where, ParseEvent((*p)[i], where));
    }
  }
  CheckTimeline(events);
  // Appending in file order gives events of one interval the same order that CheckTimeline
  // followed.
  for (auto &[where, ev] : events) timeline_[ev.ulInterval].push_back(std::move(ev));
  // Gives the clock its starting value before any interval has slept.
  ullTicks_.store(ullStart_, std::memory_order_release);
}

void ScenarioSource::ParseGroup(const json &j, const std::string &where) {
  OnlyFields(j, where, {"name", "group", "reserved0", "data", "counters", "values", "config_fail", "alias_fail"});
  GroupInfo grp;
  grp.def.name = String(Need(j, where, "name"), Field(where, "name"));
  std::string whereGroup = Field(where, "group");
  const json &jg = Need(j, where, "group");
  // The range below would refuse 0 as well; this only gives the reason. Values of another type
  // fall through to the type message there.
  if (jg.is_number_integer() && jg == 0) Fail(whereGroup, "group 0 is reserved (the walk starts at 0:0)");
  grp.def.usGroup = static_cast<USHORT>(Unsigned(jg, whereGroup, 1, 0xFFFF));
  if (groups_.count(grp.def.usGroup) != 0)
    Fail(whereGroup, "block id " + std::to_string(grp.def.usGroup) + ":0 is defined twice");
  grp.def.ulReserved0 = static_cast<ULONG>(UnsignedOr(j, where, "reserved0", 0, 0xFFFFFFFF, 0));
  grp.def.bData = BoolOr(j, where, "data", true);
  grp.def.rcAlias = static_cast<APIRET>(UnsignedOr(j, where, "alias_fail", 1, 0xFFFFFFFF, 0));
  grp.rcConfig = static_cast<APIRET>(UnsignedOr(j, where, "config_fail", 1, 0xFFFFFFFF, 0));
  std::string whereCounters = Field(where, "counters");
  const json &jc = Array(Need(j, where, "counters"), whereCounters);
  // Checked before the loop, which also bounds the sum of sizes: 4096 times 1024 is 4194304, far
  // from overflowing cbCounters.
  if (jc.size() > kMaxCounters)
    Fail(whereCounters,
         std::to_string(jc.size()) + " counters; a group may have at most " + std::to_string(kMaxCounters));
  for (size_t i = 0; i < jc.size(); ++i) {
    std::string w = Index(whereCounters, i);
    OnlyFields(jc[i], w, {"name", "kind", "size"});
    CounterDef c;
    const json *pName = Find(jc[i], "name");
    c.name = pName == nullptr ? std::string() : String(*pName, Field(w, "name"));
    c.ulKind = static_cast<ULONG>(Unsigned(Need(jc[i], w, "kind"), Field(w, "kind"), 0, 0xFFFFFFFF));
    c.usSize = static_cast<USHORT>(Unsigned(Need(jc[i], w, "size"), Field(w, "size"), 0, kMaxCounterSize));
    grp.cbCounters += c.usSize;
    grp.def.counters.push_back(std::move(c));
  }
  if (grp.cbCounters > kMaxGroupArea)
    Fail(whereCounters, "the counters take " + std::to_string(grp.cbCounters) + " bytes; a group's may take at most " +
                            std::to_string(kMaxGroupArea));
  // Charged before the area is allocated, so that a file cannot make the memory grow past the
  // limit first.
  Hold(where, grp.cbCounters);
  // Counters start at zero when the group gives no "values".
  grp.values.assign(grp.cbCounters, 0);
  if (const json *p = Find(j, "values")) {
    if (!grp.def.bData) Fail(Field(where, "values"), "a group without data (\"data\": false) has no values");
    grp.values = Values(*p, Field(where, "values"), grp);
  }
  // The group is registered only after its checks have passed, so groups_ never holds a half-read
  // one.
  groupOrder_.push_back(grp.def.usGroup);
  groups_.emplace(grp.def.usGroup, std::move(grp));
}

void ScenarioSource::Hold(const std::string &where, uint64_t cb) {
  // One charge is at most a group's 65536 bytes and the first excess throws, so the sum cannot
  // overflow. 1024 areas of that size are just allowed, and the next one fails.
  cbHeld_ += cb;
  if (cbHeld_ > kMaxHeldBytes)
    Fail(where, "the counter bytes of the groups, births and events so far pass " + std::to_string(kMaxHeldBytes) +
                    " (64 MiB), the most a scenario may hold");
}

// Checks what an event can show by itself and with its group. Whether an instance is alive is left
// to CheckTimeline, since the file may list events out of interval order.
Event ScenarioSource::ParseEvent(const json &j, const std::string &where) {
  OnlyFields(j, where, {"interval", "set", "birth", "death", "record", "lost"});
  Event ev;
  ev.ulInterval = Unsigned(Need(j, where, "interval"), Field(where, "interval"), 0, 0xFFFFFFFF);
  const char *const kinds[] = {"set", "birth", "death", "record", "lost"};
  int nKinds = 0;
  const char *kind = nullptr;
  for (const char *k : kinds)
    if (Find(j, k) != nullptr) {
      ++nKinds;
      kind = k;
    }
  // Past this line kind is not null and its field exists, which the lookup in the const object
  // below requires.
  if (nKinds != 1) Fail(where, "an event holds exactly one of set, birth, death, record, lost");
  const json &b = j[kind];
  std::string w = Field(where, kind);
  std::string s = kind;
  if (s == "lost") {
    // Names no block: the count goes to the source's health area.
    OnlyFields(b, w, {"events", "unfinished_ends", "unnumbered"});
    ev.kind = Event::Kind::Lost;
    ev.ullLost = Unsigned(Need(b, w, "events"), Field(w, "events"), 0, UINT32_MAX);
    ev.ullUnfinished = UnsignedOr(b, w, "unfinished_ends", 0, UINT32_MAX, 0);
    ev.ullUnnumbered = UnsignedOr(b, w, "unnumbered", 0, UINT32_MAX, 0);
    return ev;
  }
  if (s == "set") {
    OnlyFields(b, w, {"group", "instance", "values"});
    ev.kind = Event::Kind::Set;
  } else if (s == "birth") {
    OnlyFields(b, w, {"group", "instance", "text", "values", "data", "alias_fail"});
    ev.kind = Event::Kind::Birth;
  } else if (s == "death") {
    OnlyFields(b, w, {"group", "instance", "values"});
    ev.kind = Event::Kind::Death;
  } else {
    OnlyFields(b, w, {"entity", "group", "instance"});
    ev.kind = Event::Kind::Record;
    ev.ulEntity = static_cast<ULONG>(Unsigned(Need(b, w, "entity"), Field(w, "entity"), 0, 0xFFFFFFFF));
  }
  USHORT usGroup = static_cast<USHORT>(Unsigned(Need(b, w, "group"), Field(w, "group"), 1, 0xFFFF));
  // Leaving "instance" out means 0, the group's own block.
  USHORT usInstance = static_cast<USHORT>(UnsignedOr(b, w, "instance", 0, 0xFFFF, 0));
  ev.bid = MakeBid(usGroup, usInstance);
  auto git = groups_.find(usGroup);
  // Also makes sure that the later lookup with groups_.at in CheckTimeline cannot miss.
  if (git == groups_.end()) Fail(Field(w, "group"), "group " + std::to_string(usGroup) + " is not defined");
  const GroupInfo &grp = git->second;
  // A birth makes a data block; values are kept with the event.
  if (ev.kind == Event::Kind::Birth && usInstance != 0) Hold(w, grp.cbCounters);
  if (Find(b, "values") != nullptr) Hold(w, grp.cbCounters);

  if (ev.kind == Event::Kind::Birth) {
    // Instance 0 is the group itself, which exists from Load on. Its birth only queues a record,
    // so the fields that describe a new instance are refused and the kind becomes GroupBirth.
    if (usInstance == 0) {
      for (const char *k : {"text", "values", "data", "alias_fail"})
        if (Find(b, k) != nullptr) Fail(Field(w, k), "the birth of a group (instance 0) carries only its text block");
      ev.kind = Event::Kind::GroupBirth;
      return ev;
    }
    ev.inst.bid = ev.bid;
    ev.inst.bData = BoolOr(b, w, "data", true);
    ev.inst.rcAlias = static_cast<APIRET>(UnsignedOr(b, w, "alias_fail", 1, 0xFFFFFFFF, 0));
    if (const json *pt = Find(b, "text")) {
      std::string wt = Field(w, "text");
      Array(*pt, wt);
      for (size_t i = 0; i < pt->size(); ++i) {
        std::string we = Index(wt, i);
        OnlyFields((*pt)[i], we, {"name", "flags"});
        InstanceEntry e;
        const json *pName = Find((*pt)[i], "name");
        e.name = pName == nullptr ? std::string() : String(*pName, Field(we, "name"));
        e.ulFlags = static_cast<ULONG>(UnsignedOr((*pt)[i], we, "flags", 0, 0xFFFFFFFF, 0));
        ev.inst.text.push_back(std::move(e));
      }
    }
    if (const json *pv = Find(b, "values"); pv != nullptr && !ev.inst.bData)
      Fail(Field(w, "values"), "an instance without data (\"data\": false) has no values");
  }
  if (ev.kind == Event::Kind::Death && usInstance == 0) Fail(Field(w, "instance"), "a group (instance 0) does not die");
  // Values are optional for a birth and a death but required for a set. A record cannot have them,
  // because its field list above refuses them.
  if (const json *pv = Find(b, "values")) {
    ev.bValues = true;
    ev.values = Values(*pv, Field(w, "values"), grp);
  } else if (ev.kind == Event::Kind::Set) {
    Fail(w, "missing field \"values\"");
  }
  return ev;
}

void ScenarioSource::CheckTimeline(const std::vector<std::pair<std::string, Event>> &events) {
  std::vector<size_t> order(events.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indexes, not events, so each event stays with its place. Stability keeps file order
  // within an interval, as the timeline does: a death at interval 5 listed before its birth at
  // interval 3 is accepted.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return events[a].second.ulInterval < events[b].second.ulInterval; });
  // Starts empty, because the file's groups define no instances; each one needs a birth event.
  std::map<ULONG, bool> alive;  // live instances and whether they have data
  for (size_t i : order) {
    const auto &[where, ev] = events[i];
    std::string at = " at interval " + std::to_string(ev.ulInterval);
    switch (ev.kind) {
      case Event::Kind::Set: {
        bool bData;
        // A group's own block never dies, so only its data flag matters here.
        if (BidInstance(ev.bid) == 0) {
          bData = groups_.at(BidGroup(ev.bid)).def.bData;
        } else {
          auto it = alive.find(ev.bid);
          if (it == alive.end()) Fail(where + ".set", "instance " + Bid(ev.bid) + " is not alive" + at);
          bData = it->second;
        }
        if (!bData) Fail(where + ".set", "block " + Bid(ev.bid) + " has no data block");
        break;
      }
      case Event::Kind::Birth:
        if (alive.count(ev.bid) != 0) Fail(where + ".birth", "instance " + Bid(ev.bid) + " is already alive" + at);
        // Death erases the entry, so the same instance may be born again later, with or without
        // data.
        alive[ev.bid] = ev.inst.bData;
        break;
      case Event::Kind::Death: {
        auto it = alive.find(ev.bid);
        if (it == alive.end()) Fail(where + ".death", "instance " + Bid(ev.bid) + " is not alive" + at);
        // Final values are written to the data block before the death, so the block must exist.
        if (ev.bValues && !it->second) Fail(where + ".death.values", "instance " + Bid(ev.bid) + " has no data block");
        alive.erase(it);
        break;
      }
      case Event::Kind::Lost:
        // At load a process that only reads the groups would publish it.
        if (ev.ulInterval == 0) Fail(where + ".lost", "lost events at interval 0: no collection runs at load");
        break;
      case Event::Kind::GroupBirth:
      case Event::Kind::Record:
        // Interval 0 takes effect at load, before any queue is attached.
        if (ev.ulInterval == 0)
          Fail(where + (ev.kind == Event::Kind::Record ? ".record" : ".birth"),
               "a record at interval 0 would be lost: no queue is attached when the scenario loads");
        // Nothing asks whether the named instance is alive: a record may refer to any instance of
        // a defined group.
        break;
    }
  }
}

// A failing step is reported and the replay goes on with the next event.
void ScenarioSource::Apply(Store &store, const Event &ev) {
  APIRET rc = NO_ERROR;
  switch (ev.kind) {
    case Event::Kind::Set:
      rc = store.SetCounters(ev.bid, 0, ev.values.data(), static_cast<ULONG>(ev.values.size()));
      break;
    case Event::Kind::Birth:
      rc = store.Birth(ev.inst);
      // The store makes the new block with zero counters, so the event's values can be written
      // only after the birth.
      if (rc == NO_ERROR && ev.bValues)
        rc = store.SetCounters(ev.bid, 0, ev.values.data(), static_cast<ULONG>(ev.values.size()));
      break;
    case Event::Kind::GroupBirth:
      rc = store.GroupBirth(BidGroup(ev.bid));
      break;
    case Event::Kind::Death:
      // The values go in first because the death record carries the counters as they stand at that
      // moment. If writing them fails, the death is not attempted.
      if (ev.bValues) rc = store.SetCounters(ev.bid, 0, ev.values.data(), static_cast<ULONG>(ev.values.size()));
      if (rc == NO_ERROR) rc = store.Death(ev.bid);
      break;
    case Event::Kind::Record:
      store.QueueRecord(ev.ulEntity, ev.bid);
      break;
    case Event::Kind::Lost:
      // This call takes the event's own count, while the other two figures are passed as running
      // totals, hence the members that add them up.
      AddLostEvents(ev.ullLost);
      ullUnfinished_ += ev.ullUnfinished;
      ullUnnumbered_ += ev.ullUnnumbered;
      SetUnfinishedAndUnnumbered(ullUnfinished_, ullUnnumbered_);
      break;
  }
  if (rc != NO_ERROR)
    Diag(rc, "scenario: an event of block %s at interval %llu failed", Bid(ev.bid).c_str(),
         static_cast<unsigned long long>(ev.ulInterval));
}

void ScenarioSource::Load(Store &store) {
  for (USHORT usGroup : groupOrder_) {
    const GroupInfo &grp = groups_.at(usGroup);
    APIRET rc = store.DefineGroup(grp.def);
    // A group without data has no counter area, and SetCounters would return an error for it.
    if (rc == NO_ERROR && grp.def.bData)
      rc = store.SetCounters(MakeBid(usGroup, 0), 0, grp.values.data(), static_cast<ULONG>(grp.values.size()));
    if (rc != NO_ERROR) Diag(rc, "scenario: group %u cannot be set up", static_cast<unsigned>(usGroup));
  }
  // Runs after the loop, so that events of interval 0 find each group already defined, whatever
  // its place in the list.
  auto it = timeline_.find(0);
  if (it != timeline_.end())
    for (const Event &ev : it->second) Apply(store, ev);
}

void ScenarioSource::OnIntervalSleep(Store &store, ULONG msec, uint64_t ulIndex) {
  // Ticks from the total of the sleeps, so that rounding never adds up.
  // The interval's work, which follows its sleep, moves the clock too.
  ullElapsedMs_ += msec + ulWorkMs_;
  // Whole seconds convert exactly, and only the rest is rounded, which also keeps the product
  // small. At 1193182 Hz, three steps of 10 ms give 35795 ticks from the total of 30 ms; rounding
  // each step would give 35793.
  uint64_t ullTicks = ullStart_ + (ullElapsedMs_ / 1000) * ulHz_ + (ullElapsedMs_ % 1000) * ulHz_ / 1000;
  ullTicks_.store(ullTicks, std::memory_order_release);
  // The clock has already moved, so whatever reads it while these events are applied gets the new
  // time. Indexes start at 1, so the events of interval 0 are not applied again here.
  auto it = timeline_.find(ulIndex);
  if (it != timeline_.end())
    for (const Event &ev : it->second) Apply(store, ev);
}

// Finds the failure for one configuration call: 0, 4, 0 looks up "0,4". Combinations the file does
// not list give NO_ERROR.
APIRET ScenarioSource::ConfigureFault(ULONG ul1, ULONG ul2, ULONG ul3) {
  std::string key;
  if (ul1 == 256 && ul2 == 0) {
    key = "256";
  } else if (ul1 == 1 && ul2 == 1) {
    // For a group's own block its "config_fail" comes first. Without one, or for another instance
    // or an unknown group, the general "1,1" entry decides.
    if (BidInstance(ul3) == 0) {
      auto git = groups_.find(BidGroup(ul3));
      if (git != groups_.end() && git->second.rcConfig != 0) return git->second.rcConfig;
    }
    key = "1,1";
  } else {
    key = std::to_string(ul1) + "," + std::to_string(ul2);
    // The remaining keys describe calls whose third argument is 0; with any other value no failure
    // is injected.
    if (ul3 != 0) return NO_ERROR;
  }
  auto it = configureFail_.find(key);
  return it == configureFail_.end() ? NO_ERROR : it->second;
}

// The file's text, or a message saying why it cannot be read. A file
// larger than kMaxFileBytes is refused, also one without an end such as
// /dev/zero: at most one byte more than that is read.
bool ReadWhole(const std::string &path, std::string *ptext, std::string *perror, APIRET *prc) {
  int fd = RetryEintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) {
    *prc = FromErrno(errno, ERROR_FILE_NOT_FOUND);
    *perror = std::string("cannot open it: ") + strerror(errno);
    return false;
  }
  const std::string limit = std::to_string(kMaxFileBytes) + " bytes (32 MiB), the most a scenario file may hold";
  struct stat st {};
  bool bOk = true;
  // Refuses a large regular file before reading it. Other kinds, such as pipes and devices, have
  // no useful size, and a file may grow meanwhile, so the loop checks again.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    *prc = ERROR_INVALID_PARAMETER;
    *perror = "it is " + std::to_string(st.st_size) + " bytes; more than " + limit;
    bOk = false;
  }
  char buf[16384];
  while (bOk) {
    ssize_t n = RetryEintr([&] { return read(fd, buf, sizeof buf); });
    if (n < 0) {
      *prc = FromErrno(errno);
      *perror = std::string("cannot read it: ") + strerror(errno);
      bOk = false;
    } else if (n == 0) {
      // An empty file ends here with success and empty text, which the JSON parser then refuses.
      break;
    } else if (ptext->size() + static_cast<size_t>(n) > kMaxFileBytes) {
      *prc = ERROR_INVALID_PARAMETER;
      *perror = "it holds more than " + limit;
      bOk = false;
    } else {
      // Reached only when the chunk still fits, so the text never grows past kMaxFileBytes.
      ptext->append(buf, static_cast<size_t>(n));
    }
  }
  // A failed close is only reported; the text already read still counts.
  if (close(fd) != 0) Diag(FromErrno(errno), "scenario %s: close failed", path.c_str());
  return bOk;
}

// What a scenario that cannot be served leaves: no groups on the real
// clock, rather than the machine's counters that nobody asked for.
class EmptySource final : public Source {
 public:
  // The inherited defaults do the rest: real clock, real sleeps, the default queue size and no
  // configuration failures.
  void Load(Store &) override {}
  void OnIntervalSleep(Store &, ULONG, uint64_t) override {}
};

}  // namespace

// Never returns null: each failure caught here is reported and ends in an EmptySource, so the
// caller needs no error path of its own.
std::unique_ptr<Source> MakeScenarioSource(const std::string &path) {
  std::string text, error;
  APIRET rc = ERROR_INVALID_PARAMETER;
  if (!ReadWhole(path, &text, &error, &rc)) {
    Diag(rc, "scenario %s: %s; the facility has no groups", path.c_str(), error.c_str());
    return std::make_unique<EmptySource>();
  }
  try {
    // The constructor throws before an object exists, so a scenario with a mistake is never served
    // in part.
    return std::make_unique<ScenarioSource>(text);
  } catch (const ScenarioError &e) {
    Diag(ERROR_INVALID_PARAMETER, "scenario %s: %s: %s; the facility has no groups", path.c_str(), e.where.c_str(),
         e.what());
  } catch (const json::exception &e) {
    Diag(ERROR_INVALID_PARAMETER, "scenario %s: %s; the facility has no groups", path.c_str(), e.what());
  }
  return std::make_unique<EmptySource>();
}

}  // namespace host::perf
