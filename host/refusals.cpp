// A pipe's refused clients, reported at a bounded rate: one line per uid
// and minute at most, however fast another user connects.
#include "internal/refusals.h"

#include "internal/diag.h"
#include "os2def.h"

namespace host {
namespace {

// A uid as the kernel gave it, -1 (no credentials) as -1.
long UidText(uid_t uid) { return static_cast<long>(static_cast<int>(uid)); }

long Seconds(RefusalReports::Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

RefusalReports::~RefusalReports() {
  for (const auto &[uid, per] : byUid_)
    if (per.ulSince != 0)
      Diag(ERROR_ACCESS_DENIED, "pipe %s: refused %lu more clients of uid %ld since its last report", pipe_.c_str(),
           per.ulSince, UidText(uid));
  if (others_.ulSince != 0)
    Diag(ERROR_ACCESS_DENIED, "pipe %s: refused %lu more clients of further uids since their last report",
         pipe_.c_str(), others_.ulSince);
}

void RefusalReports::Refused(uid_t uid, pid_t pid, Clock::time_point now) {
  enum class Line { None, First, FirstOfOthers, Count, CountOfOthers } line = Line::None;
  unsigned long ulCount = 0;
  long lSeconds = 0;
  {
    std::lock_guard<std::mutex> g(m_);
    PerUid *pper = nullptr;
    auto it = byUid_.find(uid);
    if (it != byUid_.end()) {
      pper = &it->second;
    } else if (byUid_.size() < kMaxUids) {
      byUid_.emplace(uid, PerUid{now, 0});
      line = Line::First;
    } else if (!bOthers_) {
      bOthers_ = true;
      others_ = PerUid{now, 0};
      line = Line::FirstOfOthers;
    } else {
      pper = &others_;
    }
    if (pper != nullptr) {
      ++pper->ulSince;
      if (now - pper->tReported >= kInterval) {
        line = pper == &others_ ? Line::CountOfOthers : Line::Count;
        ulCount = pper->ulSince;
        lSeconds = Seconds(now - pper->tReported);
        *pper = PerUid{now, 0};
      }
    }
  }
  // The lines go out after the lock: the trace's sink may take its time.
  const char *psz = pipe_.c_str();
  switch (line) {
    case Line::None:
      break;
    case Line::First:
      Diag(ERROR_ACCESS_DENIED,
           "pipe %s: refused a client of uid %ld (pid %ld), not of this user or root; further refusals of uid %ld "
           "are counted and reported at most once a minute",
           psz, UidText(uid), static_cast<long>(pid), UidText(uid));
      break;
    case Line::FirstOfOthers:
      Diag(ERROR_ACCESS_DENIED,
           "pipe %s: refused a client of uid %ld (pid %ld), not of this user or root; it and any further uids "
           "(beyond %zu) are counted together and reported at most once a minute",
           psz, UidText(uid), static_cast<long>(pid), kMaxUids);
      break;
    case Line::Count:
      Diag(ERROR_ACCESS_DENIED, "pipe %s: refused %lu more clients of uid %ld in the last %ld s", psz, ulCount,
           UidText(uid), lSeconds);
      break;
    case Line::CountOfOthers:
      Diag(ERROR_ACCESS_DENIED, "pipe %s: refused %lu more clients of further uids in the last %ld s", psz, ulCount,
           lSeconds);
      break;
  }
}

}  // namespace host
