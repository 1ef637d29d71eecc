// Parsers of the kernel's system-wide text files. Lines are split into
// words at blanks; every number must be a whole unsigned decimal. Lines and
// keys that are not wanted are passed over, so newer kernels' additions do
// no harm.
#include "counters/linux/sysparse.h"

#include <algorithm>
#include <charconv>

namespace host::perf::lnx {
namespace {

// The text's lines, one at a time, with their numbers.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  // A last line without a newline still counts: find gives npos, substr takes all that remains and
  // rest_ becomes empty, so the next call returns false. "a\n\nb" yields "a", "" and "b"; a
  // newline at the very end adds no empty line.
  bool Next(std::string_view *pLine) {
    if (rest_.empty()) return false;
    size_t at = rest_.find('\n');
    *pLine = rest_.substr(0, at);
    rest_ = at == std::string_view::npos ? std::string_view() : rest_.substr(at + 1);
    ++uLine_;
    return true;
  }
  unsigned Number() const { return uLine_; }

 private:
  // A view into the caller's text, shortened from the front. Lines and the words cut from them
  // point into the same text, which must outlive them; names that are kept are copied into
  // strings.
  std::string_view rest_;
  unsigned uLine_ = 0;
};

// A run of blanks separates like a single one, and blanks at either end give no word. A blank line
// therefore gives an empty vector, which must be ruled out before words[0] is used.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// from_chars takes neither a sign nor leading blanks here and reports a value beyond 64 bits as an
// error. The test of p refuses trailing text: "12kB" stores 12 but returns false, so *pull counts
// only after true.
bool Number(std::string_view word, uint64_t *pull) {
  if (word.empty()) return false;
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), *pull);
  return ec == std::errc() && p == word.data() + word.size();
}

// Returns false in every case, so that a parser can record the error and leave in one statement.
bool Fail(ParseError *perr, unsigned uLine, std::string what) {
  perr->uLine = uLine;
  perr->what = std::move(what);
  return false;
}

// Built by appends: GCC 12 warns falsely (-Wrestrict) on "\"" + std::string.
std::string Quoted(std::string_view word) {
  std::string s(1, '"');
  s.append(word.substr(0, 40));
  s.push_back('"');
  return s;
}

// The numbers of words[from...] into the fields, as many as there are
// fields; at least uNeed of them must be there.
bool Numbers(const std::vector<std::string_view> &words, size_t from, uint64_t *const *ppFields, size_t cFields,
             size_t uNeed, unsigned uLine, ParseError *perr) {
  // The sizes are unsigned: without the comparison a line shorter than from would wrap to a huge
  // count and pass the test below.
  size_t cGiven = words.size() > from ? words.size() - from : 0;
  if (cGiven < uNeed)
    return Fail(perr, uLine, std::to_string(cGiven) + " numbers where " + std::to_string(uNeed) + " are needed");
  // Surplus words are ignored and fields without a word keep their value: "cpu 1 2 3 4 5" sets
  // user to iowait and leaves irq, softirq and steal at 0. Fields ahead of a bad word are already
  // written when this fails. The reported field number is 1-based and counts the line's leading
  // words too.
  for (size_t i = 0; i < cFields && i < cGiven; ++i)
    if (!Number(words[from + i], ppFields[i]))
      return Fail(perr, uLine,
                  "field " + std::to_string(from + i + 1) + " is not a number: " + Quoted(words[from + i]));
  return true;
}

bool CpuFields(const std::vector<std::string_view> &words, CpuTimes *pt, unsigned uLine, ParseError *perr) {
  uint64_t *fields[] = {&pt->user, &pt->nice, &pt->system, &pt->idle, &pt->iowait, &pt->irq, &pt->softirq, &pt->steal};
  // Kernels before 2.6 give only the first four.
  return Numbers(words, 1, fields, 8, 4, uLine, perr);
}

// The value of a "Key:   123 kB" line.
bool MemValue(std::string_view line, std::string_view *pKey, uint64_t *pull, bool *pbNumber) {
  // False means that there is no colon at all. A missing or malformed value is told through
  // *pbNumber instead, so that the caller can pass over a key it does not want whatever follows
  // it. A bare number without "kB" is accepted.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  *pKey = line.substr(0, colon);
  std::vector<std::string_view> words = Words(line.substr(colon + 1));
  *pbNumber = !words.empty() && Number(words[0], pull) && (words.size() == 1 || words[1] == "kB");
  return true;
}

// "123" of "name123": true and its value when the rest is all digits.
bool DigitsAfter(std::string_view s, size_t at, uint64_t *pull) { return at < s.size() && Number(s.substr(at), pull); }

// "sda1" belongs to "sda" and "nvme0n1p2" to "nvme0n1", but "sdaa" does not belong to "sda". The
// length test keeps a name from being its own partition and makes part[whole.size()] a valid
// index.
bool IsPartitionOf(const std::string &part, const std::string &whole) {
  if (part.size() <= whole.size() || part.compare(0, whole.size(), whole) != 0) return false;
  uint64_t ull;
  if (DigitsAfter(part, whole.size(), &ull)) return true;
  return part[whole.size()] == 'p' && DigitsAfter(part, whole.size() + 1, &ull);
}

bool LeftOut(const std::string &name) { return name.rfind("loop", 0) == 0 || name.rfind("ram", 0) == 0; }

}  // namespace

bool ParseStat(std::string_view text, StatInfo *pInfo, ParseError *perr) {
  *pInfo = StatInfo();
  bool bTotal = false;
  Lines lines(text);
  std::string_view line;
  while (lines.Next(&line)) {
    std::vector<std::string_view> words = Words(line);
    if (words.empty()) continue;
    std::string_view key = words[0];
    if (key == "cpu") {
      if (!CpuFields(words, &pInfo->total, lines.Number(), perr)) return false;
      bTotal = true;
    } else if (key.size() > 3 && key.substr(0, 3) == "cpu") {
      // The limit leaves room for the instance number, which is the processor's number plus 1 in a
      // USHORT: 0xFFFE becomes 0xFFFF, and 0 stays free for the whole machine.
      uint64_t ullCpu = 0;
      if (!Number(key.substr(3), &ullCpu) || ullCpu > 0xFFFE)
        return Fail(perr, lines.Number(), "bad processor name " + Quoted(key));
      CpuLine cpu;
      cpu.uCpu = static_cast<unsigned>(ullCpu);
      if (!CpuFields(words, &cpu.times, lines.Number(), perr)) return false;
      pInfo->cpus.push_back(cpu);
    } else if (key == "intr" || key == "ctxt") {
      // Numbers expects an array of pointers, so the address of this one pointer serves as an
      // array of one. The "intr" line goes on with further counts, which are ignored.
      uint64_t *field = key == "intr" ? &pInfo->ullInterrupts : &pInfo->ullContext;
      if (!Numbers(words, 1, &field, 1, 1, lines.Number(), perr)) return false;
    }
  }
  if (!bTotal) return Fail(perr, 0, "no \"cpu\" line");
  return true;
}

bool ParseMemInfo(std::string_view text, MemInfo *pInfo, ParseError *perr) {
  *pInfo = MemInfo();
  struct Key {
    std::string_view name;
    uint64_t *p;
  };
  const Key keys[] = {{"MemTotal", &pInfo->total},    {"MemFree", &pInfo->free},  {"MemAvailable", &pInfo->available},
                      {"Buffers", &pInfo->buffers},   {"Cached", &pInfo->cached}, {"SwapTotal", &pInfo->swapTotal},
                      {"SwapFree", &pInfo->swapFree}, {"Dirty", &pInfo->dirty}};
  bool bTotal = false;
  Lines lines(text);
  std::string_view line;
  while (lines.Next(&line)) {
    if (Words(line).empty()) continue;
    std::string_view key;
    uint64_t ull = 0;
    bool bNumber = false;
    if (!MemValue(line, &key, &ull, &bNumber)) return Fail(perr, lines.Number(), "no \"name:\" at the start");
    // The value is judged after the name matches: a malformed value fails the text for a key in
    // the table and is harmless for any other.
    for (const Key &k : keys) {
      if (k.name != key) continue;
      if (!bNumber) return Fail(perr, lines.Number(), std::string(key) + " has no value in kB");
      *k.p = ull;
      if (k.p == &pInfo->total) bTotal = true;
    }
  }
  if (!bTotal) return Fail(perr, 0, "no MemTotal line");
  return true;
}

// No key is required here, unlike in ParseStat and ParseMemInfo: a missing one leaves its field at
// 0, and an empty text succeeds with zeros throughout.
bool ParseVmStat(std::string_view text, VmInfo *pInfo, ParseError *perr) {
  *pInfo = VmInfo();
  struct Key {
    std::string_view name;
    uint64_t *p;
  };
  const Key keys[] = {{"pgfault", &pInfo->pgfault}, {"pgmajfault", &pInfo->pgmajfault}, {"pgpgin", &pInfo->pgpgin},
                      {"pgpgout", &pInfo->pgpgout}, {"pswpin", &pInfo->pswpin},         {"pswpout", &pInfo->pswpout}};
  Lines lines(text);
  std::string_view line;
  while (lines.Next(&line)) {
    std::vector<std::string_view> words = Words(line);
    if (words.empty()) continue;
    for (const Key &k : keys) {
      if (k.name != words[0]) continue;
      uint64_t *field = k.p;
      if (!Numbers(words, 1, &field, 1, 1, lines.Number(), perr)) return false;
    }
  }
  return true;
}

bool ParseDiskStats(std::string_view text, std::vector<DiskLine> *pLines, ParseError *perr) {
  pLines->clear();
  Lines lines(text);
  std::string_view line;
  while (lines.Next(&line)) {
    std::vector<std::string_view> words = Words(line);
    if (words.empty()) continue;
    DiskLine d;
    uint64_t ullMajor = 0, ullMinor = 0;
    if (words.size() < 3 || !Number(words[0], &ullMajor) || !Number(words[1], &ullMinor))
      return Fail(perr, lines.Number(), "does not begin with major, minor and name");
    d.uMajor = static_cast<unsigned>(ullMajor);
    d.uMinor = static_cast<unsigned>(ullMinor);
    d.name = std::string(words[2]);
    uint64_t *fields[] = {&d.reads,    &d.readsMerged,  &d.sectorsRead,    &d.msReading,
                          &d.writes,   &d.writesMerged, &d.sectorsWritten, &d.msWriting,
                          &d.inFlight, &d.msBusy,       &d.msWeighted};
    // The numbers are words 3 to 13, so a line needs at least 14 words; columns that newer kernels
    // append are ignored. After a failure *pLines still holds the lines read before the bad one.
    if (!Numbers(words, 3, fields, 11, 11, lines.Number(), perr)) return false;
    pLines->push_back(std::move(d));
  }
  return true;
}

bool ParseNetDev(std::string_view text, std::vector<NetLine> *pLines, ParseError *perr) {
  pLines->clear();
  Lines lines(text);
  std::string_view line;
  while (lines.Next(&line)) {
    if (lines.Number() <= 2) continue;  // the two heading lines
    if (Words(line).empty()) continue;
    // Splitting at the colon before splitting into words matters because the first number may
    // follow it without a blank, as in "eth0:123".
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail(perr, lines.Number(), "no \"interface:\" at the start");
    std::vector<std::string_view> name = Words(line.substr(0, colon));
    if (name.size() != 1) return Fail(perr, lines.Number(), "no interface name before the colon");
    std::vector<std::string_view> words = Words(line.substr(colon + 1));
    NetLine n;
    n.name = std::string(name[0]);
    NetCounts &c = n.counts;
    // Takes the four receive columns that are not kept. They must still be numbers, and they keep
    // the transmit columns at their places.
    uint64_t ullSkip = 0;
    // Receive: bytes packets errs drop fifo frame compressed multicast; then transmit.
    uint64_t *fields[] = {&c.rxBytes, &c.rxPackets, &c.rxErrors, &c.rxDrops,   &ullSkip,    &ullSkip,
                          &ullSkip,   &ullSkip,     &c.txBytes,  &c.txPackets, &c.txErrors, &c.txDrops};
    if (!Numbers(words, 0, fields, 12, 12, lines.Number(), perr)) return false;
    pLines->push_back(std::move(n));
  }
  return true;
}

uint64_t TicksFromClock(uint64_t ullClockTicks, uint64_t ullClockHz, uint64_t ullHz) {
  if (ullClockHz == 0) return 0;
  // Whole seconds and the remainder are converted apart, which keeps the products small. 12345
  // ticks at 100 Hz become, at 1 MHz, 123 * 1000000 + 45 * 1000000 / 100 = 123450000.
  return ullClockTicks / ullClockHz * ullHz + ullClockTicks % ullClockHz * ullHz / ullClockHz;
}

bool DiskNameLess(const std::string &a, const std::string &b) {
  size_t i = 0, j = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t i0 = i, j0 = j;
      while (i < a.size() && digit(a[i])) ++i;
      while (j < b.size() && digit(b[j])) ++j;
      // With leading zeros dropped, the longer run is the larger number, so runs of any length
      // compare without conversion or overflow. For nvme0n2 and nvme0n10 the runs "0" are equal,
      // then "2" is shorter than "10" and sorts first.
      std::string_view da(a.data() + i0, i - i0), db(b.data() + j0, j - j0);
      while (da.size() > 1 && da[0] == '0') da.remove_prefix(1);
      while (db.size() > 1 && db[0] == '0') db.remove_prefix(1);
      if (da.size() != db.size()) return da.size() < db.size();
      if (da != db) return da < db;
      continue;
    }
    // Compared as unsigned bytes, so the order does not depend on whether char is signed.
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // One name is used up here, and the one with less left goes first: sda before sda1. Equal rests
  // mean names that differ at most in leading zeros; the plain comparison then keeps distinct
  // names from counting as equal, so the sort has one definite result.
  if ((a.size() - i) != (b.size() - j)) return a.size() - i < b.size() - j;
  return a < b;
}

std::vector<std::string> WholeDisks(const std::vector<std::string> &sysBlock, bool bSysBlockKnown,
                                    const std::vector<DiskLine> &lines, size_t uMax, size_t *puLeftOut) {
  std::vector<std::string> whole;
  for (const DiskLine &d : lines) {
    if (LeftOut(d.name)) continue;
    bool bWhole;
    if (bSysBlockKnown) {
      bWhole = std::find(sysBlock.begin(), sysBlock.end(), d.name) != sysBlock.end();
    } else {
      // A partition is recognized by its disk being listed too: sda1 is dropped when sda has a
      // line, but is taken as a whole disk when it stands alone.
      bWhole =
          std::none_of(lines.begin(), lines.end(), [&](const DiskLine &o) { return IsPartitionOf(d.name, o.name); });
    }
    if (bWhole && std::find(whole.begin(), whole.end(), d.name) == whole.end()) whole.push_back(d.name);
  }
  // Sorting comes before the cut, so the names kept do not depend on the file's order: sdc, sda,
  // sdb with uMax 2 give sda and sdb, and *puLeftOut is 1.
  std::sort(whole.begin(), whole.end(), DiskNameLess);
  *puLeftOut = whole.size() > uMax ? whole.size() - uMax : 0;
  if (whole.size() > uMax) whole.resize(uMax);
  return whole;
}

}  // namespace host::perf::lnx
