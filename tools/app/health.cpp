// The health area is mapped at the first read that finds it and kept: it
// lives as long as the daemon, and the application ends with the daemon.
#include "health.h"

#include <algorithm>

#include "kvthealth.h"
#include "os2shm.h"

namespace kvt {

namespace {

// Health sets this once and does not clear it, so the readers below share one mapping.
const KVTHEALTH *g_pHealth = nullptr;

// The area once it is there and valid, else nullptr.
const KVTHEALTH *Health() {
  // A lookup that fails is not remembered: the next call tries again, so an area that appears
  // later is still found.
  if (g_pHealth == nullptr) {
    PVOID pv = nullptr;
    if (DosGetNamedSharedMem(&pv, KVT_SHM_HEALTH, PAG_READ) != NO_ERROR) return nullptr;
    g_pHealth = static_cast<const KVTHEALTH *>(pv);
  }
  // The magic is tested at every call, not just after the mapping, so an area mapped before its
  // magic is set becomes usable later. The acquire load keeps the callers' field reads behind it.
  if (__atomic_load_n(&g_pHealth->ulMagic, __ATOMIC_ACQUIRE) != KVT_HEALTH_MAGIC) return nullptr;
  return g_pHealth;
}

}  // namespace

// *pLosses is written only on true. The three loads are separate, so the counts may belong to
// slightly different moments.
bool ReadSourceLosses(SourceLosses *pLosses) {
  const KVTHEALTH *p = Health();
  if (p == nullptr) return false;
  pLosses->ullLostEvents = __atomic_load_n(&p->ullLostEvents, __ATOMIC_ACQUIRE);
  pLosses->ullUnfinishedEnds = __atomic_load_n(&p->ullUnfinishedEnds, __ATOMIC_ACQUIRE);
  pLosses->ullUnnumbered = __atomic_load_n(&p->ullUnnumbered, __ATOMIC_ACQUIRE);
  return true;
}

std::string LossTeller::Check(uint64_t ullNowNs) {
  constexpr uint64_t kPaceNs = 60'000'000'000ull;
  SourceLosses now;
  if (!ReadSourceLosses(&now)) return "";
  // The min makes a total below the told one count as 0 instead of wrapping: told 10, now 4 gives
  // 4 - 4 = 0.
  const uint64_t ullLost = now.ullLostEvents - std::min(now.ullLostEvents, told_.ullLostEvents);
  const uint64_t ullUnfinished = now.ullUnfinishedEnds - std::min(now.ullUnfinishedEnds, told_.ullUnfinishedEnds);
  const uint64_t ullUnnumbered = now.ullUnnumbered - std::min(now.ullUnnumbered, told_.ullUnnumbered);
  if (ullLost + ullUnfinished + ullUnnumbered == 0) return "";
  // Returning before told_ changes lets the held-back losses add up. With 10 told, 25 seen after
  // 30 s gives "", and 40 seen after 60 s gives "lost 30 more".
  if (bTold_ && ullNowNs - ullToldNs_ < kPaceNs) return "";
  std::string line = "the collector's source";
  const char *pszMore = bTold_ ? " more" : "";
  std::string sep = " ";
  if (ullLost != 0) {
    line += sep + "lost " + std::to_string(ullLost) + pszMore +
            " process events (threads that lived less than an interval may be missing)";
    sep = "; ";
  }
  if (ullUnfinished != 0) {
    line += sep + "saw " + std::to_string(ullUnfinished) + pszMore +
            " threads or processes end without their final figures (what they did after their last reading is "
            "missing)";
    sep = "; ";
  }
  if (ullUnnumbered != 0)
    line += sep + "had no instance number of their own for " + std::to_string(ullUnnumbered) + pszMore +
            " threads or processes (a thread is summed in its process's \"(more threads)\" while numbers are kept "
            "for those; the others are not shown)";
  // Whole seconds, rounded down: 61.9 s reads as 61.
  if (bTold_) line += ", in the last " + std::to_string((ullNowNs - ullToldNs_) / 1000000000u) + " s";
  told_ = now;
  ullToldNs_ = ullNowNs;
  bTold_ = true;
  return line;
}

bool ReadProcEventsState(uint32_t *pul) {
  const KVTHEALTH *p = Health();
  if (p == nullptr) return false;
  *pul = __atomic_load_n(&p->ulProcEvents, __ATOMIC_ACQUIRE);
  return true;
}

bool ReadTaskSourceState(uint32_t *pul) {
  const KVTHEALTH *p = Health();
  if (p == nullptr) return false;
  *pul = __atomic_load_n(&p->ulTaskSource, __ATOMIC_ACQUIRE);
  return true;
}

}  // namespace kvt
