// Parsers of /proc's per-thread and per-process files. Each reads numbers
// field by field and fails on a text that is cut short or malformed,
// rather than guessing a value.
#include "counters/linux/taskparse.h"

#include <cctype>
#include <cstring>

namespace host::perf::lnx {
namespace {

// Skips blanks, then reads one unsigned decimal field.
bool NextU64(std::string_view &s, uint64_t *pv) {
  // Works on an index and moves s only on success, so a failed call leaves both s and *pv as they
  // were.
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  // A newline is not a blank here, so a field missing at the end of a line fails instead of being
  // taken from the next line. The cast is needed because isdigit is undefined for negative char
  // values.
  if (i == s.size() || !isdigit(static_cast<unsigned char>(s[i]))) return false;
  uint64_t v = 0;
  while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) v = v * 10 + static_cast<uint64_t>(s[i++] - '0');
  s.remove_prefix(i);
  *pv = v;
  return true;
}

bool NextI64(std::string_view &s, int64_t *pv) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool bNeg = i < s.size() && s[i] == '-';
  if (bNeg) ++i;
  // Drops the blanks and the sign, so that NextU64 starts at the digits: " -5 20" gives -5 and
  // leaves " 20". Unlike NextU64, a failure may leave s moved, so callers give up on the text
  // then.
  s.remove_prefix(i);
  uint64_t u = 0;
  if (!NextU64(s, &u)) return false;
  *pv = bNeg ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
  return true;
}

// Skips one blank-separated field of any content.
bool SkipField(std::string_view &s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  size_t j = i;
  while (j < s.size() && s[j] != ' ' && s[j] != '\n') ++j;
  // Nothing before the end of the text or line means that the field is missing.
  if (j == i) return false;
  s.remove_prefix(j);
  return true;
}

// The value of the line "key:<blanks>value" in a status-like text.
bool KeyValue(std::string_view text, std::string_view key, uint64_t *pv) {
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    std::string_view line = text.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    // The key must begin the line and be followed at once by the colon, so
    // "voluntary_ctxt_switches" does not match the line of "nonvoluntary_ctxt_switches". The size
    // test comes first to keep line[key.size()] in range.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      line.remove_prefix(key.size() + 1);
      // The first line with the key decides: if no number follows, the result is false and later
      // lines are not tried.
      return NextU64(line, pv);
    }
    if (eol == std::string_view::npos) break;
    at = eol + 1;
  }
  return false;
}

}  // namespace

bool ParseTaskStat(std::string_view text, TaskStat *pStat) {
  size_t open = text.find('(');
  // For "7 (a) b) S 1" the search from the end gives the name "a) b"; the first ')' would cut it
  // to "a" and shift the fields after it.
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  TaskStat st;
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  std::string_view s = text.substr(close + 1);
  // Field 3: the state letter.
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  if (s.empty()) return false;
  st.cState = s.front();
  s.remove_prefix(1);
  // llv and ullv take the fields that are parsed but not kept. Reading them still checks that they
  // are numbers and moves s to the next one.
  int64_t llv = 0;
  uint64_t ullv = 0;
  if (!NextI64(s, &llv)) return false;  // 4 ppid
  st.lPpid = static_cast<int32_t>(llv);
  // These five are skipped by position, whatever they hold; tpgid, for one, can be negative.
  for (int f = 5; f <= 9; ++f)  // pgrp, session, tty_nr, tpgid, flags
    if (!SkipField(s)) return false;
  if (!NextU64(s, &st.ullMinflt)) return false;              // 10
  if (!NextU64(s, &ullv)) return false;                      // 11 cminflt
  if (!NextU64(s, &st.ullMajflt)) return false;              // 12
  if (!NextU64(s, &ullv)) return false;                      // 13 cmajflt
  if (!NextU64(s, &st.ullUtime)) return false;               // 14
  if (!NextU64(s, &st.ullStime)) return false;               // 15
  if (!NextI64(s, &llv) || !NextI64(s, &llv)) return false;  // 16, 17 cutime, cstime
  if (!NextI64(s, &st.llPriority)) return false;             // 18
  if (!NextI64(s, &st.llNice)) return false;                 // 19
  // Both must be consumed for the next number to be field 22. What follows that field is not
  // looked at.
  if (!NextI64(s, &llv) || !NextI64(s, &llv)) return false;  // 20, 21 num_threads, itrealvalue
  if (!NextU64(s, &st.ullStart)) return false;               // 22
  *pStat = std::move(st);
  return true;
}

bool ParseTaskSched(std::string_view text, TaskSched *pSched) {
  TaskSched ts;
  // Relies on the order of the three numbers. *pSched is written only when all of them were read,
  // so a failure leaves the caller's values alone.
  if (!NextU64(text, &ts.ullRunNs) || !NextU64(text, &ts.ullWaitNs) || !NextU64(text, &ts.ullSlices)) return false;
  *pSched = ts;
  return true;
}

bool ParseTaskSwitches(std::string_view text, TaskSwitches *pSwitches) {
  TaskSwitches sw;
  // Both lines are required; with one missing, *pSwitches stays unchanged.
  if (!KeyValue(text, "voluntary_ctxt_switches", &sw.ullVoluntary) ||
      !KeyValue(text, "nonvoluntary_ctxt_switches", &sw.ullInvoluntary))
    return false;
  *pSwitches = sw;
  return true;
}

bool ParseProcIo(std::string_view text, ProcIo *pIo) {
  ProcIo io;
  // Each KeyValue call searches from the top, so the order of the lines does not matter and other
  // lines are ignored. "cancelled_write_bytes" is not taken for "write_bytes", as a key must begin
  // its line.
  if (!KeyValue(text, "rchar", &io.ullRchar) || !KeyValue(text, "wchar", &io.ullWchar) ||
      !KeyValue(text, "syscr", &io.ullSyscr) || !KeyValue(text, "syscw", &io.ullSyscw) ||
      !KeyValue(text, "read_bytes", &io.ullReadBytes) || !KeyValue(text, "write_bytes", &io.ullWriteBytes))
    return false;
  *pIo = io;
  return true;
}

long ParseId(const char *psz) {
  if (psz == nullptr || *psz == '\0') return -1;
  long v = 0;
  for (const char *p = psz; *p != '\0'; ++p) {
    // Testing v before it grows bounds the result at 1000000009: with v at 100000000 one more
    // digit is accepted, with 100000001 it is not. The value therefore fits the cast to pid_t in
    // ListThreads. A sign or blank also gives -1.
    if (!isdigit(static_cast<unsigned char>(*p)) || v > 100000000L) return -1;
    v = v * 10 + (*p - '0');
  }
  return v;
}

}  // namespace host::perf::lnx
