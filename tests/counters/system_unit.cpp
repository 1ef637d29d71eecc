// The system-wide groups of the machine source against recorded snapshots
// of this machine's /proc (fixtures/rootN) and against small edited copies:
// the parsers' values, the groups' layouts and counter bytes, processors
// that go and come, damaged files, the disk queue's encoding, and one
// replay through the facility's own calls.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "counters/linux/sysparse.h"
#include "counters/linux/syspart.h"
#include "counters/store.h"
#include "hostdiag.h"
#include "kvtcoding.h"
#include "os2.h"
#include "pv.h"
#include "support.h"
#include "textblock.h"

// The parsed structures compared whole: every field, named, so that a
// failure shows the whole value. (ADL finds these beside the structures.)
namespace host::perf::lnx {

using Named = std::vector<std::pair<std::string, uint64_t>>;

inline Named Fields(const CpuTimes &t) {
  return {{"user", t.user},     {"nice", t.nice}, {"system", t.system},   {"idle", t.idle},
          {"iowait", t.iowait}, {"irq", t.irq},   {"softirq", t.softirq}, {"steal", t.steal}};
}
inline Named Fields(const MemInfo &m) {
  return {{"total", m.total},   {"free", m.free},           {"available", m.available}, {"buffers", m.buffers},
          {"cached", m.cached}, {"swapTotal", m.swapTotal}, {"swapFree", m.swapFree},   {"dirty", m.dirty}};
}
inline Named Fields(const VmInfo &v) {
  return {{"pgfault", v.pgfault}, {"pgmajfault", v.pgmajfault}, {"pgpgin", v.pgpgin},
          {"pgpgout", v.pgpgout}, {"pswpin", v.pswpin},         {"pswpout", v.pswpout}};
}
inline Named Fields(const DiskLine &d) {
  return {{"major", d.uMajor},
          {"minor", d.uMinor},
          {"reads", d.reads},
          {"readsMerged", d.readsMerged},
          {"sectorsRead", d.sectorsRead},
          {"msReading", d.msReading},
          {"writes", d.writes},
          {"writesMerged", d.writesMerged},
          {"sectorsWritten", d.sectorsWritten},
          {"msWriting", d.msWriting},
          {"inFlight", d.inFlight},
          {"msBusy", d.msBusy},
          {"msWeighted", d.msWeighted}};
}
inline Named Fields(const NetCounts &c) {
  return {{"rxBytes", c.rxBytes}, {"rxPackets", c.rxPackets}, {"rxErrors", c.rxErrors}, {"rxDrops", c.rxDrops},
          {"txBytes", c.txBytes}, {"txPackets", c.txPackets}, {"txErrors", c.txErrors}, {"txDrops", c.txDrops}};
}

inline void PrintFields(const Named &fields, std::ostream *pos) {
  const char *pszSep = "{";
  for (const auto &[name, ull] : fields) {
    *pos << pszSep << name << " " << ull;
    pszSep = ", ";
  }
  *pos << "}";
}

inline bool operator==(const CpuTimes &a, const CpuTimes &b) { return Fields(a) == Fields(b); }
inline bool operator==(const MemInfo &a, const MemInfo &b) { return Fields(a) == Fields(b); }
inline bool operator==(const VmInfo &a, const VmInfo &b) { return Fields(a) == Fields(b); }
inline bool operator==(const DiskLine &a, const DiskLine &b) { return a.name == b.name && Fields(a) == Fields(b); }
inline bool operator==(const NetLine &a, const NetLine &b) {
  return a.name == b.name && Fields(a.counts) == Fields(b.counts);
}
inline bool operator==(const ParseError &a, const ParseError &b) { return a.uLine == b.uLine && a.what == b.what; }

inline void PrintTo(const CpuTimes &t, std::ostream *pos) { PrintFields(Fields(t), pos); }
inline void PrintTo(const MemInfo &m, std::ostream *pos) { PrintFields(Fields(m), pos); }
inline void PrintTo(const VmInfo &v, std::ostream *pos) { PrintFields(Fields(v), pos); }
inline void PrintTo(const DiskLine &d, std::ostream *pos) {
  *pos << "\"" << d.name << "\" ";
  PrintFields(Fields(d), pos);
}
inline void PrintTo(const NetLine &n, std::ostream *pos) {
  *pos << "\"" << n.name << "\" ";
  PrintFields(Fields(n.counts), pos);
}
inline void PrintTo(const ParseError &pe, std::ostream *pos) { *pos << "line " << pe.uLine << ": " << pe.what; }

}  // namespace host::perf::lnx

namespace {

namespace fs = std::filesystem;
using namespace host::perf;
using namespace host::perf::lnx;
using Bytes = std::vector<BYTE>;

std::string Fixture(int n) { return kvttest::SourcePath("tests/counters/fixtures/root" + std::to_string(n)); }
std::string FixtureFile(int n, const std::string &rel) { return kvttest::ReadFile(Fixture(n) + "/" + rel); }

// Writes a file's text in place, so that a descriptor kept open on it reads
// the new text as it would a regenerated /proc file.
void WriteInPlace(const std::string &path, const std::string &text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Lays snapshot n over root (files written in place, /sys/block replaced).
void Replay(const std::string &root, int n) {
  fs::remove_all(root + "/sys/block");
  for (const auto &e : fs::recursive_directory_iterator(Fixture(n))) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), Fixture(n)).string();
    WriteInPlace(root + "/" + rel, kvttest::ReadFile(e.path().string()));
  }
}

// Text with one line changed (by its first word) or dropped (empty with).
std::string Edit(const std::string &text, const std::string &first, const std::string &with) {
  std::string out, line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string w;
    ls >> w;
    if (w == first) {
      if (!with.empty()) out += with + "\n";
    } else {
      out += line + "\n";
    }
  }
  return out;
}

uint64_t Hz() { return static_cast<uint64_t>(sysconf(_SC_CLK_TCK)); }
uint64_t Jiffies(uint64_t j) { return j * 1000000 / Hz(); }

std::string g_diag;
void Capture(ULONG, PCSZ psz) { g_diag += std::string(psz) + "\n"; }

// ---- Parsers ---------------------------------------------------------------

TEST(SysParse, StatOfTheRecordedSnapshot) {
  StatInfo info;
  ParseError pe;
  ASSERT_TRUE(ParseStat(FixtureFile(1, "proc/stat"), &info, &pe)) << pe.uLine << ": " << pe.what;
  EXPECT_EQ(info.total, (CpuTimes{1003189, 0, 130392, 12008314, 3238, 0, 8776, 259}));
  ASSERT_EQ(info.cpus.size(), 15u);
  for (size_t i = 0; i < info.cpus.size(); ++i) EXPECT_EQ(info.cpus[i].uCpu, i);
  EXPECT_EQ(info.cpus[14].times, (CpuTimes{199111, 0, 17288, 657309, 2135, 0, 316, 28}));
  EXPECT_EQ(info.ullInterrupts, 8554247u);
  EXPECT_EQ(info.ullContext, 6838354u);
}

TEST(SysParse, MemInfoVmStatDiskStatsNetDevOfTheRecordedSnapshot) {
  ParseError pe;
  MemInfo m;
  ASSERT_TRUE(ParseMemInfo(FixtureFile(2, "proc/meminfo"), &m, &pe)) << pe.what;
  EXPECT_EQ(m, (MemInfo{24680656, 23564948, 24159640, 3936, 797468, 0, 0, 397960}));
  VmInfo v;
  ASSERT_TRUE(ParseVmStat(FixtureFile(2, "proc/vmstat"), &v, &pe)) << pe.what;
  EXPECT_EQ(v, (VmInfo{240273779, 8846, 4555341, 20462708, 0, 0}));
  std::vector<DiskLine> disks;
  ASSERT_TRUE(ParseDiskStats(FixtureFile(2, "proc/diskstats"), &disks, &pe)) << pe.what;
  ASSERT_EQ(disks.size(), 10u);
  EXPECT_EQ(disks[8], (DiskLine{254, 0, "vda", 223414, 23460, 9110682, 142374, 79789, 122303, 40925416, 165647, 0,
                                62596, 338135}));
  std::vector<NetLine> nets;
  ASSERT_TRUE(ParseNetDev(FixtureFile(2, "proc/net/dev"), &nets, &pe)) << pe.what;
  ASSERT_EQ(nets.size(), 4u);
  EXPECT_EQ(nets[0].name, "lo");
  EXPECT_EQ(nets[3], (NetLine{"eth0", {13535570, 493, 0, 0, 42102, 473, 0, 0}}));
}

TEST(SysParse, NetDevFieldsBySlotAndLongNames) {
  // Distinct values show which slot lands where; a long name touches its colon.
  const std::string text =
      "Inter-|   Receive\n face |bytes\n"
      "verylongname0:1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
  std::vector<NetLine> nets;
  ParseError pe;
  ASSERT_TRUE(ParseNetDev(text, &nets, &pe)) << pe.what;
  ASSERT_EQ(nets.size(), 1u);
  EXPECT_EQ(nets[0], (NetLine{"verylongname0", {1, 2, 3, 4, 9, 10, 11, 12}}));
}

struct BadText {
  int file;  // 0 stat, 1 meminfo, 2 vmstat, 3 diskstats, 4 net/dev
  std::string text;
  unsigned uLine;
  std::string what;
};

TEST(SysParse, DamagedTextNamesLineAndProblem) {
  const std::vector<BadText> cases = {
      {0, "cpu  1 2 3\n", 1, "3 numbers where 4 are needed"},
      {0, "cpu  1 2 3 4\ncpu0 1 2 x3 4\n", 2, "field 4 is not a number: \"x3\""},
      {0, "cpu  1 2 3 4\ncpuX 1 2 3 4\n", 2, "bad processor name \"cpuX\""},
      {0, "cpu  1 2 3 4\nintr\n", 2, "0 numbers where 1 are needed"},
      {0, "cpu  1 2 3 4 -5\n", 1, "field 6 is not a number: \"-5\""},
      {0, "intr 5\nctxt 7\n", 0, "no \"cpu\" line"},
      {0, "", 0, "no \"cpu\" line"},
      {1, "MemTotal: 10 kB\nMemFree: lots\n", 2, "MemFree has no value in kB"},
      {1, "MemTotal: 10 kB\ngarbage\n", 2, "no \"name:\" at the start"},
      {1, "MemFree: 10 kB\n", 0, "no MemTotal line"},
      {2, "pgfault 1\npgmajfault 18446744073709551616\n", 2, "field 2 is not a number: \"18446744073709551616\""},
      {3, "8 0 sda 1 2 3 4 5 6 7 8 9 10\n", 1, "10 numbers where 11 are needed"},
      {3, "8 0 sda 1 2 3 4 5 6 7 8 9 10 11\nx y\n", 2, "does not begin with major, minor and name"},
      {4, "h\nh\n  eth0 1 2 3\n", 3, "no \"interface:\" at the start"},
      {4, "h\nh\n  eth0: 1 2 3 4 5 6 7 8 9 10 11\n", 3, "11 numbers where 12 are needed"},
      {4, "h\nh\n  : 1 2 3 4 5 6 7 8 9 10 11 12\n", 3, "no interface name before the colon"},
  };
  for (const BadText &c : cases) {
    ParseError pe;
    bool bOk = true;
    StatInfo s;
    MemInfo m;
    VmInfo v;
    std::vector<DiskLine> d;
    std::vector<NetLine> n;
    switch (c.file) {
      case 0:
        bOk = ParseStat(c.text, &s, &pe);
        break;
      case 1:
        bOk = ParseMemInfo(c.text, &m, &pe);
        break;
      case 2:
        bOk = ParseVmStat(c.text, &v, &pe);
        break;
      case 3:
        bOk = ParseDiskStats(c.text, &d, &pe);
        break;
      default:
        bOk = ParseNetDev(c.text, &n, &pe);
        break;
    }
    EXPECT_FALSE(bOk) << c.text;
    EXPECT_EQ(pe, (ParseError{c.uLine, c.what})) << c.text;
  }
}

TEST(SysParse, ClockTicksAsTimerTicksWithoutOverflow) {
  EXPECT_EQ(TicksFromClock(12008314, 100, 1000000), 120083140000u);
  EXPECT_EQ(TicksFromClock(7, 250, 1000000), 28000u);
  EXPECT_EQ(TicksFromClock(1, 3, 1000000), 333333u);
  // 2^62 jiffies would overflow a plain multiplication by a million.
  uint64_t ull = uint64_t{1} << 62;
  EXPECT_EQ(TicksFromClock(ull, 1000000, 1000000), ull);
  EXPECT_EQ(TicksFromClock(5, 0, 1000000), 0u);
}

TEST(SysParse, WholeDisksInNameOrder) {
  auto line = [](const std::string &name) {
    DiskLine d;
    d.name = name;
    return d;
  };
  std::vector<DiskLine> lines;
  for (const char *psz : {"nvme0n10", "sdb", "sda1", "loop0", "sda", "ram0", "nvme0n2", "nvme0n2p1", "zram0", "mmcblk0",
                          "mmcblk0p1", "dm-0", "sr0", "nvme1n1"})
    lines.push_back(line(psz));
  std::vector<std::string> sysBlock = {"nvme0n10", "sdb",     "loop0", "sda", "ram0",   "nvme0n2",
                                       "zram0",    "mmcblk0", "dm-0",  "sr0", "nvme1n1"};
  const std::vector<std::string> want = {"dm-0", "mmcblk0", "nvme0n2", "nvme0n10", "nvme1n1",
                                         "sda",  "sdb",     "sr0",     "zram0"};
  size_t uLeftOut = 9;
  EXPECT_EQ(WholeDisks(sysBlock, true, lines, 24, &uLeftOut), want);
  EXPECT_EQ(uLeftOut, 0u);
  // Without /sys/block the partitions are told by their names.
  EXPECT_EQ(WholeDisks({}, false, lines, 24, &uLeftOut), want);
  EXPECT_EQ(WholeDisks(sysBlock, true, lines, 3, &uLeftOut), std::vector<std::string>(want.begin(), want.begin() + 3));
  EXPECT_EQ(uLeftOut, 6u);
  // A name in /sys/block without a line in diskstats has nothing to show.
  EXPECT_EQ(WholeDisks({"vdz"}, true, lines, 24, &uLeftOut), std::vector<std::string>{});
}

// ---- The part against a store of the test's own ------------------------------

struct Counter {
  std::string name;
  ULONG ulKind;
  USHORT usSize;
};
struct Text {
  std::string group;
  std::vector<Counter> counters;
};

std::map<USHORT, Text> Groups(StoreImpl &store) {
  std::map<USHORT, Text> groups;
  ULONG bid = 0;
  PVOID pv = nullptr;
  ULONG cb = 0;
  while (store.NextTextBlock(bid, &pv, &cb) == NO_ERROR) {
    kvttest::TextFields tf = kvttest::ReadTextBlock(pv, cb);
    EXPECT_EQ(tf.fault, "") << "group " << tf.usGroup;
    Text t;
    t.group = tf.group;
    for (const kvttest::TextEntry &e : tf.entries) t.counters.push_back(Counter{e.name, e.ulFlags, e.usSize});
    groups[tf.usGroup] = t;
    bid = MakeBid(tf.usGroup, 0);
  }
  return groups;
}

// The counter bytes of a block (group or live instance), or none.
Bytes Counters(StoreImpl &store, ULONG bid) {
  PVOID pv = nullptr;
  ULONG cb = 0;
  if (store.AliasDataBlock(bid, &pv, &cb) != NO_ERROR) return {};
  const BYTE *p = static_cast<const BYTE *>(pv);
  return Bytes(p + 24, p + cb);
}

// Expected counter areas, built field by field.
struct Want {
  Bytes b;
  Want &C(uint64_t v) {  // a 4-byte count or level
    b.resize(b.size() + 4);
    PutLe32(b.data() + b.size() - 4, static_cast<uint32_t>(v));
    return *this;
  }
  Want &T(uint64_t v) {  // an 8-byte timer
    b.resize(b.size() + 8);
    PutLe64(b.data() + b.size() - 8, v);
    return *this;
  }
};

Bytes CpuWant(std::vector<uint64_t> jiffies, uint64_t intr, uint64_t ctxt) {
  Want w;
  for (uint64_t j : jiffies) w.T(Jiffies(j));
  return w.C(intr).C(ctxt).b;
}

uint64_t g_ullClock = 0;

// The part on a root and a store of the test's own, timed by g_ullClock.
// A test that attaches has the store deconfigured at its end.
class SysPart : public testing::Test {
 protected:
  void TearDown() override {
    if (hev_ == 0) return;
    store_.Deconfigure();
    EXPECT_EQ(DosCloseEventSem(hev_), NO_ERROR);
  }

  void Load() {
    Settings s;
    s.root = root_ + "/";
    part_ = MakeSystemPart(s, [] { return g_ullClock; });
    part_->Load(store_);
  }
  // Snapshot n laid over the root, then the part loaded from it.
  void LoadSnapshot(int n) {
    Replay(root_, n);
    Load();
  }
  // The store given a queue, as the collector's attach does.
  void Attach() {
    ASSERT_EQ(DosCreateEventSem(nullptr, &hev_, DC_SEM_SHARED, FALSE), NO_ERROR);
    ASSERT_EQ(store_.Attach(hev_, static_cast<pid_t>(syscall(SYS_gettid))), NO_ERROR);
  }

  std::string root_ = kvttest::TempDir();
  StoreImpl store_{[] { return g_ullClock; }};
  std::unique_ptr<Part> part_;
  HEV hev_ = 0;
};

// What the queue holds: (entity, bid, body) of each record.
struct Record {
  ULONG ulEntity;
  ULONG bid;
  Bytes body;
};
std::vector<Record> Drain(StoreImpl &store) {
  std::vector<Record> out;
  Bytes buf(65536);
  ULONG cb = 0;
  if (store.ReadQueue(buf.data(), static_cast<ULONG>(buf.size()), &cb) != NO_ERROR) return out;
  for (ULONG off = 0; off + 20 <= cb;) {
    ULONG ulLen = GetLe32(&buf[off]);
    out.push_back(Record{GetLe32(&buf[off + 8]), MakeBid(GetLe16(&buf[off + 6]), GetLe16(&buf[off + 4])),
                         Bytes(buf.begin() + off + 20, buf.begin() + off + ulLen)});
    off += ulLen;
  }
  return out;
}

TEST_F(SysPart, GroupsCountersAndKindsOfTheRecordedMachine) {
  LoadSnapshot(1);
  std::map<USHORT, Text> groups = Groups(store_);
  std::vector<std::pair<USHORT, std::string>> names;
  for (const auto &[us, t] : groups) names.push_back({us, t.group});
  // vda and zram0 are whole disks; the loop devices are left out.
  EXPECT_EQ(names, (std::vector<std::pair<USHORT, std::string>>{
                       {3, "CPU"}, {5, "MEM"}, {15, "DISK 01"}, {16, "DISK 02"}, {55, "NETWKST"}}));
  auto shown = [](const Text &t) {
    std::string s;
    for (const Counter &c : t.counters)
      s += c.name + "/" + std::to_string(c.ulKind) + "/" + std::to_string(c.usSize) + " ";
    return s;
  };
  EXPECT_EQ(shown(groups[3]),
            "user/1/8 nice/1/8 system/1/8 idle/9/8 iowait/1/8 irq/1/8 softirq/1/8 steal/1/8 interrupts/0/4 "
            "context switches/0/4 ");
  EXPECT_EQ(shown(groups[5]),
            "total KiB/6/4 free KiB/6/4 available KiB/6/4 buffers KiB/6/4 cached KiB/6/4 swap total KiB/6/4 "
            "swap free KiB/6/4 dirty KiB/6/4 page faults/0/4 major faults/0/4 paged in KiB/0/4 paged out KiB/0/4 "
            "swapped in pages/0/4 swapped out pages/0/4 ");
  EXPECT_EQ(shown(groups[15]),
            "vda reads/0/4 vda reads merged/0/4 vda sectors read/0/4 vda time reading/1/8 vda writes/0/4 "
            "vda writes merged/0/4 vda sectors written/0/4 vda time writing/1/8 vda time busy/1/8 vda queue/2/12 ");
  EXPECT_EQ(groups[16].counters.at(0).name, "zram0 reads");
  EXPECT_EQ(shown(groups[55]),
            "bytes received/0/4 packets received/0/4 receive errors/0/4 receive drops/0/4 bytes sent/0/4 "
            "packets sent/0/4 send errors/0/4 send drops/0/4 ");
}

// After the queue's attach only the groups whose blocks a reader holds are
// read: one taken up later is read from its next refresh on, one given
// back no longer.
TEST_F(SysPart, AfterTheAttachOnlyTheSampledGroupsAreRefreshed) {
  LoadSnapshot(1);
  auto word = [&](ULONG bid, size_t off) {
    Bytes b = Counters(store_, bid);  // holds the block from here on
    return b.size() >= off + 4 ? GetLe32(&b[off]) : 0xDEADu;
  };
  auto memFree = [&] { return word(MakeBid(5, 0), 4); };
  auto cpuSystem = [&] { return word(MakeBid(3, 0), 16); };  // the low word of system time
  auto vdaSectorsWritten = [&] { return word(MakeBid(15, 0), 28); };
  const uint32_t ulSystem1 = cpuSystem();
  part_->OnQueueAttach(store_);
  Replay(root_, 2);
  part_->Refresh(store_);
  EXPECT_EQ(cpuSystem(), static_cast<uint32_t>(Jiffies(130394)));
  EXPECT_NE(cpuSystem(), ulSystem1);
  EXPECT_EQ(memFree(), 23554716u);  // snapshot 1's: nobody held MEM
  Replay(root_, 3);
  part_->Refresh(store_);
  EXPECT_EQ(memFree(), 23573508u);            // held since the line above
  EXPECT_EQ(vdaSectorsWritten(), 40909032u);  // snapshot 1's (3's is 40941800): nobody held DISK 01
  // CPU given back: it keeps what it had.
  const uint32_t ulSystem3 = cpuSystem();
  PVOID pv = nullptr;
  ULONG cb = 0;
  ASSERT_EQ(store_.AliasDataBlock(MakeBid(3, 0), &pv, &cb), NO_ERROR);
  ASSERT_EQ(DosFreeMem(pv), NO_ERROR);
  Replay(root_, 1);
  part_->Refresh(store_);
  EXPECT_EQ(GetLe32(static_cast<const BYTE *>(pv) + 24 + 16), ulSystem3);
  EXPECT_EQ(memFree(), 23554716u);
}

TEST_F(SysPart, CounterBytesFollowTheSnapshots) {
  g_ullClock = 5000000;
  LoadSnapshot(1);
  ULONG cpuBid = MakeBid(3, 0);
  EXPECT_EQ(Counters(store_, cpuBid), CpuWant({1003189, 0, 130392, 12008314, 3238, 0, 8776, 259}, 8554247, 6838354));
  EXPECT_EQ(Counters(store_, MakeBid(3, 15)), CpuWant({199111, 0, 17288, 657309, 2135, 0, 316, 28}, 0, 0));
  EXPECT_EQ(Counters(store_, MakeBid(5, 0)), Want()
                                                 .C(24680656)
                                                 .C(23554716)
                                                 .C(24149212)
                                                 .C(3912)
                                                 .C(797216)
                                                 .C(0)
                                                 .C(0)
                                                 .C(397868)
                                                 .C(240272123)
                                                 .C(8844)
                                                 .C(4555205)
                                                 .C(20454516)
                                                 .C(0)
                                                 .C(0)
                                                 .b);
  // In flight 0: the queue's low word is the weighted time in ticks.
  auto disk = [](std::vector<uint64_t> f) {
    Want w;
    w.C(f[0]).C(f[1]).C(f[2]).T(f[3] * 1000).C(f[4]).C(f[5]).C(f[6]).T(f[7] * 1000).T(f[9] * 1000);
    w.C(f[10] * 1000).C(0).C(f[8]);
    return w.b;
  };
  EXPECT_EQ(Counters(store_, MakeBid(15, 0)),
            disk({223409, 23460, 9110410, 142373, 79781, 122303, 40909032, 165632, 0, 62576, 338119}));
  EXPECT_EQ(Counters(store_, MakeBid(55, 0)), Want().C(13535570).C(493).C(0).C(0).C(42102).C(473).C(0).C(0).b);

  // The same blocks show snapshot 2 after a refresh.
  Replay(root_, 2);
  part_->Refresh(store_);
  EXPECT_EQ(Counters(store_, cpuBid), CpuWant({1003189, 0, 130394, 12009867, 3239, 0, 8776, 259}, 8554469, 6838522));
  EXPECT_EQ(Counters(store_, MakeBid(3, 1)), CpuWant({60026, 0, 9552, 805782, 140, 0, 4954, 26}, 0, 0));
  EXPECT_EQ(Counters(store_, MakeBid(5, 0)), Want()
                                                 .C(24680656)
                                                 .C(23564948)
                                                 .C(24159640)
                                                 .C(3936)
                                                 .C(797468)
                                                 .C(0)
                                                 .C(0)
                                                 .C(397960)
                                                 .C(240273779)
                                                 .C(8846)
                                                 .C(4555341)
                                                 .C(20462708)
                                                 .C(0)
                                                 .C(0)
                                                 .b);
  EXPECT_EQ(Counters(store_, MakeBid(15, 0)),
            disk({223414, 23460, 9110682, 142374, 79789, 122303, 40925416, 165647, 0, 62596, 338135}));
}

// iowait that steps back in the kernel's file is held at its highest, so
// that no reader sees the counter wrap; it moves again once passed.
TEST_F(SysPart, ProcessorTimesThatStepBackAreHeldUntilPassed) {
  LoadSnapshot(2);
  const std::string stat2 = FixtureFile(2, "proc/stat");
  std::string back = Edit(stat2, "cpu2", "cpu2 59434 0 8887 807961 85 0 833 19 0 0");
  back = Edit(back, "cpu", "cpu  1003189 0 130394 12009867 3230 0 8776 259 0 0");
  WriteInPlace(root_ + "/proc/stat", back);
  part_->Refresh(store_);
  EXPECT_EQ(Counters(store_, MakeBid(3, 3)), CpuWant({59434, 0, 8887, 807961, 91, 0, 833, 19}, 0, 0));
  EXPECT_EQ(Counters(store_, MakeBid(3, 0)),
            CpuWant({1003189, 0, 130394, 12009867, 3239, 0, 8776, 259}, 8554469, 6838522));
  // The other fields still move while one is held.
  WriteInPlace(root_ + "/proc/stat", Edit(back, "cpu2", "cpu2 59440 0 8887 807990 88 0 833 19 0 0"));
  part_->Refresh(store_);
  EXPECT_EQ(Counters(store_, MakeBid(3, 3)), CpuWant({59440, 0, 8887, 807990, 91, 0, 833, 19}, 0, 0));
  WriteInPlace(root_ + "/proc/stat", Edit(back, "cpu2", "cpu2 59440 0 8887 807990 97 0 833 19 0 0"));
  part_->Refresh(store_);
  EXPECT_EQ(Counters(store_, MakeBid(3, 3)), CpuWant({59440, 0, 8887, 807990, 97, 0, 833, 19}, 0, 0));
  EXPECT_EQ(g_diag, "");
}

TEST_F(SysPart, ProcessorsAreBornAtAttachAndDieAndComeBack) {
  LoadSnapshot(1);
  ASSERT_NO_FATAL_FAILURE(Attach());
  std::vector<Record> recs = Drain(store_);
  ASSERT_EQ(recs.size(), 15u);
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].ulEntity, static_cast<ULONG>(PRE_BIRTH));
    EXPECT_EQ(recs[i].bid, MakeBid(3, static_cast<USHORT>(i + 1)));
    // Entry 1 names the processor; entry 2 carries its number.
    kvttest::TextFields t = kvttest::ReadTextBlock(recs[i].body.data(), recs[i].body.size());
    ASSERT_EQ(t.fault, "");
    ASSERT_GE(t.entries.size(), 2u);
    EXPECT_EQ(t.entries[0].name, "cpu" + std::to_string(i));
    EXPECT_EQ(t.entries[1].ulFlags, i);
  }
  // cpu3 goes offline: its instance dies with the values it last had.
  std::string stat2 = FixtureFile(2, "proc/stat");
  Replay(root_, 2);
  WriteInPlace(root_ + "/proc/stat", Edit(stat2, "cpu3", ""));
  Bytes last = Counters(store_, MakeBid(3, 4));
  part_->Refresh(store_);
  recs = Drain(store_);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].ulEntity, static_cast<ULONG>(PRE_DEATH));
  EXPECT_EQ(recs[0].bid, MakeBid(3, 4));
  EXPECT_EQ(Bytes(recs[0].body.begin() + 24, recs[0].body.end()), last);
  EXPECT_EQ(Counters(store_, MakeBid(3, 4)), Bytes{});
  // ... and comes back: born again, with the new values.
  WriteInPlace(root_ + "/proc/stat", stat2);
  part_->Refresh(store_);
  recs = Drain(store_);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].ulEntity, static_cast<ULONG>(PRE_BIRTH));
  EXPECT_EQ(recs[0].bid, MakeBid(3, 4));
  EXPECT_NE(Counters(store_, MakeBid(3, 4)), Bytes(72, 0));
}

TEST_F(SysPart, DamagedFileIsReportedOnceAndValuesStay) {
  LoadSnapshot(1);
  Bytes cpu1 = Counters(store_, MakeBid(3, 0)), mem1 = Counters(store_, MakeBid(5, 0));
  Replay(root_, 2);
  std::string stat2 = FixtureFile(2, "proc/stat");
  WriteInPlace(root_ + "/proc/stat", Edit(stat2, "cpu2", "cpu2 59434 0 8887 80785x7 91 0 833 19 0 0"));
  g_diag.clear();
  HostSetDiagSink(Capture);
  part_->Refresh(store_);
  part_->Refresh(store_);
  HostSetDiagSink(nullptr);
  EXPECT_EQ(g_diag, "machine counters: " + root_ +
                        "/proc/stat line 4: field 5 is not a number: \"80785x7\"; the "
                        "counters from it keep their last values\n");
  EXPECT_EQ(Counters(store_, MakeBid(3, 0)), cpu1);
  // The other files went on.
  EXPECT_NE(Counters(store_, MakeBid(5, 0)), mem1);
  // Good again: the values move, and a later fault is reported anew.
  WriteInPlace(root_ + "/proc/stat", stat2);
  part_->Refresh(store_);
  EXPECT_EQ(Counters(store_, MakeBid(3, 0)),
            CpuWant({1003189, 0, 130394, 12009867, 3239, 0, 8776, 259}, 8554469, 6838522));
  fs::remove(root_ + "/proc/stat");
  g_diag.clear();
  HostSetDiagSink(Capture);
  part_->Refresh(store_);
  HostSetDiagSink(nullptr);
  // The kept descriptor still reads the removed file; it is not gone for it.
  EXPECT_EQ(g_diag, "");
}

TEST_F(SysPart, MissingFilesLeaveTheirGroupsOut) {
  WriteInPlace(root_ + "/proc/meminfo", FixtureFile(1, "proc/meminfo"));
  WriteInPlace(root_ + "/proc/stat", "intr 1\n");
  g_diag.clear();
  HostSetDiagSink(Capture);
  Load();
  HostSetDiagSink(nullptr);
  std::map<USHORT, Text> groups = Groups(store_);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups.begin()->second.group, "MEM");
  EXPECT_NE(g_diag.find(root_ + "/proc/stat: no \"cpu\" line"), std::string::npos) << g_diag;
  EXPECT_NE(g_diag.find("cannot read " + root_ + "/proc/diskstats: No such file or directory"), std::string::npos)
      << g_diag;
  // Without /proc/vmstat the paging counts stay 0.
  Bytes mem = Counters(store_, MakeBid(5, 0));
  EXPECT_EQ(Bytes(mem.begin() + 32, mem.end()), Bytes(24, 0));
}

// The encoder's reading of a queue counter, worked out as it does it: the
// timer value at T (plus T when the high word marks it running) plus T
// times the length word.
uint32_t QueueAt(const Bytes &area, size_t off, uint32_t T) {
  uint32_t ulLo = GetLe32(&area[off]), ulHi = GetLe32(&area[off + 4]);
  uint32_t ulTimer = (ulHi & 0x80000000u) ? ulLo + T : ulLo;
  return ulTimer + T * GetLe32(&area[off + 8]);
}

TEST_F(SysPart, DiskQueueEncodesTheInFlightIntegralUpToTheStamp) {
  const std::string head = "   8 0 sda 1 2 3 4 5 6 7 8 ";
  WriteInPlace(root_ + "/proc/diskstats", head + "3 100 5000\n");
  WriteInPlace(root_ + "/sys/block/sda", "");
  // Readings just below the timer's 32-bit wrap and past it.
  g_ullClock = 0xFFFFFFFFull - 1500;
  Load();
  const size_t kQueue = 48;  // after 6 counts and 3 timers
  Bytes a1 = Counters(store_, MakeBid(15, 0));
  ASSERT_EQ(a1.size(), 60u);
  EXPECT_EQ(GetLe32(&a1[kQueue + 8]), 3u);
  EXPECT_EQ(GetLe32(&a1[kQueue + 4]), 0u);
  uint32_t ulStamp1 = static_cast<uint32_t>(g_ullClock + 400);  // the stamp comes a little after the reading
  // One second later the kernel has added 2,600 ms of weight and 5 are in flight.
  WriteInPlace(root_ + "/proc/diskstats", head + "5 1100 7600\n");
  g_ullClock += 1000000;
  part_->Refresh(store_);
  uint32_t ulStamp2 = static_cast<uint32_t>(g_ullClock + 250);
  Bytes a2 = Counters(store_, MakeBid(15, 0));
  EXPECT_EQ(GetLe32(&a2[kQueue + 8]), 5u);
  // The integral from stamp to stamp: the kernel's weighted time, with the
  // requests in flight counted on from each reading to its stamp.
  uint32_t ulEncoded = QueueAt(a2, kQueue, ulStamp2) - QueueAt(a1, kQueue, ulStamp1);
  EXPECT_EQ(ulEncoded, 2600u * 1000 + 5 * 250 - 3 * 400);
  // Divided by the elapsed ticks: the average number of requests in flight.
  EXPECT_NEAR(double(ulEncoded) / double(ulStamp2 - ulStamp1), 2.6, 0.001);
}

TEST_F(SysPart, NetworkSumsLeaveOutLoopbackAndSurviveInterfacesComingAndGoing) {
  const std::string head = "Inter-|\n face |\n";
  auto line = [](const std::string &name, uint64_t rx, uint64_t tx) {
    return name + ": " + std::to_string(rx) + " 10 1 2 0 0 0 0 " + std::to_string(tx) + " 20 3 4 0 0 0 0\n";
  };
  WriteInPlace(root_ + "/proc/net/dev", head + line("lo", 999, 999) + line("eth0", 1000, 500));
  Load();
  EXPECT_EQ(Counters(store_, MakeBid(55, 0)), Want().C(1000).C(10).C(1).C(2).C(500).C(20).C(3).C(4).b);
  // eth1 appears (counted from now on), eth0 grows, lo is never counted.
  WriteInPlace(root_ + "/proc/net/dev",
               head + line("lo", 5000, 5000) + line("eth0", 1100, 600) + line("eth1", 7000, 7000));
  part_->Refresh(store_);
  EXPECT_EQ(Counters(store_, MakeBid(55, 0)), Want().C(1100).C(10).C(1).C(2).C(600).C(20).C(3).C(4).b);
  // eth0 goes, eth1 grows, then eth1 restarts from 0 (recreated): the sums never fall.
  WriteInPlace(root_ + "/proc/net/dev", head + line("eth1", 7050, 7010));
  part_->Refresh(store_);
  EXPECT_EQ(Counters(store_, MakeBid(55, 0)), Want().C(1150).C(10).C(1).C(2).C(610).C(20).C(3).C(4).b);
  WriteInPlace(root_ + "/proc/net/dev", head + line("eth1", 30, 40));
  part_->Refresh(store_);
  EXPECT_EQ(Counters(store_, MakeBid(55, 0)), Want().C(1180).C(20).C(2).C(4).C(650).C(40).C(6).C(8).b);
}

TEST_F(SysPart, DiskGoneFromDiskStatsKeepsItsValuesAndIsReportedOnce) {
  LoadSnapshot(1);
  Bytes before = Counters(store_, MakeBid(15, 0));
  WriteInPlace(root_ + "/proc/diskstats", Edit(FixtureFile(2, "proc/diskstats"), "254", ""));
  g_diag.clear();
  HostSetDiagSink(Capture);
  part_->Refresh(store_);
  part_->Refresh(store_);
  HostSetDiagSink(nullptr);
  EXPECT_EQ(g_diag,
            "machine counters: vda is no longer in " + root_ + "/proc/diskstats; \"DISK 01\" keeps its last values\n");
  EXPECT_EQ(Counters(store_, MakeBid(15, 0)), before);
}

TEST_F(SysPart, DiskThatAppearsLaterTakesTheNextGroupAndIsAnnounced) {
  LoadSnapshot(1);
  ASSERT_NO_FATAL_FAILURE(Attach());
  Drain(store_);  // the processors
  // "sda" sorts before vda, yet the known disks keep their groups.
  WriteInPlace(root_ + "/proc/diskstats", FixtureFile(2, "proc/diskstats") + "   8 0 sda 1 2 3 4 5 6 7 8 9 10 11\n" +
                                              "   8 1 sda1 1 2 3 4 5 6 7 8 9 10 11\n");
  WriteInPlace(root_ + "/sys/block/sda", "");
  part_->Refresh(store_);
  std::map<USHORT, Text> groups = Groups(store_);
  EXPECT_EQ(groups[15].counters.at(0).name, "vda reads");
  EXPECT_EQ(groups[16].counters.at(0).name, "zram0 reads");
  EXPECT_EQ(groups[17].group, "DISK 03");
  EXPECT_EQ(groups[17].counters.at(0).name, "sda reads");
  std::vector<Record> recs = Drain(store_);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].ulEntity, static_cast<ULONG>(PRE_BIRTH));
  EXPECT_EQ(recs[0].bid, MakeBid(17, 0));
  Bytes sda = Counters(store_, MakeBid(17, 0));
  ASSERT_EQ(sda.size(), 60u);
  EXPECT_EQ(GetLe32(&sda[28]), 7u);  // sectors written
  EXPECT_EQ(GetLe32(&sda[56]), 9u);  // in flight
  // Nothing new the next time: no second group, no second birth.
  part_->Refresh(store_);
  EXPECT_EQ(Groups(store_).size(), groups.size());
  EXPECT_TRUE(Drain(store_).empty());
}

// ---- Through the facility's calls -----------------------------------------------

PARAM2 Param(ULONG ul) {
  PARAM2 p;
  p.ulParam2 = ul;
  return p;
}

// The facility is built once per process, at its first call: this test
// needs a process of its own (ctest runs each test in one).
TEST(SysFacility, ReplayThroughTheCallsAtTheCollectorsTimerRead) {
  static bool bFirst = true;
  if (!bFirst) GTEST_SKIP() << "needs a process of its own";
  bFirst = false;
  std::string root = kvttest::TempDir();
  Replay(root, 1);
  setenv("KVT_ROOT", root.c_str(), 1);
  unsetenv("KVT_SCENARIO");
  std::vector<std::string> names;
  for (const kvttest::TextFields &t : kvttest::GroupTextBlocks()) {
    ASSERT_EQ(t.fault, "");
    if (t.group != "THD" && t.group != "FIL") names.push_back(t.group);  // the threads' part has its own tests
  }
  PVOID pv = nullptr;
  ULONG cb = 0;
  EXPECT_EQ(names, (std::vector<std::string>{"CPU", "MEM", "DISK 01", "DISK 02", "NETWKST"}));
  ASSERT_EQ(DosAliasPerfCtrs(PVW_ALIAS_DATABLOCK, Param(MakeBid(3, 0)), &pv, &cb), NO_ERROR);
  const BYTE *pCpu = static_cast<const BYTE *>(pv);
  ASSERT_EQ(cb, 24u + 72u);
  auto cpu = [&] { return Bytes(pCpu + 24, pCpu + cb); };
  const Bytes want1 = CpuWant({1003189, 0, 130392, 12008314, 3238, 0, 8776, 259}, 8554247, 6838354);
  EXPECT_EQ(cpu(), want1);
  // A new snapshot shows only at the timer read of the thread that attached the queue.
  Replay(root, 2);
  QWORD qw;
  ASSERT_EQ(DosTmrQueryTime(&qw), NO_ERROR);
  EXPECT_EQ(cpu(), want1);
  // The groups whose blocks are held at the attach are the ones sampled:
  // CPU and DISK 01, not MEM.
  PVOID pvDisk = nullptr;
  ULONG cbDisk = 0;
  ASSERT_EQ(DosAliasPerfCtrs(PVW_ALIAS_DATABLOCK, Param(MakeBid(15, 0)), &pvDisk, &cbDisk), NO_ERROR);
  const BYTE *pDisk = static_cast<const BYTE *>(pvDisk);
  HEV hev = 0;
  ASSERT_EQ(DosCreateEventSem(nullptr, &hev, DC_SEM_SHARED, FALSE), NO_ERROR);
  ASSERT_EQ(DosConfigurePerf(256, 0, hev, 0, 0, 0), NO_ERROR);
  ASSERT_EQ(DosTmrQueryTime(&qw), NO_ERROR);
  EXPECT_EQ(cpu(), CpuWant({1003189, 0, 130394, 12009867, 3239, 0, 8776, 259}, 8554469, 6838522));
  // The processors' births were queued at the attach.
  Bytes buf(65536);
  PVOID pBuf = buf.data();
  ULONG cbRead = 0;
  ASSERT_EQ(DosAliasPerfCtrs(PVW_ALIAS_MSGQUEUE, Param(static_cast<ULONG>(buf.size())), &pBuf, &cbRead), NO_ERROR);
  size_t nBirths = 0;
  for (ULONG off = 0; off + 20 <= cbRead; off += GetLe32(&buf[off]))
    if (GetLe16(&buf[off + 6]) == 3 && (GetLe32(&buf[off + 8]) & PRE_BIRTH)) ++nBirths;
  EXPECT_EQ(nBirths, 15u);
  Replay(root, 3);
  ASSERT_EQ(DosTmrQueryTime(&qw), NO_ERROR);
  // vda in snapshot 3: sectors written, and the weighted time in ticks.
  EXPECT_EQ(GetLe32(pDisk + 24 + 24 + 4), 40941800u);
  EXPECT_EQ(GetLe32(pDisk + 24 + 48), 338149u * 1000u);
  // MEM, not sampled, kept its free KiB from the load's snapshot 1
  // through both refreshes (snapshot 2's is 23564948).
  PVOID pvMem = nullptr;
  ULONG cbMem = 0;
  ASSERT_EQ(DosAliasPerfCtrs(PVW_ALIAS_DATABLOCK, Param(MakeBid(5, 0)), &pvMem, &cbMem), NO_ERROR);
  EXPECT_EQ(GetLe32(static_cast<const BYTE *>(pvMem) + 24 + 4), 23554716u);
  EXPECT_EQ(DosConfigurePerf(0, 4, 0, 0, 0, 0), NO_ERROR);
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

}  // namespace
