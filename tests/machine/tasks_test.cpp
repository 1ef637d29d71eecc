// The thread and process groups end to end: the real daemon on the
// machine's own counters, a client reading its streams (the raw-protocol
// kvtpeer, or kvtclient on the client library, which starts the daemon
// itself), and threads and processes that the test makes, names, measures
// and ends.
#include <fcntl.h>
#include <poll.h>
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
#include <sstream>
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
        if (bEnd_) {
          dFinal_ = ThreadCpuSeconds();  // as it ends
          return;
        }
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
  // Its own CPU time just before it ended (after Join).
  double FinalCpuSeconds() const { return dFinal_; }

 private:
  std::string name_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  double dBurn_ = 0, dFinal_ = 0;
  bool bBurnt_ = false, bEnd_ = false;
  pid_t tid_ = 0;
};

// ---- Helper processes of the test ---------------------------------------------------

// A helper program run as a child of the test, its standard output and
// descriptor 3 one pipe that the test reads lines from. It is reaped only
// when the test says so, so that it stays a zombie after its end as long
// as the test needs.
class Worker {
 public:
  Worker(const std::string &program, const std::vector<std::string> &args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> argp;
    for (std::string &a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    int fdNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls in the child of a threaded process.
      if (dup2(fdNull, 0) < 0 || dup2(fds[1], 1) < 0 || dup2(fds[1], 3) < 0) _exit(120);
      execv(argp[0], argp.data());
      _exit(121);
    }
    close(fds[1]);
    close(fdNull);
    fd_ = fds[0];
  }
  ~Worker() {
    if (pid_ > 0 && !bReaped_) {
      kill(pid_, SIGKILL);
      Reap();
    }
    if (fd_ >= 0) close(fd_);
  }
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;

  pid_t Pid() const { return pid_; }
  // Waits for a whole line that begins with prefix.
  bool Line(const std::string &prefix, std::string *pLine,
            std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (size_t at = 0; at < got_.size();) {
        size_t eol = got_.find('\n', at);
        if (eol == std::string::npos) break;
        if (got_.compare(at, prefix.size(), prefix) == 0) {
          *pLine = got_.substr(at, eol - at);
          got_.erase(at, eol + 1 - at);
          return true;
        }
        at = eol + 1;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return false;
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      got_.append(buf, static_cast<size_t>(n));
    }
  }
  // The numbers of a line after its prefix.
  bool Numbers(const std::string &prefix, std::vector<long long> *pv) {
    std::string line;
    if (!Line(prefix, &line)) return false;
    std::istringstream in(line.substr(prefix.size()));
    pv->clear();
    for (long long ll; in >> ll;) pv->push_back(ll);
    return true;
  }
  void Signal(int sig) { kill(pid_, sig); }
  // Waits for its end and leaves it a zombie, still holding its counts.
  bool Ended() {
    siginfo_t si{};
    return waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT) == 0;
  }
  int Reap() {
    int status = -1;
    if (waitpid(pid_, &status, 0) == pid_) bReaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool bReaped_ = false;
  std::string got_;
};

// A filework report: its I/O counts as /proc/self/io shows them, and the CPU time.
struct IoReport {
  std::vector<uint64_t> io;  // bytes read, written, read calls, write calls, storage bytes read, written
  uint64_t ullCpuUs = 0;
};

bool ReadReport(Worker &w, const std::string &tag, IoReport *p) {
  std::vector<long long> v;
  if (!w.Numbers(tag + " ", &v) || v.size() != 7) return false;
  p->io.assign(v.begin(), v.begin() + 6);
  p->ullCpuUs = static_cast<uint64_t>(v[6]);
  return true;
}

const char *const kFilNames[] = {"bytes read", "bytes written", "read calls", "write calls", "storage bytes read",
                                 "storage bytes written"};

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

// The births of a process's instances of a group, in stream order.
std::vector<const Named *> BirthsOf(const Decoded &d, uint32_t type, uint32_t pid) {
  std::vector<const Named *> out;
  for (const auto &[t, b] : d.births)
    if (t == type && b.pid == pid) out.push_back(&b);
  return out;
}

// The sum of an instance's records (differences, or its one absolute record).
std::vector<uint64_t> TotalsOf(const Decoded &d, uint32_t type, const Named &b) {
  std::vector<uint64_t> sum;
  for (const auto &[t, v] : d.data) {
    if (t != type || v.bid != b.bid || v.pid != b.pid || v.tid != b.tid) continue;
    sum.resize(v.values.size(), 0);
    for (size_t i = 0; i < v.values.size(); ++i) sum[i] += v.values[i];
  }
  return sum;
}

uint64_t CpuOf(const Decoded &d, const Named &b) {
  std::vector<uint64_t> sum = TotalsOf(d, kThd, b);
  return sum.size() < 2 ? 0 : sum[0] + sum[1];
}

// The births of a process, for a failure's message.
std::string Describe(const Decoded &d, uint32_t pid) {
  std::string s = "births of process " + std::to_string(pid) + ":";
  for (const auto &[t, b] : d.births)
    if (b.pid == pid)
      s += "\n  " + std::string(t == kThd ? "THD " : "FIL ") + std::to_string(b.tid) + " \"" + b.name + "\" " + b.path +
           (DiedAfter(d, t, b) ? " (died)" : "");
  return s;
}

// Every FIL instance of the process, summed.
std::vector<uint64_t> FilOf(const Decoded &d, uint32_t pid) {
  std::vector<uint64_t> sum(6, 0);
  for (const Named *b : BirthsOf(d, kFil, pid)) {
    std::vector<uint64_t> one = TotalsOf(d, kFil, *b);
    for (size_t i = 0; i < one.size() && i < 6; ++i) sum[i] += one[i];
  }
  return sum;
}

const Named *NamedBirth(const Decoded &d, uint32_t type, uint32_t pid, uint32_t tid, const std::string &name) {
  for (const auto &[t, b] : d.births)
    if (t == type && b.pid == pid && b.tid == tid && b.name == name) return &b;
  return nullptr;
}

// The streams a peer printed so far, whole lines only.
std::vector<Bytes> MachineTasksStreams(const kvttest::Peer &peer) {
  std::string out = peer.child.Out();
  out.erase(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  return Parse(0, out).streams;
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
  static std::vector<Bytes> StreamsSoFar(const kvttest::Peer &peer) { return MachineTasksStreams(peer); }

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
  double dBurnFinal = 0;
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
    burn.Join();
    dBurnFinal = burn.FinalCpuSeconds();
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
  // The stream's CPU time matches the thread's own clock at its end within
  // one clock tick, and is no less than its stat showed before (which /proc
  // rounds down to whole ticks).
  uint64_t ullCpuStream = sum[0] + sum[1];
  uint64_t ullCpuStat = TicksToUs(burnt.ullUtime + burnt.ullStime);
  uint64_t ullCpuOwn = static_cast<uint64_t>(dBurnFinal * 1e6);
  EXPECT_GE(ullCpuStat, 250000u);
  EXPECT_GE(ullCpuStream, ullCpuStat) << "stream " << ullCpuStream << " us, stat " << ullCpuStat << " us";
  EXPECT_LE(ullCpuStream > ullCpuOwn ? ullCpuStream - ullCpuOwn : ullCpuOwn - ullCpuStream, TicksToUs(1))
      << "stream " << ullCpuStream << " us, the thread's own final reading " << ullCpuOwn << " us";
  EXPECT_LE(sum[2], burnt.ullMinflt + 50) << "minor faults";
}

// A process of the test that writes a known number of bytes in known calls
// has a FIL instance that names it and counts them, and dies at its end.
TEST_P(MachineTasksVia, ProcessFileIoIsCounted) {
  std::string path = kvttest::TempDir() + "/written";
  // FIL alone: the records of the machine's other threads, changing in
  // every interval on a busy machine, cannot fill the stream before the
  // child's records.
  auto peer = Collect(GetParam(), {"FIL"}, 10);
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

// ---- Work that ends between two readings -------------------------------------------

// Waits until pred holds for the streams so far: them decoded (empty faults
// and no streams when it never does).
template <class Pred>
Decoded DecodedWhen(const kvttest::Peer &peer, Pred pred, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  Decoded d;
  bool bOk = kvttest::WaitUntil(
      [&] {
        d = Decode(MachineTasksStreams(peer));
        return pred(d);
      },
      timeout);
  if (!bOk) d.faults.push_back("the streams never showed what the test waited for");
  return d;
}

// A thread that burns longer than an interval and ends between two
// refreshes: its death record carries its CPU time up to its end, not up
// to the last refresh.
TEST_F(MachineTasks, AThreadEndingMidIntervalIsCountedToItsFinalReading) {
  auto peer = Collect(Via::kPeer, {"THD"}, 60);
  ASSERT_TRUE(WaitStream(*peer, 1)) << peer->child.Out() << peer->child.Err();
  uint32_t pid = static_cast<uint32_t>(getpid());
  uint32_t tid = 0;
  double dOwn = 0;
  {
    TestThread t("kvt ending");
    tid = static_cast<uint32_t>(t.Tid());
    Decoded born = DecodedWhen(*peer, [&](const Decoded &d) { return BirthOf(d, kThd, tid, pid) != nullptr; });
    ASSERT_TRUE(born.faults.empty()) << born.faults[0];
    t.Burn(1.2);
    t.Join();
    dOwn = t.FinalCpuSeconds();
  }
  Decoded d = DecodedWhen(*peer, [&](const Decoded &x) {
    const Named *b = BirthOf(x, kThd, tid, pid);
    return b != nullptr && DiedAfter(x, kThd, *b);
  });
  peer->Kill(SIGKILL);
  ASSERT_TRUE(d.faults.empty()) << d.faults[0];
  uint64_t ullOwn = static_cast<uint64_t>(dOwn * 1e6);
  uint64_t ullGot = CpuOf(d, *BirthOf(d, kThd, tid, pid));
  EXPECT_GE(ullOwn, 1200000u);
  EXPECT_NEAR(double(ullGot), double(ullOwn), double(TicksToUs(1)))
      << "reported " << ullGot << " us, the thread's own final reading " << ullOwn << " us";
}

// Threads of 5 ms of CPU each, most born and ended within one interval:
// their reported times add up to what their own clocks showed at their end.
TEST_F(MachineTasks, ShortBurningThreadsAreCountedToTheirFinalReadings) {
  constexpr int kThreads = 200, kAtOnce = 2;
  auto peer = Collect(Via::kPeer, {"THD"}, 60);
  ASSERT_TRUE(WaitStream(*peer, 1)) << peer->child.Out() << peer->child.Err();
  std::mutex m;
  std::map<uint32_t, std::pair<std::string, double>> made;  // tid -> name, own final CPU seconds
  for (int first = 0; first < kThreads; first += kAtOnce) {
    std::vector<std::thread> batch;
    for (int i = first; i < first + kAtOnce; ++i)
      batch.emplace_back([i, &m, &made] {
        char sz[16];
        snprintf(sz, sizeof sz, "kvt b%03d", i);
        pthread_setname_np(pthread_self(), sz);
        double dUntil = ThreadCpuSeconds() + 0.005;
        volatile uint64_t x = 0;
        while (ThreadCpuSeconds() < dUntil) x = x + 1;
        std::lock_guard<std::mutex> g(m);
        made[static_cast<uint32_t>(Gettid())] = {sz, ThreadCpuSeconds()};
      });
    for (std::thread &t : batch) t.join();
  }
  uint32_t pid = static_cast<uint32_t>(getpid());
  Decoded d = DecodedWhen(*peer, [&](const Decoded &x) {
    size_t nDone = 0;
    for (const auto &[tid, nm] : made) {
      const Named *b = NamedBirth(x, kThd, pid, tid, nm.first);
      nDone += b != nullptr && DiedAfter(x, kThd, *b);
    }
    return nDone == made.size();
  });
  peer->Kill(SIGKILL);
  ASSERT_EQ(made.size(), static_cast<size_t>(kThreads));
  ASSERT_TRUE(d.faults.empty()) << d.faults[0] << " (every thread born with its name, then dead)";
  double dOwn = 0, dGot = 0;
  for (const auto &[tid, nm] : made) {
    dOwn += nm.second;
    dGot += double(CpuOf(d, *NamedBirth(d, kThd, pid, tid, nm.first))) / 1e6;
  }
  EXPECT_GE(dOwn, kThreads * 0.005);
  EXPECT_NEAR(dGot, dOwn, dOwn * 0.01) << "reported " << dGot << " s, their own final readings " << dOwn << " s";
}

// A process of two threads execs: its instance and its sidekick's end with
// the times they burnt, and the new program's instance begins at the exec,
// with its own name and path; whether the exec comes after the process was
// first announced or within the interval it was born in.
TEST_F(MachineTasks, AnExecEndsTheInstanceAndBeginsAnotherWithTheNewName) {
  struct Case {
    const char *pszWhat;
    bool bWait;  // announced before it burns and execs
    double dMain, dSidekick, dAfter;
  } const cases[] = {{"after the first interval", true, 0.5, 0.5, 0.3},
                     {"within the first interval", false, 0.3, 0.2, 0.2}};
  auto peer = Collect(Via::kPeer, {"THD", "FIL"}, 60);
  ASSERT_TRUE(WaitStream(*peer, 1)) << peer->child.Out() << peer->child.Err();
  const uint64_t ullTick = TicksToUs(1);
  char szExe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", szExe, sizeof szExe - 1), 0);
  const std::string ownExe = szExe, ownComm = kvttest::ReadFile("/proc/self/comm").substr(0, 15);
  std::string ownName = ownComm.substr(0, ownComm.find('\n'));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    ASSERT_TRUE(WaitStream(*peer, static_cast<int>(StreamsSoFar(*peer).size()) + 1));
    std::vector<std::string> args{std::to_string(c.dMain), std::to_string(c.dSidekick), kvttest::HelperPath("burn"),
                                  std::to_string(c.dAfter)};
    if (c.bWait) args.push_back("wait");
    Worker w(kvttest::HelperPath("preexec"), args);
    uint32_t pid = static_cast<uint32_t>(w.Pid());
    std::vector<long long> side, pre, start, end;
    if (c.bWait) {
      ASSERT_TRUE(w.Numbers("ready ", &start));
      Decoded born = DecodedWhen(*peer, [&](const Decoded &d) {
        bool bSide = false;
        for (const Named *b : BirthsOf(d, kThd, pid)) bSide = bSide || b->name == "sidekick";
        return NamedBirth(d, kThd, pid, pid, "preexec") != nullptr && bSide;
      });
      ASSERT_TRUE(born.faults.empty()) << born.faults[0];
      w.Signal(SIGUSR1);
    }
    ASSERT_TRUE(w.Numbers("sidekick ", &side));
    ASSERT_TRUE(w.Numbers("preexec ", &pre));
    ASSERT_TRUE(w.Numbers("burn started ", &start));
    ASSERT_TRUE(w.Numbers("burn ended ", &end));
    ASSERT_TRUE(w.Ended());
    uint32_t tidSide = static_cast<uint32_t>(side.at(0));
    Decoded d = DecodedWhen(*peer, [&](const Decoded &x) {
      const Named *pBurn = NamedBirth(x, kThd, pid, pid, "burn");
      const Named *pFil = nullptr;
      for (const Named *b : BirthsOf(x, kFil, pid)) pFil = b->name == "burn" ? b : pFil;
      return pBurn != nullptr && DiedAfter(x, kThd, *pBurn) && pFil != nullptr && DiedAfter(x, kFil, *pFil);
    });
    EXPECT_EQ(w.Reap(), 0);
    ASSERT_TRUE(d.faults.empty()) << d.faults[0] << "\n" << Describe(d, pid);
    // Each program once in the thread that exec'd, each instance its own
    // (a sanitizer's runtime may add a thread of its own to the process).
    std::map<std::string, int> names;
    for (const Named *b : BirthsOf(d, kThd, pid))
      if (b->tid == pid || b->tid == tidSide) ++names[b->name];
    EXPECT_EQ(names["preexec"], 1) << Describe(d, pid);
    EXPECT_EQ(names["sidekick"], 1) << Describe(d, pid);
    EXPECT_EQ(names["burn"], 1) << Describe(d, pid);
    const Named *pPre = NamedBirth(d, kThd, pid, pid, "preexec");
    const Named *pSide = NamedBirth(d, kThd, pid, tidSide, "sidekick");
    const Named *pBurn = NamedBirth(d, kThd, pid, pid, "burn");
    ASSERT_NE(pPre, nullptr);
    ASSERT_NE(pSide, nullptr);
    ASSERT_NE(pBurn, nullptr);
    for (const Named *b : {pPre, pSide, pBurn}) EXPECT_TRUE(DiedAfter(d, kThd, *b)) << b->name;
    // The old program's count ends at the exec and the new one's begins
    // there: between preexec's last reading and burn's first.
    uint64_t ullPre = CpuOf(d, *pPre), ullBurn = CpuOf(d, *pBurn);
    uint64_t ullPreOwn = static_cast<uint64_t>(pre.at(1)), ullStart = static_cast<uint64_t>(start.at(1));
    uint64_t ullEnd = static_cast<uint64_t>(end.at(1));
    std::string times = "preexec " + std::to_string(ullPre) + " us, burn " + std::to_string(ullBurn) +
                        " us; the thread's clock before the exec " + std::to_string(ullPreOwn) + ", at burn's start " +
                        std::to_string(ullStart) + ", at its end " + std::to_string(ullEnd) + "\n" + Describe(d, pid);
    EXPECT_GE(ullPre + ullTick, ullPreOwn) << times;
    EXPECT_LE(ullPre, ullStart + ullTick) << times;
    EXPECT_GE(ullBurn + ullTick, ullEnd - ullStart) << times;
    EXPECT_LE(ullBurn, ullEnd - ullPreOwn + ullTick) << times;
    EXPECT_NEAR(double(CpuOf(d, *pSide)), double(side.at(1)), double(ullTick)) << "sidekick";
    // The thread's clock runs on across the exec: the instances of its id
    // add up to it.
    uint64_t ullAll = 0;
    for (const Named *b : BirthsOf(d, kThd, pid))
      if (b->tid == pid) ullAll += CpuOf(d, *b);
    EXPECT_NEAR(double(ullAll), double(ullEnd), double(ullTick)) << "all instances of thread " << pid;
    EXPECT_GE(ullEnd, static_cast<uint64_t>((c.dMain + c.dAfter) * 1e6));
    // FIL: each program's instance with its own name and path. The kernel
    // counts an exec's reading of the new program to the old one: the part
    // of the test's child before its first exec may have one too.
    bool bBurnFil = false;
    for (const Named *b : BirthsOf(d, kFil, pid)) {
      SCOPED_TRACE("FIL " + b->name);
      bool bOurs = b->name == "preexec" || b->name == "burn";
      EXPECT_EQ(b->path, bOurs ? kvttest::HelperPath(b->name) : ownExe) << Describe(d, pid);
      if (!bOurs) {
        EXPECT_EQ(b->name, ownName);
      }
      EXPECT_TRUE(DiedAfter(d, kFil, *b));
      bBurnFil = bBurnFil || b->name == "burn";
    }
    EXPECT_TRUE(bBurnFil) << Describe(d, pid);
  }
  peer->Kill(SIGKILL);
}

// A process that lives less than an interval and writes 20 MiB, buffered or
// with O_DIRECT as dd oflag=direct does: born and dead in one stream with
// every byte and call it counted itself.
TEST_F(MachineTasks, AShortLivedProcessIsBornAndEndsWithItsFileIo) {
  const char *const modes[] = {"write", "direct"};
  auto peer = Collect(Via::kPeer, {"FIL"}, 60);  // FIL alone, as in ProcessFileIoIsCounted
  ASSERT_TRUE(WaitStream(*peer, 1)) << peer->child.Out() << peer->child.Err();
  for (const char *pszMode : modes) {
    SCOPED_TRACE(pszMode);
    std::string path = kvttest::TempDir() + "/written";
    Worker w(kvttest::HelperPath("filework"), {pszMode, path, "20"});
    uint32_t pid = static_cast<uint32_t>(w.Pid());
    IoReport fin;
    ASSERT_TRUE(ReadReport(w, "final", &fin));
    // It stays a zombie, as under a parent that has not waited for it yet.
    ASSERT_TRUE(w.Ended());
    Decoded d = DecodedWhen(*peer, [&](const Decoded &x) {
      const Named *b = NamedBirth(x, kFil, pid, pid, "filework");
      return b != nullptr && DiedAfter(x, kFil, *b);
    });
    EXPECT_EQ(w.Reap(), 0);
    ASSERT_TRUE(d.faults.empty()) << d.faults[0] << "\n" << Describe(d, pid);
    EXPECT_GE(fin.io[1], 20u << 20);
    EXPECT_EQ(NamedBirth(d, kFil, pid, pid, "filework")->path, kvttest::HelperPath("filework"));
    std::vector<uint64_t> got = FilOf(d, pid);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(got[i], fin.io[i]) << kFilNames[i];
  }
  peer->Kill(SIGKILL);
}

// A process that writes 20 MiB in its last interval and ends: those bytes
// and calls are in its death record.
TEST_F(MachineTasks, AProcessWritingInItsLastIntervalIsCountedToItsEnd) {
  auto peer = Collect(Via::kPeer, {"FIL"}, 60);  // FIL alone, as in ProcessFileIoIsCounted
  ASSERT_TRUE(WaitStream(*peer, 1)) << peer->child.Out() << peer->child.Err();
  std::string dir = kvttest::TempDir();
  Worker w(kvttest::HelperPath("filework"), {"write", dir + "/first", "1", "wait", "write", dir + "/last", "20"});
  uint32_t pid = static_cast<uint32_t>(w.Pid());
  IoReport ready, fin;
  ASSERT_TRUE(ReadReport(w, "ready", &ready));
  // Born, and read once more after its birth.
  size_t nBorn = 0;
  Decoded born = DecodedWhen(*peer, [&](const Decoded &d) {
    nBorn = StreamsSoFar(*peer).size();
    return NamedBirth(d, kFil, pid, pid, "filework") != nullptr;
  });
  ASSERT_TRUE(born.faults.empty()) << born.faults[0];
  ASSERT_TRUE(WaitStream(*peer, static_cast<int>(nBorn) + 1));
  w.Signal(SIGUSR1);
  ASSERT_TRUE(ReadReport(w, "final", &fin));
  ASSERT_TRUE(w.Ended());
  Decoded d = DecodedWhen(*peer, [&](const Decoded &x) {
    const Named *b = NamedBirth(x, kFil, pid, pid, "filework");
    return b != nullptr && DiedAfter(x, kFil, *b);
  });
  EXPECT_EQ(w.Reap(), 0);
  peer->Kill(SIGKILL);
  ASSERT_TRUE(d.faults.empty()) << d.faults[0] << "\n" << Describe(d, pid);
  EXPECT_GE(fin.io[1] - ready.io[1], 20u << 20);
  std::vector<uint64_t> got = FilOf(d, pid);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(got[i], fin.io[i]) << kFilNames[i];
}

// A process alive before the collection that ends in its first interval:
// its one record (birth, the absolute form, death) holds what it did since
// the collection began, not its whole life's 10 MiB and 0.2 s.
TEST_F(MachineTasks, AProcessAliveBeforeTheCollectionCountsFromItsStart) {
  Worker w(kvttest::HelperPath("filework"), {"read", "10", "burn", "0.2", "wait"});
  uint32_t pid = static_cast<uint32_t>(w.Pid());
  IoReport ready, fin;
  ASSERT_TRUE(ReadReport(w, "ready", &ready));
  // With its trace on, the daemon says when the collection is set up: the
  // queue it sizes then is attached after every instance was first read.
  auto peer = Collect(Via::kPeer, {"THD", "FIL"}, 60, {"KVT_TRACE=1"});
  std::string trace = std::string(getenv("KVT_TRACE_DIR")) + "/os2kvt.trc";
  ASSERT_TRUE(kvttest::WaitUntil([&] { return kvttest::ReadFile(trace).find("msgqlen=") != std::string::npos; },
                                 std::chrono::seconds(30)));
  w.Signal(SIGUSR1);
  ASSERT_TRUE(ReadReport(w, "final", &fin));
  ASSERT_TRUE(w.Ended());
  Decoded d = DecodedWhen(*peer, [&](const Decoded &x) {
    const Named *b = NamedBirth(x, kFil, pid, pid, "filework");
    const Named *t = NamedBirth(x, kThd, pid, pid, "filework");
    return b != nullptr && DiedAfter(x, kFil, *b) && t != nullptr && DiedAfter(x, kThd, *t);
  });
  EXPECT_EQ(w.Reap(), 0);
  peer->Kill(SIGKILL);
  ASSERT_TRUE(d.faults.empty()) << d.faults[0];
  EXPECT_GE(ready.io[0], 10u << 20);
  EXPECT_GE(ready.ullCpuUs, 200000u);
  std::vector<uint64_t> got = FilOf(d, pid);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(got[i], fin.io[i] - ready.io[i]) << kFilNames[i];
  EXPECT_LE(CpuOf(d, *NamedBirth(d, kThd, pid, pid, "filework")), fin.ullCpuUs - ready.ullCpuUs + TicksToUs(1));
}

// Events lost while a process that ended is a zombie: the scan that sets
// the picture right finds it in /proc, and it is not born a second time.
TEST_F(MachineTasks, AZombieFoundByARescanIsNotBornAgain) {
  // A receive buffer of a few messages: a burst of events overruns it.
  auto peer = Collect(Via::kPeer, {"THD", "FIL"}, 60, {"KVT_PROC_EVENTS_RCVBUF=1"});
  ASSERT_TRUE(WaitStream(*peer, 1)) << peer->child.Out() << peer->child.Err();
  Worker w(kvttest::HelperPath("filework"), {"read", "10", "wait"});
  uint32_t pid = static_cast<uint32_t>(w.Pid());
  IoReport ready, fin;
  ASSERT_TRUE(ReadReport(w, "ready", &ready));
  Decoded born = DecodedWhen(*peer, [&](const Decoded &x) { return NamedBirth(x, kFil, pid, pid, "filework") != nullptr; });
  ASSERT_TRUE(born.faults.empty()) << born.faults[0];
  w.Signal(SIGUSR1);
  ASSERT_TRUE(ReadReport(w, "final", &fin));
  ASSERT_TRUE(w.Ended());
  Decoded dead = DecodedWhen(*peer, [&](const Decoded &x) {
    const Named *b = NamedBirth(x, kFil, pid, pid, "filework");
    const Named *t = NamedBirth(x, kThd, pid, pid, "filework");
    return b != nullptr && DiedAfter(x, kFil, *b) && t != nullptr && DiedAfter(x, kThd, *t);
  });
  ASSERT_TRUE(dead.faults.empty()) << dead.faults[0];
  // A burst of short threads: events are lost, and the next interval scans.
  auto losses = [&] { return Count(daemon_.Err(), "process events lost"); };
  size_t nLosses = losses();
  for (int round = 0; round < 20 && losses() == nLosses; ++round) {
    // Threads making threads at once, faster than the listener can be woken.
    std::vector<std::thread> makers;
    for (int m = 0; m < 4; ++m)
      makers.emplace_back([] {
        std::vector<std::thread> burst;
        for (int i = 0; i < 100; ++i) burst.emplace_back([] {});
        for (std::thread &t : burst) t.join();
      });
    for (std::thread &t : makers) t.join();
    kvttest::WaitUntil([&] { return losses() != nLosses; }, std::chrono::seconds(2));
  }
  ASSERT_NE(losses(), nLosses) << daemon_.Err();
  ASSERT_TRUE(WaitStream(*peer, static_cast<int>(StreamsSoFar(*peer).size()) + 2));
  Decoded d = Decode(StreamsSoFar(*peer));
  EXPECT_EQ(w.Reap(), 0);
  peer->Kill(SIGKILL);
  EXPECT_TRUE(d.faults.empty()) << d.faults[0];
  // One instance of each kind for the program (the test's child before its
  // exec may have its own), none nameless.
  for (uint32_t type : {kThd, kFil}) {
    size_t nNamed = 0, nEmpty = 0;
    for (const Named *b : BirthsOf(d, type, pid)) {
      nNamed += b->name == "filework";
      nEmpty += b->name.empty();
    }
    EXPECT_EQ(nNamed, 1u) << Describe(d, pid);
    EXPECT_EQ(nEmpty, 0u) << Describe(d, pid);
  }
  std::vector<uint64_t> got = FilOf(d, pid);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(got[i], fin.io[i]) << kFilNames[i];
}

}  // namespace
