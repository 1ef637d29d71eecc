// kvtbench_scale: the real daemon collecting every group at a 1-second
// interval (KVT_TRACE=0) beside the tools people already run, all sampling
// the same machine at the same time: sysstat's sadc and pidstat -t, atop,
// and PCP's per-thread process metrics (pmcd, pmdaproc with threads, pmrep).
// Three loads: the machine as it is; 10,000 threads waking once a second
// plus 500 process births a second; 100,000 threads waking once a second
// (where the machine allows that many). Beside them a floor: a bare loop
// reading every thread's stat once per interval.
//   kvtbench_scale [intervals [rows]]   e.g. kvtbench_scale 20 1,2
// intervals (default 20, or KVT_BENCH_INTERVALS) are measured per row;
// rows (default 1,2,3, or KVT_BENCH_ROWS) picks the loads.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "barestat.h"
#if __has_include("counters/linux/bpftasks.h")
#include "counters/linux/bpftasks.h"
#endif
#include "daemonrun.h"
#include "textblock.h"
#include "threadload.h"

namespace {

using kvtbench::Count;
using kvtbench::MonotonicSeconds;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

long ReadLong(const char *pszPath, long lDefault) {
  long n = lDefault;
  if (FILE *pf = fopen(pszPath, "r")) {
    if (fscanf(pf, "%ld", &n) != 1) n = lDefault;
    fclose(pf);
  }
  return n;
}

long MemAvailableKiB() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  long kib = 0;
  while (in >> key >> kib) {
    if (key == "MemAvailable:") return kib;
    in.ignore(256, '\n');
  }
  return -1;
}

// A process's CPU so far: all its threads by their CPU clock (ns), plus the
// children it has reaped (cutime + cstime, clock ticks) so that a tool that
// forks is charged with what its children did. -1 when it is gone.
double TreeCpuSeconds(pid_t pid) {
  double dOwn = kvtbench::ProcessCpuSeconds(pid);
  double dAll = kvtbench::ProcStatCpuSeconds(pid, true);
  double dSelf = kvtbench::ProcStatCpuSeconds(pid, false);
  if (dOwn < 0 || dAll < 0 || dSelf < 0) return -1;
  return dOwn + (dAll - dSelf);
}

// A row's own temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char sz[] = "/tmp/kvtbench-scale-XXXXXX";
    if (mkdtemp(sz) != nullptr) path_ = sz;
    if (!path_.empty()) kvtbench::NoteDir(path_);
  }
  ~TempDir() {
    std::error_code ec;
    if (path_.empty()) return;
    std::filesystem::remove_all(path_, ec);
    kvtbench::ForgetDir(path_);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &Path() const { return path_; }

 private:
  std::string path_;
};

std::string FirstLine(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line.empty() ? "no output" : line.substr(0, 100);
}

// ---- The churn: short-lived processes at a steady rate ---------------------------

// Paced births (fork, and the child's _exit at once) in a process of its
// own, for as long as this lives and never beyond nMaxSeconds: it ends when
// its release pipe closes (so with this process however that ends) or when
// the time is up, and reaps every child before it does.
class BirthChurn {
 public:
  BirthChurn(int nPerSecond, int nMaxSeconds) {
    int release[2], report[2];
    if (pipe(release) != 0) return;
    if (pipe(report) != 0) {
      close(release[0]);
      close(release[1]);
      return;
    }
    pid_t pidParent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != pidParent) _exit(1);
      close(release[1]);
      close(report[0]);
      Churn(release[0], report[1], nPerSecond, nMaxSeconds);
    }
    close(release[0]);
    close(report[1]);
    if (pid_ < 0) {
      close(release[1]);
      close(report[0]);
      return;
    }
    kvtbench::NoteChild(pid_);
    fdRelease_ = release[1];
    fdReport_ = report[0];
  }
  ~BirthChurn() { Stop(); }
  BirthChurn(const BirthChurn &) = delete;
  BirthChurn &operator=(const BirthChurn &) = delete;

  bool Failed() const { return pid_ <= 0; }
  // Ends the churn; then the births it made and over how long.
  void Stop() {
    if (pid_ <= 0) return;
    close(fdRelease_);
    double ad[2] = {0, 0};
    if (read(fdReport_, ad, sizeof ad) == sizeof ad) {
      dBirths_ = ad[0];
      dSeconds_ = ad[1];
    }
    close(fdReport_);
    kvtbench::Reap(pid_, nullptr, 0);
    pid_ = 0;
  }
  double PerSecond() const { return dSeconds_ > 0 ? dBirths_ / dSeconds_ : 0; }

 private:
  [[noreturn]] static void Churn(int fdRelease, int fdReport, int nPerSecond, int nMaxSeconds) {
    double dPeriod = 1.0 / nPerSecond, dStart = MonotonicSeconds(), dNext = dStart;
    double dBirths = 0;
    for (;;) {
      double dNow = MonotonicSeconds();
      if (dNow - dStart >= nMaxSeconds) break;
      double dWait = std::max(0.0, dNext - dNow);
      timespec to{static_cast<time_t>(dWait), static_cast<long>((dWait - std::floor(dWait)) * 1e9)};
      pollfd pfd{fdRelease, POLLIN, 0};
      if (ppoll(&pfd, 1, &to, nullptr) > 0) break;  // released (the write end closed)
      pid_t pid = fork();
      if (pid == 0) _exit(0);
      if (pid > 0) dBirths += 1;
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      dNext += dPeriod;
      // Fallen more than a second behind (a stalled machine): go on from
      // now rather than make up for it in a burst.
      if (MonotonicSeconds() - dNext > 1.0) dNext = MonotonicSeconds();
    }
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
    double ad[2] = {dBirths, MonotonicSeconds() - dStart};
    if (write(fdReport, ad, sizeof ad) != sizeof ad) _exit(1);
    _exit(0);
  }

  pid_t pid_ = 0;
  int fdRelease_ = -1;
  int fdReport_ = -1;
  double dBirths_ = 0;
  double dSeconds_ = 0;
};

// ---- PCP: a pmcd of the benchmark's own ----------------------------------------

std::string PcpConf(const std::string &key, const std::string &dflt) {
  std::ifstream in("/etc/pcp.conf");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return dflt;
}

// pmcd with the proc PMDA alone, its process instance domain holding every
// thread (pmdaproc -L, which is proc.control.all.threads set), listening on
// a Unix socket in the row's directory and on loopback only; ended with
// this. No service of the package's is started or touched.
class PrivatePmcd {
 public:
  explicit PrivatePmcd(const std::string &dir) {
    std::string binadm = PcpConf("PCP_BINADM_DIR", "/usr/lib/pcp/bin");
    std::string pmdas = PcpConf("PCP_PMDAS_DIR", "/var/lib/pcp/pmdas");
    std::string pmcd = binadm + "/pmcd", pmdaproc = pmdas + "/proc/pmdaproc", pmns = pmdas + "/proc/root_proc";
    if (access(pmcd.c_str(), X_OK) != 0 || access(pmdaproc.c_str(), X_OK) != 0 || access("/usr/bin/pmrep", X_OK) != 0) {
      why_ = "not installed (Debian package pcp)";
      return;
    }
    socket_ = dir + "/pmcd.socket";
    std::string conf = dir + "/pmcd.conf";
    {
      std::ofstream out(conf);
      out << "proc\t3\tpipe\tbinary\t" << pmdaproc << " -d 3 -L -l " << dir << "/pmdaproc.log\n\n"
          << "[access]\nallow \"local:*\" : all;\nallow localhost : fetch;\n";
    }
    // A port of its own, on loopback; clients here use the socket.
    std::string port = std::to_string(40000 + getpid() % 20000);
    pid_ = kvtbench::Spawn({pmcd, "-f", "-A", "-c", conf, "-s", socket_, "-i", "127.0.0.1", "-p", port, "-n", pmns,
                            "-l", dir + "/pmcd.log", "-x", dir + "/pmcd.fatal"},
                           {}, dir + "/pmcd.out");
    if (pid_ <= 0) {
      why_ = "pmcd did not start";
      return;
    }
    // Up when its socket is there and its PMDA runs.
    for (int i = 0; i < 100 && (pidPmda_ <= 0 || access(socket_.c_str(), F_OK) != 0); ++i) {
      timespec ts{0, 100'000'000};
      nanosleep(&ts, nullptr);
      pidPmda_ = ChildOf(pid_);
      if (kvtbench::Reap(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        break;
      }
    }
    if (pid_ <= 0 || pidPmda_ <= 0 || access(socket_.c_str(), F_OK) != 0) {
      why_ = "pmcd did not come up with pmdaproc (" + FirstLine(dir + "/pmcd.log") + ")";
      Stop();
    }
  }
  ~PrivatePmcd() { Stop(); }
  PrivatePmcd(const PrivatePmcd &) = delete;
  PrivatePmcd &operator=(const PrivatePmcd &) = delete;

  // Why it is not available, or empty when it is.
  const std::string &Why() const { return why_; }
  const std::string &Socket() const { return socket_; }
  std::vector<pid_t> Pids() const { return {pid_, pidPmda_}; }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      bool bGone = false;
      for (int i = 0; i < 50 && !bGone; ++i) {
        timespec ts{0, 100'000'000};
        nanosleep(&ts, nullptr);
        bGone = kvtbench::Reap(pid_, nullptr, WNOHANG) == pid_;
      }
      if (!bGone) {
        kill(pid_, SIGKILL);
        kvtbench::Reap(pid_, nullptr, 0);
      }
      pid_ = 0;
    }
    // pmcd ends its PMDAs as it ends; should this one have outlived it, it
    // is ended here (it is not this process's child).
    if (pidPmda_ > 0) {
      for (int i = 0; i < 20 && kill(pidPmda_, 0) == 0; ++i) {
        timespec ts{0, 100'000'000};
        nanosleep(&ts, nullptr);
      }
      if (kill(pidPmda_, 0) == 0) kill(pidPmda_, SIGKILL);
      pidPmda_ = 0;
    }
  }

 private:
  static pid_t ChildOf(pid_t pidParent) {
    for (pid_t p : kvtbench::Processes()) {
      std::ifstream in("/proc/" + std::to_string(p) + "/stat");
      std::string s;
      std::getline(in, s);
      size_t o = s.rfind(')');
      if (o == std::string::npos) continue;
      char c;
      int ppid = 0;
      if (sscanf(s.c_str() + o + 1, " %c %d", &c, &ppid) == 2 && ppid == pidParent) return p;
    }
    return 0;
  }

  std::string why_;
  std::string socket_;
  pid_t pid_ = 0;
  pid_t pidPmda_ = 0;
};

// ---- The peers ------------------------------------------------------------------

// One tool sampling the machine once a second beside the daemon. Its CPU
// is taken over the same intervals as the daemon's (its own process and
// the children it reaped, and helpers such as pmcd and pmdaproc that do
// its sampling for it); it is asked for more samples than the measurement
// needs and stopped with SIGINT, as a user stops it, when the
// measurement ends.
struct Peer {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string why;  // why it cannot run, empty when it can
  std::vector<pid_t> helpers;
  std::string out;
  pid_t pid = 0;
  double dCpu0 = -1;
  double dMs = -1;  // CPU per interval
  std::string status;

  void Start() {
    if (!why.empty()) return;
    pid = kvtbench::Spawn(argv, env, out);
    if (pid <= 0) why = "could not be started";
  }
  double Cpu() const {
    double d = TreeCpuSeconds(pid);
    for (pid_t h : helpers)
      if (h > 0) d += std::max(0.0, TreeCpuSeconds(h));
    return d;
  }
  void Mark() {
    if (pid > 0) dCpu0 = Cpu();
  }
  void Measure(int nIntervals) {
    if (pid <= 0) return;
    double d1 = Cpu();
    if (dCpu0 >= 0 && d1 >= 0 && kvtbench::Reap(pid, nullptr, WNOHANG) == 0) {
      dMs = (d1 - dCpu0) * 1000 / nIntervals;
      // Sampling once a second takes it all of a processor or more: it
      // cannot keep to its interval, and its cost per sample is above this.
      if (dMs > 900) status = "saturated";
    } else {
      why = "ended early (" + FirstLine(out) + ")";
      pid = 0;
    }
  }
  void End() {
    if (pid <= 0) return;
    kill(pid, SIGINT);
    for (int i = 0; i < 50; ++i) {
      if (kvtbench::Reap(pid, nullptr, WNOHANG) == pid) {
        pid = 0;
        return;
      }
      timespec ts{0, 100'000'000};
      nanosleep(&ts, nullptr);
    }
    kill(pid, SIGKILL);
    kvtbench::Reap(pid, nullptr, 0);
    pid = 0;
  }
};

// ---- The BPF task iterator's pass ----------------------------------------------

// HOOK, the BPF task iterator: one pass of the iterator over every task
// (counters/linux/bpftasks.{h,cpp}), timed as StatFloor::Pass is: the CPU
// seconds of one pass in this thread, the kernel's work for it included,
// and the tasks it visited. The goal on the daemon's cost per thread is
// judged against it. Where the tree has no iterator, or it cannot load
// here, there is no pass to time and Why() says so.
class BpfFloor {
 public:
  BpfFloor() {
#if __has_include("counters/linux/bpftasks.h")
    tasks_ = host::perf::lnx::BpfTasks::Open(&why_);
    if (tasks_ == nullptr && why_.empty()) why_ = "the iterator did not open";
#else
    why_ = "this tree has no BPF task iterator";
#endif
  }
  const std::string &Why() const { return why_; }
  // One pass: its CPU seconds, or -1 when there is none; *pnTasks the
  // tasks it read.
  double Pass(size_t *pnTasks) {
    *pnTasks = 0;
#if __has_include("counters/linux/bpftasks.h")
    if (tasks_ == nullptr) return -1;
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    bool bOk = tasks_->Pass(&out_);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    if (!bOk) return -1;
    *pnTasks = out_.size();
    return double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
#else
    return -1;
#endif
  }

 private:
  std::string why_;
#if __has_include("counters/linux/bpftasks.h")
  std::unique_ptr<host::perf::lnx::BpfTasks> tasks_;
  std::vector<host::perf::lnx::TaskFigures> out_;
#endif
};

std::unique_ptr<BpfFloor> g_bpf;

// ---- One row --------------------------------------------------------------------

struct Row {
  std::string what;
  std::string skipped;                      // why the row was not measured, or empty
  size_t nThreadsStart = 0;                 // on the machine at the start of the row
  double dThreads = 0;                      // on the machine, the mean over the intervals
  size_t nThreadsMin = 0, nThreadsMax = 0;  // and its extremes
  double dBirthsPerS = 0;
  double dDaemonMs = -1, dDaemonStatMs = -1, dDaemonMedianMs = -1;
  double dGapMedian = -1, dGapP99 = -1, dGapDevP99 = -1;     // client's receive times
  double dTickMedian = -1, dTickP99 = -1, dTickDevP99 = -1;  // the streams' own intervals
  double dFloorMs = -1, dFloorUs = -1;                       // a pass, and per thread
  size_t nFloorAfresh = 0;                                   // threads past the descriptors, opened on each pass
  double dBpfMs = -1, dBpfUs = -1;                           // the BPF iterator's pass, and per task
  size_t nBpf = 0;                                           // the tasks of its last pass
  std::vector<Peer> peers;
};

std::vector<std::string> g_groups;

// Whether the machine can hold nThreads more threads; why not otherwise.
std::string CanHold(int nThreads) {
  long nNow = static_cast<long>(kvtbench::ThreadsNow());
  long nNeed = nNow + nThreads + 2000;  // the peers, the churn and some room
  long nThreadsMax = ReadLong("/proc/sys/kernel/threads-max", 0);
  long nPidMax = ReadLong("/proc/sys/kernel/pid_max", 0);
  if (nThreadsMax < nNeed)
    return "kernel.threads-max is " + std::to_string(nThreadsMax) + ", " + std::to_string(nNeed) + " needed";
  if (nPidMax < nNeed)
    return "kernel.pid_max is " + std::to_string(nPidMax) + ", " + std::to_string(nNeed) +
           " needed (every thread takes an id)";
  // Root is not held to RLIMIT_NPROC (the kernel lets CAP_SYS_RESOURCE pass).
  rlimit rl{};
  if (geteuid() != 0 && getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      rl.rlim_cur < static_cast<rlim_t>(nNeed))
    return "RLIMIT_NPROC is " + std::to_string(rl.rlim_cur) + ", " + std::to_string(nNeed) + " needed";
  for (const char *psz : {"/sys/fs/cgroup/pids.max", "/sys/fs/cgroup/pids/pids.max"}) {
    long n = ReadLong(psz, -1);
    if (n > 0 && n < nNeed) return std::string(psz) + " is " + std::to_string(n);
  }
  // A thread of the load costs about 16 KiB of kernel stack, its task and
  // the pages of its own stack it touches: 40 KiB is a generous bound.
  long nKiB = 40L * nThreads;
  long nAvail = MemAvailableKiB();
  if (nAvail >= 0 && nAvail < nKiB + 1024 * 1024)
    return "MemAvailable is " + std::to_string(nAvail / 1024) + " MiB, about " + std::to_string(nKiB / 1024 + 1024) +
           " MiB needed";
  return "";
}

Row Measure(const std::string &what, int nThreads, int nBirthsPerS, int nIntervals, int nRow) {
  Row row;
  row.what = what;
  if (nThreads > 0) row.skipped = CanHold(nThreads);
  if (!row.skipped.empty()) {
    printf("%s: skipped: %s\n", what.c_str(), row.skipped.c_str());
    return row;
  }
  TempDir dir;
  if (dir.Path().empty()) {
    row.skipped = "no temporary directory";
    return row;
  }
  // The load first (threads waking once a second, each changed in every
  // interval), then the churn; both end with this function.
  kvtbench::ThreadLoad load(nThreads, true, 1000);
  if (load.Failed() || (nThreads > 0 && load.Made() < nThreads)) {
    row.skipped = "the load made " + std::to_string(load.Made()) + " of " + std::to_string(nThreads) + " threads";
    printf("%s: skipped: %s\n", what.c_str(), row.skipped.c_str());
    return row;
  }
  // Bounded in time: the row's intervals and a generous margin.
  std::optional<BirthChurn> churn;
  if (nBirthsPerS > 0) {
    churn.emplace(nBirthsPerS, nIntervals * 3 + 120);
    if (churn->Failed()) printf("  the churn of births could not start\n");
  }
  row.nThreadsStart = kvtbench::ThreadsNow();

  std::string n = std::to_string(nIntervals + 10);  // more samples than needed: stopped at the end
  PrivatePmcd pmcd(dir.Path());
  row.peers.resize(4);
  Peer &sadc = row.peers[0], &pidstat = row.peers[1], &atop = row.peers[2], &pcp = row.peers[3];
  sadc.name = "sadc";
  sadc.argv = {"/usr/lib/sysstat/sadc", "-S", "XALL", "1", n, dir.Path() + "/sa"};
  if (access(sadc.argv[0].c_str(), X_OK) != 0) sadc.why = "not installed (Debian package sysstat)";
  pidstat.name = "pidstat -t";
  pidstat.argv = {"/usr/bin/pidstat", "-t", "1", n};
  if (access(pidstat.argv[0].c_str(), X_OK) != 0) pidstat.why = "not installed (Debian package sysstat)";
  // atop's raw file; no process accounting of its own (ATOPACCT empty),
  // which would switch on accounting for the whole machine.
  atop.name = "atop";
  atop.argv = {"/usr/bin/atop", "-w", dir.Path() + "/atop.raw", "1", n};
  atop.env = {"ATOPACCT="};
  if (access(atop.argv[0].c_str(), X_OK) != 0) atop.why = "not installed (Debian package atop)";
  // pmrep runs on the system's python, where the package's module is.
  pcp.name = "PCP per-thread";
  pcp.argv = {"/usr/bin/pmrep", "-h", "unix:" + pmcd.Socket(), "-t", "1", "-s", n, "-o", "csv", "proc.psinfo.utime"};
  pcp.env = {"PATH=/usr/bin:/bin"};
  pcp.why = pmcd.Why();
  pcp.helpers = pmcd.Pids();
  for (Peer &p : row.peers) p.out = dir.Path() + "/" + p.name.substr(0, p.name.find(' ')) + ".out";

  // The measured intervals run from the first stream after the peers
  // started (their own first sample and start-up are behind them) to the
  // last: nIntervals of them, for the daemon, the peers and the floor alike.
  pid_t pidDaemon = 0;
  double dDaemon0 = -1, dDaemonStat0 = -1;
  std::vector<double> received, ticks, perInterval, floorPass, floorUs, bpfPass, bpfUs;
  std::vector<size_t> threads;
  int nLast = nIntervals + 1;
  kvtbench::RunHooks hooks;
  hooks.pvReceivedS = &received;
  hooks.pvTicksS = &ticks;
  hooks.onFirst = [&](pid_t pid) {
    pidDaemon = pid;
    for (Peer &p : row.peers) p.Start();
  };
  hooks.onStream = [&](int k) {
    if (k == 1) {
      dDaemon0 = kvtbench::ProcessCpuSeconds(pidDaemon);
      dDaemonStat0 = kvtbench::ProcStatCpuSeconds(pidDaemon, false);
      for (Peer &p : row.peers) p.Mark();
    }
    if (k == nLast) {
      double d1 = kvtbench::ProcessCpuSeconds(pidDaemon);
      double dStat1 = kvtbench::ProcStatCpuSeconds(pidDaemon, false);
      if (dDaemon0 >= 0 && d1 >= 0) row.dDaemonMs = (d1 - dDaemon0) * 1000 / nIntervals;
      if (dDaemonStat0 >= 0 && dStat1 >= 0) row.dDaemonStatMs = (dStat1 - dDaemonStat0) * 1000 / nIntervals;
      for (Peer &p : row.peers) p.Measure(nIntervals);
    }
    // The floor's pass of this interval, after everything above was read.
    if (k >= 2) {
      // The machine's threads now (other programs' come and go): listed
      // and opened afresh each interval, only the pass itself timed.
      kvtbench::StatFloor floor;
      double dPass = floor.Pass();
      floorPass.push_back(dPass * 1000);
      threads.push_back(floor.Count());
      if (floor.Count() > 0) floorUs.push_back(dPass * 1e6 / double(floor.Count()));
      row.nFloorAfresh = std::max(row.nFloorAfresh, floor.Afresh());
      size_t nTasks = 0;
      double d = g_bpf->Pass(&nTasks);
      if (d >= 0 && nTasks > 0) {
        bpfPass.push_back(d * 1000);
        bpfUs.push_back(d * 1e6 / double(nTasks));
        row.nBpf = nTasks;
      }
    }
  };
  kvtbench::RunDaemon(g_groups, {"KVT_TRACE=0"}, nLast, {}, "scale" + std::to_string(nRow), &perInterval, &hooks);
  for (Peer &p : row.peers) p.End();
  pmcd.Stop();
  if (churn) {
    churn->Stop();
    row.dBirthsPerS = churn->PerSecond();
  }

  if (perInterval.size() > 1) row.dDaemonMedianMs = Percentile({perInterval.begin() + 1, perInterval.end()}, 0.5);
  // Gaps between the streams as the client received them, over the
  // measured intervals; and the streams' own intervals by their ticks.
  std::vector<double> gaps, gapDev, tickDev, tickWin;
  for (size_t i = 2; i < received.size(); ++i) {
    gaps.push_back(received[i] - received[i - 1]);
    gapDev.push_back(std::fabs(gaps.back() - 1.0));
  }
  for (size_t i = 1; i < ticks.size(); ++i) {
    tickWin.push_back(ticks[i]);
    tickDev.push_back(std::fabs(ticks[i] - 1.0));
  }
  row.dGapMedian = Percentile(gaps, 0.5);
  row.dGapP99 = Percentile(gaps, 0.99);
  row.dGapDevP99 = Percentile(gapDev, 0.99);
  row.dTickMedian = Percentile(tickWin, 0.5);
  row.dTickP99 = Percentile(tickWin, 0.99);
  row.dTickDevP99 = Percentile(tickDev, 0.99);
  auto mean = [](const auto &v) {
    double d = 0;
    for (auto x : v) d += double(x);
    return v.empty() ? -1.0 : d / double(v.size());
  };
  row.dFloorMs = mean(floorPass);
  row.dFloorUs = mean(floorUs);
  row.dBpfMs = mean(bpfPass);
  row.dBpfUs = mean(bpfUs);
  row.dThreads = mean(threads);
  if (!threads.empty()) {
    row.nThreadsMin = *std::min_element(threads.begin(), threads.end());
    row.nThreadsMax = *std::max_element(threads.begin(), threads.end());
  }

  printf("%s: %zu threads on the machine at the start, %.0f over the intervals (%zu to %zu)%s\n", what.c_str(),
         row.nThreadsStart, row.dThreads, row.nThreadsMin, row.nThreadsMax,
         churn ? (", births " + std::to_string(static_cast<int>(row.dBirthsPerS + 0.5)) + "/s").c_str() : "");
  printf(
      "  daemon (every group, KVT_TRACE=0): %.2f ms CPU per interval over %d (CPU clock; /proc/PID/stat's ticks: "
      "%.1f), "
      "median %.2f; %zu streams\n",
      row.dDaemonMs, nIntervals, row.dDaemonStatMs, row.dDaemonMedianMs, received.size());
  printf(
      "  gaps between streams, client's receive times: median %.4f s, p99 %.4f s; the streams' own intervals (ticks): "
      "median %.4f s, p99 %.4f s\n",
      row.dGapMedian, row.dGapP99, row.dTickMedian, row.dTickP99);
  printf(
      "  floor, bare pass over every thread's stat: %.2f ms, %.3f us a thread (at most %zu past the descriptors, "
      "opened on the pass)\n",
      row.dFloorMs, row.dFloorUs, row.nFloorAfresh);
  if (row.dBpfMs >= 0)
    printf("  BPF task iterator, one pass over every task (%zu in the last): %.2f ms, %.3f us a task\n", row.nBpf,
           row.dBpfMs, row.dBpfUs);
  else
    printf("  BPF task iterator: no pass (%s)\n", g_bpf->Why().empty() ? "its pass failed" : g_bpf->Why().c_str());
  for (const Peer &p : row.peers) {
    if (!p.why.empty())
      printf("  %-15s not available: %s\n", p.name.c_str(), p.why.c_str());
    else
      printf("  %-15s %.2f ms CPU per interval%s\n", p.name.c_str(), p.dMs,
             p.status.empty() ? "" : " (saturated: cannot sample every second, its cost per sample is higher)");
  }
  fflush(stdout);
  return row;
}

// ---- The table ------------------------------------------------------------------

std::string Ms(double d) {
  if (d < 0) return "-";
  char sz[32];
  snprintf(sz, sizeof sz, d < 10 ? "%.2f" : "%.1f", d);
  return sz;
}

std::string Ratio(double dNum, double dDen) {
  if (dNum < 0 || dDen <= 0) return "-";
  char sz[32];
  snprintf(sz, sizeof sz, "%.3f", dNum / dDen);
  return sz;
}

const Peer *Find(const Row &r, const char *pszName) {
  for (const Peer &p : r.peers)
    if (p.name == pszName) return p.why.empty() && p.dMs > 0 ? &p : nullptr;
  return nullptr;
}

double PeerMs(const Row &r, const char *pszName) {
  const Peer *p = Find(r, pszName);
  return p != nullptr ? p->dMs : -1;
}

std::string PeerCell(const Row &r, const char *pszName) {
  const Peer *p = Find(r, pszName);
  if (p == nullptr) return "n/a";
  return Ms(p->dMs) + (p->status.empty() ? "" : " (sat.)");
}

void Goal(const std::string &what, const std::string &measured, bool bKnown, bool bMet) {
  printf("  %-62s %-18s %s\n", what.c_str(), measured.c_str(), !bKnown ? "n/a" : bMet ? "PASS" : "MISS");
}

void Table(const std::vector<Row> &rows, int nIntervals) {
  printf(
      "\nCPU per 1-second interval (ms), mean of %d intervals measured at the same time; threads on the machine, "
      "their mean over the intervals; gaps from the client's receive times\n",
      nIntervals);
  printf(
      "| row | threads | daemon | gap median / p99 (s) | stream interval median / p99 (s) | floor | "
      "daemon us/thread | floor us/thread | BPF pass | BPF us/task | sadc | pidstat -t | atop | PCP per-thread |\n");
  printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Row &r : rows) {
    if (!r.skipped.empty()) {
      printf("| %s | skipped: %s |||||||||||||\n", r.what.c_str(), r.skipped.c_str());
      continue;
    }
    double dT = r.dThreads;
    printf("| %s | %.0f | %s | %.4f / %.4f | %.4f / %.4f | %s | %.3f | %.3f | %s | %s | %s | %s | %s | %s |\n",
           r.what.c_str(), r.dThreads, Ms(r.dDaemonMs).c_str(), r.dGapMedian, r.dGapP99, r.dTickMedian, r.dTickP99,
           Ms(r.dFloorMs).c_str(), r.dDaemonMs * 1000 / dT, r.dFloorUs, Ms(r.dBpfMs).c_str(),
           r.dBpfUs >= 0 ? Ratio(r.dBpfUs, 1).c_str() : "-", PeerCell(r, "sadc").c_str(),
           PeerCell(r, "pidstat -t").c_str(), PeerCell(r, "atop").c_str(), PeerCell(r, "PCP per-thread").c_str());
  }
  printf("\nratios, daemon / each (same run)\n");
  printf(
      "| row | daemon/sadc | daemon/pidstat -t | daemon/atop | daemon/PCP per-thread | daemon/floor | daemon/BPF pass "
      "|\n");
  printf("|---|---|---|---|---|---|---|\n");
  for (const Row &r : rows) {
    if (!r.skipped.empty()) continue;
    printf("| %s | %s | %s | %s | %s | %s | %s |\n", r.what.c_str(), Ratio(r.dDaemonMs, PeerMs(r, "sadc")).c_str(),
           Ratio(r.dDaemonMs, PeerMs(r, "pidstat -t")).c_str(), Ratio(r.dDaemonMs, PeerMs(r, "atop")).c_str(),
           Ratio(r.dDaemonMs, PeerMs(r, "PCP per-thread")).c_str(), Ratio(r.dDaemonMs, r.dFloorMs).c_str(),
           Ratio(r.dDaemonMs, r.dBpfMs).c_str());
  }
  printf(
      "(\"sat.\": the tool took a processor or more sampling once a second, so its cost per sample is higher still)\n");
  for (const Row &r : rows)
    for (const Peer &p : r.peers)
      if (!p.why.empty()) printf("n/a: %s, %s: %s\n", r.what.c_str(), p.name.c_str(), p.why.c_str());

  printf("\ngoals (a MISS is reported, it does not fail the benchmark)\n");
  auto ratioGoal = [](const Row &r, const char *pszPeer, double dGoal, const std::string &label) {
    double d = PeerMs(r, pszPeer);
    bool bKnown = d > 0 && r.dDaemonMs >= 0;
    std::string m = bKnown ? Ratio(r.dDaemonMs, d) + "x" : "n/a";
    Goal(label, m, bKnown, bKnown && r.dDaemonMs / d <= dGoal);
  };
  for (const Row &r : rows) {
    if (!r.skipped.empty()) {
      printf("  %s: skipped (%s): its goals are not judged\n", r.what.c_str(), r.skipped.c_str());
      continue;
    }
    printf("  %s:\n", r.what.c_str());
    if (r.what.rfind("the machine", 0) == 0) {
      double d = PeerMs(r, "sadc");
      Goal("daemon below sadc", d > 0 ? Ratio(r.dDaemonMs, d) + "x" : "n/a", d > 0, d > 0 && r.dDaemonMs < d);
      ratioGoal(r, "pidstat -t", 0.1, "daemon <= 0.1x pidstat -t");
    } else if (r.what.rfind("10,000", 0) == 0) {
      Goal("daemon <= 12 ms per interval", Ms(r.dDaemonMs) + " ms", r.dDaemonMs >= 0, r.dDaemonMs <= 12);
      ratioGoal(r, "pidstat -t", 0.02, "daemon <= 0.02x pidstat -t");
      ratioGoal(r, "PCP per-thread", 0.02, "daemon <= 0.02x PCP per-thread");
      ratioGoal(r, "atop", 0.02, "daemon <= 0.02x atop");
    } else {
      Goal("daemon <= 100 ms per interval", Ms(r.dDaemonMs) + " ms", r.dDaemonMs >= 0, r.dDaemonMs <= 100);
      char sz[64];
      snprintf(sz, sizeof sz, "%.2f%%", std::fabs(r.dGapMedian - 1.0) * 100);
      Goal("interval holds: median gap within 1% of 1 s", sz, r.dGapMedian > 0, std::fabs(r.dGapMedian - 1.0) <= 0.01);
      snprintf(sz, sizeof sz, "%.2f%%", r.dGapDevP99 * 100);
      Goal("interval holds: p99 of the gaps within 5% of 1 s", sz, r.dGapDevP99 >= 0, r.dGapDevP99 <= 0.05);
    }
    // Per thread, against the BPF iterator's pass over every task.
    double dUs = r.dDaemonMs * 1000 / r.dThreads;
    double dBpfUs = r.dBpfUs;
    char sz[64];
    snprintf(sz, sizeof sz, "%.3f us", dUs);
    Goal("daemon us per thread per interval <= 2x the BPF iterator's pass",
         dBpfUs > 0 ? std::string(sz) + " / " + Ratio(dUs, dBpfUs) + "x" : std::string(sz) + ", no BPF pass",
         dBpfUs > 0, dBpfUs > 0 && dUs <= 2 * dBpfUs);
  }
}

}  // namespace

int main(int argc, char **argv) {
  int nIntervals = Count(argc > 1 ? argv[1] : getenv("KVT_BENCH_INTERVALS"), 20);
  nIntervals = std::max(nIntervals, 3);
  std::string rows = argc > 2 ? argv[2] : getenv("KVT_BENCH_ROWS") ? getenv("KVT_BENCH_ROWS") : "1,2,3";
  unsetenv("KVT_SCENARIO");
  // Whatever ends this program, the daemon, the tools and the churn end too
  // (the loads end with the pipes that hold them).
  kvtbench::InstallChildCleanup();
  signal(SIGPIPE, SIG_IGN);
  // Descriptors enough to keep one open per thread for the floor.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  for (const kvttest::TextFields &t : kvttest::GroupTextBlocks()) {
    if (!t.fault.empty()) {
      fprintf(stderr, "kvtbench_scale: group %u: %s\n", t.usGroup, t.fault.c_str());
      break;
    }
    g_groups.push_back(t.group);
  }
  g_bpf = std::make_unique<BpfFloor>();
  std::string shown;
  for (const std::string &g : g_groups) shown += (shown.empty() ? "" : ", ") + g;
  printf(
      "kvtbench_scale: %d measured 1-second intervals per row; the daemon collects every group (%s) with "
      "KVT_TRACE=0\n",
      nIntervals, shown.c_str());
  fflush(stdout);
  std::vector<Row> results;
  int nRow = 0;
  if (rows.find('1') != std::string::npos) results.push_back(Measure("the machine as it is", 0, 0, nIntervals, ++nRow));
  if (rows.find('2') != std::string::npos)
    results.push_back(Measure("10,000 threads waking 1/s + 500 births/s", 10000, 500, nIntervals, ++nRow));
  if (rows.find('3') != std::string::npos)
    results.push_back(Measure("100,000 threads waking 1/s", 100000, 0, nIntervals, ++nRow));
  Table(results, nIntervals);
  return 0;
}
