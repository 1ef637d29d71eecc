// Decoding speed of trace logs: a log of about 64 MB is generated once (15
// processors and their group, MEM, two disks, NETWKST and some 200 threads
// that are born and end as the streams go), then read with read() alone,
// decoded stream by stream, and decoded and reported as JSON lines and as
// the table to /dev/null, and the kvtdump program run over it (drawing one
// series, so that it decodes every stream and prints next to nothing; and
// printing JSON lines). Each prints MB/s; main prints them beside reading.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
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

// The log: the daemon's list followed through the streams, records in list
// order, births at the tail.
Bytes MakeLog() {
  Bytes log;
  log.reserve(kLogBytes + 65536);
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
    Bytes s = b.Build();
    log.insert(log.end(), s.begin(), s.end());
  }
  std::vector<bool> abDies;
  while (log.size() < kLogBytes) {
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
    Bytes s = b.Build();
    log.insert(log.end(), s.begin(), s.end());
  }
  return log;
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
  const char *pszTmp = getenv("TMPDIR");
  std::string path = std::string(pszTmp && *pszTmp ? pszTmp : "/tmp") + "/kvtbench-perfdat-XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) {
    perror("kvtbench_decode: temporary log");
    exit(1);
  }
  Bytes log = MakeLog();
  size_t off = 0;
  while (off < log.size()) {
    ssize_t n = write(fd, log.data() + off, log.size() - off);
    if (n <= 0) {
      perror(path.c_str());
      exit(1);
    }
    off += static_cast<size_t>(n);
  }
  close(fd);
  g_path = path;
  g_cbLog = log.size();
  atexit(RemoveLog);
  return g_path;
}

// MB/s of each benchmark, for the closing line.
double g_dReadMBs = 0, g_dDecodeMBs = 0, g_dJsonMBs = 0, g_dTableMBs = 0, g_dDumpMBs = 0, g_dDumpJsonMBs = 0;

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

// Reads and decodes the whole log; with a reporter, reports every stream.
uint64_t DecodeLog(kvt::Reporter *pReporter, benchmark::State &state) {
  std::vector<uint8_t> bytes;
  std::string why;
  if (!kvt::ReadFile(LogPath(), &bytes, &why)) {
    state.SkipWithError(why.c_str());
    return 0;
  }
  kvt::Decoder decoder(TheCatalog());
  kvt::LogReader reader(bytes.data(), bytes.size(), &decoder);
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
  DumpBench(state, {"--svg", "/dev/null", "--counter", "CPU/user"}, &g_dDumpMBs);
}

void BM_KvtdumpJson(benchmark::State &state) { DumpBench(state, {"-f", "json"}, &g_dDumpJsonMBs); }

BENCHMARK(BM_Read)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeJson)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTable)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KvtdumpChart)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KvtdumpJson)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_dReadMBs > 0 && g_dDecodeMBs > 0) {
    printf("log of %.1f MB, %llu streams: read() %.0f MB/s; decode %.0f MB/s (decode/read %.3f)", g_cbLog / 1e6,
           static_cast<unsigned long long>(g_cStreams), g_dReadMBs, g_dDecodeMBs, g_dDecodeMBs / g_dReadMBs);
    if (g_dJsonMBs > 0) printf("; decode + JSON lines %.0f MB/s (%.3f)", g_dJsonMBs, g_dJsonMBs / g_dReadMBs);
    if (g_dTableMBs > 0) printf("; decode + table %.0f MB/s (%.3f)", g_dTableMBs, g_dTableMBs / g_dReadMBs);
    if (g_dDumpMBs > 0) printf("; kvtdump --svg %.0f MB/s (%.3f)", g_dDumpMBs, g_dDumpMBs / g_dReadMBs);
    if (g_dDumpJsonMBs > 0) printf("; kvtdump -f json %.0f MB/s (%.3f)", g_dDumpJsonMBs, g_dDumpJsonMBs / g_dReadMBs);
    printf("\n");
  }
  return 0;
}
