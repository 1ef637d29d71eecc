// The pace of a report that could otherwise repeat at every interval, such
// as a count of losses: told at once when it first moves, then at most once
// a minute with what it grew by since its last line. The caller passes the
// time, so that the pace is the same under any clock.
#pragma once

#include <cstdint>

namespace host {

struct ReportPace {
  static constexpr uint64_t kEveryNs = 60'000'000'000;  // a minute between two lines, at least
  uint64_t ullTold = 0;                                 // the count as its last line told it
  uint64_t ullToldNs = 0;                               // when that line went out
  bool bTold = false;                                   // there was one
};

// What a line due now tells.
struct ReportLine {
  bool bFirst = false;     // the count's first line
  uint64_t ullGrowth = 0;  // what the count grew by since the last line (all of it for the first)
  uint64_t ullAgeNs = 0;   // how long ago the last line went out (0 for the first)
};

// Whether a count that stands at ullCount at ullNowNs (any monotonic clock
// in nanoseconds) is to be told now: it moved since the last line, and that
// line is a minute old or there was none. When it is, *pLine says what to
// tell and the pace notes the line. A count that fell (its source started
// again) counts from 0.
inline bool ReportDue(ReportPace *pPace, uint64_t ullCount, uint64_t ullNowNs, ReportLine *pLine) {
  if (ullCount < pPace->ullTold) pPace->ullTold = 0;
  if (ullCount == pPace->ullTold) return false;
  if (pPace->bTold && ullNowNs - pPace->ullToldNs < ReportPace::kEveryNs) return false;
  pLine->bFirst = !pPace->bTold;
  pLine->ullGrowth = ullCount - pPace->ullTold;
  pLine->ullAgeNs = pPace->bTold ? ullNowNs - pPace->ullToldNs : 0;
  pPace->ullTold = ullCount;
  pPace->ullToldNs = ullNowNs;
  pPace->bTold = true;
  return true;
}

}  // namespace host
