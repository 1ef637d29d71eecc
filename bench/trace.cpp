// The trace's cost: the real daemon's CPU per 1-second interval with its
// trace on (the default) beside the same with KVT_TRACE=0, in one run, at
// the machine's own thread count and with 10,000 more threads (in a process
// of their own) that sleep throughout or that all run in every interval.
// The goal: trace on within 1.3 times trace off. Also the trace's bytes per
// interval (os2kvt.trc and its one rotated file, KVT_TRACE_MAX_BYTES as set).
//   kvtbench_trace [intervals [machine|sleeping|changing|all]]
// (default 5 intervals, all three cases; each case runs off and on twice)
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemonrun.h"
#include "threadload.h"

namespace {

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void Case(int nThreads, bool bChanging, int nIntervals) {
  kvtbench::ThreadLoad load(nThreads, bChanging);
  if (load.Failed()) {
    perror("load");
    return;
  }
  // A first run warms the machine (its caches of /proc, the load's pages)
  // and is not counted: the first daemon after the load came up costs more.
  kvtbench::RunDaemon({"THD", "FIL"}, {"KVT_TRACE=0"}, 2, {}, std::to_string(nThreads) + "warm");
  // Off and on alternate, so that a drift of the machine falls on both; the
  // median interval of each stands against the bursts of other programs
  // (whose threads the daemon watches too).
  std::vector<double> off, on;
  double dBytes = 0;
  for (int round = 0; round < 2; ++round) {
    std::string tag = std::to_string(nThreads) + (bChanging ? "c" : "s") + std::to_string(round);
    kvtbench::RunDaemon({"THD", "FIL"}, {"KVT_TRACE=0"}, nIntervals, {}, tag + "off", &off);
    kvtbench::DaemonRun rOn = kvtbench::RunDaemon({"THD", "FIL"}, {"KVT_TRACE=1"}, nIntervals, {}, tag + "on", &on);
    dBytes += rOn.dTraceBytes / 2;
  }
  std::string what = load.What();
  double dOff = Median(off), dOn = Median(on);
  double dRatio = dOff > 0 ? dOn / dOff : 0;
  printf(
      "%s: daemon (THD and FIL), median CPU of %zu and %zu 1-s intervals: trace off %.2f ms, trace on %.2f ms: "
      "on/off %.3f%s; trace %.0f bytes per interval\n",
      what.c_str(), off.size(), on.size(), dOff, dOn, dRatio, dRatio <= 1.3 ? "" : " (above the goal of 1.3)", dBytes);
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  int nIntervals = argc > 1 && atoi(argv[1]) > 0 ? atoi(argv[1]) : 5;
  unsetenv("KVT_SCENARIO");
  std::string which = argc > 2 ? argv[2] : "all";
  if (which == "all" || which == "machine") Case(0, false, nIntervals);
  if (which == "all" || which == "sleeping") Case(10000, false, nIntervals);
  if (which == "all" || which == "changing") Case(10000, true, nIntervals);
  return 0;
}
