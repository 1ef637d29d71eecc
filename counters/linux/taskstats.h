// The kernel's per-task statistics (the TASKSTATS generic netlink family):
// one reply carries a thread's run time, faults, switches, nice and name,
// so the thread group reads them instead of three /proc files per thread;
// the same layout comes unasked at each thread's exit. Also the split of a
// run time into user and system time as the kernel makes it for /proc.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "counters/linux/taskparse.h"

namespace host::perf::lnx {

// One task's figures as the kernel gives them.
struct TaskFigures {
  pid_t tid = 0;
  pid_t tgid = 0;
  char szComm[32] = {};       // its name, NUL-terminated
  uint64_t ullRunNs = 0;      // time on a processor, exact (the scheduler's sum); 0 where the kernel keeps none
  uint64_t ullRawUserUs = 0;  // user and system time as the timer ticks sampled them, which only
  uint64_t ullRawSysUs = 0;   //   split the run time (they are not what /proc shows)
  uint64_t ullSlices = 0;     // times it was put on a processor
  uint64_t ullMinflt = 0;
  uint64_t ullMajflt = 0;
  uint64_t ullVcsw = 0;   // voluntary context switches
  uint64_t ullIvcsw = 0;  // involuntary ones
  int32_t lNice = 0;
  uint8_t uPolicy = 0;      // SCHED_OTHER 0, FIFO 1, RR 2, BATCH 3, IDLE 5, DEADLINE 6
  bool bGroupDead = false;  // an exit notice of the last thread of its process
  ProcIo io;                // its own I/O; the kernel rounds each count down to a multiple of 1024
};

// What one TASKSTATS message holds: a task's figures, and with bGroup those
// of its whole process (a group query's answer, or beside an exit notice).
struct TaskMessage {
  uint32_t ulSeq = 0;
  int iError = 0;  // the kernel's error for the request (e.g. ESRCH), else 0
  bool bTask = false;
  TaskFigures task;
  bool bGroup = false;
  TaskFigures group;
};

// Parses one netlink message of the TASKSTATS family in [pb, pb + cb).
// False for bytes that are not one whole message; an error reply parses,
// with iError set.
bool ParseTaskMessage(const uint8_t *pb, size_t cb, TaskMessage *pMsg);

// A thread's user and system time in microseconds as the kernel splits its
// run time for /proc (cputime_adjust): the run time shared out in the ratio
// of the tick samples, neither part ever going down.
struct CpuSplit {
  uint64_t ullUserUs = 0;
  uint64_t ullSysUs = 0;
};
// Moves *pSplit on to a run time of ullRunUs sampled as ullRawUserUs and
// ullRawSysUs; a run time that did not grow leaves it as it was.
void SplitRunTime(uint64_t ullRunUs, uint64_t ullRawUserUs, uint64_t ullRawSysUs, CpuSplit *pSplit);

// ---- The netlink requests --------------------------------------------------------

// The family id of TASKSTATS on generic netlink socket fd, or 0.
uint16_t TaskstatsFamily(int fd);

// Registers fd for the exit notices of every processor: "" or the reason.
std::string RegisterExitNotices(int fd, uint16_t usFamily);

// Queries for many tasks or processes at once: the requests go out in
// batches, each one send, and their replies come in with recvmmsg.
class TaskStatsQuery {
 public:
  // Null, with the reason in *pWhy, where the kernel will not answer (no
  // family, or not permitted: the requests need CAP_NET_ADMIN).
  static std::unique_ptr<TaskStatsQuery> Open(std::string *pWhy);
  ~TaskStatsQuery();
  TaskStatsQuery(const TaskStatsQuery &) = delete;
  TaskStatsQuery &operator=(const TaskStatsQuery &) = delete;

  // The figures of each of the n ids (thread ids, or with bGroup process
  // ids summed over their threads) into pOut[i], whose tid is then that id;
  // tid 0 where the kernel gave none (the task is gone). Returns how many it gave.
  size_t Query(const pid_t *pIds, size_t n, bool bGroup, TaskFigures *pOut);
  // Whether the kernel gives the exact run time (ullRunNs) here.
  bool RunTimes() const { return bRunTimes_; }

 private:
  TaskStatsQuery() = default;
  size_t QueryBatch(const pid_t *pIds, size_t n, bool bGroup, TaskFigures *pOut);

  int fd_ = -1;
  uint16_t usFamily_ = 0;
  uint32_t ulSeq_ = 0;
  bool bRunTimes_ = false;
  int iLastError_ = 0;  // the kernel's last refusal, for the reason Open gives
  std::vector<uint8_t> request_;
  std::vector<std::vector<uint8_t>> replies_;
};

}  // namespace host::perf::lnx
