// The listener of the kernel's process events: the netlink process
// connector (fork, exec, comm, exit of every thread of the machine) and,
// where the kernel offers it, the task statistics sent at each thread's
// exit. A thread of its own receives them in batches into a queue that the
// collector takes once per interval. It looks nothing up for a thread; for
// a process it takes what would be gone by the collector's turn: the
// figures at an exec (where the old program's count ends) and the I/O of a
// process whose last thread is ending (before its parent reaps it).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "counters/linux/taskparse.h"
#include "counters/linux/taskstats.h"

namespace host::perf::lnx {

struct ProcEvent {
  enum Kind : uint8_t { kFork, kExec, kComm, kExit };
  Kind kind;
  pid_t tid;        // the thread: a fork's child, else the one concerned
  pid_t tgid;       // its process
  pid_t parentTid;  // fork only: the parent (for a new thread, its process's parent)
  pid_t parentTgid;
  uint64_t ullNs;   // the kernel's CLOCK_MONOTONIC stamp
  char szComm[16];  // comm only: the new name, NUL-terminated
  int32_t iExec;    // exec only: its figures in Taken::execs, or -1
};

// A thread's final figures, from the task statistics at its exit, and for
// the last thread of a process the whole process's I/O, read from /proc
// while it was ending (exact, unlike the thread's own rounded counts).
struct ExitStats {
  TaskFigures fig;
  bool bProcIo = false;
  ProcIo procIo;
};

// What an exec leaves behind: the thread's figures and the process's I/O
// just after it (where the old program's count ends and the new one's
// begins), and the new program's path. Each part is there when it could be read.
struct ExecFigures {
  bool bFig = false;
  TaskFigures fig;  // with the new program's name
  bool bIo = false;
  ProcIo io;
  std::string exe;
};

// What the collector takes at once.
struct Taken {
  std::vector<ProcEvent> events;
  std::vector<ExitStats> exits;
  std::vector<ExecFigures> execs;
  bool bLost = false;  // connector messages were lost: a /proc scan must set the picture right
  void Clear() {
    events.clear();
    exits.clear();
    execs.clear();
    bLost = false;
  }
};

struct ListenerOptions {
  int cbRcvBuf = 64 << 20;  // requested receive buffer; 0 leaves the default
  bool bForce = true;       // SO_RCVBUFFORCE first (needs CAP_NET_ADMIN)
  unsigned uBatch = 64;     // messages per recvmmsg; 1: one recv per message
  bool bExitStats = true;   // also register for the task statistics at exit
  bool bLookUps = true;     // take the figures at each exec and the I/O of each ending process
};

// What the listener has seen since it started. Every loss is counted here.
struct ListenerCounts {
  uint64_t ullMessages = 0;  // connector messages received
  uint64_t ullForks = 0, ullExecs = 0, ullComms = 0, ullExits = 0;
  uint64_t ullOverruns = 0;   // ENOBUFS: the receive buffer overflowed
  uint64_t ullSeqLost = 0;    // messages missing from a processor's sequence
  uint64_t ullExitStats = 0;  // task statistics received
  uint64_t ullExitStatsOverruns = 0;
  uint64_t ullEndsRead = 0, ullEndsMissed = 0;    // ending processes whose I/O was read in time, or was gone
  uint64_t ullExecsRead = 0, ullExecsMissed = 0;  // execs whose figures were taken, or were not
  uint64_t ullReceiveCalls = 0;                   // recvmmsg or recv calls that returned data
  uint64_t ullDropped = 0;                        // received while nobody took them, past the queue's cap
  int cbRcvBuf = 0;                               // the connector socket's receive buffer as the kernel set it
  bool bForced = false;                           // whether SO_RCVBUFFORCE was allowed
  bool bExitStatsOn = false;                      // whether the task statistics are registered
  pid_t tidThread = 0;                            // the listener's thread, for measuring its CPU
};

class ProcEventListener {
 public:
  // Opens and binds the sockets, subscribes and starts the thread. Null,
  // with the reason in *pError, when the process may not listen.
  static std::unique_ptr<ProcEventListener> Start(const ListenerOptions &options, std::string *pError);
  ~ProcEventListener();
  ProcEventListener(const ProcEventListener &) = delete;
  ProcEventListener &operator=(const ProcEventListener &) = delete;

  // Moves what arrived since the last call to the caller. An exit event
  // comes in the same take as its thread's exit statistics or a later one.
  void Take(Taken *pTaken);
  ListenerCounts Counts() const;

 private:
  ProcEventListener() = default;
  void Run();
  void DrainConnector(Taken *pBatch);
  void DrainExitStats(Taken *pBatch);
  void Publish(Taken *pBatch);
  void HandleConnector(const uint8_t *pb, size_t cb, Taken *pBatch);
  // Whether the fork of a thread made here now reaches the socket.
  bool HearsOwnThread();
  void HandleExitStats(const uint8_t *pb, size_t cb, Taken *pBatch);
  void LookUpExec(pid_t tid, pid_t tgid, Taken *pBatch);

  int fdConn_ = -1;
  int fdStats_ = -1;
  int fdWake_ = -1;  // eventfd that ends the thread
  ListenerOptions options_;
  std::vector<uint32_t> nextSeq_;  // per processor; the listener thread's alone
  std::vector<bool> seqSeen_;
  std::vector<std::vector<uint8_t>> bufs_;

  std::unique_ptr<TaskStatsQuery> query_;  // the listener thread's, for the exec figures

  mutable std::mutex m_;  // guards taken_
  Taken taken_;

  std::atomic<uint64_t> ullMessages_{0}, ullForks_{0}, ullExecs_{0}, ullComms_{0}, ullExits_{0};
  std::atomic<uint64_t> ullOverruns_{0}, ullSeqLost_{0}, ullExitStats_{0}, ullExitStatsOverruns_{0};
  std::atomic<uint64_t> ullCalls_{0}, ullDropped_{0};
  std::atomic<uint64_t> ullEndsRead_{0}, ullEndsMissed_{0}, ullExecsRead_{0}, ullExecsMissed_{0};
  std::atomic<pid_t> tidThread_{0};
  int cbRcvBuf_ = 0;
  bool bForced_ = false;
  std::thread thread_;
};

}  // namespace host::perf::lnx
