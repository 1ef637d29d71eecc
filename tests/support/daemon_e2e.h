// What the daemon's end-to-end tests share: the daemon run in the test's
// namespace, the kvtpeer client and what it printed, the service trace, and
// the records of a delta stream built from their parts.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace kvtdaemon {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;
using kvttest::Child;

inline constexpr char kWaiting[] = "\nwaiting for a client request ....\n";
inline constexpr uint32_t kEnd = 0xFFFF;

// ---- Bytes and hex --------------------------------------------------------

// Builds little-endian records.
struct Out {
  Bytes b;
  Out &U16(uint32_t v) {
    for (int i = 0; i < 2; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Out &U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Out &Sz(const std::string &s) {  // with its NUL
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return *this;
  }
  Out &Add(const Bytes &more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
  }
};

inline uint32_t Le32(const Bytes &b, size_t off) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(off + i < b.size() ? b[off + i] : 0) << (8 * i);
  return v;
}

// Hex digits in pairs; spaces between them are for the reader.
inline Bytes FromHex(const std::string &hex) {
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  Bytes b;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return b;
}

inline std::string ToHex(const Bytes &b, size_t from = 0, size_t cb = SIZE_MAX) {
  std::string s;
  char sz[3];
  for (size_t i = from; i < b.size() && i - from < cb; ++i) {
    snprintf(sz, sizeof sz, "%02x", b[i]);
    s += sz;
  }
  return s;
}

// Equal bytes; otherwise where they part, with a little of each around it.
inline testing::AssertionResult Same(const Bytes &got, const Bytes &want) {
  if (got == want) return testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  size_t from = at < 16 ? 0 : at - 16;
  return testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                     << " were due, first difference at " << at << "\n   got from " << from << ": "
                                     << ToHex(got, from, 48) << "\n  want from " << from << ": "
                                     << ToHex(want, from, 48);
}

// A stream: its length, the elapsed ticks, the records, the end marker.
inline Bytes Stream(uint32_t ulTicks, const Bytes &records) {
  Out o;
  o.U32(static_cast<uint32_t>(10 + records.size())).U32(ulTicks).Add(records).U16(kEnd);
  return o.b;
}

inline Bytes GroupBirth(uint32_t usRecType) { return Out().U16(1).U16(usRecType).U32(0).b; }

inline uint32_t Bid(uint32_t usGroup, uint32_t usInstance) { return usGroup << 16 | usInstance; }

// The birth of a THD (4) or FIL (6) instance with its name area.
inline Bytes NamedBirth(uint32_t usRecType, uint32_t bid, const std::string &name, uint32_t pid, uint32_t tid,
                        const std::string &path = "") {
  Out area;
  if (!name.empty()) area.Sz(name);
  area.U32(pid).U32(tid);
  if (usRecType == 6 && !path.empty()) area.Sz(path);
  area.b.push_back(0);
  return Out().U16(1).U16(usRecType).U32(bid).U32(static_cast<uint32_t>(area.b.size())).Add(area.b).b;
}

inline Bytes Death(uint32_t usRecType, uint32_t bid, uint32_t pid, uint32_t tid) {
  return Out().U16(2).U16(usRecType).U32(bid).U32(pid).U32(tid).b;
}

inline Bytes Data(uint32_t usRecType, const Bytes &values) { return Out().U16(usRecType).Add(values).b; }
inline Bytes NamedData(uint32_t usRecType, uint32_t bid, uint32_t pid, uint32_t tid, const Bytes &values) {
  return Out().U16(usRecType).U32(bid).U32(pid).U32(tid).Add(values).b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// ---- Scenarios ----------------------------------------------------------------

struct Counter {
  uint32_t ulKind;  // the counter kind of its text-block entry
  uint16_t usSize;  // its bytes in the counter area
};

inline json Group(const std::string &name, int usGroup, const std::vector<Counter> &counters) {
  json jc = json::array();
  for (const Counter &c : counters) jc.push_back({{"kind", c.ulKind}, {"size", c.usSize}});
  return {{"name", name}, {"group", usGroup}, {"counters", jc}};
}

inline json Event(int interval, const char *kind, json body) {
  return {{"interval", interval}, {kind, std::move(body)}};
}

inline json SetEvent(int interval, int usGroup, int usInstance, json values) {
  return Event(interval, "set", {{"group", usGroup}, {"instance", usInstance}, {"values", std::move(values)}});
}

// A birth with its text entries as (name, flags).
inline json BirthEvent(int interval, int usGroup, int usInstance,
                       const std::vector<std::pair<std::string, uint32_t>> &text) {
  json jt = json::array();
  for (const auto &[name, flags] : text) jt.push_back({{"name", name}, {"flags", flags}});
  return Event(interval, "birth", {{"group", usGroup}, {"instance", usInstance}, {"text", jt}});
}

inline json DeathEvent(int interval, int usGroup, int usInstance) {
  return Event(interval, "death", {{"group", usGroup}, {"instance", usInstance}});
}

inline json Scenario(json groups, json events = json::array()) {
  return {{"sleep", "virtual"}, {"groups", std::move(groups)}, {"events", std::move(events)}};
}

// ---- The daemon and its client -----------------------------------------------

struct Entry {  // one line of the service trace
  std::string pid, tid, msg, rc, text;
};

inline std::vector<Entry> TraceEntries() {
  std::vector<Entry> entries;
  // A trace past KVT_TRACE_MAX_BYTES goes on from its rotated older half.
  std::string path = std::string(getenv("KVT_TRACE_DIR")) + "/os2kvt.trc";
  std::istringstream in(kvttest::ReadFile(path + ".1") + kvttest::ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string date, time, pid, tid, msg, rc;
    ls >> date >> time >> pid >> tid >> msg >> rc;
    std::string text;
    std::getline(ls, text);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    entries.push_back({pid.substr(4), tid.substr(4), msg.substr(4), rc.substr(3), text});
  }
  return entries;
}

// What a kvtpeer run printed.
struct Session {
  int code = -1;
  std::string out;
  std::vector<Bytes> streams;  // "stream N <hex>", in order
  std::vector<Bytes> buffers;  // "buffer <hex>"
  std::vector<unsigned long> replies;
  // The output with long lines cut, for messages.
  std::string Shown() const {
    std::istringstream in(out);
    std::string line, s;
    while (std::getline(in, line)) s += (line.size() > 120 ? line.substr(0, 120) + "..." : line) + "\n";
    return s;
  }
};

inline Session Parse(int code, const std::string &out) {
  Session s;
  s.code = code;
  s.out = out;
  std::istringstream in(out);
  std::string word;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    ls >> word;
    if (word == "stream") {
      std::string n, hex;
      ls >> n >> hex;
      s.streams.push_back(FromHex(hex));
    } else if (word == "buffer") {
      std::string hex;
      ls >> hex;
      s.buffers.push_back(FromHex(hex));
    } else if (word == "reply") {
      unsigned long ul = 0;
      ls >> ul;
      s.replies.push_back(ul);
    }
  }
  return s;
}

// The lines of a sanitizer's report in a process's standard error.
inline std::string SanitizerReports(const std::string &err) {
  std::istringstream in(err);
  std::string line, s;
  while (std::getline(in, line))
    if (line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos)
      s += line + "\n";
  return s;
}

// Waits for a daemon or client process to end by itself: its exit code. A
// sanitizer's report in its standard error fails the test.
inline int WaitEnd(Child &c) {
  std::string err = c.errPath;
  int code = kvttest::ExitCode(kvttest::WaitChild(c, std::chrono::seconds(20)));
  EXPECT_EQ(SanitizerReports(kvttest::ReadFile(err)), "") << "in " << err;
  return code;
}

inline Session Client(const std::vector<std::string> &steps) {
  kvttest::Peer peer(kvttest::HelperPath("kvtpeer"), steps);
  // As long as the peer's own first-stream wait and a few streams after it.
  int code = peer.End(std::chrono::seconds(110));
  EXPECT_EQ(SanitizerReports(peer.child.Err()), "") << "kvtpeer";
  return Parse(code, peer.child.Out());
}

inline size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Whether the texts appear in this order.
inline testing::AssertionResult InOrder(const std::string &text, const std::vector<std::string> &parts) {
  size_t at = 0;
  for (const std::string &p : parts) {
    size_t found = text.find(p, at);
    if (found == std::string::npos)
      return testing::AssertionFailure() << "\"" << p << "\" missing after offset " << at << " in:\n" << text;
    at = found + p.size();
  }
  return testing::AssertionSuccess();
}

class Daemon : public testing::Test {
 protected:
  void TearDown() override {
    if (daemon_.pid > 0) End();
  }

  // Starts os2kvt in a fresh directory with the scenario and waits until it serves.
  void Launch(const json &scenario, const std::vector<std::string> &args = {},
              const std::vector<std::string> &env = {}) {
    dir_ = kvttest::TempDir();
    std::vector<std::string> argv{kvttest::BinPath("os2kvt")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envAll{"KVT_SCENARIO=" + kvttest::WriteFile(dir_, "scenario.json", scenario.dump())};
    envAll.insert(envAll.end(), env.begin(), env.end());
    daemon_ = kvttest::Spawn(argv, envAll, dir_);
    ASSERT_TRUE(kvttest::WaitOutput(daemon_, kWaiting)) << daemon_.Out() << daemon_.Err();
  }

  // Ends it as the client library does; the exit code (128 + signal).
  int End() {
    if (daemon_.pid <= 0) return -1;
    kill(daemon_.pid, SIGTERM);
    return Ended();
  }

  // Waits until it has ended by itself; the exit code.
  int Ended() { return WaitEnd(daemon_); }

  std::string Console() const { return daemon_.Out(); }
  std::string Pid() const { return std::to_string(daemon_.pid); }

  // The daemon's trace entries (of this process alone).
  std::vector<Entry> Trace(const std::string &pid) const {
    std::vector<Entry> mine;
    for (Entry &e : TraceEntries())
      if (e.pid == pid) mine.push_back(e);
    return mine;
  }
  static std::string Texts(const std::vector<Entry> &entries) {
    std::string s;
    for (const Entry &e : entries) s += "msg=" + e.msg + " rc=" + e.rc + " " + e.text + "\n";
    return s;
  }

  Child daemon_;
  std::string dir_;
};

}  // namespace kvtdaemon
