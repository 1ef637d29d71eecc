// A pipe's refused clients, reported at a bounded rate: one line per uid
// and minute at most, however fast another user connects.
#include "internal/refusals.h"

#include "internal/diag.h"
#include "os2def.h"

namespace host {
namespace {

// A uid as the kernel gave it, -1 (no credentials) as -1.
long UidText(uid_t uid) { return static_cast<long>(static_cast<int>(uid)); }

// Whole seconds, with the fraction dropped: 60,500 ms gives 60.
long Seconds(RefusalReports::Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

// Tells the refusals counted since the last report, which no later call would bring out. It reads
// the counters without taking m_, so no thread may still be in Refused.
RefusalReports::~RefusalReports() {
  for (const auto &[uid, per] : byUid_)
    if (per.Untold() != 0)
      Diag(ERROR_ACCESS_DENIED, "pipe %s: refused %lu more clients of uid %ld since its last report", pipe_.c_str(),
           per.Untold(), UidText(uid));
  if (others_.Untold() != 0)
    Diag(ERROR_ACCESS_DENIED, "pipe %s: refused %lu more clients of further uids since their last report",
         pipe_.c_str(), others_.Untold());
}

// Counts the refusal and picks at most one line under the lock, then writes that line from local
// copies.
void RefusalReports::Refused(uid_t uid, pid_t pid, Clock::time_point now) {
  enum class Line { None, First, FirstOfOthers, Count, CountOfOthers } line = Line::None;
  unsigned long ulCount = 0;
  long lSeconds = 0;
  {
    std::lock_guard<std::mutex> g(m_);
    // A uid not yet in the map gets its own counter only while the map holds fewer than kMaxUids.
    // After that it shares others_, so a flood of different uids cannot grow the map: three
    // refusals each of two such uids add 6 there.
    PerUid *pper = &others_;
    auto it = byUid_.find(uid);
    if (it != byUid_.end())
      pper = &it->second;
    else if (byUid_.size() < kMaxUids)
      pper = &byUid_.emplace(uid, PerUid{}).first->second;
    // Raised before ReportDue, so that the total it judges includes this refusal.
    ++pper->ulRefused;
    const auto ullNowNs =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    ReportLine told;
    // When no report is due, line stays None and the refusal remains in the count.
    if (ReportDue(&pper->pace, pper->ulRefused, ullNowNs, &told)) {
      // The address tells the shared counter from a uid's own one.
      const bool bOthers = pper == &others_;
      line =
          told.bFirst ? (bOthers ? Line::FirstOfOthers : Line::First) : (bOthers ? Line::CountOfOthers : Line::Count);
      ulCount = static_cast<unsigned long>(told.ullGrowth);
      lSeconds = Seconds(std::chrono::nanoseconds(told.ullAgeNs));
    }
  }
  // The lines go out after the lock: the trace's sink may take its time.
  const char *psz = pipe_.c_str();
  // Uses no counter, since other threads may be changing them by now.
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
