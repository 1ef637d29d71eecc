// The counter facility's store of blocks and its message queue, and the
// interface of the sources that fill it (a scenario file, or the machine).
// Sources describe groups, instances and values; the store builds the text
// blocks, data blocks and queue records in the layouts of pvw2.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os2def.h"

namespace host::perf {

struct CounterDef {
  std::string name;  // shown to people; may be empty
  ULONG ulKind;      // TBN_FL_* / PERF_* kind
  USHORT usSize;     // bytes in the counter area
};

struct InstanceEntry {
  std::string name;  // entry name (entry 1: the instance's name)
  ULONG ulFlags;     // plain value (entry 2: process id, entry 3: thread id)
};

// A group: its text block (instance 0) and, with bData, its data block.
struct GroupDef {
  USHORT usGroup = 0;                // block id group, 1 to 65535
  std::string name;                  // tbnGroup's name
  std::vector<CounterDef> counters;  // in data-block order
  ULONG ulReserved0 = 0;             // its data block's ulReserved0
  bool bData = true;                 // false: no data block, aliasing it fails
  APIRET rcAlias = 0;                // nonzero: aliasing its data block fails with this code
};

// An instance of a group; its counters are those of its group.
struct InstanceDef {
  ULONG bid = 0;                    // MakeBid(group, instance), instance 1 to 65535
  std::vector<InstanceEntry> text;  // the entries of its text block
  bool bData = true;                // false: no data block, aliasing it fails
  APIRET rcAlias = 0;               // nonzero: aliasing its data block fails with this code
};

inline ULONG MakeBid(USHORT usGroup, USHORT usInstance) { return (ULONG(usGroup) << 16) | usInstance; }
inline USHORT BidGroup(ULONG bid) { return static_cast<USHORT>(bid >> 16); }
inline USHORT BidInstance(ULONG bid) { return static_cast<USHORT>(bid & 0xFFFF); }

class Store;

class Source {
 public:
  virtual ~Source() = default;
  // Defines the groups (and instances alive from the start). Called once,
  // before any other method.
  virtual void Load(Store &store) = 0;
  // Interval sleep number ulIndex (1, 2, ... counted over the whole process)
  // of msec ms has ended: advance the clock, apply that interval's changes
  // (values, births, deaths, records). msec is what was slept: the interval
  // less the time its work took on the source's clock.
  virtual void OnIntervalSleep(Store &store, ULONG msec, uint64_t ulIndex) = 0;
  // The thread that attached the queue is reading the timer: in the
  // collector that is the reading that stamps the next stream, so counters
  // refreshed here describe the stamp's moment. Runs on that thread, before
  // the clock is read.
  virtual void OnTimerRead(Store &) {}
  // A collection is being set up (the collector's second configuration
  // call, before it registers the groups): counters refreshed here make the
  // snapshots that its first stream is compared with.
  virtual void OnCollectionSetUp(Store &) {}
  // The queue is being attached, before the births of the live instances
  // are queued: the reader has aliased the data blocks of the groups it
  // samples by now (Store::Sampled names them).
  virtual void OnQueueAttach(Store &) {}
  // A clock of the source's own: true and its reading. False: the real
  // clock. Called from any thread.
  virtual bool VirtualClock(uint64_t *) { return false; }
  virtual ULONG TimerHz() { return 1000000; }
  // Whether interval sleeps return at once.
  virtual bool VirtualSleep() { return false; }
  // What the queue-size query reports.
  virtual ULONG QueueSize() { return 65536; }
  // A failure the source wants DosConfigurePerf(ul1, ul2, ul3) to return, or 0.
  virtual APIRET ConfigureFault(ULONG, ULONG, ULONG) { return NO_ERROR; }
};

// The store, as the sources see it. Every method takes the store's lock;
// the facility's calls come from any thread.
class Store {
 public:
  // A group's text block and data block (zero counters). ERROR_DUPLICATE_NAME
  // for a known group, ERROR_INVALID_PARAMETER for group 0.
  virtual APIRET DefineGroup(const GroupDef &def) = 0;
  // An instance is born: its data block is made (zero counters, or none
  // without data) and, while the queue is attached, its birth is queued.
  // ERROR_INVALID_PARAMETER for instance 0, an unknown group or a live bid.
  virtual APIRET Birth(const InstanceDef &def) = 0;
  // Queues a birth of a group (instance 0) carrying its text block.
  virtual APIRET GroupBirth(USHORT usGroup) = 0;
  // An instance dies: a death record with its current counters is queued
  // (while attached) and its data block is retired.
  virtual APIRET Death(ULONG bid) = 0;
  // Queues a record of any kind without a body (while attached).
  virtual void QueueRecord(ULONG ulEntity, ULONG bid) = 0;
  // Writes cb bytes at offset off of a block's counter area (group or live
  // instance); readers that aliased the block see them at once.
  // ERROR_INVALID_PARAMETER when the block, its data or that range is absent.
  virtual APIRET SetCounters(ULONG bid, ULONG off, const BYTE *pb, ULONG cb) = 0;
  // Whether a queue semaphore is attached.
  virtual bool Attached() = 0;
  // Whether a reader holds the data block of group usGroup (aliased and not
  // yet given back with DosFreeMem): the groups that a collection samples.
  virtual bool Sampled(USHORT usGroup) = 0;

 protected:
  ~Store() = default;
};

// The source that KVT_SCENARIO selects: the scenario file when set, else
// the machine's counters.
std::unique_ptr<Source> MakeSource();

// A scenario file's source. The file is read and checked here; errors are
// reported through Diag and give a source without groups.
std::unique_ptr<Source> MakeScenarioSource(const std::string &path);

// The machine's own counters, read from the kernel's files under KVT_ROOT:
// the system-wide groups and the threads and processes, each group defined
// only when the machine has its data.
std::unique_ptr<Source> MakeMachineSource();

}  // namespace host::perf
