// The thread and process groups end to end: the real daemon on the
// machine's own counters, a client reading its streams (the raw-protocol
// kvtpeer, or kvtclient on the client library, which starts the daemon
// itself), and threads and processes that the test makes, names, measures
// and ends.
#include "tasks_e2e.h"

namespace {

using namespace kvttasks;

class MachineTasksVia : public MachineTasks, public testing::WithParamInterface<Via> {};

// Threads that the test names, burns and joins are born with their names,
// process and thread ids, die after the join, and report the CPU time and
// faults that their own stat files show.
TEST_P(MachineTasksVia, ThreadsOfTheTestAreBornNamedCountedAndDie) {
  auto peer = Collect(GetParam(), {"THD", "FIL"}, 60);
  ASSERT_TRUE(WaitStream(*peer, 1)) << peer->child.Out() << peer->child.Err();
  KVT_SKIP_UNLESS_SOURCE_AS_ASKED(*peer);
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
    ASSERT_NE(WaitStreams(
                  *peer, [&](const Decoded &d) { return BirthOf(d, kThd, tidBurn, pid) != nullptr; },
                  std::chrono::seconds(20)),
              0u);
    burn.Burn(0.3);
    size_t n = StreamsSoFar(*peer).size();
    ASSERT_TRUE(WaitStream(*peer, static_cast<int>(n) + 2));
    burnt = ReadStat(tidBurn);
    burn.Join();
    dBurnFinal = burn.FinalCpuSeconds();
  }
  // The deaths come in the streams after the joins, as soon as the machine's
  // load lets the daemon read them.
  WaitStreams(
      *peer,
      [&](const Decoded &d) {
        for (pid_t tid : {tidBurn, tidIdle, tidOdd}) {
          const Named *b = BirthOf(d, kThd, static_cast<uint32_t>(tid), pid);
          if (b == nullptr || !DiedAfter(d, kThd, *b)) return false;
        }
        return true;
      },
      std::chrono::seconds(20));
  Enough();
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
  auto peer = Collect(GetParam(), {"FIL"}, 60);
  ASSERT_TRUE(WaitStream(*peer, 1)) << peer->child.Out() << peer->child.Err();
  KVT_SKIP_UNLESS_SOURCE_AS_ASKED(*peer);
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
  size_t nBirth = WaitStreams(
      *peer, [&](const Decoded &d) { return BirthOf(d, kFil, upid, upid) != nullptr; }, std::chrono::seconds(20));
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
  WaitStreams(
      *peer,
      [&](const Decoded &d) {
        const Named *b = BirthOf(d, kFil, upid, upid);
        return b != nullptr && DiedAfter(d, kFil, *b);
      },
      std::chrono::seconds(20));
  Enough();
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
  auto peer = Collect(Via::kPeer, {"THD"}, 30, {"KVT_PROC_EVENTS=0"});
  ASSERT_TRUE(WaitStream(*peer, 1)) << peer->child.Out();
  KVT_SKIP_UNLESS_SOURCE_AS_ASKED(*peer);
  pid_t tid;
  {
    TestThread t("kvt scanned");
    tid = t.Tid();
    ASSERT_TRUE(WaitStream(*peer, 4)) << peer->child.Out();
  }
  const uint32_t pid = static_cast<uint32_t>(getpid());
  WaitStreams(
      *peer,
      [&](const Decoded &d) {
        const Named *b = BirthOf(d, kThd, static_cast<uint32_t>(tid), pid);
        return b != nullptr && DiedAfter(d, kThd, *b);
      },
      std::chrono::seconds(20));
  Enough();
  Session s = Finish(*peer);
  ASSERT_EQ(s.code, 0) << s.Shown();
  Decoded d = Decode(s.streams);
  const Named *b = BirthOf(d, kThd, static_cast<uint32_t>(tid), pid);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->name, "kvt scanned");
  EXPECT_TRUE(DiedAfter(d, kThd, *b));
}

// Past the end of THD's numbers, kept to 8 for the helper's process alone
// (KVT_THD_NUMBERS=8:PID, 7 of them its threads' own: the machine's other
// threads would take a few at once), the threads without a number of
// their own are summed in its "(more threads)" instance, tid 0, those
// that end mid-interval to their ends: its instances show what its
// threads' own clocks showed. The health area counts each of those threads
// once, and the instance dies with the process.
TEST_F(MachineTasks, ThreadsPastTheNumbersAreSummedInTheirProcesssMoreThreads) {
  constexpr int kNumbers = 8, kOwn = kNumbers - 1, kThreads = 16;
  // More than the tick per thread that the sum may be off by: one thread
  // left out would show.
  constexpr double kBurn = 0.2;
  Worker w(kvttest::HelperPath("threadcrowd"), {std::to_string(kThreads), std::to_string(kBurn)});
  std::string line;
  ASSERT_TRUE(w.Line("ready", &line));
  const uint32_t pid = static_cast<uint32_t>(w.Pid());
  auto peer =
      Collect(Via::kPeer, {"THD"}, 60, {"KVT_THD_NUMBERS=" + std::to_string(kNumbers) + ":" + std::to_string(pid)});
  ASSERT_TRUE(WaitStream(*peer, 1)) << peer->child.Out() << peer->child.Err();
  KVT_SKIP_UNLESS_SOURCE_AS_ASKED(*peer);
  auto more = [pid](const Decoded &d) { return NamedBirth(d, kThd, pid, 0, "(more threads)"); };
  auto own = [pid](const Decoded &d) {
    size_t n = 0;
    for (const Named *b : BirthsOf(d, kThd, pid)) n += b->tid != 0;
    return n;
  };
  w.Signal(SIGUSR1);
  // Its threads: the crowd, its first, and any of a sanitizer's runtime.
  std::vector<long long> started;
  ASSERT_TRUE(w.Numbers("started ", &started));
  ASSERT_EQ(started.size(), 1u);
  const auto nThreads = static_cast<size_t>(started[0]);
  ASSERT_GE(nThreads, static_cast<size_t>(kThreads + 1));
  // Its first thread had a number from the start; the crowd takes the
  // rest of its own, then its "(more threads)". Every one is born before
  // any burns: the others are counted as they are born.
  Decoded born = DecodedWhen(*peer, [&](const Decoded &d) {
    return more(d) != nullptr && own(d) == kOwn && HealthUnnumbered() == nThreads - kOwn;
  });
  ASSERT_TRUE(born.faults.empty()) << born.faults[0] << "\n" << Describe(born, pid);
  w.Signal(SIGUSR1);
  ASSERT_TRUE(w.Line("burnt", &line));
  // Half of them ended as they had burnt; the others are read alive before they end.
  ASSERT_TRUE(WaitStream(*peer, static_cast<int>(StreamsSoFar(*peer).size()) + 2));
  w.Signal(SIGUSR1);
  std::vector<long long> done;
  ASSERT_TRUE(w.Numbers("done ", &done));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(w.Ended());
  Decoded d = DecodedWhen(*peer, [&](const Decoded &x) {
    for (const Named *b : BirthsOf(x, kThd, pid))
      if (!DiedAfter(x, kThd, *b)) return false;
    return more(x) != nullptr;
  });
  const uint64_t ullUnnumbered = HealthUnnumbered();
  peer->Kill(SIGKILL);
  EXPECT_EQ(w.Reap(), 0);
  ASSERT_TRUE(d.faults.empty()) << d.faults[0] << "\n" << Describe(d, pid);

  size_t nMore = 0, nOwn = 0;
  uint64_t ullCpu = 0;
  for (const Named *b : BirthsOf(d, kThd, pid)) {
    ++(b->tid == 0 ? nMore : nOwn);
    ullCpu += CpuOf(d, *b);
  }
  EXPECT_EQ(nMore, 1u) << Describe(d, pid);
  EXPECT_EQ(nOwn, static_cast<size_t>(kOwn)) << Describe(d, pid);
  const size_t nMembers = nThreads - nOwn;
  EXPECT_EQ(ullUnnumbered, nMembers) << "threads without a number of their own, once each, not at each interval";
  const uint64_t ullTick = TicksToUs(1), ullOwn = static_cast<uint64_t>(done[0]);
  EXPECT_GE(ullOwn, static_cast<uint64_t>(kThreads * kBurn * 1e6));
  EXPECT_LE(ullCpu > ullOwn ? ullCpu - ullOwn : ullOwn - ullCpu, ullTick * nThreads)
      << "the process's instances show " << ullCpu << " us, its threads' own clocks " << ullOwn << " us";
  EXPECT_NEAR(double(CpuOf(d, *more(d))), double(nMembers) * kBurn * 1e6, double(ullTick * nMembers))
      << "the \"(more threads)\" instance, of " << nMembers << " threads";
}

// 2,000 threads of about 5 ms each, 50 at a time at about 200 a second:
// with the process connector every one is born, named, and dies in the
// streams.
TEST_F(MachineTasks, TwoThousandShortThreadsAllArrive) {
  constexpr int kThreads = 2000, kBatch = 50;
  auto peer = Collect(Via::kPeer, {"THD"}, 60);
  ASSERT_TRUE(WaitStream(*peer, 1)) << peer->child.Out();
  KVT_SKIP_UNLESS_SOURCE_AS_ASKED(*peer);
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
  printf(
      "short threads: %zu made, %zu births, %zu with their own names (%zu still with their creator's, %zu with "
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
