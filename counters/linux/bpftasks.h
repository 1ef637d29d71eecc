// The kernel-side source of the thread counters: a BPF task iterator that
// reads every task of the machine in one pass, and a BPF program at each
// task's exit that keeps its final counts in a ring buffer until the
// collector drains it. Where it cannot load, the thread part reads
// TASKSTATS or /proc instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "counters/linux/procevents.h"
#include "counters/linux/taskstats.h"

namespace host::perf::lnx {

// The records' sizes (bpf/taskrecord.h): one task of a pass, one end, one
// exec, one birth or new name.
inline constexpr size_t kTaskRecordBytes = 152;
inline constexpr size_t kTaskExitRecordBytes = 200;
inline constexpr size_t kTaskExecRecordBytes = 456;
inline constexpr size_t kTaskEventRecordBytes = 48;

// A pass's record at pb (kTaskRecordBytes) as figures; false when cb is short.
bool ParseTaskRecord(const uint8_t *pb, size_t cb, TaskFigures *pFig);
// An end's record (kTaskExitRecordBytes): the task's final figures, and for
// the last thread of a process the whole process's I/O.
bool ParseTaskExitRecord(const uint8_t *pb, size_t cb, ExitStats *pExit);
// An exec's record (kTaskExecRecordBytes): the thread's figures and the
// process's I/O where the old program ends, and the new program's path as
// the exec asked for it.
bool ParseTaskExecRecord(const uint8_t *pb, size_t cb, ExecFigures *pExec);
// A birth's or a new name's (kTaskEventRecordBytes), as the kernel's process
// events give them.
bool ParseTaskEventRecord(const uint8_t *pb, size_t cb, ProcEvent *pEvent);

class BpfTasks {
 public:
  // Null, with the reason in *pWhy, where the programs cannot run: a build
  // without them, no BTF of the kernel, no right to load them (root, or
  // CAP_BPF and CAP_PERFMON), a kernel without task iterators. cbRing: the
  // exits' ring buffer in bytes, a power of 2 of whole pages; 0 the
  // program's own, 4 MiB (tests make it small to fill it).
  static std::unique_ptr<BpfTasks> Open(std::string *pWhy, uint32_t cbRing = 0);
  ~BpfTasks();
  BpfTasks(const BpfTasks &) = delete;
  BpfTasks &operator=(const BpfTasks &) = delete;

  // One pass of the iterator: visit for every task of the machine, in the
  // order of their ids, each as it is read (a machine's tasks are not kept
  // whole). False when the pass failed; the tasks visited before it are all
  // it showed.
  using TaskVisitor = std::function<void(const TaskFigures &)>;
  bool Pass(const TaskVisitor &visit);
  // The same into *pOut, empty when the pass failed.
  bool Pass(std::vector<TaskFigures> *pOut);
  // Whether ends are queued: on while the part follows threads, so that
  // the machine's exits cost nothing while it rests. Turned on, it starts
  // from an empty ring.
  bool FollowExits(bool bOn, std::string *pWhy);
  // The ends queued since the last call, appended to *pOut in the order
  // they happened.
  void DrainExits(std::vector<ExitStats> *pOut);
  // With ends followed, births, execs and new names too: the kernel's
  // process events, each in the order it happened, without a socket to
  // overrun. False, with nothing more followed, where a program does not
  // attach.
  bool FollowEvents(bool bOn, std::string *pWhy);
  // The events queued since the last call, appended to pOut's events, with
  // the ends' figures in its exits and the execs' in its execs.
  void DrainEvents(Taken *pOut);
  // Ends the ring had no room for since the open; and records of any kind.
  uint64_t Lost() const;
  uint64_t LostRecords() const;

 private:
  struct Impl;
  BpfTasks() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace host::perf::lnx
