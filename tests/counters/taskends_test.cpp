// Work that ends between two readings, end to end: threads and processes
// that end mid-interval, exec, live less than an interval or since before
// the collection, or wait as zombies through a rescan, against what they
// measured of themselves.
#include "tasks_e2e.h"

namespace {

using namespace kvttasks;

// A thread that burns longer than an interval and ends between two
// refreshes: its death record carries its CPU time up to its end, not up
// to the last refresh.
TEST_F(MachineTasks, AThreadEndingMidIntervalIsCountedToItsFinalReading) {
  auto peer = Collect(Via::kPeer, {"THD"}, 60);
  ASSERT_TRUE(WaitStream(*peer, 1)) << peer->child.Out() << peer->child.Err();
  KVT_SKIP_UNLESS_SOURCE_AS_ASKED(*peer);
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
  KVT_SKIP_UNLESS_SOURCE_AS_ASKED(*peer);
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
  KVT_SKIP_UNLESS_SOURCE_AS_ASKED(*peer);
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
    // there: between preexec's last reading and burn's first. The thread's
    // clock runs from the fork: the test's child before its first exec is
    // the first instance of the thread, and preexec's clock before its exec
    // holds that part too.
    uint64_t ullPre = CpuOf(d, *pPre), ullBurn = CpuOf(d, *pBurn);
    const Named *pChild = NamedBirth(d, kThd, pid, pid, ownName);
    uint64_t ullChild = pChild != nullptr ? CpuOf(d, *pChild) : 0;
    uint64_t ullPreOwn = static_cast<uint64_t>(pre.at(1)), ullStart = static_cast<uint64_t>(start.at(1));
    uint64_t ullEnd = static_cast<uint64_t>(end.at(1));
    std::string times = "the child before its exec " + std::to_string(ullChild) + " us, preexec " +
                        std::to_string(ullPre) + " us, burn " + std::to_string(ullBurn) +
                        " us; the thread's clock before the exec " + std::to_string(ullPreOwn) + ", at burn's start " +
                        std::to_string(ullStart) + ", at its end " + std::to_string(ullEnd) + "\n" + Describe(d, pid);
    EXPECT_GE(ullChild + ullPre + ullTick, ullPreOwn) << times;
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
  KVT_SKIP_UNLESS_SOURCE_AS_ASKED(*peer);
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
    for (size_t i = 0; i < 6; ++i) {
      if (FilHeldToOwnReading(i)) {
        EXPECT_EQ(got[i], fin.io[i]) << kFilNames[i];
      }
    }
  }
  peer->Kill(SIGKILL);
}

// A process that writes 20 MiB in its last interval and ends: those bytes
// and calls are in its death record.
TEST_F(MachineTasks, AProcessWritingInItsLastIntervalIsCountedToItsEnd) {
  auto peer = Collect(Via::kPeer, {"FIL"}, 60);  // FIL alone, as in ProcessFileIoIsCounted
  ASSERT_TRUE(WaitStream(*peer, 1)) << peer->child.Out() << peer->child.Err();
  KVT_SKIP_UNLESS_SOURCE_AS_ASKED(*peer);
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
  for (size_t i = 0; i < 6; ++i) {
    if (FilHeldToOwnReading(i)) {
      EXPECT_EQ(got[i], fin.io[i]) << kFilNames[i];
    }
  }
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
  KVT_SKIP_UNLESS_SOURCE_AS_ASKED(*peer);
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
  for (size_t i = 0; i < 6; ++i) {
    if (FilHeldToOwnReading(i)) {
      EXPECT_EQ(got[i], fin.io[i] - ready.io[i]) << kFilNames[i];
    }
  }
  EXPECT_LE(CpuOf(d, *NamedBirth(d, kThd, pid, pid, "filework")), fin.ullCpuUs - ready.ullCpuUs + TicksToUs(1));
}

// Events lost while a process that ended is a zombie: the scan that sets
// the picture right finds it in /proc, and it is not born a second time.
TEST_F(MachineTasks, AZombieFoundByARescanIsNotBornAgain) {
  // A receive buffer of a few messages: a burst of events overruns it.
  const auto tStart = std::chrono::steady_clock::now();
  auto peer = Collect(Via::kPeer, {"THD", "FIL"}, 60, {"KVT_PROC_EVENTS_RCVBUF=1"});
  ASSERT_TRUE(WaitStream(*peer, 1)) << peer->child.Out() << peer->child.Err();
  KVT_SKIP_UNLESS_SOURCE_AS_ASKED(*peer);
  Worker w(kvttest::HelperPath("filework"), {"read", "10", "wait"});
  uint32_t pid = static_cast<uint32_t>(w.Pid());
  IoReport ready, fin;
  ASSERT_TRUE(ReadReport(w, "ready", &ready));
  Decoded born =
      DecodedWhen(*peer, [&](const Decoded &x) { return NamedBirth(x, kFil, pid, pid, "filework") != nullptr; });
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
  // A loss is told at once when it is the first; after one, the next line
  // comes only a minute later, so a burst need not add one.
  auto losses = [&] { return Count(daemon_.Err(), "process events lost"); };
  bool bBurst = false;
  for (int round = 0; round < 20 && (!bBurst || losses() == 0); ++round) {
    bBurst = true;
    // Threads making threads at once, while the daemon is stopped: its
    // listener reads none of their events until the burst is over, however
    // slow a sanitizer makes the making of a thread.
    ASSERT_EQ(kill(daemon_.pid, SIGSTOP), 0);
    std::vector<std::thread> makers;
    for (int m = 0; m < 4; ++m)
      makers.emplace_back([] {
        std::vector<std::thread> burst;
        for (int i = 0; i < 100; ++i) burst.emplace_back([] {});
        for (std::thread &t : burst) t.join();
      });
    for (std::thread &t : makers) t.join();
    ASSERT_EQ(kill(daemon_.pid, SIGCONT), 0);
    kvttest::WaitUntil([&] { return losses() != 0; }, std::chrono::seconds(2));
  }
  ASSERT_NE(losses(), 0u) << daemon_.Err();
  // Told when they start, then at most once a minute, however many bursts.
  const auto nMinutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - tStart);
  EXPECT_LE(losses(), 1u + static_cast<size_t>(nMinutes.count())) << daemon_.Err();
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
  for (size_t i = 0; i < 6; ++i) {
    if (FilHeldToOwnReading(i)) {
      EXPECT_EQ(got[i], fin.io[i]) << kFilNames[i];
    }
  }
}

}  // namespace
