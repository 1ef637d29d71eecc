// kvtdump end to end: a real daemon with LOG=Y writes perfdat.log while
// kvtmon collects, and kvtdump must give back what kvtmon printed; damaged
// logs built here byte by byte; the SVG chart read back with expat; and the
// mistakes a user makes on the command line.
#include <expat.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon_e2e.h"
#include "logfile.h"
#include "support.h"

extern char **environ;

namespace {

using json = nlohmann::json;
using kvtdaemon::Bytes;
using kvtdaemon::Out;

// ---- Running the programs -------------------------------------------------

struct Outcome {
  int status = -1;  // the wait status
  std::string out, err;
  bool Exited(int code) const { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

Outcome Program(const std::string &name, const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                const std::string &cwd = "") {
  std::vector<std::string> argv{kvttest::BinPath(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  kvttest::Child c = kvttest::Spawn(argv, env, cwd);
  Outcome r;
  r.status = kvttest::WaitChild(c, std::chrono::seconds(60));
  r.out = c.Out();
  r.err = c.Err();
  EXPECT_EQ(kvtdaemon::SanitizerReports(r.err), "") << name;
  return r;
}

Outcome Dump(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
  return Program("kvtdump", args, env);
}

// Every line of a JSON-lines output, parsed; a line that does not parse
// fails the test.
std::vector<json> Lines(const std::string &out) {
  std::vector<json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    json j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line;
    lines.push_back(j);
  }
  return lines;
}

// What a stream's line says about the stream itself, not when it was read
// or where it lay in a file.
json Content(json j) {
  j.erase("time");
  j.erase("time_iso");
  j.erase("offset");
  return j;
}

// ---- A log written by the daemon ----------------------------------------------

struct Collected {
  std::string dir;              // holds perfdat.log and cat.json
  std::vector<json> monitored;  // kvtmon's lines
};

// os2kvt LOG=Y started by hand in a directory of its own, kvtmon collecting
// from it (its KvtApiInit finds the running daemon, and its end ends it).
Collected Collect(const std::vector<std::string> &monArgs, const std::vector<std::string> &env) {
  Collected c;
  c.dir = kvttest::TempDir();
  kvttest::Child daemon = kvttest::Spawn({kvttest::BinPath("os2kvt"), "LOG=Y"}, env, c.dir);
  EXPECT_TRUE(kvttest::WaitOutput(daemon, "waiting for a client request")) << daemon.Out();
  std::vector<std::string> args{"-f", "json", "--save-catalog", c.dir + "/cat.json"};
  args.insert(args.end(), monArgs.begin(), monArgs.end());
  Outcome mon = Program("kvtmon", args, env);
  EXPECT_TRUE(mon.Exited(0)) << mon.status << "\n" << mon.err;
  c.monitored = Lines(mon.out);
  EXPECT_NE(kvttest::WaitChild(daemon, std::chrono::seconds(20)), -1) << "the daemon outlived its client";
  return c;
}

// kvtdump's lines of the log are kvtmon's, stream by stream; the log may
// hold one stream more, published while kvtmon was stopping.
void ExpectSameStreams(const std::vector<json> &monitored, const std::vector<json> &dumped) {
  ASSERT_FALSE(monitored.empty());
  ASSERT_GE(dumped.size(), monitored.size());
  EXPECT_LE(dumped.size(), monitored.size() + 1);
  uint64_t offset = 0;
  for (size_t i = 0; i < monitored.size(); ++i) {
    EXPECT_EQ(Content(dumped[i]), Content(monitored[i])) << "stream " << i + 1;
    EXPECT_EQ(dumped[i].value("offset", uint64_t{999999}), offset) << "stream " << i + 1;
    offset += dumped[i].value("length", uint64_t{0});
    EXPECT_FALSE(dumped[i].contains("time"));
    EXPECT_FALSE(dumped[i].contains("time_iso"));
  }
}

const std::string kScenario = kvttest::SourcePath("tests/tools/fixtures/kvtdump_scenario.json");

Collected FromScenario() {
  return Collect({"-n", "5", "-g", "CPU", "-g", "MEM", "-g", "THD"},
                 {"KVT_SCENARIO=" + kScenario, "KVT_PROC_EVENTS=0"});
}

TEST(KvtdumpLog, ADaemonsLogOfAScenarioReadsAsKvtmonSawIt) {
  Collected c = FromScenario();
  Outcome dump = Dump({"-f", "json", "--catalog", c.dir + "/cat.json", c.dir + "/perfdat.log"});
  EXPECT_TRUE(dump.Exited(0)) << dump.err;
  std::vector<json> dumped = Lines(dump.out);
  ASSERT_NO_FATAL_FAILURE(ExpectSameStreams(c.monitored, dumped));
  // The scenario's threads: a birth, a death, and one that lived within an
  // interval (its record in the absolute form) all came through.
  std::string all = dump.out;
  EXPECT_NE(all.find("\"name\":\"worker\""), std::string::npos);
  EXPECT_NE(all.find("\"type\":\"death\""), std::string::npos);
  EXPECT_NE(all.find("\"form\":\"absolute\""), std::string::npos);
}

TEST(KvtdumpLog, TheCatalogueOfTheCurrentSourceReadsTheLogAlike) {
  Collected c = FromScenario();
  std::string log = c.dir + "/perfdat.log";
  Outcome withFile = Dump({"-f", "json", "--catalog", c.dir + "/cat.json", log});
  Outcome fromEnv = Dump({"-f", "json", log}, {"KVT_SCENARIO=" + kScenario});
  Outcome fromOption = Dump({"-f", "json", "--scenario", kScenario, log});
  EXPECT_TRUE(withFile.Exited(0)) << withFile.err;
  EXPECT_TRUE(fromEnv.Exited(0)) << fromEnv.err;
  EXPECT_TRUE(fromOption.Exited(0)) << fromOption.err;
  EXPECT_FALSE(withFile.out.empty());
  EXPECT_EQ(fromEnv.out, withFile.out);
  EXPECT_EQ(fromOption.out, withFile.out);
}

TEST(KvtdumpLog, ALogOfThisMachinesCountersReadsAsKvtmonSawIt) {
  unsetenv("KVT_SCENARIO");
  Collected c = Collect({"-n", "3", "-g", "CPU", "-g", "MEM", "-g", "THD"}, {"KVT_TRACE=0"});
  Outcome dump = Dump({"-f", "json", "--catalog", c.dir + "/cat.json", c.dir + "/perfdat.log"});
  EXPECT_TRUE(dump.Exited(0)) << dump.err;
  ASSERT_NO_FATAL_FAILURE(ExpectSameStreams(c.monitored, Lines(dump.out)));
  EXPECT_NE(dump.out.find("\"group\":\"THD\""), std::string::npos);
}

// ---- Logs built here ---------------------------------------------------------

// CPU (code 3): a timer, a count and two levels, one with a control
// character in its name; THD (code 4): a timer.
json SmallCatalog() {
  return {
      {"kvt_catalog", 1},
      {"timer_hz", 1000000},
      {"groups",
       {{{"code", 3},
         {"group", 1},
         {"name", "CPU"},
         {"counters",
          {{{"name", "busy & <idle>"}, {"kind", 1}, {"size", 8}},
           {{"name", "faults"}, {"kind", 0}, {"size", 4}},
           {{"name", "free"}, {"kind", 6}, {"size", 4}},
           {{"name", "ctl\x01name"}, {"kind", 8}, {"size", 4}}}}},
        {{"code", 4}, {"group", 4}, {"name", "THD"}, {"counters", {{{"name", "cpu time"}, {"kind", 1}, {"size", 8}}}}},
        {{"code", 15},
         {"group", 15},
         {"name", "DISK 01"},
         {"counters",
          {{{"name", "vda reads"}, {"kind", 0}, {"size", 4}},
           {{"name", "vda sectors read"}, {"kind", 0}, {"size", 4}}}}}}}};
}

Bytes CpuData(uint32_t ulBusy, uint32_t ulFaults, uint32_t ulFree) {
  return kvtdaemon::Data(3, Out().U32(ulBusy).U32(ulFaults).U32(ulFree).U32(1).b);
}

constexpr uint32_t kThread = 4u << 16 | 1;  // THD instance 1

// Five one-second streams: the group and a thread are born in the first,
// the thread ends in the third.
std::vector<Bytes> SmallStreams() {
  using namespace kvtdaemon;
  return {
      Stream(1000000, Cat({GroupBirth(3), CpuData(500000, 7, 1000), NamedBirth(4, kThread, "main", 10, 11),
                           NamedData(4, kThread, 10, 11, Out().U32(250000).b)})),
      Stream(1000000, CpuData(400000, 3, 900)),
      Stream(1000000, Cat({CpuData(300000, 2, 800), Death(4, kThread, 10, 11)})),
      Stream(1000000, CpuData(200000, 5, 700)),
      Stream(1000000, CpuData(100000, 1, 600)),
  };
}

struct Log {
  Bytes bytes;
  std::vector<size_t> offsets;  // of every stream
};

Log Join(const std::vector<Bytes> &streams) {
  Log log;
  for (const Bytes &s : streams) {
    log.offsets.push_back(log.bytes.size());
    log.bytes.insert(log.bytes.end(), s.begin(), s.end());
  }
  return log;
}

struct Files {
  std::string dir, catalog, log;
};

Files Write(const Bytes &bytes) {
  Files f;
  f.dir = kvttest::TempDir();
  f.catalog = kvttest::WriteFile(f.dir, "cat.json", SmallCatalog().dump());
  f.log = kvttest::WriteFile(f.dir, "perfdat.log", std::string(bytes.begin(), bytes.end()));
  return f;
}

// The offsets that kvtdump named in "kvtdump: LOG: offset O: ..." lines.
std::vector<size_t> ErrorOffsets(const std::string &err) {
  std::vector<size_t> offsets;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find(": offset ");
    if (at != std::string::npos) offsets.push_back(std::stoul(line.substr(at + 9)));
  }
  return offsets;
}

std::vector<size_t> StreamOffsets(const std::vector<json> &lines) {
  std::vector<size_t> offsets;
  for (const json &j : lines) offsets.push_back(j.value("offset", size_t{999999}));
  return offsets;
}

TEST(KvtdumpDamage, EachDamageIsNamedAtItsOffsetAndTheWholeStreamsArePrinted) {
  const std::vector<Bytes> streams = SmallStreams();
  const Log whole = Join(streams);
  const std::vector<size_t> &o = whole.offsets;
  struct Case {
    const char *pszName;
    Bytes bytes;
    std::vector<std::pair<size_t, size_t>> errors;  // from-to of each offset named
    std::vector<size_t> printed;                    // offsets of the streams printed
  };
  Log cutLast = whole;
  cutLast.bytes.resize(o[4] + streams[4].size() / 2);
  Log cutHeader = whole;
  cutHeader.bytes.resize(o[4] + 6);
  Log length = whole;
  length.bytes[o[1]] ^= 0x04;  // its end marker is then not where the length says
  Log code = whole;
  code.bytes[o[2] + 8] = 0x13;  // a daemon's code of a group the catalogue does not hold
  Bytes garbage(7, 0xA5);
  Log between = Join({streams[0], streams[1], garbage, streams[2], streams[3], streams[4]});
  const std::vector<Case> cases = {
      {"cut in the last stream", cutLast.bytes, {{o[4], o[4]}}, {o[0], o[1], o[2], o[3]}},
      {"cut in the last header", cutHeader.bytes, {{o[4], o[4]}}, {o[0], o[1], o[2], o[3]}},
      // Where the stream's records and its length first disagree.
      {"a flipped length word", length.bytes, {{o[1], o[2] - 1}}, {o[0], o[2], o[3], o[4]}},
      {"a flipped record code", code.bytes, {{o[2] + 8, o[2] + 8}}, {o[0], o[1], o[3], o[4]}},
      {"garbage between streams", between.bytes, {{o[2], o[2]}}, {o[0], o[1], o[2] + 7, o[3] + 7, o[4] + 7}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    Files f = Write(c.bytes);
    Outcome dump = Dump({"-f", "json", "--catalog", f.catalog, f.log});
    EXPECT_TRUE(dump.Exited(1)) << "status " << dump.status << "\n" << dump.err;
    std::vector<size_t> named = ErrorOffsets(dump.err);
    ASSERT_EQ(named.size(), c.errors.size()) << dump.err;
    for (size_t i = 0; i < named.size(); ++i) {
      EXPECT_GE(named[i], c.errors[i].first) << dump.err;
      EXPECT_LE(named[i], c.errors[i].second) << dump.err;
    }
    EXPECT_NE(dump.err.find(f.log + ": offset "), std::string::npos) << dump.err;
    EXPECT_EQ(StreamOffsets(Lines(dump.out)), c.printed) << dump.err;
  }
  Files f = Write(whole.bytes);
  Outcome dump = Dump({"-f", "json", "--catalog", f.catalog, f.log});
  EXPECT_TRUE(dump.Exited(0)) << dump.err;
  EXPECT_EQ(StreamOffsets(Lines(dump.out)), o);
}

// ---- Logs through a pipe ---------------------------------------------------------

// kvtdump reading a FIFO that a thread fills with the log's bytes: standard
// output into a pipe of which the last bytes are kept, and the most memory
// the process held (its VmHWM, sampled while it runs: the maximum that
// wait4 reports would include this process's, which posix_spawn's child
// shares until it execs).
struct PipedRun {
  int status = -1;
  std::string tail, err;
  long lMaxRssKiB = 0;
};

PipedRun DumpPiped(const std::vector<std::string> &args, const std::function<bool(int)> &feed) {
  PipedRun r;
  std::string dir = kvttest::TempDir();
  std::string fifo = dir + "/perfdat.log";
  EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int afdOut[2];
  EXPECT_EQ(pipe2(afdOut, O_CLOEXEC), 0);
  std::vector<std::string> argv{kvttest::BinPath("kvtdump")};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(fifo);
  std::vector<char *> argp;
  for (std::string &a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  // A small quarantine, so that a sanitizer build's freed memory does not
  // count as memory kept.
  const char *pszAsan = getenv("ASAN_OPTIONS");
  std::string asan = std::string("ASAN_OPTIONS=") + (pszAsan ? pszAsan : "") + ":quarantine_size_mb=4";
  std::vector<std::string> envStore{asan};
  for (char **e = environ; *e; ++e)
    if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0) envStore.emplace_back(*e);
  std::vector<char *> envp;
  for (std::string &e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string errPath = dir + "/err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, afdOut[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(afdOut[1]);
  std::thread reader([&r, fd = afdOut[0]] {
    char ab[65536];
    for (ssize_t n; (n = read(fd, ab, sizeof ab)) > 0;) {
      r.tail.append(ab, static_cast<size_t>(n));
      if (r.tail.size() > 8192) r.tail.erase(0, r.tail.size() - 4096);
    }
    close(fd);
  });
  std::thread writer([&fifo, &feed] {
    sigset_t set;  // a reader that stops early makes the writes fail, not signal
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    while (feed(fd)) {
    }
    close(fd);
  });
  std::atomic<bool> bEnded{false};
  std::thread sampler([&r, &bEnded, pid] {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    while (!bEnded.load()) {
      std::istringstream in(kvttest::ReadFile(path));
      std::string line;
      while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) r.lMaxRssKiB = std::max(r.lMaxRssKiB, std::stol(line.substr(6)));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  EXPECT_EQ(waitpid(pid, &r.status, 0), pid);
  bEnded.store(true);
  sampler.join();
  writer.join();
  reader.join();
  r.err = kvttest::ReadFile(errPath);
  return r;
}

bool WriteAll(int fd, const Bytes &b) {
  for (size_t off = 0; off < b.size();) {
    ssize_t n = write(fd, b.data() + off, b.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// A log of 192 MiB, far more than kvtdump may hold, read from a pipe: every
// stream decoded, and the memory that of a few streams. (The chart of a
// processor that never appears keeps kvtdump to its decoding: no text,
// and no points to hold.)
TEST(KvtdumpPipe, ALogOfAnySizeDecodesInBoundedMemory) {
  const std::vector<Bytes> streams = SmallStreams();
  Bytes chunk;  // CPU data alone, so that it repeats without births
  for (int i = 0; i < 4096; ++i) chunk.insert(chunk.end(), streams[3].begin(), streams[3].end());
  const size_t cChunks = (192u << 20) / chunk.size();
  const Bytes head = Join(streams).bytes;
  Files f = Write({});
  size_t n = 0;
  // A thread of the first streams alone: the chart keeps few points, so
  // that what is measured is the decoding.
  PipedRun r =
      DumpPiped({"--catalog", f.catalog, "--svg", f.dir + "/c.svg", "--counter", "THD#1/cpu time"}, [&](int fd) {
        if (n == 0 && !WriteAll(fd, head)) return false;
        return n++ < cChunks && WriteAll(fd, chunk);
      });
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << "\n" << r.err;
  uint64_t cStreams = streams.size() + uint64_t{cChunks} * 4096;
  EXPECT_EQ(r.err, "kvtdump: wrote " + f.dir + "/c.svg: 1 series, " + std::to_string(cStreams) + " streams\n");
  EXPECT_GT(r.lMaxRssKiB, 0) << "no sample of kvtdump's memory";
  EXPECT_LT(r.lMaxRssKiB, 96 * 1024) << "kvtdump held " << r.lMaxRssKiB << " KiB for a log of 192 MiB";
}

// Zeros without end: kvtdump gives up after kMaxGap bytes with an error,
// instead of reading for ever.
TEST(KvtdumpPipe, APipeOfZerosEndsWithAnError) {
  Files f = Write({});
  const Bytes zeros(1u << 20, 0);
  size_t cb = 0;
  PipedRun r = DumpPiped({"--catalog", f.catalog}, [&](int fd) {
    cb += zeros.size();
    return cb < (1u << 30) && WriteAll(fd, zeros);  // a GiB at most, should it not stop
  });
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status << "\n" << r.err;
  EXPECT_NE(r.err.find(": offset 0: stream at offset 0: stream length 0 at offset 0 is below 10; no stream in the " +
                       std::to_string(kvt::kMaxGap + 1) + " bytes after it: this is not a trace log"),
            std::string::npos)
      << r.err;
  EXPECT_LT(cb, 64u << 20) << "kvtdump went on reading";
}

// ---- The chart -----------------------------------------------------------------

struct SvgSeries {
  std::string counter;  // its data-counter attribute
  size_t lines = 0;     // polylines and lone points
  size_t points = 0;
};

struct Svg {
  bool bWellFormed = false;
  std::string error;
  std::vector<SvgSeries> series;
  std::string text;  // all character data, unescaped by the parser
  int depthInSeries = 0;
};

void XMLCALL OnStart(void *pv, const XML_Char *pszName, const XML_Char **ppAttrs) {
  auto *svg = static_cast<Svg *>(pv);
  std::string name = pszName;
  auto attr = [&](const char *pszKey) -> std::string {
    for (const XML_Char **pp = ppAttrs; *pp != nullptr; pp += 2)
      if (std::string(pp[0]) == pszKey) return pp[1];
    return "";
  };
  if (svg->depthInSeries > 0) {
    ++svg->depthInSeries;
    if (name == "polyline") {
      std::istringstream in(attr("points"));
      std::string pair;
      while (in >> pair) ++svg->series.back().points;
      ++svg->series.back().lines;
    } else if (name == "circle") {
      ++svg->series.back().points;
      ++svg->series.back().lines;
    }
  } else if (name == "g" && attr("class") == "series") {
    svg->series.push_back({attr("data-counter")});
    svg->depthInSeries = 1;
  }
}

void XMLCALL OnEnd(void *pv, const XML_Char *) {
  auto *svg = static_cast<Svg *>(pv);
  if (svg->depthInSeries > 0) --svg->depthInSeries;
}

void XMLCALL OnText(void *pv, const XML_Char *ps, int cb) { static_cast<Svg *>(pv)->text.append(ps, cb); }

Svg ParseSvg(const std::string &text) {
  Svg svg;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &svg);
  XML_SetElementHandler(parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser, OnText);
  svg.bWellFormed = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  if (!svg.bWellFormed)
    svg.error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
                std::to_string(XML_GetCurrentLineNumber(parser));
  XML_ParserFree(parser);
  return svg;
}

TEST(KvtdumpChart, TheChartOfADaemonsLogIsWellFormedWithOneSeriesPerCounter) {
  Collected c = FromScenario();
  std::string svgPath = c.dir + "/chart.svg";
  Outcome dump = Dump({"--catalog", c.dir + "/cat.json", "--svg", svgPath, "--counter", "CPU/a&b <c>", "--counter",
                       "MEM/free", "--counter", "THD#2/cpu time", c.dir + "/perfdat.log"});
  EXPECT_TRUE(dump.Exited(0)) << dump.err;
  EXPECT_EQ(dump.out, "") << "only the chart without -f";
  Outcome lines = Dump({"-f", "json", "--catalog", c.dir + "/cat.json", c.dir + "/perfdat.log"});
  size_t streams = Lines(lines.out).size();
  ASSERT_GE(streams, 5u);
  EXPECT_NE(dump.err.find("wrote " + svgPath + ": 3 series, " + std::to_string(streams) + " streams"),
            std::string::npos)
      << dump.err;

  std::string text = kvttest::ReadFile(svgPath);
  Svg svg = ParseSvg(text);
  ASSERT_TRUE(svg.bWellFormed) << svg.error << "\n" << text;
  ASSERT_EQ(svg.series.size(), 3u);
  EXPECT_EQ(svg.series[0].counter, "CPU/a&b <c>");
  EXPECT_EQ(svg.series[0].points, streams);  // the group lives throughout
  EXPECT_EQ(svg.series[0].lines, 1u);
  EXPECT_EQ(svg.series[1].points, streams);  // a level, reported every stream
  // The worker is born in the first stream and ends in the third.
  EXPECT_EQ(svg.series[2].points, 3u);
  EXPECT_EQ(svg.series[2].lines, 1u);
  EXPECT_NE(svg.text.find("CPU/a&b <c> (/s)"), std::string::npos);
  EXPECT_NE(text.find("a&amp;b &lt;c&gt;"), std::string::npos);
  EXPECT_EQ(text.find("a&b"), std::string::npos);
}

TEST(KvtdumpChart, DamageAndDeathBreakTheLines) {
  Log log = Join(SmallStreams());
  log.bytes[log.offsets[2] + 8] = 0x13;  // the third stream's CPU record: no such group
  Files f = Write(log.bytes);
  std::string svgPath = f.dir + "/chart.svg";
  Outcome dump = Dump({"-f", "json", "--catalog", f.catalog, "--svg", svgPath, "--counter", "CPU/free", "--counter",
                       "CPU/busy & <idle>", "--counter", "THD#1/cpu time", f.log});
  EXPECT_TRUE(dump.Exited(1)) << dump.err;
  EXPECT_EQ(Lines(dump.out).size(), 4u) << "with -f the streams are printed too";
  Svg svg = ParseSvg(kvttest::ReadFile(svgPath));
  ASSERT_TRUE(svg.bWellFormed) << svg.error;
  ASSERT_EQ(svg.series.size(), 3u);
  // Streams 1 and 2, then 4 and 5: nothing is drawn for the damaged one.
  EXPECT_EQ(svg.series[0].points, 4u);
  EXPECT_EQ(svg.series[0].lines, 2u);
  EXPECT_EQ(svg.series[1].lines, 2u);
  EXPECT_EQ(svg.series[1].counter, "CPU/busy & <idle>");
  // The thread's death was in the damaged part: it goes on as not moving.
  EXPECT_EQ(svg.series[2].points, 4u);
  EXPECT_EQ(svg.series[2].lines, 2u);
}

// The values of the chart's y axis, from its labels.
std::vector<std::string> YLabels(const std::string &svgText) {
  const size_t uStart = svgText.find("<g class=\"y-axis\">");
  const size_t uEnd = svgText.find("</g>", uStart);
  std::vector<std::string> labels;
  const std::regex label(">([0-9.]+[kMG]?)</text>");
  const std::string axis = svgText.substr(uStart, uEnd - uStart);
  for (auto it = std::sregex_iterator(axis.begin(), axis.end(), label); it != std::sregex_iterator(); ++it)
    labels.push_back((*it)[1]);
  return labels;
}

// A group's own share is drawn per live instance, as the table, JSON and
// CSV show it: 150% of the interval over three processors tops out at 50,
// and at 75 over two once one of them has ended (the axis rounds up to 80).
TEST(KvtdumpChart, AGroupsShareIsOfOneInstance) {
  using namespace kvtdaemon;
  auto Birth = [](uint32_t usInstance) { return Out().U16(1).U16(3).U32(Bid(3, usInstance)).b; };
  const struct {
    std::vector<Bytes> streams;
    const char *pszTop;  // the axis's highest label
  } kCases[] = {
      // The group's data record comes after its own birth, before its
      // instances', as the daemon writes them.
      {{Stream(1000000, Cat({GroupBirth(3), CpuData(1500000, 1, 1), Birth(1), Birth(2), Birth(3)})),
        Stream(1000000, CpuData(1200000, 1, 1))},
       "50"},
      // A stream tells its nodes' records apart by their count: each
      // carries one for every node (the instances' own do not matter here).
      {{Stream(1000000, Cat({GroupBirth(3), CpuData(600000, 1, 1), Birth(1), Birth(2), Birth(3)})),
        Stream(1000000, Cat({CpuData(1200000, 1, 1), CpuData(0, 0, 0), CpuData(0, 0, 0), CpuData(0, 0, 0),
                             Death(3, Bid(3, 3), 0, 0)})),
        Stream(1000000, Cat({CpuData(1500000, 1, 1), CpuData(0, 0, 0), CpuData(0, 0, 0)}))},
       "80"},
  };
  for (const auto &c : kCases) {
    Files f = Write(Join(c.streams).bytes);
    const std::string svgPath = f.dir + "/share.svg";
    Outcome dump = Dump({"--catalog", f.catalog, "--svg", svgPath, "--counter", "CPU/busy & <idle>", f.log});
    EXPECT_TRUE(dump.Exited(0)) << dump.err;
    EXPECT_NE(dump.err.find(std::to_string(c.streams.size()) + " streams"), std::string::npos) << dump.err;
    const std::vector<std::string> labels = YLabels(kvttest::ReadFile(svgPath));
    ASSERT_FALSE(labels.empty());
    EXPECT_EQ(labels.back(), c.pszTop);
  }
}

// A disk is named by its device as well as its group, its counters also
// without the device's name, and its sectors read as kB/s.
TEST(KvtdumpChart, ADiskIsNamedByItsDevice) {
  using namespace kvtdaemon;
  auto Disk = [](uint32_t ulReads, uint32_t ulSectors) { return Data(15, Out().U32(ulReads).U32(ulSectors).b); };
  Files f = Write(Join({Stream(1000000, Cat({GroupBirth(15), Disk(10, 2048)})), Stream(2000000, Disk(4, 0))}).bytes);
  const std::string svgPath = f.dir + "/disk.svg";
  const std::vector<std::string> names = {"DISK 01/vda reads", "vda/reads", "VDA/Reads", "vda/sectors read"};
  std::vector<std::string> args{"--catalog", f.catalog, "--svg", svgPath};
  for (const std::string &name : names) args.insert(args.end(), {"--counter", name});
  args.push_back(f.log);
  Outcome chart = Dump(args);
  EXPECT_TRUE(chart.Exited(0)) << chart.err;
  Svg svg = ParseSvg(kvttest::ReadFile(svgPath));
  ASSERT_TRUE(svg.bWellFormed) << svg.error;
  ASSERT_EQ(svg.series.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(svg.series[i].counter, names[i]);
    EXPECT_EQ(svg.series[i].points, 2u) << names[i];
  }
  EXPECT_NE(svg.text.find("vda/sectors read (kB/s)"), std::string::npos) << svg.text;
  Outcome dump = Dump({"-f", "json", "--catalog", f.catalog, f.log});
  EXPECT_TRUE(dump.Exited(0)) << dump.err;
  const std::vector<json> lines = Lines(dump.out);
  ASSERT_EQ(lines.size(), 2u);
  const json &first = lines[0].at("records").at(1);
  EXPECT_EQ(first.at("name"), "vda");
  EXPECT_EQ(first.at("values").at(1).at("kB_per_s"), 1024);
  EXPECT_EQ(lines[1].at("records").at(0).at("values").at(0).at("per_s"), 2);
  // -g picks the disk by its device as kvtmon does: the log's CPU and THD
  // records are left out.
  Files both = Write(
      Join({Stream(1000000, Cat({GroupBirth(3), CpuData(500000, 7, 1000), GroupBirth(15), Disk(10, 2048)}))}).bytes);
  for (const char *pszGroup : {"vda", "DISK 01", "Vda"}) {
    Outcome picked = Dump({"-f", "csv", "-g", pszGroup, "--catalog", both.catalog, both.log});
    EXPECT_TRUE(picked.Exited(0)) << picked.err;
    std::vector<std::string> rows;
    std::istringstream in(picked.out);
    for (std::string row; std::getline(in, row);) rows.push_back(row);
    ASSERT_EQ(rows.size(), 4u) << picked.out;  // the header, the disk's birth and its two values
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_NE(rows[i].find(",DISK 01,0,,,vda,"), std::string::npos) << rows[i];
  }
}

TEST(KvtdumpChart, AThreadEndedInTheLogHasNoPointsAfterItsDeath) {
  Files f = Write(Join(SmallStreams()).bytes);
  std::string svgPath = f.dir + "/chart.svg";
  Outcome dump = Dump({"--catalog", f.catalog, "--svg", svgPath, "--counter", "THD#1/cpu time", "--counter",
                       "CPU#1/faults", "--counter", "CPU/ctl\x01name", f.log});
  // The chart of the others is drawn; the counter that is not there is a
  // mistake in the options.
  EXPECT_TRUE(dump.Exited(2)) << dump.err;
  EXPECT_NE(dump.err.find("kvtdump: --counter \"CPU#1/faults\": instance 1 of CPU is not in " + f.log + "\n"),
            std::string::npos)
      << dump.err;
  Svg svg = ParseSvg(kvttest::ReadFile(svgPath));
  ASSERT_TRUE(svg.bWellFormed) << svg.error;
  ASSERT_EQ(svg.series.size(), 3u);
  EXPECT_EQ(svg.series[0].points, 3u);  // born in stream 1, ended in stream 3
  EXPECT_EQ(svg.series[0].lines, 1u);
  EXPECT_EQ(svg.series[1].points, 0u);  // the log holds no instance 1 of CPU
  // A character XML does not allow is left out of the text.
  EXPECT_EQ(svg.series[2].counter, "CPU/ctlname");
  EXPECT_EQ(svg.series[2].points, 5u);
}

// ---- Mistakes --------------------------------------------------------------------

TEST(KvtdumpUsage, MistakesAreNamedWithTheRightStatus) {
  Files f = Write(Join(SmallStreams()).bytes);
  std::string notJson = kvttest::WriteFile(f.dir, "notjson.cat", "this is { not JSON");
  std::string svg = f.dir + "/c.svg";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> said;  // on standard error (standard output for --help)
  };
  const std::vector<Case> cases = {
      {{"--catalog", f.catalog, f.dir + "/absent.log"}, 1, {f.dir + "/absent.log", "No such file"}},
      {{"--catalog", notJson, f.log}, 1, {notJson}},
      {{"--catalog", f.dir + "/absent.cat", f.log}, 1, {f.dir + "/absent.cat"}},
      {{"--catalog", f.catalog, "--svg", svg, "--counter", "CPU/nothing", f.log},
       2,
       {"CPU/nothing", "\"busy & <idle>\"", "\"faults\"", "\"free\""}},
      {{"--catalog", f.catalog, "--svg", svg, "--counter", "GPU/busy", f.log}, 2, {"GPU/busy", "CPU, THD"}},
      {{"--catalog", f.catalog, "-g", "sdz", f.log}, 2, {"-g: no group \"sdz\"", "CPU, THD, DISK 01 (vda)"}},
      {{"--catalog", f.catalog, "-g", "", f.log}, 2, {"-g: a group name is empty"}},
      {{"--catalog", f.catalog, "--svg", svg, f.log}, 2, {"--counter", "usage:"}},
      {{"--catalog", f.catalog, "-f", "xml", f.log}, 2, {"xml", "usage:"}},
      {{"--catalog", f.catalog, "--top", "-1", f.log}, 2, {"--top", "-1"}},
      {{"--bogus", f.log}, 2, {"--bogus", "usage:"}},
      {{"--catalog", f.catalog}, 2, {"no log", "usage:"}},
      {{"--help"}, 0, {"no counter names", "--save-catalog", "--counter"}},
  };
  for (const Case &c : cases) {
    std::string shown;
    for (const std::string &a : c.args) shown += " " + a;
    SCOPED_TRACE("kvtdump" + shown);
    Outcome r = Dump(c.args);
    EXPECT_TRUE(r.Exited(c.code)) << "status " << r.status << "\n" << r.err;
    const std::string &where = c.code == 0 ? r.out : r.err;
    for (const std::string &s : c.said) EXPECT_NE(where.find(s), std::string::npos) << s << " in:\n" << where;
    if (c.code != 0) {
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_FALSE(kvttest::Exists(svg)) << "no chart after a mistake";
}

// Counters the log does not hold: each named, status 2, whatever else was found.
TEST(KvtdumpUsage, ACounterThatTheLogDoesNotHoldIsStatus2) {
  Files f = Write(Join(SmallStreams()).bytes);
  struct Case {
    std::vector<std::string> counters;
    std::vector<std::string> missing;  // the nodes named as not there
  };
  const std::vector<Case> cases = {
      {{"CPU#99/faults"}, {"\"CPU#99/faults\": instance 99 of CPU"}},
      {{"THD#2/cpu time", "CPU/faults"}, {"\"THD#2/cpu time\": instance 2 of THD"}},
      {{"THD/cpu time", "CPU#7/free"}, {"\"THD/cpu time\": group THD", "\"CPU#7/free\": instance 7 of CPU"}},
      // As the kernel names processors: cpu0 is instance 1.
      {{"cpu0/faults", "CPU98/free"}, {"\"cpu0/faults\": instance 1 of CPU", "\"CPU98/free\": instance 99 of CPU"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.counters[0]);
    std::vector<std::string> args{"--catalog", f.catalog, "--svg", f.dir + "/c.svg"};
    for (const std::string &name : c.counters) args.insert(args.end(), {"--counter", name});
    args.push_back(f.log);
    Outcome r = Dump(args);
    EXPECT_TRUE(r.Exited(2)) << r.status << "\n" << r.err;
    for (const std::string &m : c.missing)
      EXPECT_NE(r.err.find("kvtdump: --counter " + m + " is not in " + f.log + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(kvtdaemon::Count(r.err, "is not in"), c.missing.size()) << r.err;
  }
}

// One rule for -f, groups and counters: exactly, else ignoring case.
TEST(KvtdumpUsage, FormatGroupAndCounterNamesIgnoreCase) {
  Files f = Write(Join(SmallStreams()).bytes);
  Outcome lower = Dump({"-f", "json", "--catalog", f.catalog, f.log});
  Outcome upper = Dump({"-f", "JSON", "--catalog", f.catalog, f.log});
  EXPECT_TRUE(upper.Exited(0)) << upper.err;
  EXPECT_EQ(upper.out, lower.out);
  std::string svgPath = f.dir + "/c.svg";
  Outcome chart =
      Dump({"--catalog", f.catalog, "--svg", svgPath, "--counter", "cpu/FAULTS", "--counter", "thd#1/Cpu Time", f.log});
  EXPECT_TRUE(chart.Exited(0)) << chart.err;
  Svg svg = ParseSvg(kvttest::ReadFile(svgPath));
  ASSERT_EQ(svg.series.size(), 2u);
  EXPECT_EQ(svg.series[0].points, 5u);
  EXPECT_EQ(svg.series[1].points, 3u);
}

// A catalogue that is not JSON: the file, the line and the column, in our words.
TEST(KvtdumpUsage, ADamagedCatalogueIsNamedWithItsLineAndColumn) {
  Files f = Write(Join(SmallStreams()).bytes);
  struct Case {
    std::string text;
    std::string said;  // after "kvtdump: catalogue PATH: "
  };
  const std::vector<Case> cases = {
      {"", "the file is empty; a catalogue is a JSON object"},
      {"{\"kvt_catalog\": 1,\n \"timer_hz\": \xff}", "line 2, column 14: not JSON (byte 0xFF cannot stand there)"},
      {"{\"kvt_catalog\": 1,\n\n  \"groups\": [", "line 3, column 14: the file ends before its JSON does"},
      {"{\"kvt_catalog\" 1}", "line 1, column 16: not JSON ('1' cannot stand there)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].said);
    std::string path = kvttest::WriteFile(f.dir, "cat" + std::to_string(i) + ".json", cases[i].text);
    Outcome r = Dump({"--catalog", path, f.log});
    EXPECT_TRUE(r.Exited(1)) << r.err;
    EXPECT_EQ(r.err, "kvtdump: catalogue " + path + ": " + cases[i].said + "\n");
  }
}

// A reader that goes away ("| head -n 1") ends kvtdump quietly with 0; a
// chart beside the output still takes the whole log.
TEST(KvtdumpPipe, ExitsQuietlyWhenItsOutputIsClosed) {
  std::vector<Bytes> streams;
  for (int i = 0; i < 4000; ++i)
    for (Bytes &s : SmallStreams()) streams.push_back(std::move(s));
  Files f = Write(Join(streams).bytes);
  std::string svgPath = f.dir + "/c.svg";
  struct Case {
    std::string extra;  // more options
    std::string said;   // kvtdump's one line on standard error, if any
  };
  const std::string wrote =
      "kvtdump: wrote " + svgPath + ": 1 series, " + std::to_string(streams.size()) + " streams\n";
  for (const Case &c : {Case{"", ""}, Case{" --svg '" + svgPath + "' --counter CPU/faults", wrote}}) {
    SCOPED_TRACE(c.extra);
    kvttest::Child sh =
        kvttest::Spawn({"/bin/bash", "-c",
                        "'" + kvttest::BinPath("kvtdump") + "' -f json --catalog '" + f.catalog + "'" + c.extra + " '" +
                            f.log + "' | head -n 1; echo \"kvtdump=${PIPESTATUS[0]}\" >&2"});
    ASSERT_NE(kvttest::WaitChild(sh, std::chrono::seconds(60)), -1);
    EXPECT_EQ(Lines(sh.Out()).size(), 1u);
    EXPECT_NE(sh.Err().find("kvtdump=0\n"), std::string::npos) << sh.Err();
    EXPECT_EQ(kvtdaemon::Count(sh.Err(), "kvtdump: "), c.said.empty() ? 0u : 1u) << sh.Err();
    if (!c.said.empty()) {
      EXPECT_NE(sh.Err().find(c.said), std::string::npos) << "every stream of the log";
    }
  }
}

}  // namespace
