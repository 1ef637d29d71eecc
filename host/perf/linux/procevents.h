// The listener of the kernel's process events: the netlink process
// connector (fork, exec, comm, exit of every thread of the machine) and,
// where the kernel offers it, the task statistics sent at each thread's
// exit. A thread of its own receives them in batches into a queue that the
// collector takes once per interval; it never looks anything up in /proc,
// so that it keeps pace with bursts of short-lived threads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace host::perf::lnx {

struct ProcEvent {
  enum Kind : uint8_t { kFork, kExec, kComm, kExit };
  Kind kind;
  pid_t tid;          // the thread: a fork's child, else the one concerned
  pid_t tgid;         // its process
  pid_t parentTid;    // fork only: the parent (for a new thread, its process's parent)
  pid_t parentTgid;
  uint64_t ullNs;     // the kernel's CLOCK_MONOTONIC stamp
  char szComm[16];    // comm only: the new name, NUL-terminated
};

// A thread's final counters, from the task statistics at its exit.
struct ExitStats {
  pid_t tid = 0;
  pid_t tgid = 0;
  char szComm[32] = {};
  uint64_t ullUtimeUs = 0;
  uint64_t ullStimeUs = 0;
  uint64_t ullMinflt = 0;
  uint64_t ullMajflt = 0;
  uint64_t ullNvcsw = 0;
  uint64_t ullNivcsw = 0;
  int32_t lNice = 0;
};

struct ListenerOptions {
  int cbRcvBuf = 64 << 20;  // requested receive buffer; 0 leaves the default
  bool bForce = true;       // SO_RCVBUFFORCE first (needs CAP_NET_ADMIN)
  unsigned uBatch = 64;     // messages per recvmmsg; 1: one recv per message
  bool bExitStats = true;   // also register for the task statistics at exit
};

// What the listener has seen since it started. Every loss is counted here.
struct ListenerCounts {
  uint64_t ullMessages = 0;     // connector messages received
  uint64_t ullForks = 0, ullExecs = 0, ullComms = 0, ullExits = 0;
  uint64_t ullOverruns = 0;     // ENOBUFS: the receive buffer overflowed
  uint64_t ullSeqLost = 0;      // messages missing from a processor's sequence
  uint64_t ullExitStats = 0;    // task statistics received
  uint64_t ullExitStatsOverruns = 0;
  uint64_t ullReceiveCalls = 0; // recvmmsg or recv calls that returned data
  uint64_t ullDropped = 0;      // received while nobody took them, past the queue's cap
  int cbRcvBuf = 0;             // the connector socket's receive buffer as the kernel set it
  bool bForced = false;         // whether SO_RCVBUFFORCE was allowed
  bool bExitStatsOn = false;    // whether the task statistics are registered
  pid_t tidThread = 0;          // the listener's thread, for measuring its CPU
};

class ProcEventListener {
 public:
  // Opens and binds the sockets, subscribes and starts the thread. Null,
  // with the reason in *pError, when the process may not listen.
  static std::unique_ptr<ProcEventListener> Start(const ListenerOptions &options, std::string *pError);
  ~ProcEventListener();
  ProcEventListener(const ProcEventListener &) = delete;
  ProcEventListener &operator=(const ProcEventListener &) = delete;

  // Moves what arrived since the last call to the caller. *pbLost: whether
  // connector messages were lost since the last call (a /proc scan must
  // then set the picture right).
  void Take(std::vector<ProcEvent> *pEvents, std::vector<ExitStats> *pExits, bool *pbLost);
  ListenerCounts Counts() const;

 private:
  ProcEventListener() = default;
  void Run();
  void DrainConnector();
  void DrainExitStats();
  void HandleConnector(const uint8_t *pb, size_t cb, std::vector<ProcEvent> *pOut);
  void HandleExitStats(const uint8_t *pb, size_t cb, std::vector<ExitStats> *pOut);

  int fdConn_ = -1;
  int fdStats_ = -1;
  int fdWake_ = -1;  // eventfd that ends the thread
  ListenerOptions options_;
  std::vector<uint32_t> nextSeq_;  // per processor; the listener thread's alone
  std::vector<bool> seqSeen_;
  std::vector<std::vector<uint8_t>> bufs_;

  mutable std::mutex m_;  // guards the three below
  std::vector<ProcEvent> events_;
  std::vector<ExitStats> exits_;
  bool bLost_ = false;

  std::atomic<uint64_t> ullMessages_{0}, ullForks_{0}, ullExecs_{0}, ullComms_{0}, ullExits_{0};
  std::atomic<uint64_t> ullOverruns_{0}, ullSeqLost_{0}, ullExitStats_{0}, ullExitStatsOverruns_{0};
  std::atomic<uint64_t> ullCalls_{0}, ullDropped_{0};
  std::atomic<pid_t> tidThread_{0};
  int cbRcvBuf_ = 0;
  bool bForced_ = false;
  std::thread thread_;
};

// The kernel's task statistics of a whole process on request: a cheap
// test of whether any of its threads ran since the last one, in place of a
// read of each thread's schedstat.
class GroupStatsQuery {
 public:
  static std::unique_ptr<GroupStatsQuery> Open();  // null where the kernel lacks them
  ~GroupStatsQuery();
  GroupStatsQuery(const GroupStatsQuery &) = delete;
  GroupStatsQuery &operator=(const GroupStatsQuery &) = delete;
  // A figure that changes whenever a thread of the process was put on or
  // taken off a processor, or charged time; false when it cannot be had.
  bool Activity(pid_t tgid, uint64_t *pullActivity);

 private:
  GroupStatsQuery() = default;
  int fd_ = -1;
  uint16_t usFamily_ = 0;
  uint32_t ulSeq_ = 0;
  std::vector<uint8_t> reply_;
};

}  // namespace host::perf::lnx
