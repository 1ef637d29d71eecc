// The sums since the exporter started, kept from each decoded stream: the
// stream brings differences per interval, Prometheus wants counters that
// only grow. Threads and processes are summed per process; the busiest of
// the last interval are shown by pid and comm, the rest as comm="other".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "catalog.h"
#include "exposition.h"
#include "stream.h"

namespace kvtexport {

class Tally {
 public:
  // The catalogue must outlive the tally.
  Tally(const kvt::Catalog &catalog, unsigned uTop);

  // One stream, decoded; bFull: it filled the buffer (its nodes left out
  // come in the next one).
  void Add(const kvt::Stream &stream, bool bFull);
  void AddDecodeError() { ++ulDecodeErrors_; }
  void SetCollectionSeconds(double d) { dCollection_ = d; }
  // The source's counts of what the streams cannot carry, since its daemon started.
  // Process events lost, ends without their final figures, threads and
  // processes without an instance number.
  void SetSourceLosses(uint64_t ullLostEvents, uint64_t ullUnfinishedEnds, uint64_t ullUnnumbered) {
    ullLostEvents_ = ullLostEvents;
    ullUnfinishedEnds_ = ullUnfinishedEnds;
    ullUnnumbered_ = ullUnnumbered;
  }
  // How the source learns of births and deaths (KVT_PROC_EVENTS_*).
  void SetProcEvents(uint32_t ul) { ulProcEvents_ = ul; }
  // Where the source reads the threads' counters (KVT_TASK_SOURCE_*).
  void SetTaskSource(uint32_t ul) { ulTaskSource_ = ul; }

  std::vector<Family> Families() const;

 private:
  struct NodeSums {
    std::vector<double> values;   // per counter of the group: sums, or the level
    std::vector<double> lengths;  // a queue counter's current length
  };
  struct Process {
    std::string comm;
    bool bMainNamed = false;                       // comm is the name of the thread whose tid is the pid
    int cLive = 0;                                 // its THD and FIL nodes alive
    std::map<uint16_t, std::vector<double>> sums;  // per group code, per counter
    std::map<uint16_t, double> busy;               // per group code: the last interval's work
  };

  void AddData(const kvt::Record &record);
  void AddTask(const kvt::Record &record);
  void AddBirth(const kvt::Record &record, bool bCount);
  void AddDeath(const kvt::Record &record, bool bCount);
  void Retire(uint32_t ulPid);
  void GroupFamilies(const kvt::Group &group, std::vector<Family> *pOut) const;
  void TaskFamilies(const kvt::Group &group, std::vector<Family> *pOut) const;
  void OwnFamilies(std::vector<Family> *pOut) const;
  double Seconds(double dTicks) const;

  const kvt::Catalog &catalog_;
  unsigned uTop_;
  std::map<std::pair<uint16_t, uint32_t>, NodeSums> nodes_;  // (code, instance)
  std::map<uint16_t, bool> instanced_;                       // groups that had instances
  std::map<uint32_t, Process> procs_;
  std::map<uint16_t, std::vector<double>> retired_;  // sums of processes that ended
  uint64_t ulStreams_ = 0, ulFull_ = 0, ulDecodeErrors_ = 0;
  uint64_t ulBirths_ = 0, ulDeaths_ = 0;
  int64_t llLiveThreads_ = 0;
  uint64_t ulShortLived_ = 0;
  double dShortLivedTicks_ = 0;
  double dCollection_ = 0;
  uint64_t ullLostEvents_ = 0;
  uint64_t ullUnfinishedEnds_ = 0;
  uint64_t ullUnnumbered_ = 0;
  uint32_t ulProcEvents_ = 0;  // KVT_PROC_EVENTS_UNKNOWN: not exported
  uint32_t ulTaskSource_ = 0;  // KVT_TASK_SOURCE_UNKNOWN: not exported
};

}  // namespace kvtexport
