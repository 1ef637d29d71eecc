// The real daemon collecting from this machine, for the machine source's
// benchmarks: started in a namespace of its own, asked to collect groups at
// a 1-second interval, its streams read and given back as a client does,
// and its CPU time per interval measured while a baseline program (sysstat's
// sadc or pidstat) samples the same machine at the same time.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// A program with this process's environment (KVT_SCENARIO left out) and
// env on top, its standard output and error into out.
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
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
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
  double dDaemonMs = -1;    // the daemon's CPU per interval
  double dIntervalS = 0;    // the streams' mean interval, by their ticks
  double dStreamBytes = 0;  // their mean length
  int nDescriptors = -1;    // the daemon's open descriptors at the end
  double dBaselineMs = -1;  // the baseline's CPU per sample
  double dTraceBytes = -1;  // the daemon's trace (os2kvt.trc and os2kvt.trc.1) per interval
};

// Collects groups for nIntervals streams after the first (which announces
// everything alive); baseline (its argv), when given, is started as that
// first stream arrives and is taken to sample once a second nIntervals + 1
// times.
// pvdIntervalMs, when given, receives the daemon's CPU of each interval
// apart (a median of them stands against the bursts of other programs).
inline DaemonRun RunDaemon(const std::vector<std::string> &groups, const std::vector<std::string> &env, int nIntervals,
                           const std::vector<std::string> &baseline, const std::string &tag,
                           std::vector<double> *pvdIntervalMs = nullptr) {
  DaemonRun r;
  char szDir[] = "/tmp/kvtbench-daemon-XXXXXX";
  if (mkdtemp(szDir) == nullptr) return r;
  std::string dir = szDir;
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
      const BYTE *p = static_cast<const BYTE *>(pvBuf);
      ULONG cb = ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24;
      *pulTicks = ULONG(p[4]) | ULONG(p[5]) << 8 | ULONG(p[6]) << 16 | ULONG(p[7]) << 24;
      DosPostEventSem(hevServer);
      return cb;
    };
    ULONG ulTicks = 0;
    stream(&ulTicks);  // the first: births of everything alive
    pid_t pidBaseline = baseline.empty() ? -1 : Spawn(baseline, {}, "/dev/null");
    double d0 = ProcessCpuSeconds(pidDaemon);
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
    }
    double d1 = ProcessCpuSeconds(pidDaemon);
    if (n > 0 && d0 >= 0 && d1 >= 0) r.dDaemonMs = (d1 - d0) * 1000 / n;
    r.dStreamBytes = n > 0 ? dBytes / n : 0;
    r.dIntervalS = n > 0 ? dTicks / n / 1e6 : 0;
    r.nDescriptors = OpenDescriptors(pidDaemon);
    if (pidBaseline > 0) {
      int status = 0;
      rusage ru{};
      if (wait4(pidBaseline, &status, 0, &ru) == pidBaseline && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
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
    waitpid(pidDaemon, nullptr, 0);
  }
  std::error_code ec;
  uintmax_t cbTrace = 0;
  for (const char *pszName : {"/os2kvt.trc", "/os2kvt.trc.1"}) {
    uintmax_t cb = std::filesystem::file_size(dir + pszName, ec);
    if (!ec) cbTrace += cb;
  }
  r.dTraceBytes = double(cbTrace) / (nIntervals + 1);
  std::filesystem::remove_all(dir, ec);
  return r;
}

}  // namespace kvtbench
