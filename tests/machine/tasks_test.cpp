// The thread and process groups end to end: the real daemon on the
// machine's own counters, a client reading its streams (the raw-protocol
// kvtpeer, or kvtclient on the client library, which starts the daemon
// itself), and threads and processes that the test makes, names, measures
// and ends.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <thread>

#include "../daemon/daemon_e2e.h"

namespace {

using namespace kvtdaemon;

constexpr uint32_t kThd = 4, kFil = 6;

// ---- The streams, decoded ---------------------------------------------------

struct Named {  // a birth of a THD or FIL instance
  uint32_t bid, pid, tid;
  std::string name, path;
};
struct Values {  // a data record of one
  uint32_t bid, pid, tid;
  std::vector<uint32_t> values;
};
struct Decoded {
  std::vector<std::pair<uint32_t, Named>> births;  // (record type, birth)
  std::vector<std::pair<uint32_t, Values>> data;
  std::vector<std::pair<uint32_t, Values>> deaths;  // values empty
  std::vector<std::string> faults;
};

uint16_t Le16(const Bytes &b, size_t off) { return static_cast<uint16_t>(b[off] | b[off + 1] << 8); }

// The name at off, NUL-terminated within end; off moves past it.
std::string Sz(const Bytes &b, size_t &off, size_t end) {
  std::string s;
  while (off < end && b[off] != 0) s += static_cast<char>(b[off++]);
  ++off;
  return s;
}

// Streams of a run that enabled only THD and FIL: every record is an
// instance's (their group nodes are never written).
Decoded Decode(const std::vector<Bytes> &streams) {
  Decoded d;
  for (size_t n = 0; n < streams.size(); ++n) {
    const Bytes &s = streams[n];
    std::string where = "stream " + std::to_string(n + 1);
    if (s.size() < 10 || Le32(s, 0) != s.size()) {
      d.faults.push_back(where + ": length word differs from its size");
      continue;
    }
    size_t off = 8;
    while (off + 2 <= s.size()) {
      uint16_t code = Le16(s, off);
      if (code == 0xFFFF) break;
      if (code == 1) {
        uint32_t type = Le16(s, off + 2), bid = Le32(s, off + 4), cb = Le32(s, off + 8);
        size_t area = off + 12, end = area + cb;
        Named nm{bid, 0, 0, "", ""};
        // An empty name is left out: a THD area of 9 bytes has none. (In a
        // FIL area the test takes a non-zero first byte for a name.)
        size_t at = area;
        if (cb > 9 && (type == kThd || s[at] != 0)) nm.name = Sz(s, at, end);
        nm.pid = Le32(s, at);
        nm.tid = Le32(s, at + 4);
        at += 8;
        if (type == kFil && at + 1 < end) nm.path = Sz(s, at, end);
        d.births.push_back({type, nm});
        off = end;
      } else if (code == 2) {
        d.deaths.push_back({Le16(s, off + 2), {Le32(s, off + 4), Le32(s, off + 8), Le32(s, off + 12), {}}});
        off += 16;
      } else if (code == kThd || code == kFil) {
        Values v{Le32(s, off + 2), Le32(s, off + 6), Le32(s, off + 10), {}};
        size_t nValues = code == kThd ? 8 : 6;
        for (size_t i = 0; i < nValues; ++i) v.values.push_back(Le32(s, off + 14 + 4 * i));
        d.data.push_back({code, v});
        off += 14 + 4 * nValues;
      } else {
        d.faults.push_back(where + ": unexpected record code " + std::to_string(code));
        break;
      }
    }
  }
  return d;
}

// The sum of each counter's differences over the streams: with an instance
// born at zero, its totals at the last stream.
std::vector<uint64_t> Totals(const Decoded &d, uint32_t type, uint32_t bid) {
  std::vector<uint64_t> sum;
  for (const auto &[t, v] : d.data) {
    if (t != type || v.bid != bid) continue;
    sum.resize(v.values.size(), 0);
    for (size_t i = 0; i < v.values.size(); ++i) sum[i] += v.values[i];
  }
  return sum;
}

// ---- Threads of the test ------------------------------------------------------

pid_t Gettid() { return static_cast<pid_t>(gettid()); }

struct StatFields {
  uint64_t ullUtime = 0, ullStime = 0, ullMinflt = 0;
};

StatFields ReadStat(pid_t tid) {
  std::string text = kvttest::ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  StatFields f;
  size_t at = text.rfind(')');
  if (at == std::string::npos) return f;
  std::istringstream in(text.substr(at + 2));
  std::string field;
  std::vector<std::string> fields;
  while (in >> field) fields.push_back(field);
  if (fields.size() < 13) return f;
  f.ullMinflt = std::stoull(fields[7]);   // field 10
  f.ullUtime = std::stoull(fields[11]);   // field 14
  f.ullStime = std::stoull(fields[12]);   // field 15
  return f;
}

uint64_t TicksToUs(uint64_t ullTicks) { return ullTicks * 1000000u / static_cast<uint64_t>(sysconf(_SC_CLK_TCK)); }

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A thread that names itself and waits; Burn makes it spend cpuSeconds of
// CPU; it ends at Join.
class TestThread {
 public:
  explicit TestThread(std::string name) : name_(std::move(name)) {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), name_.c_str());
      std::unique_lock<std::mutex> lk(m_);
      tid_ = Gettid();
      cv_.notify_all();
      for (;;) {
        cv_.wait(lk, [this] { return bEnd_ || dBurn_ > 0; });
        if (bEnd_) return;
        double dUntil = ThreadCpuSeconds() + dBurn_;
        lk.unlock();
        volatile uint64_t x = 0;
        while (ThreadCpuSeconds() < dUntil) x = x + 1;
        lk.lock();
        dBurn_ = 0;
        bBurnt_ = true;
        cv_.notify_all();
      }
    });
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return tid_ != 0; });
  }
  ~TestThread() { Join(); }
  void Burn(double dSeconds) {
    std::unique_lock<std::mutex> lk(m_);
    bBurnt_ = false;
    dBurn_ = dSeconds;
    cv_.notify_all();
    cv_.wait(lk, [this] { return bBurnt_; });
  }
  void Join() {
    {
      std::lock_guard<std::mutex> g(m_);
      bEnd_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  pid_t Tid() const { return tid_; }

 private:
  std::string name_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  double dBurn_ = 0;
  bool bBurnt_ = false, bEnd_ = false;
  pid_t tid_ = 0;
};

// ---- The daemon on the machine's counters ---------------------------------------

enum class Via { kPeer, kLibrary };

const Named *BirthOf(const Decoded &d, uint32_t type, uint32_t tid, uint32_t pid) {
  for (const auto &[t, b] : d.births)
    if (t == type && b.tid == tid && b.pid == pid) return &b;
  return nullptr;
}

bool DiedAfter(const Decoded &d, uint32_t type, const Named &birth) {
  for (const auto &[t, v] : d.deaths)
    if (t == type && v.bid == birth.bid && v.pid == birth.pid && v.tid == birth.tid) return true;
  return false;
}

class MachineTasks : public Daemon {
 protected:
  // A collection of groups at a 1-second interval, nStreams streams long,
  // read by kvtpeer (the daemon started here) or by kvtclient (the library
  // starts it). The daemon writes no trace: its volume with every thread of
  // the machine would only slow it.
  std::unique_ptr<kvttest::Peer> Collect(Via via, const std::vector<std::string> &groups, int nStreams,
                                         const std::vector<std::string> &env = {}) {
    std::vector<std::string> all{"KVT_SCENARIO=", "KVT_TRACE=0"};
    all.insert(all.end(), env.begin(), env.end());
    std::vector<std::string> steps{via == Via::kPeer ? "open" : "init", "start", "1", std::to_string(groups.size())};
    steps.insert(steps.end(), groups.begin(), groups.end());
    steps.insert(steps.end(), {via == Via::kPeer ? "streams" : "read", std::to_string(nStreams), "stop"});
    if (via == Via::kPeer) Launch(json::object(), {}, all);
    return std::make_unique<kvttest::Peer>(kvttest::HelperPath(via == Via::kPeer ? "kvtpeer" : "kvtclient"), steps,
                                           all);
  }

  // The streams printed so far, whole lines only.
  static std::vector<Bytes> StreamsSoFar(const kvttest::Peer &peer) {
    std::string out = peer.child.Out();
    out.erase(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
    return Parse(0, out).streams;
  }

  static bool WaitStream(const kvttest::Peer &peer, int n) {
    std::string tag = "stream " + std::to_string(n) + " ";
    return kvttest::WaitUntil([&] { return peer.child.Out().find(tag) != std::string::npos; },
                              std::chrono::seconds(20));
  }

  // Waits until pred holds for the streams so far; the number of streams then, or 0.
  template <class Pred>
  static size_t WaitStreams(const kvttest::Peer &peer, Pred pred, std::chrono::seconds timeout) {
    size_t n = 0;
    bool bOk = kvttest::WaitUntil(
        [&] {
          std::vector<Bytes> streams = StreamsSoFar(peer);
          n = streams.size();
          return pred(Decode(streams));
        },
        timeout);
    return bOk ? n : 0;
  }

  static Session Finish(kvttest::Peer &peer) {
    int code = peer.End();
    EXPECT_EQ(SanitizerReports(peer.child.Err()), "");
    return Parse(code, peer.child.Out());
  }
};

class MachineTasksVia : public MachineTasks, public testing::WithParamInterface<Via> {};

// Threads that the test names, burns and joins are born with their names,
// process and thread ids, die after the join, and report the CPU time and
// faults that their own stat files show.
TEST_P(MachineTasksVia, ThreadsOfTheTestAreBornNamedCountedAndDie) {
  auto peer = Collect(GetParam(), {"THD", "FIL"}, 10);
  ASSERT_TRUE(WaitStream(*peer, 1)) << peer->child.Out() << peer->child.Err();
  uint32_t pid = static_cast<uint32_t>(getpid());
  StatFields burnt;
  pid_t tidBurn, tidIdle, tidOdd;
  {
    TestThread burn("kvt burn"), idle("kvt idle"), odd("kvt (x) y");
    // Enough threads that the source first asks whether any thread of the
    // process ran, before it reads them one by one.
    std::vector<std::unique_ptr<TestThread>> crowd;
    for (int i = 0; i < 8; ++i) crowd.push_back(std::make_unique<TestThread>("kvt crowd"));
    tidBurn = burn.Tid();
    tidIdle = idle.Tid();
    tidOdd = odd.Tid();
    // Burn only once the birth is in a stream: from then on the daemon
    // holds the thread's node and sees every change.
    ASSERT_NE(WaitStreams(*peer, [&](const Decoded &d) { return BirthOf(d, kThd, tidBurn, pid) != nullptr; },
                          std::chrono::seconds(20)),
              0u);
    burn.Burn(0.3);
    size_t n = StreamsSoFar(*peer).size();
    ASSERT_TRUE(WaitStream(*peer, static_cast<int>(n) + 2));
    burnt = ReadStat(tidBurn);
  }
  Session s = Finish(*peer);
  ASSERT_EQ(s.code, 0) << s.Shown();
  Decoded d = Decode(s.streams);
  EXPECT_TRUE(d.faults.empty()) << d.faults[0];

  const std::pair<pid_t, const char *> mine[] = {{tidBurn, "kvt burn"}, {tidIdle, "kvt idle"}, {tidOdd, "kvt (x) y"}};
  for (const auto &[tid, name] : mine) {
    SCOPED_TRACE(name);
    const Named *b = BirthOf(d, kThd, static_cast<uint32_t>(tid), pid);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->name, name);
    EXPECT_TRUE(DiedAfter(d, kThd, *b));
  }
  const Named *b = BirthOf(d, kThd, static_cast<uint32_t>(tidBurn), pid);
  ASSERT_NE(b, nullptr);
  std::vector<uint64_t> sum = Totals(d, kThd, b->bid);
  ASSERT_EQ(sum.size(), 8u);
  // The stream's CPU time matches the thread's own stat within one clock
  // tick (the thread runs a little more on its way out).
  uint64_t ullCpuStream = sum[0] + sum[1];
  uint64_t ullCpuStat = TicksToUs(burnt.ullUtime + burnt.ullStime);
  EXPECT_GE(ullCpuStat, 250000u);
  EXPECT_LE(ullCpuStream > ullCpuStat ? ullCpuStream - ullCpuStat : ullCpuStat - ullCpuStream, TicksToUs(1))
      << "stream " << ullCpuStream << " us, stat " << ullCpuStat << " us";
  EXPECT_LE(sum[2], burnt.ullMinflt + 50) << "minor faults";
}

// A process of the test that writes a known number of bytes in known calls
// has a FIL instance that names it and counts them, and dies at its end.
TEST_P(MachineTasksVia, ProcessFileIoIsCounted) {
  std::string path = kvttest::TempDir() + "/written";
  auto peer = Collect(GetParam(), {"THD", "FIL"}, 10);
  ASSERT_TRUE(WaitStream(*peer, 1)) << peer->child.Out() << peer->child.Err();
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  if (child == 0) {
    // Only async-signal-safe calls in the child of a threaded process: one
    // byte so that it has file I/O, then on a sign three writes of 100,000
    // (its only writes: the test sees them done in the file's size).
    static char buf[100000];
    char c;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (write(fd, buf, 1) != 1 || read(go[0], &c, 1) != 1) _exit(2);
    for (int i = 0; i < 3; ++i)
      if (write(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) _exit(3);
    close(fd);
    if (read(go[0], &c, 1) != 1) _exit(4);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  uint32_t upid = static_cast<uint32_t>(child);
  size_t nBirth = WaitStreams(*peer, [&](const Decoded &d) { return BirthOf(d, kFil, upid, upid) != nullptr; },
                              std::chrono::seconds(20));
  EXPECT_EQ(write(go[1], "x", 1), 1);
  EXPECT_TRUE(kvttest::WaitUntil([&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_size == 300001;
  }));
  EXPECT_TRUE(WaitStream(*peer, static_cast<int>(StreamsSoFar(*peer).size()) + 2));
  EXPECT_EQ(write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  for (int fd : {go[0], go[1]}) close(fd);
  Session s = Finish(*peer);
  ASSERT_EQ(s.code, 0) << s.Shown();
  ASSERT_NE(nBirth, 0u) << "no FIL birth for the child";
  Decoded d = Decode(s.streams);
  EXPECT_TRUE(d.faults.empty()) << d.faults[0];

  const Named *b = BirthOf(d, kFil, upid, upid);
  ASSERT_NE(b, nullptr);
  char szExe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", szExe, sizeof szExe - 1), 0);
  EXPECT_EQ(b->path, szExe);
  EXPECT_FALSE(b->name.empty());
  EXPECT_EQ(b->name, kvttest::ReadFile("/proc/self/comm").substr(0, b->name.size()));
  // The streams after the one that announced it count the three writes exactly.
  std::vector<Bytes> later(s.streams.begin() + static_cast<long>(nBirth), s.streams.end());
  std::vector<uint64_t> sum = Totals(Decode(later), kFil, b->bid);
  ASSERT_EQ(sum.size(), 6u);
  EXPECT_EQ(sum[1], 300000u) << "bytes written";
  EXPECT_EQ(sum[3], 3u) << "write calls";
  std::vector<uint64_t> all = Totals(d, kFil, b->bid);
  EXPECT_LE(all[1] - sum[1], 1u) << "the first byte, if its birth was read in time";
  EXPECT_TRUE(DiedAfter(d, kFil, *b));
}

INSTANTIATE_TEST_SUITE_P(Clients, MachineTasksVia, testing::Values(Via::kPeer, Via::kLibrary),
                         [](const testing::TestParamInfo<Via> &param) {
                           return param.param == Via::kPeer ? "RawClient" : "ClientLibrary";
                         });

// Without the kernel's events, a thread that lives several intervals is
// still found by comparing scans: born with its name, then dead.
TEST_F(MachineTasks, ScansFindAThreadThatLivesSeveralIntervals) {
  auto peer = Collect(Via::kPeer, {"THD"}, 7, {"KVT_PROC_EVENTS=0"});
  ASSERT_TRUE(WaitStream(*peer, 1)) << peer->child.Out();
  pid_t tid;
  {
    TestThread t("kvt scanned");
    tid = t.Tid();
    ASSERT_TRUE(WaitStream(*peer, 4)) << peer->child.Out();
  }
  Session s = Finish(*peer);
  ASSERT_EQ(s.code, 0) << s.Shown();
  Decoded d = Decode(s.streams);
  const Named *b = BirthOf(d, kThd, static_cast<uint32_t>(tid), static_cast<uint32_t>(getpid()));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->name, "kvt scanned");
  EXPECT_TRUE(DiedAfter(d, kThd, *b));
}

// 2,000 threads of about 5 ms each, 50 at a time at about 200 a second:
// with the process connector every one is born, named, and dies in the
// streams.
TEST_F(MachineTasks, TwoThousandShortThreadsAllArrive) {
  constexpr int kThreads = 2000, kBatch = 50;
  auto peer = Collect(Via::kPeer, {"THD"}, 60);
  ASSERT_TRUE(WaitStream(*peer, 1)) << peer->child.Out();
  std::mutex m;
  std::map<pid_t, std::string> made;  // tid -> name
  for (int first = 0; first < kThreads; first += kBatch) {
    std::vector<std::thread> batch;
    for (int i = first; i < first + kBatch; ++i)
      batch.emplace_back([i, &m, &made] {
        char sz[16];
        snprintf(sz, sizeof sz, "kvt s%04d", i);
        pthread_setname_np(pthread_self(), sz);
        {
          std::lock_guard<std::mutex> g(m);
          made[Gettid()] = sz;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      });
    for (std::thread &t : batch) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  uint32_t pid = static_cast<uint32_t>(getpid());
  std::string creator = kvttest::ReadFile("/proc/self/comm");
  creator = creator.substr(0, creator.find('\n'));
  size_t nBorn = 0, nNamed = 0, nCreatorNamed = 0, nDied = 0;
  std::string otherName;  // the first birth with neither name
  auto tally = [&](const Decoded &d) {
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> dead;  // (bid, pid, tid)
    for (const auto &[t, v] : d.deaths)
      if (t == kThd) dead.insert({v.bid, v.pid, v.tid});
    std::map<uint32_t, const Named *> born;  // tid -> birth
    for (const auto &[t, b] : d.births)
      if (t == kThd && b.pid == pid && made.count(static_cast<pid_t>(b.tid)) != 0) born[b.tid] = &b;
    nBorn = born.size();
    nNamed = nCreatorNamed = nDied = 0;
    otherName.clear();
    for (const auto &[tid, b] : born) {
      if (b->name == made[static_cast<pid_t>(tid)])
        ++nNamed;
      else if (b->name == creator)
        ++nCreatorNamed;
      else if (otherName.empty())
        otherName = "\"" + b->name + "\" for " + made[static_cast<pid_t>(tid)];
      if (dead.count({b->bid, b->pid, b->tid}) != 0) ++nDied;
    }
    return nDied == made.size() && nBorn == made.size();
  };
  // Until every one has come, or for 30 seconds more (the daemon reads a
  // queue of 64 KiB per interval, and other work on the machine adds to it).
  size_t nStreams = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
    std::vector<Bytes> streams = StreamsSoFar(*peer);
    if (tally(Decode(streams))) {
      nStreams = streams.size();
      break;
    }
    if (std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  peer->Kill(SIGKILL);
  printf("short threads: %zu made, %zu births, %zu with their own names (%zu still with their creator's, %zu with "
         "another%s%s), %zu deaths, %zu streams\n",
         made.size(), nBorn, nNamed, nCreatorNamed, nBorn - nNamed - nCreatorNamed, otherName.empty() ? "" : ": ",
         otherName.c_str(), nDied, nStreams);
  EXPECT_EQ(made.size(), static_cast<size_t>(kThreads));
  EXPECT_NE(nStreams, 0u);
  EXPECT_EQ(nBorn, made.size());
  // A thread names itself first thing; one that the machine's load keeps
  // from it for longer than the source holds a birth back is born with its
  // creator's name.
  EXPECT_GE(nNamed * 100, nBorn * 99) << "e.g. " << otherName;
  EXPECT_EQ(nDied, made.size());
}

}  // namespace
