// The machine source's parts. Each part reads one area of the kernel's
// files and keeps the groups it serves up to date in the facility's store:
// the system-wide groups, and the threads and processes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "counters/source.h"

namespace host::perf::lnx {

struct Settings {
  // KVT_ROOT: the directory under which the kernel's files are read
  // ("/proc/stat" is root + "proc/stat"); "/" unless set. Tests replay
  // recorded snapshots of /proc under a directory of their own.
  std::string root = "/";
  // KVT_PROC_EVENTS=0: threads are found by comparing scans of /proc
  // instead of listening to the kernel's process events. Also off when
  // root is not "/", since the kernel's events do not describe a replay.
  bool bProcEvents = true;
  // KVT_PROC_EVENTS_RCVBUF: the receive buffer of the process events'
  // socket in bytes; 0: the listener's own (64 MiB). With the BPF source,
  // the size of its events' ring instead (rounded up to a power of 2 of
  // pages; 0: 4 MiB). A small one loses events in a burst, which tests use
  // to make the source rescan /proc.
  int cbEventsRcvBuf = 0;
  // KVT_BPF=0: the threads' counters are read through TASKSTATS or /proc
  // even where the BPF task iterator and exit program would load.
  bool bBpf = true;
  // KVT_THD_NUMBERS=N (2 to 65535), for tests that reach the end of THD's
  // instance numbers with a few dozen threads: the group has N numbers,
  // max(1, N/8) of them kept for the processes' "(more threads)"
  // instances. N:PID leaves the machine's other threads out of it (on a
  // live machine they would take the few numbers first): only the threads
  // of process PID meet the end, holding at most N - max(1, N/8) numbers
  // of their own at once. 0: all 65535.
  ULONG ulThdNumbers = 0;
  pid_t thdNumbersPid = 0;  // with ulThdNumbers, its one process; 0: every thread
};

// The settings from the environment.
Settings ReadSettings();

// root + path, where path is absolute ("/proc/stat").
std::string UnderRoot(const Settings &settings, const char *pszPath);

class Part {
 public:
  virtual ~Part() = default;
  // Defines the groups (and the instances alive now) that the machine
  // offers; a group whose data the machine lacks is not defined.
  virtual void Load(Store &store) = 0;
  // At the end of an interval sleep, on the collector's thread, before it
  // drains the queue: births and deaths seen since the last call.
  virtual void OnIntervalSleep(Store &store) = 0;
  // At the collector's timer read that stamps the stream, on its thread:
  // reads the counters and writes them to the store. Keep it short: the
  // time it takes is the skew between the stamp and the counters.
  virtual void Refresh(Store &store) = 0;
  // A collection is being set up: the changes so far, then a reading that
  // its first stream is compared with.
  virtual void OnCollectionSetUp(Store &store) {
    OnIntervalSleep(store);
    Refresh(store);
  }
  // The queue is being attached, the collection's groups known
  // (Store::Sampled): from here on the part keeps only those up to date,
  // and one none of whose groups is sampled does no work at all. Until the
  // first attach every group is kept up to date.
  virtual void OnQueueAttach(Store &store) = 0;
};

// "CPU", "MEM", "DISK 01" to "DISK 24", "NETWKST".
std::unique_ptr<Part> MakeSystemPart(const Settings &settings);
// "THD", "FIL".
std::unique_ptr<Part> MakeTaskPart(const Settings &settings);

}  // namespace host::perf::lnx
