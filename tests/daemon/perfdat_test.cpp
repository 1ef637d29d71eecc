// perfdat.log on a disk that fills: the daemon goes on serving, says so
// once, counts the streams it could not write, and leaves the log a row
// of whole streams. The disk is a small tmpfs mounted in a mount
// namespace of this test process's own (as root; otherwise skipped).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon_e2e.h"
#include "otheruser.h"

namespace {

using namespace kvtdaemon;

struct Case {
  const char *pszName;
  bool bFree;  // room comes back in the middle of the run
};

class FullDisk : public Daemon, public testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small tmpfs";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    disk_ = kvttest::TempDir() + "/disk";
    ASSERT_EQ(mkdir(disk_.c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0) << strerror(errno);
    bMounted_ = true;
    // Every page taken, then one given back: the log gets exactly one.
    filler_ = disk_ + "/filler";
    int fd = open(filler_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> page(4096, 'f');
    off_t cb = 0;
    for (ssize_t w; (w = write(fd, page.data(), page.size())) > 0;) cb += w;
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(ftruncate(fd, cb - 4096), 0);
    close(fd);
  }
  void TearDown() override {
    Daemon::TearDown();
    if (bMounted_) umount2(disk_.c_str(), MNT_DETACH);
  }

  // The daemon with LOG=Y working in the tmpfs; its console on the real disk.
  void LaunchOnDisk(const json &scenario) {
    dir_ = kvttest::TempDir();
    std::string sc = kvttest::WriteFile(dir_, "scenario.json", scenario.dump());
    daemon_ = kvttest::Spawn({"/usr/bin/env", "-C", disk_, kvttest::BinPath("os2kvt"), "LOG=Y"}, {"KVT_SCENARIO=" + sc},
                             dir_);
    ASSERT_TRUE(kvttest::WaitOutput(daemon_, kWaiting)) << daemon_.Out() << daemon_.Err();
  }

  std::string disk_, filler_;
  bool bMounted_ = false;
};

// Eight counters that all rise every interval: 44-byte streams, so that
// one falls across the page's end and is torn.
json Rising(int cIntervals) {
  std::vector<Counter> counters(8, Counter{0, 4});
  json events = json::array();
  for (int k = 1; k <= cIntervals; ++k) events.push_back(SetEvent(k, 1, 0, json(std::vector<int>(8, k))));
  return Scenario({Group("CPU", 1, counters)}, events);
}

Bytes Join(const std::vector<Bytes> &streams, size_t from, size_t to) {
  Bytes b;
  for (size_t i = from; i < to; ++i) b.insert(b.end(), streams[i].begin(), streams[i].end());
  return b;
}

TEST_P(FullDisk, StreamsThatCannotBeWrittenAreLeftOutWholeCountedAndReportedOnce) {
  const Case &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(LaunchOnDisk(Rising(200)));
  // 150 streams against one page (92 fit), then the filler goes while the
  // client holds the 150th, so that the daemon writes nothing meanwhile.
  // The last stream is held too: the daemon writes no more before the stop.
  std::vector<std::string> steps{"start", "1", "1", "CPU", "open", "streams", "149", "read"};
  if (c.bFree) steps.insert(steps.end(), {"remove", filler_});
  steps.insert(steps.end(), {"post", "streams", "19", "read", "stop"});
  Session s = Client(steps);
  ASSERT_EQ(s.code, 0) << s.Shown() << Console();  // served all along
  ASSERT_EQ(s.streams.size(), 170u);
  std::string log = kvttest::ReadFile(disk_ + "/perfdat.log");
  std::string pid = Pid();
  End();
  std::string console = Console();
  std::string err = daemon_.Err();
  std::string trace = Texts(Trace(pid));

  // The log: the streams before the failures and, with room, those after
  // them, each whole, none torn in between.
  size_t cFailed = Count(console, "error writing to the logfile\n");
  ASSERT_GT(cFailed, 0u) << console;
  Bytes got(log.begin(), log.end());
  size_t cBefore = 0, cbBefore = 0;
  while (cBefore < s.streams.size() && cbBefore + s.streams[cBefore].size() <= got.size() &&
         std::equal(s.streams[cBefore].begin(), s.streams[cBefore].end(), got.begin() + static_cast<long>(cbBefore)))
    cbBefore += s.streams[cBefore++].size();
  EXPECT_GT(cBefore, 0u);
  EXPECT_NE(cbBefore % 4096, 0u) << "no stream fell across the page's end";
  size_t cAfter = c.bFree ? s.streams.size() - cBefore - cFailed : 0;
  EXPECT_EQ(cBefore + cFailed + cAfter, s.streams.size());
  EXPECT_TRUE(Same(got, Cat({Join(s.streams, 0, cBefore), Join(s.streams, cBefore + cFailed, s.streams.size())})));

  // Said once, on standard error and in the trace; the count when room
  // came back, or at the close.
  std::string first = "perfdat.log: a stream of 44 bytes could not be written (No space left on device)";
  EXPECT_EQ(Count(err, first), 1u) << err;
  EXPECT_EQ(Count(trace, first), 1u) << trace;
  std::string count = std::to_string(cFailed) + " streams were left out";
  if (c.bFree) {
    EXPECT_EQ(Count(err, "writing works again; " + count + "\n"), 1u) << err;
    EXPECT_EQ(Count(trace, "perfdat.log: writing works again; " + count + " of the log before this one"), 1u) << trace;
  } else {
    EXPECT_EQ(Count(trace, "perfdat.log: closed while writing still fails; " + count +
                               " of it since the last one written, " + std::to_string(cFailed) + " in all"),
              1u)
        << trace;
  }
  EXPECT_EQ(Count(trace, "stay in the log"), 0u) << trace;
  EXPECT_TRUE(InOrder(trace, {first, "os2kvt has terminated"})) << trace;
}

INSTANTIATE_TEST_SUITE_P(Log, FullDisk, testing::Values(Case{"RoomComesBack", true}, Case{"FullToTheEnd", false}),
                         [](const testing::TestParamInfo<Case> &p) { return std::string(p.param.pszName); });

}  // namespace
