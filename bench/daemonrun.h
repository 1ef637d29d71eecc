// The real daemon collecting from this machine, for the machine source's
// benchmarks: started in a namespace of its own, asked to collect groups at
// a 1-second interval, its streams read and given back as a client does,
// and its CPU time per interval measured while a baseline program (sysstat's
// sadc or pidstat) samples the same machine at the same time.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cfgpipe.h"
#include "os2.h"
#include "pv.h"

extern char **environ;

namespace kvtbench {

inline std::string BinDir() {
  char sz[4096];
  ssize_t n = readlink("/proc/self/exe", sz, sizeof sz - 1);
  if (n <= 0) return ".";
  std::string s(sz, static_cast<size_t>(n));
  return s.substr(0, s.rfind('/'));
}

// The programs this process started and has not yet reaped, so that a
// benchmark interrupted (InstallChildCleanup) ends them rather than leave
// them running: fixed slots, as a signal handler reads them.
inline std::atomic<pid_t> g_aChildren[64];

inline void NoteChild(pid_t pid) {
  for (std::atomic<pid_t> &slot : g_aChildren) {
    pid_t none = 0;
    if (slot.compare_exchange_strong(none, pid)) return;
  }
}

inline void ForgetChild(pid_t pid) {
  for (std::atomic<pid_t> &slot : g_aChildren) {
    pid_t mine = pid;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

// The temporary directories in use, removed too when the benchmark is
// interrupted: fixed slots of the paths, as a signal handler reads them.
inline char g_aszDirs[8][64];
inline std::atomic<bool> g_abDirs[8];

inline void NoteDir(const std::string &dir) {
  if (dir.size() >= sizeof g_aszDirs[0]) return;
  for (size_t i = 0; i < 8; ++i) {
    bool bFree = false;
    if (g_abDirs[i].load() || !g_abDirs[i].compare_exchange_strong(bFree, true)) continue;
    memcpy(g_aszDirs[i], dir.c_str(), dir.size() + 1);
    return;
  }
}

inline void ForgetDir(const std::string &dir) {
  for (size_t i = 0; i < 8; ++i)
    if (g_abDirs[i].load() && dir == g_aszDirs[i]) g_abDirs[i].store(false);
}

// Asks every program still noted to end, gives them a moment, then ends
// them outright, and removes the directories noted (with rm, as only fork
// and exec are safe here); async-signal-safe.
inline void EndChildren() {
  bool bAny = false;
  for (std::atomic<pid_t> &slot : g_aChildren)
    if (pid_t pid = slot.load(); pid > 0) bAny = kill(pid, SIGTERM) == 0 || bAny;
  if (bAny) {
    timespec ts{1, 0};
    nanosleep(&ts, nullptr);
    for (std::atomic<pid_t> &slot : g_aChildren)
      if (pid_t pid = slot.load(); pid > 0) kill(pid, SIGKILL);
  }
  char szRm[] = "rm", szFlags[] = "-rf", szEnd[] = "--";
  char *apsz[8 + 4] = {szRm, szFlags, szEnd};
  int n = 3;
  for (size_t i = 0; i < 8; ++i)
    if (g_abDirs[i].load()) apsz[n++] = g_aszDirs[i];
  if (n == 3) return;
  apsz[n] = nullptr;
  pid_t pid = fork();
  if (pid == 0) {
    execv("/bin/rm", apsz);
    _exit(127);
  }
  if (pid > 0) waitpid(pid, nullptr, 0);
}

inline void OnStopSignal(int sig) {
  EndChildren();
  signal(sig, SIG_DFL);
  raise(sig);
}

// On SIGINT, SIGTERM and SIGHUP the programs started are ended before this
// process ends as the signal says.
inline void InstallChildCleanup() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, OnStopSignal);
}

// A program with this process's environment (KVT_SCENARIO left out) and
// env on top, its standard output and error into out. It is sent SIGTERM
// should the thread that started it end first (a benchmark killed outright
// leaves none of its programs running); -1 when it could not be run.
inline pid_t Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &out) {
  std::vector<std::string> envAll;
  for (char **e = environ; *e; ++e) {
    std::string kv = *e;
    bool bReplaced = false;
    for (const std::string &mine : env)
      bReplaced = bReplaced || kv.substr(0, kv.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
    if (!bReplaced && kv.rfind("KVT_SCENARIO=", 0) != 0) envAll.push_back(kv);
  }
  envAll.insert(envAll.end(), env.begin(), env.end());
  std::vector<char *> a, e;
  for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
  a.push_back(nullptr);
  for (std::string &s : envAll) e.push_back(s.data());
  e.push_back(nullptr);
  // fork and exec rather than posix_spawn, for the death signal; a failed
  // exec reports its errno through a pipe that a successful one closes.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pidParent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int err = 0;
    if (getppid() != pidParent) _exit(127);
    int fdOut = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int fdErr = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fdOut < 0 || fdErr < 0 || dup2(fdOut, 1) < 0 || dup2(fdErr, 2) < 0) {
      err = errno;
    } else {
      if (fdOut > 2) close(fdOut);
      if (fdErr > 2) close(fdErr);
      execve(a[0], a.data(), e.data());
      err = errno;
    }
    if (write(fds[1], &err, sizeof err) != sizeof err) _exit(126);
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  int err = 0;
  ssize_t cb;
  while ((cb = read(fds[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(fds[0]);
  if (cb > 0) {
    waitpid(pid, nullptr, 0);
    return -1;
  }
  NoteChild(pid);
  return pid;
}

// waitpid for a program Spawn started, forgetting it once reaped.
inline pid_t Reap(pid_t pid, int *pStatus, int options, rusage *pru = nullptr) {
  pid_t got = wait4(pid, pStatus, options, pru);
  if (got == pid) ForgetChild(pid);
  return got;
}

// A process's utime + stime from /proc/PID/stat (clock ticks), with its
// reaped children's (cutime + cstime) when bChildren; -1 when it is gone.
inline double ProcStatCpuSeconds(pid_t pid, bool bChildren) {
  FILE *pf = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (pf == nullptr) return -1;
  char sz[1024];
  size_t cb = fread(sz, 1, sizeof sz - 1, pf);
  fclose(pf);
  sz[cb] = 0;
  // The name may hold spaces and parentheses: the fields follow the last ')'.
  const char *p = strrchr(sz, ')');
  if (p == nullptr) return -1;
  unsigned long long a[4] = {};
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt, then the four.
  if (sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %llu %llu", &a[0], &a[1], &a[2], &a[3]) !=
      4)
    return -1;
  double dTicks = double(a[0] + a[1] + (bChildren ? a[2] + a[3] : 0));
  return dTicks / double(sysconf(_SC_CLK_TCK));
}

// The CPU seconds a process has used so far, all its threads.
inline double ProcessCpuSeconds(pid_t pid) {
  clockid_t clk;
  timespec ts{};
  if (clock_getcpuclockid(pid, &clk) == 0 && clock_gettime(clk, &ts) == 0)
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  return -1;
}

// The descriptors a process holds open.
inline int OpenDescriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

inline bool Transact(BYTE code, const std::vector<std::string> &names, ULONG *pulRet) {
  std::vector<BYTE> request(CFG_MSG_SIZE, 0), reply(CFG_MSG_SIZE, 0);
  request[0] = code;
  if (code == CFG_REQ_START) {
    request[1] = 1;  // seconds
    request[3] = static_cast<BYTE>(names.size());
    size_t off = CFG_START_NAMES;
    for (const std::string &n : names) {
      memcpy(request.data() + off, n.c_str(), n.size() + 1);
      off += n.size() + 1;
    }
  }
  for (int tries = 0; tries < 500; ++tries) {
    ULONG cb = 0;
    APIRET rc = DosCallNPipe(KVT_PIPE_CFG, request.data(), CFG_MSG_SIZE, reply.data(), CFG_MSG_SIZE, &cb, 2000);
    if (rc == NO_ERROR && cb >= 4) {
      *pulRet = ULONG(reply[0]) | ULONG(reply[1]) << 8 | ULONG(reply[2]) << 16 | ULONG(reply[3]) << 24;
      return true;
    }
    if (rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PIPE_BUSY) return false;
    usleep(20000);
  }
  return false;
}

struct DaemonRun {
  double dDaemonMs = -1;      // the daemon's CPU per interval
  double dIntervalS = 0;      // the streams' mean interval, by their ticks
  double dStreamBytes = 0;    // their mean length
  int nDescriptors = -1;      // the daemon's open descriptors at the end
  double dBaselineMs = -1;    // the baseline's CPU per sample
  double dTraceBytes = -1;    // the daemon's trace (os2kvt.trc and os2kvt.trc.1) per interval
  double dDaemonStatMs = -1;  // the daemon's CPU per interval by /proc/PID/stat (whole clock ticks)
};

// What a benchmark may add to a run: onFirst is called with the daemon's
// pid as the first stream has been given back (the measured intervals
// start), onStream with k after the k-th measured stream has (1 to
// nIntervals), onLast as the last measured one has; pvReceivedS receives the
// monotonic time at which each stream arrived (the first included),
// pvTicksS each measured stream's own interval by its ticks.
struct RunHooks {
  std::function<void(pid_t)> onFirst;
  std::function<void(int)> onStream;
  std::function<void()> onLast;
  std::vector<double> *pvReceivedS = nullptr;
  std::vector<double> *pvTicksS = nullptr;
};

// A count from an argument or the environment: nDefault when unset or not
// a positive number.
inline int Count(const char *psz, int nDefault) {
  if (psz == nullptr) return nDefault;
  int n = atoi(psz);
  return n > 0 ? n : nDefault;
}

inline double MonotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Collects groups for nIntervals streams after the first (which announces
// everything alive); baseline (its argv), when given, is started as that
// first stream arrives and is taken to sample once a second nIntervals + 1
// times.
// pvdIntervalMs, when given, receives the daemon's CPU of each interval
// apart (a median of them stands against the bursts of other programs).
inline DaemonRun RunDaemon(const std::vector<std::string> &groups, const std::vector<std::string> &env, int nIntervals,
                           const std::vector<std::string> &baseline, const std::string &tag,
                           std::vector<double> *pvdIntervalMs = nullptr, const RunHooks *pHooks = nullptr) {
  DaemonRun r;
  char szDir[] = "/tmp/kvtbench-daemon-XXXXXX";
  if (mkdtemp(szDir) == nullptr) return r;
  std::string dir = szDir;
  NoteDir(dir);
  std::string ns = "bench" + std::to_string(getpid()) + "-" + tag;
  setenv("KVT_NAMESPACE", ns.c_str(), 1);
  std::vector<std::string> envAll = {"KVT_NAMESPACE=" + ns, "KVT_TRACE_DIR=" + dir};
  envAll.insert(envAll.end(), env.begin(), env.end());
  pid_t pidDaemon = Spawn({BinDir() + "/os2kvt"}, envAll, dir + "/os2kvt.out");
  ULONG ulRet = 1;
  HEV hevClient = 0, hevServer = 0;
  PVOID pvBuf = nullptr;
  if (pidDaemon <= 0 || !Transact(CFG_REQ_START, groups, &ulRet) || ulRet != 0 ||
      DosOpenEventSem(KVT_SEM_CLIENT, &hevClient) != NO_ERROR ||
      DosOpenEventSem(KVT_SEM_SERVER, &hevServer) != NO_ERROR ||
      DosGetNamedSharedMem(&pvBuf, KVT_SHM_DELTADATA, PAG_READ) != NO_ERROR) {
    printf("  the daemon did not start collecting (rc %u)\n", static_cast<unsigned>(ulRet));
  } else {
    // A stream's length and ticks; 0 when none came.
    auto stream = [&](ULONG *pulTicks) -> ULONG {
      if (DosWaitEventSem(hevClient, 30000) != NO_ERROR) return 0;
      ULONG ulPosts;
      DosResetEventSem(hevClient, &ulPosts);
      if (pHooks != nullptr && pHooks->pvReceivedS != nullptr) pHooks->pvReceivedS->push_back(MonotonicSeconds());
      const BYTE *p = static_cast<const BYTE *>(pvBuf);
      ULONG cb = ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24;
      *pulTicks = ULONG(p[4]) | ULONG(p[5]) << 8 | ULONG(p[6]) << 16 | ULONG(p[7]) << 24;
      DosPostEventSem(hevServer);
      return cb;
    };
    ULONG ulTicks = 0;
    stream(&ulTicks);  // the first: births of everything alive
    pid_t pidBaseline = baseline.empty() ? -1 : Spawn(baseline, {}, "/dev/null");
    if (pHooks != nullptr && pHooks->onFirst) pHooks->onFirst(pidDaemon);
    double d0 = ProcessCpuSeconds(pidDaemon);
    double dStat0 = ProcStatCpuSeconds(pidDaemon, false);
    double dBytes = 0, dTicks = 0;
    int n = 0;
    double dLast = d0;
    for (; n < nIntervals; ++n) {
      ULONG cb = stream(&ulTicks);
      if (cb == 0) break;
      if (pvdIntervalMs != nullptr) {
        double dNow = ProcessCpuSeconds(pidDaemon);
        pvdIntervalMs->push_back((dNow - dLast) * 1000);
        dLast = dNow;
      }
      dBytes += cb;
      dTicks += ulTicks;
      if (pHooks != nullptr && pHooks->pvTicksS != nullptr) pHooks->pvTicksS->push_back(ulTicks / 1e6);
      if (pHooks != nullptr && pHooks->onStream) pHooks->onStream(n + 1);
    }
    double d1 = ProcessCpuSeconds(pidDaemon);
    double dStat1 = ProcStatCpuSeconds(pidDaemon, false);
    if (pHooks != nullptr && pHooks->onLast) pHooks->onLast();
    if (n > 0 && d0 >= 0 && d1 >= 0) r.dDaemonMs = (d1 - d0) * 1000 / n;
    if (n > 0 && dStat0 >= 0 && dStat1 >= 0) r.dDaemonStatMs = (dStat1 - dStat0) * 1000 / n;
    r.dStreamBytes = n > 0 ? dBytes / n : 0;
    r.dIntervalS = n > 0 ? dTicks / n / 1e6 : 0;
    r.nDescriptors = OpenDescriptors(pidDaemon);
    if (pidBaseline > 0) {
      int status = 0;
      rusage ru{};
      if (Reap(pidBaseline, &status, 0, &ru) == pidBaseline && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        double d =
            double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
        r.dBaselineMs = d * 1000 / (nIntervals + 1);
      }
    }
    Transact(CFG_REQ_STOP, {}, &ulRet);
  }
  if (hevClient) DosCloseEventSem(hevClient);
  if (hevServer) DosCloseEventSem(hevServer);
  if (pvBuf) DosFreeMem(pvBuf);
  if (pidDaemon > 0) {
    kill(pidDaemon, SIGTERM);
    Reap(pidDaemon, nullptr, 0);
  }
  std::error_code ec;
  uintmax_t cbTrace = 0;
  for (const char *pszName : {"/os2kvt.trc", "/os2kvt.trc.1"}) {
    uintmax_t cb = std::filesystem::file_size(dir + pszName, ec);
    if (!ec) cbTrace += cb;
  }
  r.dTraceBytes = double(cbTrace) / (nIntervals + 1);
  std::filesystem::remove_all(dir, ec);
  ForgetDir(dir);
  return r;
}

}  // namespace kvtbench
