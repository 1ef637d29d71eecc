// Fault injection plan: which call of which operation fails, with what code.
#include "internal/faults.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "internal/diag.h"

namespace host {
namespace {

const char *const kNames[] = {
    "DosCreateEventSem", "DosOpenEventSem",    "DosPostEventSem",  "DosResetEventSem", "DosWaitEventSem",
    "DosAllocSharedMem", "DosGetNamedSharedMem", "DosAllocMem",    "DosFreeMem",       "DosCreateNPipe",
    "DosSetNPHState",    "DosConnectNPipe",    "DosRead",          "DosWrite",         "DosDisConnectNPipe",
    "DosCallNPipe",      "DosGetInfoBlocks",   "DosSetPriority",   "DosTmrQueryTime",  "DosTmrQueryFreq",
    "DosConfigurePerf",  "DosAliasPerfCtrs",   "_beginthread",     "DosLoadModule",    "DosQueryProcAddr",
    "DosKillProcess",
};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(Call::kCount));

struct Fault {
  unsigned long ulFirst;  // first failing call number, 1-based
  unsigned long ulCount;  // how many calls from there fail
  APIRET rc;
};

struct Plan {
  std::mutex m;
  std::array<unsigned long, static_cast<size_t>(Call::kCount)> calls{};  // calls counted so far
  std::array<std::vector<Fault>, static_cast<size_t>(Call::kCount)> faults;
  std::atomic<bool> bAny{false};  // fast path: nothing planned
};

Plan &ThePlan() {
  static Plan *p = [] {
    auto *plan = new Plan;  // used until the very end of the process
    return plan;
  }();
  return *p;
}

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
    if (v > 100000000UL) return false;
    v = v * 10 + static_cast<unsigned long>(s[i] - '0');
    ++i;
  }
  if (i == 0) return false;
  *pul = v;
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

void PlanFault(Call c, unsigned long nth, APIRET rc, unsigned long count) {
  Plan &p = ThePlan();
  std::lock_guard<std::mutex> g(p.m);
  size_t i = static_cast<size_t>(c);
  p.faults[i].push_back(Fault{p.calls[i] + nth, count, rc});
  p.bAny = true;
}

void ClearFaults() {
  Plan &p = ThePlan();
  std::lock_guard<std::mutex> g(p.m);
  for (auto &v : p.faults) v.clear();
  p.bAny = false;
}

APIRET InjectedFault(Call c) {
  LoadEnvPlanOnce();
  Plan &p = ThePlan();
  if (!p.bAny.load(std::memory_order_relaxed)) return NO_ERROR;
  std::lock_guard<std::mutex> g(p.m);
  size_t i = static_cast<size_t>(c);
  unsigned long n = ++p.calls[i];
  for (const Fault &f : p.faults[i]) {
    if (n >= f.ulFirst && n < f.ulFirst + f.ulCount) return f.rc;
  }
  return NO_ERROR;
}

bool ParseFaultPlan(std::string_view text, std::string_view *perror_at) {
  while (!text.empty()) {
    std::string_view item = text.substr(0, text.find(','));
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
      ok = ParseNumber(rest, &rc) && rc > 0 && rc <= 0xFFFFFFFFUL;
    }
    if (ok && !rest.empty() && rest[0] == 'x') {
      rest.remove_prefix(1);
      ok = ParseNumber(rest, &count) && count > 0;
    }
    if (!ok || !rest.empty()) {
      *perror_at = item;
      return false;
    }
    PlanFault(c, nth, static_cast<APIRET>(rc), count);
  }
  return true;
}

}  // namespace host
