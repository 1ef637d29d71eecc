/* The kernel side of the thread source: a task iterator that writes one
 * fixed record per task of the machine in one pass, and programs at each
 * task's exit and each exec that queue its counts there in a ring buffer
 * for the collector. The kernel's structures are declared here, only the fields
 * read, and relocated at load (CO-RE): the build needs the UAPI headers
 * alone, no header dumped from a kernel, and one object serves every kernel
 * with BTF. */
#include <linux/bpf.h>
#include <linux/types.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_core_read.h>

#include "taskrecord.h"

typedef _Bool bool;

/* ---- The kernel's structures, as far as they are read ---------------------- */

typedef struct {
  int counter;
} atomic_t;

struct sched_entity {
  __u64 sum_exec_runtime;
} __attribute__((preserve_access_index));

struct sched_info {
  unsigned long pcount;
} __attribute__((preserve_access_index));

struct task_io_accounting {
  __u64 rchar;
  __u64 wchar;
  __u64 syscr;
  __u64 syscw;
  __u64 read_bytes;
  __u64 write_bytes;
} __attribute__((preserve_access_index));

struct signal_struct {
  atomic_t live;
  struct task_io_accounting ioac;
} __attribute__((preserve_access_index));

struct task_struct {
  int static_prio;
  unsigned int policy;
  struct sched_entity se;
  struct sched_info sched_info;
  int pid;
  int tgid;
  struct task_struct *group_leader;
  __u64 utime;
  __u64 stime;
  unsigned long nvcsw;
  unsigned long nivcsw;
  unsigned long min_flt;
  unsigned long maj_flt;
  char comm[KVT_TASK_COMM_LEN];
  struct signal_struct *signal;
  struct task_io_accounting ioac;
  struct task_struct *real_parent;
} __attribute__((preserve_access_index));

struct linux_binprm {
  const char *interp;
} __attribute__((preserve_access_index));

struct seq_file;

struct bpf_iter_meta {
  struct seq_file *seq;
  __u64 session_id;
  __u64 seq_num;
} __attribute__((preserve_access_index));

struct bpf_iter__task {
  struct bpf_iter_meta *meta;
  struct task_struct *task;
} __attribute__((preserve_access_index));

/* ---- Maps and settings ----------------------------------------------------- */

/* Set before the load: whether the exit tracepoint passes group_dead (newer
 * kernels do, as the kernel decided it); without it, the last thread is the
 * one that finds no thread of its process live, which two threads ending at
 * once can both find. */
const volatile bool kvt_group_dead_arg = 0;

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 4 << 20); /* about 20,000 ends between two intervals */
} kvt_exits SEC(".maps");

/* Records that found the ring full, ends [0], execs [1], births and names
 * [2]: the reader counts them as lost exactly. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 3);
  __type(key, __u32);
  __type(value, __u64);
} kvt_exits_lost SEC(".maps");

/* ---- The records ----------------------------------------------------------- */

/* The programs get the task as a pointer the verifier knows the type of:
 * its fields are read with plain loads, which the kernel guards, rather
 * than a helper call each. */
static __always_inline void add_io(struct kvt_task_exit *e, const struct task_io_accounting *io) {
  e->proc_rchar += io->rchar;
  e->proc_wchar += io->wchar;
  e->proc_syscr += io->syscr;
  e->proc_syscw += io->syscw;
  if (bpf_core_field_exists(io->read_bytes)) {
    e->proc_read_bytes += io->read_bytes;
    e->proc_write_bytes += io->write_bytes;
  }
}

static __always_inline void fill(struct kvt_task *r, const struct task_struct *t) {
  r->tid = (__u32)t->pid;
  r->tgid = (__u32)t->tgid;
  __builtin_memcpy(r->comm, t->comm, sizeof r->comm);
  r->run_ns = t->se.sum_exec_runtime;
  r->utime_ns = t->utime;
  r->stime_ns = t->stime;
  r->flags = 0;
  r->slices = 0;
  if (bpf_core_field_exists(t->sched_info)) {
    r->slices = t->sched_info.pcount;
    r->flags |= KVT_TASK_HAS_SLICES;
  }
  r->min_flt = t->min_flt;
  r->maj_flt = t->maj_flt;
  r->nvcsw = t->nvcsw;
  r->nivcsw = t->nivcsw;
  r->nice = t->static_prio - 120;
  r->policy = t->policy;
  r->rchar = r->wchar = r->syscr = r->syscw = r->read_bytes = r->write_bytes = 0;
  if (bpf_core_field_exists(t->ioac)) {
    r->rchar = t->ioac.rchar;
    r->wchar = t->ioac.wchar;
    r->syscr = t->ioac.syscr;
    r->syscw = t->ioac.syscw;
    if (bpf_core_field_exists(t->ioac.read_bytes)) {
      r->read_bytes = t->ioac.read_bytes;
      r->write_bytes = t->ioac.write_bytes;
    }
    r->flags |= KVT_TASK_HAS_IO;
  }
  r->reserved = 0;
}

/* ---- The programs ---------------------------------------------------------- */

SEC("iter/task")
int kvt_task_pass(struct bpf_iter__task *ctx) {
  struct seq_file *seq = ctx->meta->seq;
  struct task_struct *t = ctx->task;
  if (t == 0) return 0; /* the pass's end */
  struct kvt_task r;
  fill(&r, t);
  bpf_seq_write(seq, &r, sizeof r);
  return 0;
}

static __always_inline void count_lost(__u32 key) {
  __u64 *lost = bpf_map_lookup_elem(&kvt_exits_lost, &key);
  if (lost != 0) __sync_fetch_and_add(lost, 1);
}

SEC("tp_btf/sched_process_exit")
int kvt_task_exit(unsigned long long *ctx) {
  struct task_struct *t = (struct task_struct *)ctx[0];
  struct kvt_task_exit *e = bpf_ringbuf_reserve(&kvt_exits, sizeof *e, 0);
  if (e == 0) {
    count_lost(0);
    return 0;
  }
  fill(&e->task, t);
  bool group_dead;
  if (kvt_group_dead_arg)
    group_dead = (bool)ctx[1];
  else
    group_dead = t->signal->live.counter == 0;
  e->proc_rchar = e->proc_wchar = e->proc_syscr = e->proc_syscw = 0;
  e->proc_read_bytes = e->proc_write_bytes = 0;
  if (group_dead && bpf_core_field_exists(t->ioac)) {
    /* As /proc/PID/io sums a dead group: the ended threads' I/O (added to
     * the signal's at their release), this thread's own, and the first
     * thread's if it ended before (it waits unreleased for the parent). */
    const struct signal_struct *sig = t->signal;
    const struct task_struct *leader = t->group_leader;
    add_io(e, &sig->ioac);
    add_io(e, &t->ioac);
    if (leader != t) add_io(e, &leader->ioac);
    e->task.flags |= KVT_TASK_GROUP_DEAD;
  } else if (group_dead) {
    e->task.flags |= KVT_TASK_GROUP_DEAD;
  }
  /* The collector drains the ring once per interval: no wake-up wanted. */
  bpf_ringbuf_submit(e, BPF_RB_NO_WAKEUP);
  return 0;
}

/* The exec'ing thread's counts where its old program ends, read here so
 * that the listener of the process events need not race the new program
 * to them. The exec has ended every other thread of the process and added
 * their I/O to the signal's, so the process's I/O is that and its own. */
SEC("tp_btf/sched_process_exec")
int kvt_task_exec(unsigned long long *ctx) {
  struct task_struct *t = (struct task_struct *)ctx[0];
  struct linux_binprm *bprm = (struct linux_binprm *)ctx[2];
  struct kvt_task_exec *x = bpf_ringbuf_reserve(&kvt_exits, sizeof *x, 0);
  if (x == 0) {
    count_lost(1);
    return 0;
  }
  struct kvt_task_exit *e = &x->end;
  fill(&e->task, t);
  e->proc_rchar = e->proc_wchar = e->proc_syscr = e->proc_syscw = 0;
  e->proc_read_bytes = e->proc_write_bytes = 0;
  if (bpf_core_field_exists(t->ioac)) {
    add_io(e, &t->signal->ioac);
    add_io(e, &t->ioac);
  }
  e->task.flags |= KVT_TASK_EXEC;
  if (bpf_probe_read_kernel_str(x->path, sizeof x->path, bprm->interp) < 0) x->path[0] = '\0';
  bpf_ringbuf_submit(x, BPF_RB_NO_WAKEUP);
  return 0;
}

/* Births and names, while the collector follows them here rather than
 * through the kernel's process events: with the ends and execs in the same
 * ring, every event of a task comes in the order it happened. */
static __always_inline struct kvt_task_event *reserve_event(__u32 kind, const struct task_struct *t) {
  struct kvt_task_event *v = bpf_ringbuf_reserve(&kvt_exits, sizeof *v, 0);
  if (v == 0) {
    count_lost(2);
    return 0;
  }
  v->kind = kind;
  v->tid = (__u32)t->pid;
  v->tgid = (__u32)t->tgid;
  v->parent_tid = v->parent_tgid = v->reserved = 0;
  v->ns = bpf_ktime_get_ns();
  return v;
}

SEC("tp_btf/sched_process_fork")
int kvt_task_fork(unsigned long long *ctx) {
  const struct task_struct *child = (const struct task_struct *)ctx[1];
  struct kvt_task_event *v = reserve_event(KVT_EVENT_FORK, child);
  if (v == 0) return 0;
  const struct task_struct *parent = child->real_parent;
  v->parent_tid = (__u32)parent->pid;
  v->parent_tgid = (__u32)parent->tgid;
  __builtin_memcpy(v->comm, child->comm, sizeof v->comm);
  bpf_ringbuf_submit(v, BPF_RB_NO_WAKEUP);
  return 0;
}

SEC("tp_btf/task_rename")
int kvt_task_rename(unsigned long long *ctx) {
  const struct task_struct *t = (const struct task_struct *)ctx[0];
  const char *comm = (const char *)ctx[1];
  struct kvt_task_event *v = reserve_event(KVT_EVENT_RENAME, t);
  if (v == 0) return 0;
  if (bpf_probe_read_kernel_str(v->comm, sizeof v->comm, comm) < 0) v->comm[0] = '\0';
  bpf_ringbuf_submit(v, BPF_RB_NO_WAKEUP);
  return 0;
}

char LICENSE[] SEC("license") = "Dual BSD/GPL";
