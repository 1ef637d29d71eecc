// kvtbench_machine: what the machine source costs and how well its values
// describe their time stamp. In this process: reading the kernel's files
// through kept descriptors against opening them afresh, the system part's
// CPU per refresh, and the skew between a stream's stamp and the reading of
// its counters at a 1-second interval. Then the real daemon collecting
// every group the machine offers at a 1-second interval, beside sysstat's
// sadc collecting its full set (-S XALL) at the same interval, both at once.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "counters/linux/sysfile.h"
#include "counters/linux/syspart.h"
#include "counters/store.h"
#include "daemonrun.h"
#include "internal/perfhooks.h"
#include "os2.h"
#include "pv.h"
#include "textblock.h"

namespace {

using host::perf::RealTicks;

double ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double Mean(const std::vector<double> &v) {
  double d = 0;
  for (double x : v) d += x;
  return v.empty() ? 0 : d / double(v.size());
}

// ---- In this process ----------------------------------------------------------

void FileReads() {
  const char *const files[] = {"/proc/stat", "/proc/meminfo", "/proc/vmstat", "/proc/diskstats", "/proc/net/dev"};
  const int kReads = 2000;
  printf("reading a whole file, CPU us per reading (%d readings):\n", kReads);
  printf("  %-18s %12s %12s %8s\n", "file", "kept fd", "open afresh", "ratio");
  for (const char *psz : files) {
    host::perf::lnx::KernelFile kept(psz);
    std::string_view text;
    if (kept.Read(&text) != 0) continue;
    double t0 = ThreadCpuUs();
    for (int i = 0; i < kReads; ++i) kept.Read(&text);
    double dKept = (ThreadCpuUs() - t0) / kReads;
    std::vector<char> buf(1 << 16);
    t0 = ThreadCpuUs();
    for (int i = 0; i < kReads; ++i) {
      int fd = open(psz, O_RDONLY | O_CLOEXEC);
      while (read(fd, buf.data(), buf.size()) > 0) {
      }
      close(fd);
    }
    double dFresh = (ThreadCpuUs() - t0) / kReads;
    printf("  %-18s %12.2f %12.2f %8.2f\n", psz, dKept, dFresh, dFresh / dKept);
  }
}

void SystemPartRefresh(int nColdRefreshes) {
  host::perf::lnx::Settings settings;
  auto part = host::perf::lnx::MakeSystemPart(settings, RealTicks);
  host::perf::StoreImpl store(RealTicks);
  part->Load(store);
  const int kRefreshes = 1000;
  std::vector<double> cpu, wall;
  for (int i = 0; i < kRefreshes; ++i) {
    double c0 = ThreadCpuUs();
    uint64_t w0 = RealTicks();
    part->Refresh(store);
    wall.push_back(double(RealTicks() - w0));
    cpu.push_back(ThreadCpuUs() - c0);
  }
  printf(
      "system part (CPU, MEM, DISK nn, NETWKST), %d refreshes back to back: CPU mean %.1f us, "
      "wall p50 %.1f us p99 %.1f us\n",
      kRefreshes, Mean(cpu), Percentile(wall, 0.5), Percentile(wall, 0.99));
  // As the collector meets it: once a second, with cold caches.
  cpu.clear();
  wall.clear();
  for (int i = 0; i < nColdRefreshes; ++i) {
    usleep(1000000);
    double c0 = ThreadCpuUs();
    uint64_t w0 = RealTicks();
    part->Refresh(store);
    wall.push_back(double(RealTicks() - w0));
    cpu.push_back(ThreadCpuUs() - c0);
  }
  printf("system part, %d refreshes 1 s apart: CPU mean %.1f us, wall p50 %.1f us p99 %.1f us max %.1f us\n",
         nColdRefreshes, Mean(cpu), Percentile(wall, 0.5), Percentile(wall, 0.99),
         *std::max_element(wall.begin(), wall.end()));
}

// The collector's own sequence: the queue attached on this thread, interval
// sleeps, the queue drained, then the timer read that stamps the stream and
// first refreshes the machine source. Every counter was read after t0 (the
// moment the read of the timer began) and before the stamp, so stamp - t0
// bounds the skew of every counter of the stream.
// The source refreshes only the groups whose data blocks a reader holds
// at the attach: this one holds every group's, as a collection of all.
void HoldEveryGroup() {
  for (const kvttest::TextFields &t : kvttest::GroupTextBlocks()) {
    PARAM2 param;
    param.ulParam2 = ULONG(t.usGroup) << 16;
    PVOID pv = nullptr;
    ULONG cb = 0;
    if (DosAliasPerfCtrs(PVW_ALIAS_DATABLOCK, param, &pv, &cb) != NO_ERROR)
      printf("skew: group %u has no data block to hold\n", static_cast<unsigned>(t.usGroup));
  }
}

void Skew(int nIntervals) {
  HEV hev = 0;
  HoldEveryGroup();
  if (DosConfigurePerf(0, 4, 0, 0, 0, 0) != NO_ERROR ||
      DosCreateEventSem(nullptr, &hev, DC_SEM_SHARED, FALSE) != NO_ERROR ||
      DosConfigurePerf(256, 0, hev, 0, 0, 0) != NO_ERROR) {
    printf("skew: cannot attach the queue\n");
    return;
  }
  std::vector<BYTE> queue(65536);
  std::vector<double> skew, cpu;
  QWORD qw;
  DosTmrQueryTime(&qw);  // the set-up's first stamp
  for (int i = 0; i < nIntervals; ++i) {
    DosSleep(1000);
    ULONG ulPosts = 0;
    DosResetEventSem(hev, &ulPosts);
    if (ulPosts != 0) {
      PARAM2 param;
      param.ulParam2 = static_cast<ULONG>(queue.size());
      PVOID pv = queue.data();
      ULONG cb = 0;
      DosAliasPerfCtrs(PVW_ALIAS_MSGQUEUE, param, &pv, &cb);
    }
    uint64_t t0 = RealTicks();
    double c0 = ThreadCpuUs();
    DosTmrQueryTime(&qw);
    cpu.push_back(ThreadCpuUs() - c0);
    uint64_t ullStamp = uint64_t(qw.ulHi) << 32 | qw.ulLo;
    skew.push_back(double(ullStamp - t0));
  }
  DosConfigurePerf(0, 4, 0, 0, 0, 0);
  DosCloseEventSem(hev);
  printf(
      "skew between a stream's stamp and its counters' reading, %d intervals of 1 s, whole machine source:\n"
      "  p50 %.0f us, p99 %.0f us, max %.0f us; refresh CPU mean %.0f us per interval\n",
      nIntervals, Percentile(skew, 0.5), Percentile(skew, 0.99), *std::max_element(skew.begin(), skew.end()),
      Mean(cpu));
}

// ---- The daemon beside sadc --------------------------------------------------

// Every group this machine offers, from this process's own walk.
std::vector<std::string> OfferedGroups() {
  std::vector<std::string> names;
  for (const kvttest::TextFields &t : kvttest::GroupTextBlocks()) {
    if (!t.fault.empty()) {
      fprintf(stderr, "kvtbench_machine: group %u: %s\n", t.usGroup, t.fault.c_str());
      break;
    }
    names.push_back(t.group);
  }
  return names;
}

void Daemons(int nIntervals) {
  if (access("/usr/lib/sysstat/sadc", X_OK) != 0) {
    printf("sadc is not installed (Debian package sysstat): the daemon is measured alone\n");
  }
  std::vector<std::string> all = OfferedGroups();
  std::vector<std::string> system;
  for (const std::string &g : all)
    if (g == "CPU" || g == "MEM" || g == "NETWKST" || g.rfind("DISK ", 0) == 0) system.push_back(g);
  std::string shown;
  for (const std::string &g : all) shown += (shown.empty() ? "" : ", ") + g;
  printf("daemon CPU per 1-second interval over %d intervals, beside sadc -S XALL 1 (same run); groups offered: %s\n",
         nIntervals, shown.c_str());
  // A root of links to the kernel's own files of the system groups and
  // nothing else: the threads' part finds no /proc/PID there and has no
  // threads to follow, so the daemon's cost is that of the system groups.
  char szRoot[] = "/tmp/kvtbench-root-XXXXXX";
  std::string root;
  if (mkdtemp(szRoot) != nullptr) {
    root = szRoot;
    std::error_code ec;
    std::filesystem::create_directories(root + "/proc/net", ec);
    std::filesystem::create_directories(root + "/sys", ec);
    for (const char *psz : {"proc/stat", "proc/meminfo", "proc/vmstat", "proc/diskstats", "proc/net/dev", "sys/block"})
      std::filesystem::create_symlink(std::string("/") + psz, root + "/" + psz, ec);
  }
  struct Case {
    const char *pszWhat;
    const std::vector<std::string> *pGroups;
    bool bTrace;
    std::string root;
  } cases[] = {{"every group, trace on", &all, true, ""},
               {"every group, KVT_TRACE=0", &all, false, ""},
               {"system groups, KVT_TRACE=0", &system, false, ""},
               {"system groups alone, trace on", &system, true, root},
               {"system groups alone, KVT_TRACE=0", &system, false, root}};
  int nRun = 0;
  std::string sa = "/tmp/kvtbench-sa-" + std::to_string(getpid());
  for (const Case &c : cases) {
    if (&c >= &cases[3] && root.empty()) continue;
    std::vector<std::string> env;
    if (!c.bTrace) env.push_back("KVT_TRACE=0");
    if (!c.root.empty()) env.push_back("KVT_ROOT=" + c.root);
    std::vector<std::string> sadc;
    if (access("/usr/lib/sysstat/sadc", X_OK) == 0)
      sadc = {"/usr/lib/sysstat/sadc", "-S", "XALL", "1", std::to_string(nIntervals + 1), sa};
    kvtbench::DaemonRun r = kvtbench::RunDaemon(*c.pGroups, env, nIntervals, sadc, std::to_string(++nRun));
    unlink(sa.c_str());
    printf("  %-36s daemon %7.3f ms/interval (%6.0f bytes/stream)   sadc %7.3f ms/sample   daemon/sadc %.2f\n",
           c.pszWhat, r.dDaemonMs, r.dStreamBytes, r.dBaselineMs,
           r.dBaselineMs > 0 ? r.dDaemonMs / r.dBaselineMs : 0.0);
  }
  if (!root.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Arguments: intervals of the skew measurement (half as many for the
  // system part alone), intervals of each daemon run.
  int nSkew = kvtbench::Count(argc > 1 ? argv[1] : nullptr, 20);
  int nDaemon = kvtbench::Count(argc > 2 ? argv[2] : nullptr, 20);
  unsetenv("KVT_SCENARIO");
  FileReads();
  SystemPartRefresh(nSkew / 2);
  Skew(nSkew);
  Daemons(nDaemon);
  return 0;
}
