// Decoding speed of trace logs: a log of about 64 MB is generated once (15
// processors and their group, MEM, two disks, NETWKST and some 200 threads
// that are born and end as the streams go), then read with read() alone,
// decoded stream by stream (held whole in memory, and through the reader's
// window from the file as kvtdump reads it), and decoded and reported as
// JSON lines and as the table to /dev/null, and the kvtdump program run
// over it (drawing one series, so that it decodes every stream and prints
// next to nothing; and printing JSON lines). Each prints MB/s; main prints
// them beside reading. Last, kvtdump's peak memory over logs of 100 MB and
// KVT_BENCH_BIG_LOG_MB (default 1024) MB, generated in TMPDIR and removed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "catalog.h"
#include "logfile.h"
#include "reading.h"
#include "report.h"
#include "stream.h"
#include "streambuild.h"

namespace {

using kvtbuild::Bid;
using kvtbuild::Bytes;
using kvtbuild::StreamBuilder;

constexpr size_t kLogBytes = 64u << 20;
constexpr uint16_t kCpu = 3, kThd = 4, kMem = 5, kDisk1 = 15, kDisk2 = 16, kNet = 55;
constexpr int kProcessors = 15;
constexpr int kThreads = 200;  // alive at any time
constexpr int kTurnover = 5;   // threads that end, and that are born, per stream

kvt::Catalog BenchCatalog() {
  kvt::Catalog c;
  c.ulTimerHz = 1000000;
  c.Add({0, 1, "CPU", {{"user", 1, 8}, {"system", 1, 8}, {"idle", 9, 8}}, 0});
  c.Add({0, 2, "MEM", {{"free pages", 6, 4}, {"cached pages", 6, 4}, {"page faults", 0, 4}, {"swap-ins", 0, 4}}, 0});
  auto Disk = [](uint16_t usGroup, const char *pszName, const std::string &dev) {
    return kvt::Group{0,
                      usGroup,
                      pszName,
                      {{dev + " reads", 0, 4},
                       {dev + " writes", 0, 4},
                       {dev + " sectors read", 0, 4},
                       {dev + " sectors written", 0, 4},
                       {dev + " queue", 2, 12},
                       {dev + " busy", 1, 8}},
                      0};
  };
  c.Add(Disk(3, "DISK 01", "vda"));
  c.Add(Disk(7, "DISK 02", "vdb"));
  c.Add({0, 4, "THD", {{"cpu time", 1, 8}, {"switches", 0, 4}, {"faults", 0, 4}}, 0});
  c.Add({0, 6, "NETWKST", {{"rx bytes", 0, 4}, {"tx bytes", 0, 4}, {"rx packets", 0, 4}, {"tx packets", 0, 4}}, 0});
  return c;
}

const kvt::Catalog &TheCatalog() {
  static const kvt::Catalog c = BenchCatalog();
  return c;
}

struct Node {
  uint16_t usCode;
  uint32_t ulBid;
  uint32_t ulTid;
};

uint32_t g_ulSeed = 12345;
uint32_t Rand() {
  g_ulSeed = g_ulSeed * 1103515245u + 12345u;
  return g_ulSeed >> 8;
}

// Writes the log's bytes out as they come, a few MB at a time.
class LogSink {
 public:
  explicit LogSink(int fd) : fd_(fd) {}
  void Add(const Bytes &b) {
    buf_.insert(buf_.end(), b.begin(), b.end());
    cb_ += b.size();
    if (buf_.size() >= (size_t{4} << 20)) Flush();
  }
  void Flush() {
    for (size_t off = 0; off < buf_.size();) {
      ssize_t n = write(fd_, buf_.data() + off, buf_.size() - off);
      if (n <= 0) {
        perror("kvtbench_decode: writing a log");
        exit(1);
      }
      off += static_cast<size_t>(n);
    }
    buf_.clear();
  }
  size_t Size() const { return cb_; }

 private:
  int fd_;
  Bytes buf_;
  size_t cb_ = 0;
};

// The log of at least cbLog bytes: the daemon's list followed through the
// streams, records in list order, births at the tail.
void MakeLog(LogSink *pSink, size_t cbLog) {
  g_ulSeed = 12345;
  std::vector<Node> nodes;
  uint16_t usNextThread = 1;
  const uint32_t ulPid = 4242;
  auto NewThread = [&] {
    uint16_t us = usNextThread++;
    if (usNextThread == 0) usNextThread = 1;
    return Node{kThd, Bid(4, us), 5000u + us};
  };
  auto Name = [](const Node &n) { return "worker-" + std::to_string(n.ulTid); };
  // The first stream: every node is born.
  {
    StreamBuilder b(1000000);
    for (uint16_t us : {kCpu, kMem, kDisk1, kDisk2, kNet}) {
      nodes.push_back({us, 0, 0});
      b.Birth(us);
    }
    for (int i = 1; i <= kProcessors; ++i) {
      nodes.push_back({kCpu, Bid(1, static_cast<uint16_t>(i)), 0});
      b.Birth(kCpu, nodes.back().ulBid);
    }
    for (int i = 0; i < kThreads; ++i) {
      nodes.push_back(NewThread());
      b.TaskBirth(kThd, nodes.back().ulBid, Name(nodes.back()), ulPid, nodes.back().ulTid);
    }
    pSink->Add(b.Build());
  }
  std::vector<bool> abDies;
  while (pSink->Size() < cbLog) {
    StreamBuilder b(999000 + Rand() % 2000);
    abDies.assign(nodes.size(), false);
    for (int i = 0; i < kTurnover; ++i) abDies[nodes.size() - kThreads + Rand() % kThreads] = true;
    for (size_t i = 0; i < nodes.size(); ++i) {
      const Node &n = nodes[i];
      switch (n.usCode) {
        case kCpu:
          b.Data(kCpu, {Rand() % 400000, Rand() % 200000, Rand() % 600000});
          break;
        case kMem:
          b.Data(kMem, {100000 + Rand() % 1000, 40000 + Rand() % 1000, Rand() % 500, Rand() % 3});
          break;
        case kDisk1:
        case kDisk2:
          if (Rand() % 4 != 0)
            b.Data(n.usCode, {Rand() % 300, Rand() % 300, Rand() % 6000, Rand() % 6000, Rand() % 900000, Rand() % 4,
                              Rand() % 1000000});
          break;
        case kNet:
          b.Data(kNet, {Rand() % 1000000, Rand() % 1000000, Rand() % 2000, Rand() % 2000});
          break;
        case kThd:
          if (Rand() % 10 != 0) b.TaskData(kThd, n.ulBid, ulPid, n.ulTid, {Rand() % 20000, Rand() % 50, Rand() % 5});
          break;
      }
      if (abDies[i]) b.Death(n.usCode, n.ulBid, ulPid, n.ulTid);
    }
    std::vector<Node> live;
    live.reserve(nodes.size() + kTurnover);
    for (size_t i = 0; i < nodes.size(); ++i)
      if (!abDies[i]) live.push_back(nodes[i]);
    while (live.size() < size_t(kProcessors + 5 + kThreads)) {
      Node n = NewThread();
      b.TaskBirth(kThd, n.ulBid, Name(n), ulPid, n.ulTid);
      b.TaskData(kThd, n.ulBid, ulPid, n.ulTid, {Rand() % 20000, Rand() % 50, Rand() % 5});
      live.push_back(n);
    }
    Node brief = NewThread();  // born and ended within the interval
    b.TaskBirth(kThd, brief.ulBid, Name(brief), ulPid, brief.ulTid);
    b.TaskData(kThd, brief.ulBid, ulPid, brief.ulTid, {Rand() % 20000, Rand() % 50, Rand() % 5});
    b.Death(kThd, brief.ulBid, ulPid, brief.ulTid);
    nodes = std::move(live);
    pSink->Add(b.Build());
  }
  pSink->Flush();
}

// A new file in TMPDIR (or /tmp) holding a log of cbLog bytes or a little
// more; *pcb is its size.
std::string WriteLog(size_t cbLog, size_t *pcb) {
  const char *pszTmp = getenv("TMPDIR");
  std::string path = std::string(pszTmp && *pszTmp ? pszTmp : "/tmp") + "/kvtbench-perfdat-XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) {
    perror("kvtbench_decode: temporary log");
    exit(1);
  }
  LogSink sink(fd);
  MakeLog(&sink, cbLog);
  close(fd);
  *pcb = sink.Size();
  return path;
}

// The log's file, written once; removed at exit.
std::string g_path;
size_t g_cbLog = 0;
uint64_t g_cStreams = 0;

void RemoveLog() {
  if (!g_path.empty()) unlink(g_path.c_str());
}

const std::string &LogPath() {
  if (!g_path.empty()) return g_path;
  g_path = WriteLog(kLogBytes, &g_cbLog);
  atexit(RemoveLog);
  return g_path;
}

// MB/s of each benchmark, for the closing line.
double g_dReadMBs = 0, g_dDecodeMBs = 0, g_dWindowMBs = 0, g_dJsonMBs = 0, g_dTableMBs = 0, g_dDumpMBs = 0,
       g_dDumpJsonMBs = 0;

using Clock = std::chrono::steady_clock;

void Finish(benchmark::State &state, double dSeconds, double *pdMBs) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_cbLog));
  if (dSeconds > 0) *pdMBs = double(state.iterations()) * double(g_cbLog) / dSeconds / 1e6;
}

void BM_Read(benchmark::State &state) {
  const std::string &path = LogPath();
  std::vector<uint8_t> buf(g_cbLog);
  double dSeconds = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    int fd = open(path.c_str(), O_RDONLY);
    size_t off = 0;
    for (;;) {
      ssize_t n = read(fd, buf.data() + off, buf.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fd);
    benchmark::DoNotOptimize(buf.data());
    dSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
    if (off != g_cbLog) state.SkipWithError("short read");
  }
  Finish(state, dSeconds, &g_dReadMBs);
}

// Decodes every stream of the reader; with a reporter, reports them.
uint64_t DecodeAll(kvt::LogReader *pReader, kvt::Reporter *pReporter, benchmark::State &state) {
  kvt::LogReader &reader = *pReader;
  kvt::Stream stream;
  kvt::DecodeError error;
  uint64_t cRecords = 0;
  kvt::StreamInfo info;
  for (;;) {
    size_t off = reader.Offset();
    kvt::LogReader::Step step = reader.Next(&stream, &error);
    if (step == kvt::LogReader::Step::End) break;
    if (step == kvt::LogReader::Step::Error) {
      state.SkipWithError(error.what.c_str());
      return 0;
    }
    cRecords += stream.records.size();
    if (pReporter != nullptr) {
      ++info.ulIndex;
      info.dElapsed += kvt::Seconds(stream.ulTicks, TheCatalog().ulTimerHz);
      info.llFileOffset = static_cast<int64_t>(off);
      pReporter->Report(info, stream);
    }
  }
  g_cStreams = reader.Streams();
  return cRecords;
}

// Reads the whole log into memory and decodes it there.
uint64_t DecodeLog(kvt::Reporter *pReporter, benchmark::State &state) {
  std::vector<uint8_t> bytes;
  std::string why;
  if (!kvt::ReadFile(LogPath(), &bytes, &why)) {
    state.SkipWithError(why.c_str());
    return 0;
  }
  kvt::Decoder decoder(TheCatalog());
  kvt::LogReader reader(bytes.data(), bytes.size(), &decoder);
  return DecodeAll(&reader, pReporter, state);
}

// Reads the log through the reader's window from the file, as kvtdump does.
void BM_DecodeWindow(benchmark::State &state) {
  const std::string &path = LogPath();
  double dSeconds = 0;
  uint64_t cRecords = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    kvt::Decoder decoder(TheCatalog());
    kvt::LogReader reader(fd, true, &decoder);
    cRecords = DecodeAll(&reader, nullptr, state);
    close(fd);
    dSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.counters["records"] = static_cast<double>(cRecords);
  Finish(state, dSeconds, &g_dWindowMBs);
}

void DecodeBench(benchmark::State &state, const kvt::ReportOptions *pOptions, double *pdMBs) {
  LogPath();
  FILE *pf = nullptr;
  if (pOptions != nullptr) {
    pf = fopen("/dev/null", "w");
    if (pf == nullptr) {
      state.SkipWithError("/dev/null");
      return;
    }
  }
  double dSeconds = 0;
  uint64_t cRecords = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    if (pOptions != nullptr) {
      kvt::Reporter reporter(TheCatalog(), *pOptions, pf);
      cRecords = DecodeLog(&reporter, state);
      reporter.Flush();
    } else {
      cRecords = DecodeLog(nullptr, state);
    }
    dSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  if (pf != nullptr) fclose(pf);
  state.counters["streams"] = static_cast<double>(g_cStreams);
  state.counters["records"] = static_cast<double>(cRecords);
  Finish(state, dSeconds, pdMBs);
}

void BM_Decode(benchmark::State &state) { DecodeBench(state, nullptr, &g_dDecodeMBs); }

void BM_DecodeJson(benchmark::State &state) {
  kvt::ReportOptions options;
  options.format = kvt::Format::Json;
  DecodeBench(state, &options, &g_dJsonMBs);
}

void BM_DecodeTable(benchmark::State &state) {
  kvt::ReportOptions options;
  options.format = kvt::Format::Table;
  DecodeBench(state, &options, &g_dTableMBs);
}

// The catalogue of the log, for the program; removed at exit.
std::string g_catalog;

void RemoveCatalog() {
  if (!g_catalog.empty()) unlink(g_catalog.c_str());
}

const std::string &CatalogPath() {
  if (!g_catalog.empty()) return g_catalog;
  std::string path = LogPath() + ".cat";
  std::string why;
  if (!kvt::SaveCatalog(TheCatalog(), path, &why)) {
    fprintf(stderr, "kvtbench_decode: %s\n", why.c_str());
    exit(1);
  }
  g_catalog = path;
  atexit(RemoveCatalog);
  return g_catalog;
}

// The chart's file beside the log (kvtdump writes only regular files);
// removed at exit.
std::string g_chart;

void RemoveChart() {
  if (!g_chart.empty()) unlink(g_chart.c_str());
}

const std::string &ChartPath() {
  if (g_chart.empty()) {
    g_chart = LogPath() + ".svg";
    atexit(RemoveChart);
  }
  return g_chart;
}

// kvtdump over the log with standard output on /dev/null; false when it
// could not run or did not end with status 0.
bool RunKvtdump(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  std::vector<std::string> all = {KVT_KVTDUMP, "--catalog", CatalogPath()};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(LogPath());
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void DumpBench(benchmark::State &state, const std::vector<std::string> &args, double *pdMBs) {
  LogPath();
  CatalogPath();
  double dSeconds = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    if (!RunKvtdump(args)) {
      state.SkipWithError("kvtdump failed");
      return;
    }
    dSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  Finish(state, dSeconds, pdMBs);
}

void BM_KvtdumpChart(benchmark::State &state) {
  DumpBench(state, {"--svg", ChartPath(), "--counter", "CPU/user"}, &g_dDumpMBs);
}

void BM_KvtdumpJson(benchmark::State &state) { DumpBench(state, {"-f", "json"}, &g_dDumpJsonMBs); }

// ---- kvtdump's memory -----------------------------------------------------------

// The most a child held (wait4's ru_maxrss) counts the memory of the process
// it was started from until its exec: vfork shares it, fork copies it. So
// the kvtdump whose memory is measured is started by a launcher that main
// forks first of all, while this process is still small.
int g_fdToLauncher = -1, g_fdFromLauncher = -1;

bool ReadFull(int fd, void *pv, size_t cb) {
  auto *pb = static_cast<uint8_t *>(pv);
  for (size_t off = 0; off < cb;) {
    ssize_t n = read(fd, pb + off, cb - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool WriteFull(int fd, const void *pv, size_t cb) {
  const auto *pb = static_cast<const uint8_t *>(pv);
  for (size_t off = 0; off < cb;) {
    ssize_t n = write(fd, pb + off, cb - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// A request is the arguments, each ending in NUL, after their length; the
// answer the wait status and the child's ru_maxrss in KiB.
[[noreturn]] void LauncherLoop(int fdIn, int fdOut) {
  for (;;) {
    uint32_t cb = 0;
    if (!ReadFull(fdIn, &cb, sizeof cb)) _exit(0);
    std::string all(cb, '\0');
    if (!ReadFull(fdIn, all.data(), cb)) _exit(0);
    std::vector<char *> argv;
    for (size_t off = 0; off < all.size(); off = all.find('\0', off) + 1) argv.push_back(&all[off]);
    argv.push_back(nullptr);
    long al[2] = {-1, 0};
    pid_t pid = fork();
    if (pid == 0) {
      int fdNull = open("/dev/null", O_WRONLY);
      dup2(fdNull, STDOUT_FILENO);
      dup2(fdNull, STDERR_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    rusage ru{};
    if (pid > 0 && wait4(pid, &status, 0, &ru) == pid) {
      al[0] = status;
      al[1] = ru.ru_maxrss;
    }
    if (!WriteFull(fdOut, al, sizeof al)) _exit(0);
  }
}

void StartLauncher() {
  int afdTo[2], afdFrom[2];
  if (pipe2(afdTo, O_CLOEXEC) != 0 || pipe2(afdFrom, O_CLOEXEC) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    close(afdTo[1]);
    close(afdFrom[0]);
    LauncherLoop(afdTo[0], afdFrom[1]);
  }
  close(afdTo[0]);
  close(afdFrom[1]);
  if (pid < 0) return;
  g_fdToLauncher = afdTo[1];
  g_fdFromLauncher = afdFrom[0];
}

// kvtdump's peak memory in KiB over the log; -1 when it could not run or did
// not end with status 0.
long KvtdumpMaxRssKiB(const std::string &log) {
  std::vector<std::string> argv = {KVT_KVTDUMP, "--catalog", CatalogPath(),    "--svg",
                                   ChartPath(), "--counter", "THD#1/cpu time", log};
  std::string all;
  for (const std::string &a : argv) all += a + '\0';
  auto cb = static_cast<uint32_t>(all.size());
  long al[2] = {-1, 0};
  if (g_fdToLauncher < 0 || !WriteFull(g_fdToLauncher, &cb, sizeof cb) ||
      !WriteFull(g_fdToLauncher, all.data(), all.size()) || !ReadFull(g_fdFromLauncher, al, sizeof al))
    return -1;
  return WIFEXITED(al[0]) && WEXITSTATUS(al[0]) == 0 ? al[1] : -1;
}

// Peak memory over a small and a big log, and their ratio: 1 is flat.
long g_lSmallRssKiB = 0, g_lBigRssKiB = 0;
size_t g_cbSmall = 0, g_cbBig = 0;

size_t BigLogBytes() {
  const char *psz = getenv("KVT_BENCH_BIG_LOG_MB");
  long lMB = psz != nullptr ? atol(psz) : 0;
  return (lMB > 0 ? static_cast<size_t>(lMB) : 1024) * 1000000;
}

// The peak memory of kvtdump over a new log of cbLog bytes (removed after).
long RssOverLog(size_t cbLog, size_t *pcb) {
  std::string path = WriteLog(cbLog, pcb);
  long lKiB = KvtdumpMaxRssKiB(path);
  unlink(path.c_str());
  return lKiB;
}

void BM_KvtdumpMemory(benchmark::State &state) {
  CatalogPath();
  for (auto _ : state) {
    g_lSmallRssKiB = RssOverLog(100 * 1000000, &g_cbSmall);
    g_lBigRssKiB = RssOverLog(BigLogBytes(), &g_cbBig);
  }
  if (g_lSmallRssKiB <= 0 || g_lBigRssKiB <= 0) {
    state.SkipWithError("kvtdump failed");
    return;
  }
  state.counters["small_MB"] = static_cast<double>(g_cbSmall) / 1e6;
  state.counters["small_rss_KiB"] = static_cast<double>(g_lSmallRssKiB);
  state.counters["big_MB"] = static_cast<double>(g_cbBig) / 1e6;
  state.counters["big_rss_KiB"] = static_cast<double>(g_lBigRssKiB);
  state.counters["big/small"] = static_cast<double>(g_lBigRssKiB) / static_cast<double>(g_lSmallRssKiB);
}

BENCHMARK(BM_Read)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeWindow)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeJson)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTable)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KvtdumpChart)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KvtdumpJson)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KvtdumpMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv) {
  StartLauncher();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_dReadMBs > 0 && g_dDecodeMBs > 0) {
    printf("log of %.1f MB, %llu streams: read() %.0f MB/s; decode %.0f MB/s (decode/read %.3f)", g_cbLog / 1e6,
           static_cast<unsigned long long>(g_cStreams), g_dReadMBs, g_dDecodeMBs, g_dDecodeMBs / g_dReadMBs);
    if (g_dWindowMBs > 0) printf("; decode via the window %.0f MB/s (%.3f)", g_dWindowMBs, g_dWindowMBs / g_dReadMBs);
    if (g_dJsonMBs > 0) printf("; decode + JSON lines %.0f MB/s (%.3f)", g_dJsonMBs, g_dJsonMBs / g_dReadMBs);
    if (g_dTableMBs > 0) printf("; decode + table %.0f MB/s (%.3f)", g_dTableMBs, g_dTableMBs / g_dReadMBs);
    if (g_dDumpMBs > 0) printf("; kvtdump --svg %.0f MB/s (%.3f)", g_dDumpMBs, g_dDumpMBs / g_dReadMBs);
    if (g_dDumpJsonMBs > 0) printf("; kvtdump -f json %.0f MB/s (%.3f)", g_dDumpJsonMBs, g_dDumpJsonMBs / g_dReadMBs);
    printf("\n");
  }
  if (g_lSmallRssKiB > 0 && g_lBigRssKiB > 0)
    printf("kvtdump peak RSS: %.0f MB log %ld KiB, %.0f MB log %ld KiB (big/small %.3f)\n", g_cbSmall / 1e6,
           g_lSmallRssKiB, g_cbBig / 1e6, g_lBigRssKiB, double(g_lBigRssKiB) / double(g_lSmallRssKiB));
  return 0;
}
