// End to end, the machine's system-wide groups: the real os2kvt collects
// from the kernel (no scenario) and a client reads its streams, while this
// test reads the same kernel files itself right after each stream arrives.
// A stream's values are changes between two time stamps, so the sum over
// streams 2..K must lie between what the test saw change in the readings
// just inside and just outside those stamps. Each test runs once with the
// raw test client (kvtpeer, beside a daemon of the test's own) and once
// with the client library (kvtclient, which starts the daemon itself).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "daemon_e2e.h"
#include "os2.h"
#include "privatenet.h"
#include "pv.h"
#include "streamwalk.h"
#include "textblock.h"

namespace {

using namespace kvtdaemon;
namespace fs = std::filesystem;

// ---- The kernel's files, read here independently ---------------------------------

struct Reading {
  std::string stat, meminfo, vmstat, diskstats, netdev;
};

Reading ReadKernel() {
  return Reading{kvttest::ReadFile("/proc/stat"), kvttest::ReadFile("/proc/meminfo"), kvttest::ReadFile("/proc/vmstat"),
                 kvttest::ReadFile("/proc/diskstats"), kvttest::ReadFile("/proc/thread-self/net/dev")};
}

// The numbers after the line's first word (after "name:" for net/dev), of
// the first line whose first word is key.
std::vector<uint64_t> LineOf(const std::string &text, const std::string &key, int skip = 0) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<std::string> words;
    std::string w;
    while (ls >> w) words.push_back(w);
    if (static_cast<int>(words.size()) <= skip || words[skip] != key) continue;
    std::vector<uint64_t> v;
    for (size_t i = skip + 1; i < words.size() && isdigit(static_cast<unsigned char>(words[i][0])); ++i)
      v.push_back(std::stoull(words[i]));
    return v;
  }
  return {};
}

uint64_t Jiffies(uint64_t j) { return j * 1000000 / static_cast<uint64_t>(sysconf(_SC_CLK_TCK)); }

std::vector<uint64_t> CpuTicks(const Reading &r, const std::string &key = "cpu") {
  std::vector<uint64_t> v = LineOf(r.stat, key);
  v.resize(8);
  for (uint64_t &x : v) x = Jiffies(x);
  return v;
}

size_t OnlineCpus(const Reading &r) {
  size_t n = 0;
  for (int i = 0; i < 4096; ++i)
    if (!LineOf(r.stat, "cpu" + std::to_string(i)).empty()) ++n;
  return n;
}

uint64_t MemKb(const Reading &r, const std::string &key) {
  std::vector<uint64_t> v = LineOf(r.meminfo, key + ":");
  return v.empty() ? 0 : v[0];
}

// Sums over the interfaces other than lo, in the group's order.
std::vector<uint64_t> NetSums(const Reading &r) {
  std::vector<uint64_t> sums(8, 0);
  std::istringstream in(r.netdev);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    size_t colon = line.find(':');
    if (n <= 2 || colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name == "lo") continue;
    std::istringstream ls(line.substr(colon + 1));
    std::vector<uint64_t> f(16);
    for (uint64_t &x : f) ls >> x;
    const int slots[] = {0, 1, 2, 3, 8, 9, 10, 11};
    for (int i = 0; i < 8; ++i) sums[i] += f[slots[i]];
  }
  return sums;
}

// ---- Layouts from this process's own walk, and the streams decoded -------------

struct Counter {
  std::string name;
  ULONG ulKind;
};

std::map<USHORT, std::pair<std::string, std::vector<Counter>>> Layouts() {
  std::map<USHORT, std::pair<std::string, std::vector<Counter>>> out;
  for (const kvttest::TextFields &t : kvttest::GroupTextBlocks()) {
    EXPECT_EQ(t.fault, "") << "group " << t.usGroup;
    std::vector<Counter> counters;
    for (const kvttest::TextEntry &e : t.entries) counters.push_back(Counter{e.name, e.ulFlags});
    out[t.usGroup] = {t.group, counters};
  }
  return out;
}

// Bytes a counter kind takes in a data record.
size_t StreamBytes(ULONG ulKind) {
  switch (ulKind) {
    case 0:
    case 1:
    case 4:
    case 6:
    case 7:
    case 8:
    case 9:
      return 4;
    case 2:
      return 8;
    default:
      return 0;
  }
}

struct Decoded {
  uint32_t ulTicks = 0;
  std::vector<std::pair<uint32_t, uint32_t>> births;             // (type, bid)
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> data;  // (type, words)
  std::vector<uint32_t> Words(uint32_t usType, size_t nth = 0) const {
    for (const auto &[t, w] : data)
      if (t == usType && nth-- == 0) return w;
    return {};
  }
  size_t Count(uint32_t usType) const {
    size_t n = 0;
    for (const auto &d : data) n += d.first == usType;
    return n;
  }
};

// A data record's ULONGs, from the group's layout in this process's walk.
size_t LayoutValues(const std::map<USHORT, std::pair<std::string, std::vector<Counter>>> &layouts, uint16_t usGroup) {
  auto it = layouts.find(usGroup);
  if (it == layouts.end()) return kvttest::kNoSuchGroup;
  size_t cb = 0;
  for (const Counter &c : it->second.second) cb += StreamBytes(c.ulKind);
  return cb / 4;
}

Decoded Decode(const Bytes &s, const std::map<USHORT, std::pair<std::string, std::vector<Counter>>> &layouts) {
  Decoded d;
  kvttest::StreamRecords w = kvttest::WalkStream(s, [&](uint16_t us) { return LayoutValues(layouts, us); });
  EXPECT_EQ(w.fault, "");
  d.ulTicks = w.ulTicks;
  for (const kvttest::StreamRecord &r : w.records) {
    if (r.usCode == KVT_REC_BIRTH)
      d.births.push_back({r.usGroup, r.ulBid});
    else if (r.usCode != KVT_REC_DEATH)
      d.data.push_back({r.usCode, r.values});
  }
  return d;
}

// ---- One collection, read beside the kernel's files -----------------------------

enum class Via { kPeer, kLibrary };

struct Collected {
  std::vector<Decoded> streams;   // streams[s - 1] is stream s
  std::vector<Reading> readings;  // readings[0] before the start, readings[s] right after stream s
  std::string console;            // the daemon's standard output (kPeer only)
};

class Machine : public Daemon, public testing::WithParamInterface<Via> {
 protected:
  // Collects the groups at a 1-second interval for nStreams streams; after
  // reading 1 (so inside the stamps of streams 2 and later) runs work.
  Collected Collect(const std::vector<std::string> &groups, int nStreams, const std::function<void()> &work = {}) {
    Collected c;
    layouts_ = Layouts();
    std::vector<std::string> steps;
    std::string program;
    if (GetParam() == Via::kPeer) {
      Launch(json(), {}, {"KVT_SCENARIO="});
      program = "kvtpeer";
      steps = {"open", "start", "1", std::to_string(groups.size())};
    } else {
      program = "kvtclient";
      steps = {"init", "start", "1", std::to_string(groups.size())};
    }
    steps.insert(steps.end(), groups.begin(), groups.end());
    steps.push_back(GetParam() == Via::kPeer ? "streams" : "read");
    steps.push_back(std::to_string(nStreams));
    steps.push_back("stop");
    c.readings.push_back(ReadKernel());
    kvttest::Peer peer(kvttest::HelperPath(program), steps, {"KVT_SCENARIO="});
    for (int s = 1; s <= nStreams; ++s) {
      std::string tag = "stream " + std::to_string(s) + " ";
      if (!kvttest::WaitUntil([&] { return peer.child.Out().find(tag) != std::string::npos; },
                              std::chrono::seconds(20))) {
        ADD_FAILURE() << "no stream " << s << ":\n" << peer.child.Out() << peer.child.Err();
        return c;
      }
      c.readings.push_back(ReadKernel());
      if (s == 1 && work) work();
    }
    int code = peer.End();
    EXPECT_EQ(SanitizerReports(peer.child.Err()), "") << program;
    Session session = Parse(code, peer.child.Out());
    EXPECT_EQ(code, 0) << session.Shown() << peer.child.Err();
    for (const Bytes &b : session.streams) c.streams.push_back(Decode(b, layouts_));
    EXPECT_EQ(c.streams.size(), static_cast<size_t>(nStreams)) << session.Shown();
    if (GetParam() == Via::kPeer) c.console = Console();
    return c;
  }

  // The group of this process's walk with that name, or 0.
  USHORT GroupNamed(const std::string &name) {
    for (const auto &[us, g] : Layouts())
      if (g.first == name) return us;
    return 0;
  }

  std::map<USHORT, std::pair<std::string, std::vector<Counter>>> layouts_;
};

// Sum of word i over streams 2..K (64 bits: each change fits 32).
uint64_t Sum(const Collected &c, uint32_t usType, size_t i, size_t nth = 0) {
  uint64_t ull = 0;
  for (size_t s = 1; s < c.streams.size(); ++s) {
    std::vector<uint32_t> w = c.streams[s].Words(usType, nth);
    if (i < w.size()) ull += w[i];
  }
  return ull;
}

// What the test saw change for a counter that only grows: the least (from
// reading 1 to reading K-1, both inside the stamps) and the most (from
// reading 0 to reading K, both outside).
struct Bracket {
  uint64_t lo, hi;
};
template <class F>
Bracket Seen(const Collected &c, F value) {
  size_t k = c.readings.size() - 1;
  return Bracket{value(c.readings[k - 1]) - value(c.readings[1]), value(c.readings[k]) - value(c.readings[0])};
}

#define EXPECT_WITHIN(v, b, what)                                                  \
  do {                                                                             \
    uint64_t ullV = (v);                                                           \
    Bracket br = (b);                                                              \
    EXPECT_TRUE(ullV >= br.lo && ullV <= br.hi)                                    \
        << (what) << ": " << ullV << " not in [" << br.lo << ", " << br.hi << "]"; \
  } while (0)

const char *const kCpuNames[] = {"user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal"};

TEST_P(Machine, CpuTimesMatchProcStatAndAddUpToTheElapsedTime) {
  const int kStreams = 4;
  Collected c = Collect({"CPU"}, kStreams);
  ASSERT_EQ(c.streams.size(), static_cast<size_t>(kStreams));
  size_t ncpu = OnlineCpus(c.readings[0]);
  // Stream 1 announces the group and one instance per online processor.
  std::vector<std::pair<uint32_t, uint32_t>> births = c.streams[0].births;
  ASSERT_EQ(births.size(), 1 + ncpu);
  EXPECT_EQ(births[0], (std::pair<uint32_t, uint32_t>{3, 0}));
  for (size_t i = 1; i < births.size(); ++i) EXPECT_EQ(births[i].second, Bid(3, static_cast<uint32_t>(i)));
  for (int f = 0; f < 8; ++f)
    EXPECT_WITHIN(Sum(c, 3, f), Seen(c, [f](const Reading &r) { return CpuTicks(r)[f]; }), kCpuNames[f]);
  EXPECT_WITHIN(Sum(c, 3, 8), Seen(c, [](const Reading &r) { return LineOf(r.stat, "intr").at(0); }), "interrupts");
  EXPECT_WITHIN(Sum(c, 3, 9), Seen(c, [](const Reading &r) { return LineOf(r.stat, "ctxt").at(0); }), "ctxt");
  const uint64_t ullJiffy = Jiffies(1);
  for (size_t s = 1; s < c.streams.size(); ++s) {
    const Decoded &d = c.streams[s];
    // The group first, then each processor that changed (each does: time passes).
    ASSERT_EQ(d.Count(3), 1 + ncpu) << "stream " << s + 1;
    std::vector<uint32_t> group = d.Words(3);
    uint64_t ullAll = 0;
    for (int f = 0; f < 8; ++f) ullAll += group[f];
    // Every processor's time adds up to the stream's elapsed ticks: the
    // counters were read at the stamp's moment. Allowed: a jiffy at each end
    // per processor, and a skew of up to 50 ms at each stamp.
    double dExpected = double(d.ulTicks) * double(ncpu);
    EXPECT_NEAR(double(ullAll), dExpected, 0.03 * dExpected + double(ncpu) * (2.0 * ullJiffy + 2 * 50000.0))
        << "stream " << s + 1;
    for (int f = 0; f < 8; ++f) {
      uint64_t ullCpus = 0;
      for (size_t i = 1; i <= ncpu; ++i) ullCpus += d.Words(3, i).at(f);
      EXPECT_NEAR(double(ullCpus), double(group[f]), 2.0 * ncpu * ullJiffy) << kCpuNames[f] << " stream " << s + 1;
    }
  }
  // Each processor's own line, over the streams.
  for (size_t i = 1; i <= ncpu; ++i) {
    std::string key = "cpu" + std::to_string(i - 1);
    EXPECT_WITHIN(Sum(c, 3, 3, i), Seen(c, [&](const Reading &r) { return CpuTicks(r, key)[3]; }), key + " idle");
  }
  if (GetParam() == Via::kPeer) {
    EXPECT_NE(c.console.find("idletmr="), std::string::npos);
  }
}

TEST_P(Machine, MemoryLevelsAndPagingMatchMeminfoAndVmstat) {
  const int kStreams = 3;
  Collected c = Collect({"MEM"}, kStreams);
  ASSERT_EQ(c.streams.size(), static_cast<size_t>(kStreams));
  for (size_t s = 0; s < c.streams.size(); ++s) {
    // MEM is reported in every stream, as levels.
    ASSERT_EQ(c.streams[s].Count(5), 1u) << "stream " << s + 1;
    std::vector<uint32_t> w = c.streams[s].Words(5);
    const Reading &before = c.readings[s], &after = c.readings[s + 1];
    EXPECT_EQ(w[0], MemKb(after, "MemTotal"));
    EXPECT_EQ(w[5], MemKb(after, "SwapTotal"));
    // Levels that move: near both readings around the stamp.
    const uint64_t ullSlack = MemKb(after, "MemTotal") / 20;
    const char *const keys[] = {"MemFree", "MemAvailable", "Buffers", "Cached", "SwapTotal", "SwapFree", "Dirty"};
    const size_t slots[] = {1, 2, 3, 4, 5, 6, 7};
    for (size_t k = 0; k < 7; ++k) {
      uint64_t a = MemKb(before, keys[k]), b = MemKb(after, keys[k]);
      EXPECT_GE(w[slots[k]] + ullSlack, std::min(a, b)) << keys[k];
      EXPECT_LE(w[slots[k]], std::max(a, b) + ullSlack) << keys[k];
    }
  }
  const char *const vm[] = {"pgfault", "pgmajfault", "pgpgin", "pgpgout", "pswpin", "pswpout"};
  for (int i = 0; i < 6; ++i)
    EXPECT_WITHIN(Sum(c, 5, 8 + i), Seen(c, [&](const Reading &r) { return LineOf(r.vmstat, vm[i]).at(0); }), vm[i]);
}

// The whole disk that holds dir, by /sys/dev/block: a partition's parent.
std::string DiskOf(const std::string &dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return "";
  std::string sys = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  std::error_code ec;
  fs::path real = fs::canonical(sys, ec);
  if (ec) return "";
  if (fs::exists(real / "partition")) real = real.parent_path();
  return real.filename().string();
}

// Writes cb bytes to a new file in dir so that they reach the disk before
// the call returns: O_DIRECT where the file system takes it, and fsync.
void WriteThrough(const std::string &dir, size_t cb) {
  std::string path = dir + "/written";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT, 0600);
  if (fd < 0) fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << strerror(errno);
  void *pv = nullptr;
  ASSERT_EQ(posix_memalign(&pv, 4096, 1 << 20), 0);
  memset(pv, 0x5A, 1 << 20);
  for (size_t done = 0; done < cb; done += 1 << 20) ASSERT_EQ(write(fd, pv, 1 << 20), 1 << 20) << strerror(errno);
  EXPECT_EQ(fsync(fd), 0);
  close(fd);
  free(pv);
}

TEST_P(Machine, DiskCountersMatchDiskstatsAfterAKnownWrite) {
  std::string dir = kvttest::TempDir();
  std::string disk = DiskOf(dir);
  USHORT usGroup = 0;
  for (const auto &[us, g] : Layouts())
    if (g.first.rfind("DISK ", 0) == 0 && !g.second.empty() && g.second[0].name == disk + " reads") usGroup = us;
  if (usGroup == 0) GTEST_SKIP() << "the test's directory is on no whole disk of the DISK groups (" << disk << ")";
  const size_t kBytes = 8 << 20;
  const int kStreams = 4;
  Collected c = Collect({Layouts().at(usGroup).first}, kStreams, [&] { WriteThrough(dir, kBytes); });
  ASSERT_EQ(c.streams.size(), static_cast<size_t>(kStreams));
  auto field = [&](int i) { return [&, i](const Reading &r) { return LineOf(r.diskstats, disk, 2).at(i); }; };
  // Counts: reads, merged, sectors read, (time), writes, merged, sectors written.
  const std::pair<size_t, int> counts[] = {{0, 0}, {1, 1}, {2, 2}, {4, 4}, {5, 5}, {6, 6}};
  for (auto [word, f] : counts)
    EXPECT_WITHIN(Sum(c, usGroup, word), Seen(c, field(f)), layouts_[usGroup].second[word].name);
  // The write is in: at least its sectors, between the stamps.
  EXPECT_GE(Sum(c, usGroup, 6), kBytes / 512);
  // Times in ticks of a microsecond from milliseconds.
  auto ms = [&](int i) { return [&, i](const Reading &r) { return LineOf(r.diskstats, disk, 2).at(i) * 1000; }; };
  EXPECT_WITHIN(Sum(c, usGroup, 3), Seen(c, ms(3)), "time reading");
  EXPECT_WITHIN(Sum(c, usGroup, 7), Seen(c, ms(7)), "time writing");
  EXPECT_WITHIN(Sum(c, usGroup, 8), Seen(c, ms(9)), "time busy");
  // The queue: weighted time, plus each reading's requests in flight counted
  // on to its stamp (at most a few ms each).
  Bracket weighted = Seen(c, ms(10));
  uint64_t ullInFlight = 0;
  for (size_t s = 1; s < c.streams.size(); ++s) {
    std::vector<uint32_t> w = c.streams[s].Words(usGroup);  // none when nothing moved
    if (w.size() > 10) ullInFlight += w[10];
  }
  uint64_t ullSlack = (ullInFlight + 1) * 20000;
  uint64_t ullQueue = Sum(c, usGroup, 9);
  EXPECT_TRUE(ullQueue + ullSlack >= weighted.lo && ullQueue <= weighted.hi + ullSlack)
      << ullQueue << " not near [" << weighted.lo << ", " << weighted.hi << "]";
}

// Traffic that crosses a veth pair of the test's own: each datagram goes
// out through the near end and its echo comes back in, so both directions
// of the sums move by known amounts, and nothing leaves the machine.
TEST_P(Machine, NetworkSumsMatchNetDevOverAVethPairOfTheTestsOwn) {
  kvtnet::PrivateNetwork net;
  if (!net.Why().empty()) GTEST_SKIP() << net.Why();
  const int kDatagrams = 200;
  const size_t kBytes = 1000;
  const int kStreams = 3;
  int nEchoed = 0;
  Collected c = Collect({"NETWKST"}, kStreams, [&] { nEchoed = net.Exchange(kDatagrams, kBytes); });
  ASSERT_EQ(c.streams.size(), static_cast<size_t>(kStreams));
  ASSERT_EQ(nEchoed, kDatagrams);
  const char *const names[] = {"rx bytes", "rx packets", "rx errors", "rx drops",
                               "tx bytes", "tx packets", "tx errors", "tx drops"};
  for (int i = 0; i < 8; ++i)
    EXPECT_WITHIN(Sum(c, 55, i), Seen(c, [i](const Reading &r) { return NetSums(r)[i]; }), names[i]);
  EXPECT_GE(Sum(c, 55, 5), static_cast<uint64_t>(kDatagrams)) << "tx packets";
  EXPECT_GE(Sum(c, 55, 4), static_cast<uint64_t>(kDatagrams) * kBytes) << "tx bytes";
  EXPECT_GE(Sum(c, 55, 1), static_cast<uint64_t>(kDatagrams)) << "rx packets";
  EXPECT_GE(Sum(c, 55, 0), static_cast<uint64_t>(kDatagrams) * kBytes) << "rx bytes";
}

// A later collection of the same daemon compares its first stream with the
// counters as they were when it started, not as the previous one left them.
TEST_F(Machine, ALaterCollectionsFirstStreamCoversOnlyItsOwnInterval) {
  layouts_ = Layouts();
  Launch(json(), {}, {"KVT_SCENARIO="});
  Session session = Client({"open", "start", "1", "1", "CPU", "streams", "2", "stop", "quiet", "3000", "start", "1",
                            "1", "CPU", "streams", "1", "stop"});
  ASSERT_EQ(session.code, 0) << session.Shown();
  ASSERT_EQ(session.streams.size(), 3u) << session.Shown();
  size_t ncpu = OnlineCpus(ReadKernel());
  for (size_t s : {size_t(1), size_t(2)}) {
    Decoded d = Decode(session.streams[s], layouts_);
    std::vector<uint32_t> group = d.Words(3);
    ASSERT_EQ(group.size(), 10u) << "stream " << s + 1;
    uint64_t ullAll = 0;
    for (int f = 0; f < 8; ++f) ullAll += group[f];
    // The processors' time in the stream is its own elapsed time, not the
    // 3 s pause on top of it.
    double dExpected = double(d.ulTicks) * double(ncpu);
    EXPECT_NEAR(double(ullAll), dExpected, 0.1 * dExpected + double(ncpu) * 120000.0) << "stream " << s + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, Machine, testing::Values(Via::kPeer, Via::kLibrary),
                         [](const testing::TestParamInfo<Via> &param) {
                           return param.param == Via::kPeer ? "RawClient" : "ClientLibrary";
                         });

}  // namespace
