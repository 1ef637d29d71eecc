// Fault injection plan: which call of which operation fails, with what code.
#include "internal/faults.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "internal/diag.h"
#include "nodestroy.h"

namespace host {
namespace {

// Indexed by the value of Call, so the order must be that of the enumerators. The assertion below
// compares only the counts and would not notice two names swapped.
const char *const kNames[] = {
    "DosCreateEventSem", "DosOpenEventSem",      "DosPostEventSem", "DosResetEventSem", "DosWaitEventSem",
    "DosAllocSharedMem", "DosGetNamedSharedMem", "DosAllocMem",     "DosFreeMem",       "DosCreateNPipe",
    "DosSetNPHState",    "DosConnectNPipe",      "DosRead",         "DosWrite",         "DosDisConnectNPipe",
    "DosCallNPipe",      "DosGetInfoBlocks",     "DosSetPriority",  "DosTmrQueryTime",  "DosTmrQueryFreq",
    "DosConfigurePerf",  "DosAliasPerfCtrs",     "_beginthread",    "DosLoadModule",    "DosQueryProcAddr",
    "DosKillProcess",
};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(Call::kCount));

FaultPlan &ThePlan() {
  static kvt::NoDestroy<FaultPlan> plan(static_cast<size_t>(Call::kCount));  // used until the very end of the process
  return *plan;
}

// Parsing plans faults through PlanFault, which does not come back here, so the once-flag is not
// re-entered.
void LoadEnvPlanOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char *psz = getenv("KVT_FAULTS");
    if (psz == nullptr || *psz == '\0') return;
    std::string_view where;
    if (!ParseFaultPlan(psz, &where))
      Diag(ERROR_INVALID_PARAMETER, "KVT_FAULTS: cannot read \"%.*s\"; expected Call@N=rc[xCount],...",
           static_cast<int>(where.size()), where.data());
  });
}

bool ParseNumber(std::string_view &s, unsigned long *pul) {
  size_t i = 0;
  unsigned long v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Tested before multiplying, so v never exceeds 1000000009 and cannot overflow even 32 bits.
    if (v > 100000000UL) return false;
    v = v * 10 + static_cast<unsigned long>(s[i] - '0');
    ++i;
  }
  if (i == 0) return false;
  *pul = v;
  // Only the digits are consumed, leaving the separator to the caller; on failure s stays as it
  // was.
  s.remove_prefix(i);
  return true;
}

}  // namespace

const char *CallName(Call c) { return kNames[static_cast<size_t>(c)]; }

bool CallFromName(std::string_view name, Call *pc) {
  for (size_t i = 0; i < static_cast<size_t>(Call::kCount); ++i) {
    if (name == kNames[i]) {
      *pc = static_cast<Call>(i);
      return true;
    }
  }
  return false;
}

void FaultPlan::Add(size_t i, unsigned long nth, unsigned long value, unsigned long count) {
  std::lock_guard<std::mutex> g(m_);
  // Turns the relative number into an absolute one: with 3 calls counted, nth 2 gives ulFirst 5.
  faults_[i].push_back(Fault{calls_[i] + nth, count, value});
  bAny_ = true;
}

void FaultPlan::Clear() {
  std::lock_guard<std::mutex> g(m_);
  // calls_ is kept, since Add counts from its current value anyway.
  for (auto &v : faults_) v.clear();
  bAny_ = false;
}

unsigned long FaultPlan::Hit(size_t i) {
  // Calls made while nothing is planned go uncounted, which is harmless because Add numbers from
  // calls_. Relaxed order is enough: the vectors are read only under m_.
  if (!bAny_.load(std::memory_order_relaxed)) return 0;
  std::lock_guard<std::mutex> g(m_);
  unsigned long n = ++calls_[i];
  for (const Fault &f : faults_[i]) {
    // With ulFirst 5 and ulCount 2, calls 5 and 6 fail. Where ranges overlap, the fault planned
    // first wins.
    if (n >= f.ulFirst && n < f.ulFirst + f.ulCount) return f.value;
  }
  return 0;
}

void PlanFault(Call c, unsigned long nth, APIRET rc, unsigned long count) {
  ThePlan().Add(static_cast<size_t>(c), nth, rc, count);
}

void ClearFaults() { ThePlan().Clear(); }

APIRET InjectedFault(Call c) {
  // Must come before Hit, so that a plan from the environment already covers this call.
  LoadEnvPlanOnce();
  return static_cast<APIRET>(ThePlan().Hit(static_cast<size_t>(c)));
}

// Each item is planned as soon as it is read, so those before a bad one stay planned when this
// returns false.
bool ParseFaultPlan(std::string_view text, std::string_view *perror_at) {
  while (!text.empty()) {
    std::string_view item = text.substr(0, text.find(','));
    // Drops the comma with the item. A trailing comma is therefore accepted, while an empty item
    // before a comma fails for lack of '@'.
    text.remove_prefix(item.size() < text.size() ? item.size() + 1 : item.size());
    std::string_view rest = item;
    size_t at = rest.find('@');
    Call c;
    unsigned long nth = 0, rc = 0, count = 1;
    bool ok = at != std::string_view::npos && CallFromName(rest.substr(0, at), &c);
    if (ok) {
      rest.remove_prefix(at + 1);
      ok = ParseNumber(rest, &nth) && nth > 0 && !rest.empty() && rest[0] == '=';
    }
    if (ok) {
      rest.remove_prefix(1);
      // Zero is refused because Hit returns 0 for "no fault".
      ok = ParseNumber(rest, &rc) && rc > 0 && rc <= 0xFFFFFFFFUL;
    }
    if (ok && !rest.empty() && rest[0] == 'x') {
      rest.remove_prefix(1);
      ok = ParseNumber(rest, &count) && count > 0;
    }
    // Leftover text also spoils an item, as in "DosRead@1=8y".
    if (!ok || !rest.empty()) {
      *perror_at = item;
      return false;
    }
    PlanFault(c, nth, static_cast<APIRET>(rc), count);
  }
  return true;
}

}  // namespace host
