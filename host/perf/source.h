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

inline ULONG MakeBid(USHORT usGroup, USHORT usInstance) {
  return (ULONG(usGroup) << 16) | usInstance;
}

class Store;

class Source {
 public:
  virtual ~Source() = default;
  // Defines the groups (and instances alive from the start). Called once.
  virtual void Load(Store &store) = 0;
  // The queue was attached: instances alive now have been queued as births.
  virtual void OnAttach(Store &) {}
  // Interval sleep number ulIndex (1, 2, ...) of msec ms has ended: apply
  // that interval's changes (values, births, deaths).
  virtual void OnIntervalSleep(Store &, ULONG msec, uint64_t ulIndex) = 0;
  // A clock of the source's own (true), or the real one (false).
  virtual bool VirtualClock(uint64_t *) { return false; }
  virtual ULONG TimerHz() { return 1000000; }
  // Whether interval sleeps return at once.
  virtual bool VirtualSleep() { return false; }
};

// The store. Every method runs under the store's lock; sources call it from
// Load and the hooks, the facility's calls from any thread.
class Store {
 public:
  // A group's text block and data block (instance 0). bData false: aliasing
  // its data block fails. ERROR_DUPLICATE_NAME for a known group.
  virtual APIRET DefineGroup(USHORT usGroup, const std::string &name, const std::vector<CounterDef> &counters,
                             ULONG ulReserved0, bool bData) = 0;
  // An instance is born: its data block is made (zero counters, or none
  // with bData false) and, while the queue is attached, its birth is queued.
  virtual APIRET Birth(ULONG bid, const std::vector<InstanceEntry> &text, bool bData) = 0;
  // Queues a birth of a group (instance 0) carrying its text block.
  virtual APIRET GroupBirth(USHORT usGroup) = 0;
  // An instance dies: a death record with its current counters is queued
  // (while attached) and its data block is retired.
  virtual APIRET Death(ULONG bid) = 0;
  // Queues a record of any kind without a body.
  virtual void QueueRecord(ULONG ulEntity, ULONG bid) = 0;
  // The live counter area of a block (group or live instance), its length
  // into *pcb; null when the block or its data is absent. Writes show at
  // once in the data blocks that readers have aliased.
  virtual BYTE *Counters(ULONG bid, ULONG *pcb) = 0;
  // Whether a queue semaphore is attached.
  virtual bool Attached() const = 0;

 protected:
  ~Store() = default;
};

// The source that KVT_SCENARIO selects: the scenario file when set, else
// the machine's counters (a facility without groups where none exist yet).
std::unique_ptr<Source> MakeSource();

// A scenario file's source. Errors are reported through Diag and give a
// source without groups.
std::unique_ptr<Source> MakeScenarioSource(const std::string &path);

}  // namespace host::perf
