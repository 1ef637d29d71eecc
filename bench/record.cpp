// Replaying a recording as JSON: kvtdump -f json over an archive of
// kvtmon --record, beside sysstat's sadf -j over sadc's file of the same
// machine, recorded at the same time for the same intervals of 1 s. Both
// recordings are made first (about KVT_BENCH_RECORD_INTERVALS seconds,
// default 30); then each reader is timed over its file, and main prints the
// time per recorded interval of each and their ratio (kvtdump over sadf).
// Without sysstat the benchmark says so and measures nothing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kSadc[] = "/usr/lib/sysstat/sadc";
constexpr char kSadf[] = "/usr/bin/sadf";

int g_nIntervals = 30;
std::string g_dir;
// What each reader took per recorded interval, in ms (0: not measured).
double g_dSadfMs = 0, g_dAllMs = 0, g_dSystemMs = 0;
off_t g_cbSa = 0, g_cbAll = 0, g_cbSystem = 0;

// The program with its arguments and the environment and env, its standard
// output to outPath; the pid, or -1.
pid_t Start(const std::vector<std::string> &args, const std::string &outPath, const std::vector<std::string> &env) {
  std::vector<std::string> all = args;
  std::vector<char *> argv;
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char **pp = environ; *pp != nullptr; ++pp) envs.emplace_back(*pp);
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char *> envp;
  for (std::string &e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (g_dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  pid_t pid = -1;
  int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return err == 0 ? pid : -1;
}

bool Ended(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

off_t SizeOf(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// sadc's samples of everything it collects (-S XALL), and two recordings of
// kvtmon, each with a daemon of its own: every group (threads included),
// and the system-wide groups alone (kvtmon's default, sar's scope). sadc's
// first sample starts its first interval, so it takes one sample more.
bool RecordAll() {
  const std::string n = std::to_string(g_nIntervals);
  const std::string ns = std::to_string(getpid());
  const pid_t sadc =
      Start({kSadc, "-S", "XALL", "1", std::to_string(g_nIntervals + 1), g_dir + "/sa"}, "/dev/null", {});
  const pid_t all = Start({KVT_KVTMON, "-g", "all", "-n", n, "-q", "--record", g_dir + "/all.kvt"}, "/dev/null",
                          {"KVT_TRACE=0", "KVT_NAMESPACE=benchrec-all-" + ns});
  const pid_t system = Start({KVT_KVTMON, "-n", n, "-q", "--record", g_dir + "/system.kvt"}, "/dev/null",
                             {"KVT_TRACE=0", "KVT_NAMESPACE=benchrec-sys-" + ns});
  const bool bSadc = Ended(sadc), bAll = Ended(all), bSystem = Ended(system);
  if (!bSadc || !bAll || !bSystem) {
    fprintf(stderr, "recording failed (sadc %d, kvtmon -g all %d, kvtmon %d); see %s/stderr\n", bSadc, bAll, bSystem,
            g_dir.c_str());
    return false;
  }
  g_cbSa = SizeOf(g_dir + "/sa");
  g_cbAll = SizeOf(g_dir + "/all.kvt");
  g_cbSystem = SizeOf(g_dir + "/system.kvt");
  return true;
}

void Reader(benchmark::State &state, const std::vector<std::string> &args, double *pdMs) {
  double dSeconds = 0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    if (!Ended(Start(args, "/dev/null", {}))) {
      state.SkipWithError((args[0] + " failed").c_str());
      return;
    }
    dSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  *pdMs = dSeconds * 1e3 / static_cast<double>(state.iterations()) / g_nIntervals;
  state.counters["ms_per_interval"] = *pdMs;
}

// sadf -j of every activity in the file (-- -A), as kvtdump prints every group.
void BM_SadfJson(benchmark::State &state) { Reader(state, {kSadf, "-j", g_dir + "/sa", "--", "-A"}, &g_dSadfMs); }
void BM_KvtdumpJsonAll(benchmark::State &state) {
  Reader(state, {KVT_KVTDUMP, "-f", "json", g_dir + "/all.kvt"}, &g_dAllMs);
}
void BM_KvtdumpJsonSystem(benchmark::State &state) {
  Reader(state, {KVT_KVTDUMP, "-f", "json", g_dir + "/system.kvt"}, &g_dSystemMs);
}

void PrintRatios() {
  if (g_dSadfMs <= 0) return;
  printf("per recorded interval (%d of 1 s): sadf -j -- -A %.3f ms (file %lld bytes)\n", g_nIntervals, g_dSadfMs,
         static_cast<long long>(g_cbSa));
  if (g_dAllMs > 0)
    printf("  kvtdump -f json, every group:   %.3f ms (archive %lld bytes), kvtdump/sadf %.2f\n", g_dAllMs,
           static_cast<long long>(g_cbAll), g_dAllMs / g_dSadfMs);
  if (g_dSystemMs > 0)
    printf("  kvtdump -f json, system groups: %.3f ms (archive %lld bytes), kvtdump/sadf %.2f\n", g_dSystemMs,
           static_cast<long long>(g_cbSystem), g_dSystemMs / g_dSadfMs);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (access(kSadc, X_OK) != 0 || access(kSadf, X_OK) != 0) {
    printf("sysstat's sadc and sadf are not installed (Debian package sysstat): nothing to compare with; skipped\n");
    return 0;
  }
  if (const char *psz = getenv("KVT_BENCH_RECORD_INTERVALS")) g_nIntervals = std::max(2, atoi(psz));
  char szDir[] = "/tmp/kvtbench-record-XXXXXX";
  if (mkdtemp(szDir) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  g_dir = szDir;
  printf("recording %d intervals of 1 s with sadc -S XALL and kvtmon --record (-g all, and the default groups)\n",
         g_nIntervals);
  fflush(stdout);
  if (!RecordAll()) return 1;
  benchmark::RegisterBenchmark("BM_SadfJson", BM_SadfJson)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_KvtdumpJsonAll", BM_KvtdumpJsonAll)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_KvtdumpJsonSystem", BM_KvtdumpJsonSystem)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintRatios();
  for (const char *psz : {"/sa", "/all.kvt", "/system.kvt", "/stderr"}) unlink((g_dir + psz).c_str());
  rmdir(g_dir.c_str());
  return 0;
}
