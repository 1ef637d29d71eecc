/* The records the kernel-side programs of the thread source write, shared
 * by the BPF programs (tasks.bpf.c) and their reader (bpftasks.cpp): fixed
 * layouts of 64-bit counts, so that both sides agree without padding. */
#ifndef KVT_TASKRECORD_H
#define KVT_TASKRECORD_H

/* Flags of a record (kvt_task.flags). */
#define KVT_TASK_HAS_IO 0x1u      /* the kernel keeps per-task I/O here (ioac) */
#define KVT_TASK_HAS_SLICES 0x2u  /* and the times put on a processor (sched_info) */
#define KVT_TASK_GROUP_DEAD 0x4u  /* an exit: the last thread of its process */
#define KVT_TASK_EXEC 0x8u        /* not an exit but an exec: where the old program's counts end */

#define KVT_TASK_COMM_LEN 16

/* One task as the iterator sees it at one pass, or as it ends. */
struct kvt_task {
  __u32 tid;
  __u32 tgid;
  char comm[KVT_TASK_COMM_LEN];
  __u64 run_ns;   /* se.sum_exec_runtime: exact time on a processor */
  __u64 utime_ns; /* tick-sampled user and system time: they split run_ns */
  __u64 stime_ns;
  __u64 slices; /* sched_info.pcount */
  __u64 min_flt;
  __u64 maj_flt;
  __u64 nvcsw;
  __u64 nivcsw;
  __s32 nice; /* static_prio - 120 */
  __u32 policy;
  __u64 rchar; /* ioac, where KVT_TASK_HAS_IO */
  __u64 wchar;
  __u64 syscr;
  __u64 syscw;
  __u64 read_bytes;
  __u64 write_bytes;
  __u32 flags;
  __u32 reserved;
};

/* The I/O of a whole process whose last thread is ending: what /proc/PID/io
 * shows of a dead group (its ended threads' sum, signal->ioac, and its live
 * ones'). */
struct kvt_task_exit {
  struct kvt_task task;
  __u64 proc_rchar;
  __u64 proc_wchar;
  __u64 proc_syscr;
  __u64 proc_syscw;
  __u64 proc_read_bytes;
  __u64 proc_write_bytes;
};

/* A thread's birth or new name (kind), as small as the ring's records go.
 * Of the ring's three sizes of record, this one, an end's and an exec's,
 * the size tells which it is. */
#define KVT_EVENT_FORK 1u
#define KVT_EVENT_RENAME 2u
struct kvt_task_event {
  __u32 kind;
  __u32 tid;
  __u32 tgid;
  __u32 parent_tid; /* a fork's: the new task's parent (for a thread, its process's parent) */
  __u32 parent_tgid;
  __u32 reserved;
  __u64 ns; /* CLOCK_MONOTONIC */
  char comm[KVT_TASK_COMM_LEN];
};

/* An exec: the thread's counts and the process's I/O as the new program
 * begins, and that program's path as the exec was asked for it (a script's
 * interpreter's for a script). */
#define KVT_TASK_PATH_LEN 256
struct kvt_task_exec {
  struct kvt_task_exit end;
  char path[KVT_TASK_PATH_LEN];
};

#endif
