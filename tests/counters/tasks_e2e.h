// What the thread and process groups' end-to-end tests share: the real
// daemon on the machine's own counters and a client reading its streams,
// the streams decoded, and the threads and helper processes that the tests
// make, measure and end.
#pragma once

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
#include <thread>
#include <tuple>

#include "daemon_e2e.h"
#include "kvthealth.h"
#include "os2shm.h"
#include "streamwalk.h"

namespace kvttasks {

using namespace kvtdaemon;

inline constexpr uint32_t kThd = 4, kFil = 6;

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

// The name at off, NUL-terminated within end; off moves past it.
inline std::string Sz(const Bytes &b, size_t &off, size_t end) {
  std::string s;
  while (off < end && b[off] != 0) s += static_cast<char>(b[off++]);
  ++off;
  return s;
}

// A birth's name area. An empty name is left out: a THD area of 9 bytes has
// none. (In a FIL area the test takes a non-zero first byte for a name.)
inline Named FromNameArea(uint32_t type, uint32_t bid, const Bytes &area) {
  Named nm{bid, 0, 0, "", ""};
  size_t at = 0, end = area.size();
  if (end > 9 && (type == kThd || area[at] != 0)) nm.name = Sz(area, at, end);
  nm.pid = Le32(area, at);
  nm.tid = Le32(area, at + 4);
  at += 8;
  if (type == kFil && at + 1 < end) nm.path = Sz(area, at, end);
  return nm;
}

// THD data records carry 8 counters, FIL's 6.
inline size_t TaskValues(uint16_t usGroup) { return usGroup == kThd ? 8 : usGroup == kFil ? 6 : kvttest::kNoSuchGroup; }

// Streams of a run that enabled only THD and FIL: every record is an
// instance's (their group nodes are never written).
inline Decoded Decode(const std::vector<Bytes> &streams) {
  Decoded d;
  for (size_t n = 0; n < streams.size(); ++n) {
    kvttest::StreamRecords w = kvttest::WalkStream(streams[n], TaskValues);
    for (const kvttest::StreamRecord &r : w.records) {
      if (r.usCode == KVT_REC_BIRTH)
        d.births.push_back({r.usGroup, FromNameArea(r.usGroup, r.ulBid, r.area)});
      else if (r.usCode == KVT_REC_DEATH)
        d.deaths.push_back({r.usGroup, {r.ulBid, r.ulPid, r.ulTid, {}}});
      else
        d.data.push_back({r.usCode, {r.ulBid, r.ulPid, r.ulTid, r.values}});
    }
    if (!w.fault.empty()) d.faults.push_back("stream " + std::to_string(n + 1) + ": " + w.fault);
  }
  return d;
}

// The sum of each counter's differences over the streams: with an instance
// born at zero, its totals at the last stream.
inline std::vector<uint64_t> Totals(const Decoded &d, uint32_t type, uint32_t bid) {
  std::vector<uint64_t> sum;
  for (const auto &[t, v] : d.data) {
    if (t != type || v.bid != bid) continue;
    sum.resize(v.values.size(), 0);
    for (size_t i = 0; i < v.values.size(); ++i) sum[i] += v.values[i];
  }
  return sum;
}

// ---- Threads of the test ------------------------------------------------------

inline pid_t Gettid() { return static_cast<pid_t>(gettid()); }

struct StatFields {
  uint64_t ullUtime = 0, ullStime = 0, ullMinflt = 0;
};

inline StatFields ReadStat(pid_t tid) {
  std::string text = kvttest::ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  StatFields f;
  size_t at = text.rfind(')');
  if (at == std::string::npos) return f;
  std::istringstream in(text.substr(at + 2));
  std::string field;
  std::vector<std::string> fields;
  while (in >> field) fields.push_back(field);
  if (fields.size() < 13) return f;
  f.ullMinflt = std::stoull(fields[7]);  // field 10
  f.ullUtime = std::stoull(fields[11]);  // field 14
  f.ullStime = std::stoull(fields[12]);  // field 15
  return f;
}

inline uint64_t TicksToUs(uint64_t ullTicks) {
  return ullTicks * 1000000u / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
}

inline double ThreadCpuSeconds() {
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

inline bool ReadReport(Worker &w, const std::string &tag, IoReport *p) {
  std::vector<long long> v;
  if (!w.Numbers(tag + " ", &v) || v.size() != 7) return false;
  p->io.assign(v.begin(), v.begin() + 6);
  p->ullCpuUs = static_cast<uint64_t>(v[6]);
  return true;
}

inline const char *const kFilNames[] = {"bytes read",  "bytes written",      "read calls",
                                        "write calls", "storage bytes read", "storage bytes written"};

// Whether FIL's counter i of a process can be held to what the process
// read of itself. ThreadSanitizer's runtime dirties pages of a file of its
// own through a mapping, at moments of its own up to the process's exit
// (a helper that writes nothing reads 528384 to 544768 storage bytes
// written by its "ready", where the plain build reads 0), so the kernel's
// count of them runs past the process's last reading of itself.
inline bool FilHeldToOwnReading(size_t i) {
#if defined(__SANITIZE_THREAD__)
  return i != 5;
#else
  (void)i;
  return true;
#endif
}

// ---- The daemon on the machine's counters ---------------------------------------

enum class Via { kPeer, kLibrary };

inline const Named *BirthOf(const Decoded &d, uint32_t type, uint32_t tid, uint32_t pid) {
  for (const auto &[t, b] : d.births)
    if (t == type && b.tid == tid && b.pid == pid) return &b;
  return nullptr;
}

inline bool DiedAfter(const Decoded &d, uint32_t type, const Named &birth) {
  for (const auto &[t, v] : d.deaths)
    if (t == type && v.bid == birth.bid && v.pid == birth.pid && v.tid == birth.tid) return true;
  return false;
}

// The births of a process's instances of a group, in stream order.
inline std::vector<const Named *> BirthsOf(const Decoded &d, uint32_t type, uint32_t pid) {
  std::vector<const Named *> out;
  for (const auto &[t, b] : d.births)
    if (t == type && b.pid == pid) out.push_back(&b);
  return out;
}

// The sum of an instance's records (differences, or its one absolute record).
inline std::vector<uint64_t> TotalsOf(const Decoded &d, uint32_t type, const Named &b) {
  std::vector<uint64_t> sum;
  for (const auto &[t, v] : d.data) {
    if (t != type || v.bid != b.bid || v.pid != b.pid || v.tid != b.tid) continue;
    sum.resize(v.values.size(), 0);
    for (size_t i = 0; i < v.values.size(); ++i) sum[i] += v.values[i];
  }
  return sum;
}

inline uint64_t CpuOf(const Decoded &d, const Named &b) {
  std::vector<uint64_t> sum = TotalsOf(d, kThd, b);
  return sum.size() < 2 ? 0 : sum[0] + sum[1];
}

// The births of a process, for a failure's message.
inline std::string Describe(const Decoded &d, uint32_t pid) {
  std::string s = "births of process " + std::to_string(pid) + ":";
  for (const auto &[t, b] : d.births)
    if (b.pid == pid)
      s += "\n  " + std::string(t == kThd ? "THD " : "FIL ") + std::to_string(b.tid) + " \"" + b.name + "\" " + b.path +
           (DiedAfter(d, t, b) ? " (died)" : "");
  return s;
}

// Every FIL instance of the process, summed.
inline std::vector<uint64_t> FilOf(const Decoded &d, uint32_t pid) {
  std::vector<uint64_t> sum(6, 0);
  for (const Named *b : BirthsOf(d, kFil, pid)) {
    std::vector<uint64_t> one = TotalsOf(d, kFil, *b);
    for (size_t i = 0; i < one.size() && i < 6; ++i) sum[i] += one[i];
  }
  return sum;
}

inline const Named *NamedBirth(const Decoded &d, uint32_t type, uint32_t pid, uint32_t tid, const std::string &name) {
  for (const auto &[t, b] : d.births)
    if (t == type && b.pid == pid && b.tid == tid && b.name == name) return &b;
  return nullptr;
}

// The daemon's count of threads and processes without an instance number
// of their own, from its health area (published at each interval);
// UINT64_MAX where there is none.
inline uint64_t HealthUnnumbered() {
  PVOID pv = nullptr;
  if (DosGetNamedSharedMem(&pv, KVT_SHM_HEALTH, PAG_READ) != NO_ERROR) return UINT64_MAX;
  const auto *p = static_cast<const KVTHEALTH *>(pv);
  uint64_t ull = UINT64_MAX;
  if (__atomic_load_n(&p->ulMagic, __ATOMIC_ACQUIRE) == KVT_HEALTH_MAGIC)
    ull = __atomic_load_n(&p->ullUnnumbered, __ATOMIC_ACQUIRE);
  (void)DosFreeMem(pv);
  return ull;
}

// The streams a peer printed so far, whole lines only.
inline std::vector<Bytes> MachineTasksStreams(const kvttest::Peer &peer) {
  std::string out = peer.child.Out();
  out.erase(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  return Parse(0, out).streams;
}

// Which source of the threads' counters a run asks for: KVT_BPF=0 in the
// test's environment (ctest's "fallback." variants, whose daemons inherit
// it) the TASKSTATS or /proc readings; otherwise the BPF task iterator and
// exit program, without which its tests are skipped.
inline bool BpfAsked() {
  const char *psz = getenv("KVT_BPF");
  return psz == nullptr || strcmp(psz, "0") != 0;
}

inline constexpr char kSourceLine[] = "threads: counters from ";
inline constexpr char kBpfSource[] = "threads: counters from the kernel's task iterator (BPF)";

// Skips the test where it asked for the BPF source and the daemon could not
// load it, with the daemon's reason; once its first stream has come.
#define KVT_SKIP_UNLESS_SOURCE_AS_ASKED(peer)                    \
  do {                                                           \
    std::string why_;                                            \
    if (!SourceAsAsked(peer, &why_)) GTEST_SKIP() << why_;       \
    ASSERT_TRUE(why_.empty()) << why_;                           \
  } while (0)

class MachineTasks : public Daemon {
 protected:
  // Where the daemon reads the threads' counters, from its health area
  // (KVT_TASK_SOURCE_*, published at each interval): false where the BPF
  // source was asked for and is not there, with the daemon's line that says
  // why where its standard error is the test's; *pWhy non-empty and true
  // when the run did not take the source asked for.
  bool SourceAsAsked(const kvttest::Peer &peer, std::string *pWhy) const {
    uint32_t ulSource = KVT_TASK_SOURCE_UNKNOWN;
    kvttest::WaitUntil(
        [&] {
          PVOID pv = nullptr;
          if (DosGetNamedSharedMem(&pv, KVT_SHM_HEALTH, PAG_READ) != NO_ERROR) return false;
          const auto *p = static_cast<const KVTHEALTH *>(pv);
          if (__atomic_load_n(&p->ulMagic, __ATOMIC_ACQUIRE) == KVT_HEALTH_MAGIC)
            ulSource = __atomic_load_n(&p->ulTaskSource, __ATOMIC_ACQUIRE);
          (void)DosFreeMem(pv);
          return ulSource != KVT_TASK_SOURCE_UNKNOWN;
        },
        std::chrono::seconds(20));
    if (ulSource == KVT_TASK_SOURCE_UNKNOWN) {
      *pWhy = "the daemon never published where its threads' counters come from";
      return true;
    }
    // A daemon of this test's own tells its line on the test's files, at its
    // first reading.
    std::string line;
    auto told = [&] {
      const std::string err = (daemon_.pid > 0 ? daemon_.Err() : "") + peer.child.Err();
      const size_t at = err.find(kSourceLine);
      if (at == std::string::npos) return false;
      const size_t eol = err.find('\n', at);
      line = err.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
      return true;
    };
    if (daemon_.pid > 0 && !kvttest::WaitUntil(told, std::chrono::seconds(20))) {
      *pWhy = "the daemon never said where its threads' counters come from";
      return true;
    }
    told();
    const bool bBpf = ulSource == KVT_TASK_SOURCE_BPF;
    if (BpfAsked() && !bBpf) {
      *pWhy = std::string("the BPF source cannot load here (the fallback runs with KVT_BPF=0): the daemon reads ") +
              (ulSource == KVT_TASK_SOURCE_TASKSTATS ? "TASKSTATS" : "/proc") +
              (line.empty() ? "" : ", and says: " + line);
      return false;
    }
    if (!BpfAsked() && bBpf) *pWhy = "KVT_BPF=0 asked for the fallback, and the daemon reads BPF's: " + line;
    if (bBpf && !line.empty() && line != kBpfSource) *pWhy = "the daemon's line does not say BPF: " + line;
    return true;
  }

  // A collection of groups at a 1-second interval, nStreams streams long,
  // read by kvtpeer (the daemon started here) or by kvtclient (the library
  // starts it); a test that waits in the streams for what it checks ends
  // the reading sooner, with Enough, once it has seen it. The daemon writes
  // no trace: its volume with every thread of the machine would only slow it.
  std::unique_ptr<kvttest::Peer> Collect(Via via, const std::vector<std::string> &groups, int nStreams,
                                         const std::vector<std::string> &env = {}) {
    std::vector<std::string> all{"KVT_SCENARIO=", "KVT_TRACE=0"};
    all.insert(all.end(), env.begin(), env.end());
    std::vector<std::string> steps{via == Via::kPeer ? "open" : "init", "start", "1", std::to_string(groups.size())};
    steps.insert(steps.end(), groups.begin(), groups.end());
    enoughDir_ = kvttest::TempDir();
    steps.insert(steps.end(), {via == Via::kPeer ? "streamsuntil" : "readuntil", std::to_string(nStreams),
                               enoughDir_ + "/enough", "stop"});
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

  // Ends the reading of the collection after its current stream.
  void Enough() const { kvttest::WriteFile(enoughDir_, "enough", ""); }

  static Session Finish(kvttest::Peer &peer) {
    int code = peer.End();
    EXPECT_EQ(SanitizerReports(peer.child.Err()), "");
    return Parse(code, peer.child.Out());
  }

 private:
  std::string enoughDir_;  // where Enough writes the file that ends the reading
};

// Waits until pred holds for the streams so far: them decoded (empty faults
// and no streams when it never does).
template <class Pred>
inline Decoded DecodedWhen(const kvttest::Peer &peer, Pred pred,
                           std::chrono::seconds timeout = std::chrono::seconds(30)) {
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

}  // namespace kvttasks
