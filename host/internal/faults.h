// Fault injection: the Nth call of a platform operation fails with a chosen
// code. Planned by tests, or by KVT_FAULTS="Call@N=rc[xCount],..." read once
// per process (for example "DosAllocMem@1=8,DosCreateEventSem@4=285x2").
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

#include "os2def.h"

namespace host {

// Which calls of each of n entries fail, and with what value; the counting
// behind both the platform calls here and the system calls of syscalls.h.
class FaultPlan {
 public:
  explicit FaultPlan(size_t n) : calls_(n), faults_(n) {}
  // Calls i number nth to nth+count-1 (1-based, counted from now on) fail with value.
  void Add(size_t i, unsigned long nth, unsigned long value, unsigned long count);
  void Clear();
  // Counts one call of i; returns the value it must fail with, or 0.
  unsigned long Hit(size_t i);

 private:
  struct Fault {
    unsigned long ulFirst;  // first failing call number, 1-based
    unsigned long ulCount;  // how many calls from there fail
    unsigned long value;
  };
  std::mutex m_;
  std::vector<unsigned long> calls_;        // calls counted so far; guarded by m_
  std::vector<std::vector<Fault>> faults_;  // guarded by m_
  std::atomic<bool> bAny_{false};           // fast path: nothing planned
};

enum class Call {
  DosCreateEventSem,
  DosOpenEventSem,
  DosPostEventSem,
  DosResetEventSem,
  DosWaitEventSem,
  DosAllocSharedMem,
  DosGetNamedSharedMem,
  DosAllocMem,
  DosFreeMem,
  DosCreateNPipe,
  DosSetNPHState,
  DosConnectNPipe,
  DosRead,
  DosWrite,
  DosDisConnectNPipe,
  DosCallNPipe,
  DosGetInfoBlocks,
  DosSetPriority,
  DosTmrQueryTime,
  DosTmrQueryFreq,
  DosConfigurePerf,
  DosAliasPerfCtrs,
  BeginThread,
  DosLoadModule,
  DosQueryProcAddr,
  DosKillProcess,
  kCount
};

const char *CallName(Call c);
bool CallFromName(std::string_view name, Call *pc);

// Calls c number nth to nth+count-1 (1-based, counted from now on) fail with rc.
void PlanFault(Call c, unsigned long nth, APIRET rc, unsigned long count = 1);
void ClearFaults();

// Counts one call of c; returns the code it must fail with, or 0.
APIRET InjectedFault(Call c);

// Parses a KVT_FAULTS text into the plan. Returns false and a message on error.
bool ParseFaultPlan(std::string_view text, std::string_view *perror_at);

}  // namespace host
