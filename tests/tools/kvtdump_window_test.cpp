// kvtdump over logs several times its reading window, with damage placed
// around the window's moves: what it prints and what it says on standard
// error must be, byte for byte, what the decoder gives for the log held
// whole in memory; from a file, from "-" on a pipe, and from "-" on a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "logfile.h"
#include "reading.h"
#include "report.h"
#include "streambuild.h"
#include "support.h"

extern char **environ;

namespace {

using kvtbuild::Bid;
using kvtbuild::Bytes;
using kvtbuild::StreamBuilder;

constexpr uint16_t kCpu = 3, kThd = 4, kMem = 5;
constexpr uint16_t kThreads = 40;

void Append(Bytes *pLog, const Bytes &b) { pLog->insert(pLog->end(), b.begin(), b.end()); }

// A thread with a name long enough to make its birth's stream longer than
// a tenth of the window, born and ended within one stream.
Bytes BigStream(uint16_t usInstance, size_t cbName) {
  return StreamBuilder(1000000 + usInstance)
      .TaskBirth(kThd, Bid(4, usInstance), std::string(cbName, 'b'), 77, usInstance)
      .TaskData(kThd, Bid(4, usInstance), 77, usInstance, {5, 6})
      .Death(kThd, Bid(4, usInstance), 77, usInstance)
      .Build();
}

// About 4 MiB: a first stream of births, then streams of CPU, MEM and
// thread data with a thread replaced now and then; large streams, garbage
// and streams with a flipped length word among them, and a cut stream last.
Bytes WindowLog() {
  Bytes log;
  StreamBuilder first;
  first.Birth(kCpu).Birth(kCpu, Bid(1, 1)).Birth(kCpu, Bid(1, 2)).Birth(kMem);
  for (uint16_t i = 1; i <= kThreads; ++i) first.TaskBirth(kThd, Bid(4, i), "worker-" + std::to_string(i), 77, i);
  Append(&log, first.Build());
  uint16_t usNext = kThreads + 1;
  std::vector<uint16_t> live;
  for (uint16_t i = 1; i <= kThreads; ++i) live.push_back(i);
  for (uint32_t n = 1; n <= 2400; ++n) {
    StreamBuilder b(1000000 + n % 7);
    b.Data(kCpu, {n, 2 * n}).Data(kCpu, {n % 5, 9}).Data(kCpu, {n % 3, 8}).Data(kMem, {n, n % 11, n % 13});
    for (uint16_t us : live)
      if ((us + n) % 4 != 0) b.TaskData(kThd, Bid(4, us), 77, us, {n % 17, us});
    if (n % 9 == 0) {  // the oldest thread ends, a new one is born
      b.Death(kThd, Bid(4, live.front()), 77, live.front());
      live.erase(live.begin());
      b.TaskBirth(kThd, Bid(4, usNext), "worker-" + std::to_string(usNext), 77, usNext);
      live.push_back(usNext++);
    }
    Append(&log, b.Build());
    if (n % 300 == 0) Append(&log, BigStream(static_cast<uint16_t>(1000 + n), 120000 + 7919 * (n / 300)));
    if (n % 500 == 100) {
      Bytes garbage(4099, 0x5A);
      garbage[0] = 0xFF;
      Append(&log, garbage);
    }
    if (n % 500 == 350) {
      Bytes flipped = BigStream(static_cast<uint16_t>(2000 + n), 90000);
      flipped[2] ^= 0x01;
      Append(&log, flipped);
    }
  }
  Bytes cut = BigStream(3000, 50000);
  cut.resize(cut.size() / 2);
  Append(&log, cut);
  return log;
}

struct Output {
  std::string out, err;
  int status = -1;
};

// What kvtdump prints for the log read whole: the reporter's output for
// every good stream, the reader's errors as kvtdump words them, and the
// closing count.
Output Reference(const kvt::Catalog &catalog, const Bytes &log, kvt::Format format, const std::string &name) {
  Output r;
  char *pbOut = nullptr;
  size_t cbOut = 0;
  FILE *pf = open_memstream(&pbOut, &cbOut);
  kvt::ReportOptions options;
  options.format = format;
  {
    kvt::Reporter reporter(catalog, options, pf);
    kvt::Decoder decoder(catalog);
    kvt::LogReader reader(log.data(), log.size(), &decoder);
    kvt::Stream stream;
    kvt::DecodeError error;
    kvt::StreamInfo info;
    uint64_t ullTicks = 0, cErrors = 0;
    for (;;) {
      size_t off = reader.Offset();
      kvt::LogReader::Step step = reader.Next(&stream, &error);
      if (step == kvt::LogReader::Step::End) break;
      if (step != kvt::LogReader::Step::Stream) {
        ++cErrors;
        r.err += "kvtdump: " + name + ": offset " + std::to_string(error.offset) + ": " + error.what + "\n";
        continue;
      }
      ullTicks += stream.ulTicks;
      ++info.ulIndex;
      info.dElapsed = static_cast<double>(ullTicks) / catalog.ulTimerHz;
      info.llFileOffset = static_cast<int64_t>(off);
      reporter.Report(info, stream);
    }
    EXPECT_TRUE(reporter.Flush());
    r.err += "kvtdump: " + name + ": " + std::to_string(cErrors) + " errors, " + std::to_string(info.ulIndex) +
             " streams decoded\n";
  }
  fclose(pf);
  r.out.assign(pbOut, cbOut);
  free(pbOut);
  return r;
}

enum class Input { File, StdinPipe, StdinFile, StdinDevice };

// kvtdump over the log: named as a file, or "-" with standard input a pipe
// that a thread fills, the file itself, or /dev/null.
Output DumpFrom(const std::vector<std::string> &args, const std::string &logPath, const Bytes &log, Input input) {
  std::string dir = kvttest::TempDir();
  std::vector<std::string> argv{kvttest::BinPath("kvtdump")};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(input == Input::File ? logPath : "-");
  std::vector<char *> argp;
  for (std::string &a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  int afd[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (input == Input::StdinPipe) {
    EXPECT_EQ(pipe2(afd, O_CLOEXEC), 0);
    posix_spawn_file_actions_adddup2(&fa, afd[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, input == Input::StdinFile ? logPath.c_str() : "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, (dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  std::thread writer;
  if (input == Input::StdinPipe) {
    close(afd[0]);
    writer = std::thread([&log, w = afd[1]] {
      sigset_t set;  // a reader that stops early makes the writes fail, not signal
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      // Odd pieces, so that reads end anywhere within a stream.
      for (size_t off = 0; off < log.size();) {
        ssize_t n = write(w, log.data() + off, std::min<size_t>(log.size() - off, 65521));
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(w);
    });
  }
  Output r;
  EXPECT_EQ(waitpid(pid, &r.status, 0), pid);
  if (writer.joinable()) writer.join();
  r.out = kvttest::ReadFile(dir + "/out");
  r.err = kvttest::ReadFile(dir + "/err");
  return r;
}

TEST(KvtdumpWindow, ALogLargerThanTheWindowPrintsAsTheWholeLogDecodes) {
  const kvt::Catalog catalog = kvtbuild::TestCatalog();
  const Bytes log = WindowLog();
  ASSERT_GT(log.size(), 4 * size_t{kvt::kDefaultBuffer} * 3) << "the log must be several windows long";
  std::string dir = kvttest::TempDir();
  std::string catalogPath = dir + "/cat.json", why;
  ASSERT_TRUE(kvt::SaveCatalog(catalog, catalogPath, &why)) << why;
  std::string logPath = kvttest::WriteFile(dir, "perfdat.log", std::string(log.begin(), log.end()));
  const struct {
    const char *pszFormat;
    kvt::Format format;
  } formats[] = {{"json", kvt::Format::Json}, {"table", kvt::Format::Table}, {"csv", kvt::Format::Csv}};
  const struct {
    const char *pszName;
    Input input;
  } inputs[] = {{"a file", Input::File}, {"- on a pipe", Input::StdinPipe}, {"- on a file", Input::StdinFile}};
  for (const auto &f : formats) {
    for (const auto &in : inputs) {
      SCOPED_TRACE(std::string(f.pszFormat) + " from " + in.pszName);
      std::string name = in.input == Input::File ? logPath : "-";
      Output want = Reference(catalog, log, f.format, name);
      Output got = DumpFrom({"--catalog", catalogPath, "-f", f.pszFormat}, logPath, log, in.input);
      EXPECT_TRUE(WIFEXITED(got.status) && WEXITSTATUS(got.status) == 1) << got.status << "\n" << got.err;
      // The damage placed in the log: 5 garbage, 5 flipped lengths, the cut.
      EXPECT_NE(want.err.find(": 11 errors, "), std::string::npos) << want.err;
      EXPECT_EQ(got.err, want.err);
      ASSERT_EQ(got.out.size(), want.out.size());
      EXPECT_TRUE(got.out == want.out) << "the outputs differ first at byte "
                                       << std::mismatch(got.out.begin(), got.out.end(), want.out.begin()).first -
                                              got.out.begin();
    }
  }
}

// Standard input that is neither a file nor a pipe (a device here) is
// refused by its name, before anything is read.
TEST(KvtdumpWindow, StandardInputThatIsNoLogIsRefused) {
  std::string dir = kvttest::TempDir();
  std::string catalogPath = dir + "/cat.json", why;
  ASSERT_TRUE(kvt::SaveCatalog(kvtbuild::TestCatalog(), catalogPath, &why)) << why;
  Output got = DumpFrom({"--catalog", catalogPath}, "", {}, Input::StdinDevice);
  EXPECT_TRUE(WIFEXITED(got.status) && WEXITSTATUS(got.status) == 1) << got.status << "\n" << got.err;
  EXPECT_EQ(got.err, "kvtdump: standard input: not a regular file or a pipe; a log is read from one\n");
  EXPECT_EQ(got.out, "");
}

}  // namespace
