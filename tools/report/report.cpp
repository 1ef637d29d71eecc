// The Reporter's entry points and the escapes its formats share. Each
// Report builds the whole text of one stream and writes it at once, then
// flushes, so that a reader at the other end of a pipe gets whole lines as
// each interval comes in.
#include "report.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>
#include <utility>

#include "disks.h"
#include "format_internal.h"
#include "reading.h"

namespace kvt {

namespace report_detail {

std::string Number(double dValue) {
  if (!std::isfinite(dValue)) return std::string();
  char sz[64];
  // From a million up %.6g would round a rate of 12345678/s to 1.23457e+07;
  // below 1e18 %.0f stays short and keeps every digit a ULONG can give.
  // to_chars writes what printf would with these formats, without its cost
  // for every value of every stream.
  const bool bWhole = std::fabs(dValue) >= 1e6 && std::fabs(dValue) < 1e18;
  const std::to_chars_result r = bWhole ? std::to_chars(sz, sz + sizeof sz, dValue, std::chars_format::fixed, 0)
                                        : std::to_chars(sz, sz + sizeof sz, dValue, std::chars_format::general, 6);
  return r.ec == std::errc() ? std::string(sz, r.ptr) : std::string();
}

std::string Printable(std::string_view text) {
  std::string out;
  char sz[8];
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t cb = c < 0x20 || c == 0x7F ? 0 : Utf8Length(text, i);
    if (cb == 0) {
      std::snprintf(sz, sizeof sz, "\\x%02x", c);
      out += sz;
      ++i;
    } else {
      out.append(text.substr(i, cb));
      i += cb;
    }
  }
  return out;
}

size_t Utf8Length(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return 1;
  size_t cb;
  uint32_t ulCode;
  uint32_t ulMin;
  if (c >= 0xC2 && c <= 0xDF) {
    cb = 2, ulCode = c & 0x1Fu, ulMin = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    cb = 3, ulCode = c & 0x0Fu, ulMin = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    cb = 4, ulCode = c & 0x07u, ulMin = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - i < cb) return 0;
  for (size_t k = 1; k < cb; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    ulCode = (ulCode << 6) | (b & 0x3Fu);
  }
  if (ulCode < ulMin || ulCode > 0x10FFFF || (ulCode >= 0xD800 && ulCode <= 0xDFFF)) return 0;
  return cb;
}

std::string IsoTime(double dWall, long long *pllMs) {
  // Only a time a clock can have is converted: the cast of anything else
  // is undefined.
  if (!(dWall > 0 && dWall < 1e12)) return std::string();
  const long long llMs = std::llround(dWall * 1000);
  const auto t = static_cast<time_t>(llMs / 1000);
  struct tm tmLocal {};
  char szDate[40];
  if (localtime_r(&t, &tmLocal) == nullptr || std::strftime(szDate, sizeof szDate, "%Y-%m-%dT%H:%M:%S", &tmLocal) == 0)
    return std::string();
  const long lOffset = tmLocal.tm_gmtoff;
  const long lAbs = lOffset < 0 ? -lOffset : lOffset;
  char sz[80];
  std::snprintf(sz, sizeof sz, "%s.%03lld%c%02ld:%02ld", szDate, llMs % 1000, lOffset < 0 ? '-' : '+', lAbs / 3600,
                lAbs / 60 % 60);
  if (pllMs != nullptr) *pllMs = llMs;
  return sz;
}

std::string NodeName(const Record &record) {
  constexpr uint16_t kCpuCode = 3;  // CPU's ordinal (include/kvtgroups.h)
  const unsigned uInstance = record.ulBid & 0xFFFFu;
  if (record.pGroup == nullptr || IsTaskCode(record.pGroup->usCode)) return std::string();
  if (record.type == RecordType::Data && !record.bKnown) return std::string();
  if (uInstance == 0) return DeviceName(*record.pGroup);
  return record.pGroup->usCode == kCpuCode ? "cpu" + std::to_string(uInstance - 1) : std::string();
}

double SharesDivisor(const Record &record, const InstanceCounts &instances) {
  if (record.type != RecordType::Data || !record.bKnown || record.ulBid != 0 || record.pGroup == nullptr ||
      IsTaskCode(record.pGroup->usCode))
    return 1;
  const auto it = instances.find(record.pGroup->usCode);
  return it == instances.end() || it->second == 0 ? 1 : it->second;
}

}  // namespace report_detail

bool ParseFormat(std::string_view text, Format *pFormat) {
  // Ignoring case, as group and counter names are matched: "JSON" is json.
  static constexpr std::pair<std::string_view, Format> kNames[] = {
      {"table", Format::Table}, {"json", Format::Json}, {"csv", Format::Csv}};
  for (const auto &[name, format] : kNames) {
    if (text.size() == name.size() && strncasecmp(text.data(), name.data(), name.size()) == 0) {
      *pFormat = format;
      return true;
    }
  }
  return false;
}

Reporter::Reporter(const Catalog &catalog, const ReportOptions &options, FILE *pOut)
    : catalog_(catalog), options_(options), pOut_(pOut) {}

void Reporter::Report(const StreamInfo &info, const Stream &whole) {
  // A log holds every group collected; the user may ask for some.
  Stream chosen;
  if (!options_.groups.empty()) {
    chosen.ulLength = whole.ulLength;
    chosen.ulTicks = whole.ulTicks;
    chosen.bNewCollection = whole.bNewCollection;
    for (const Record &record : whole.records) {
      if (record.pGroup != nullptr &&
          std::find(options_.groups.begin(), options_.groups.end(), record.pGroup->usCode) != options_.groups.end())
        chosen.records.push_back(record);
    }
  }
  const Stream &stream = options_.groups.empty() ? whole : chosen;
  std::string text;
  // Every format divides a group's shares by the same count of instances.
  CountInstances(stream, true);
  const std::vector<Record> quiet = QuietGroups(stream);
  switch (options_.format) {
    case Format::Table:
      report_detail::AppendTable(&text, catalog_, options_, info, stream, quiet, instances_, &headers_);
      break;
    case Format::Json:
      report_detail::AppendJson(&text, catalog_, info, stream, quiet, instances_);
      break;
    case Format::Csv:
      if (!bHeaderDone_) {
        report_detail::AppendCsvHeader(&text);
        bHeaderDone_ = true;
      }
      report_detail::AppendCsv(&text, catalog_, info, stream, quiet, instances_);
      break;
  }
  CountInstances(stream, false);
  // A failed write leaves the error flag set; Flush reports it.
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), pOut_);
  std::fflush(pOut_);
}

void Reporter::CountInstances(const Stream &stream, bool bBirths) {
  if (bBirths && stream.bNewCollection) instances_.clear();
  const RecordType type = bBirths ? RecordType::Birth : RecordType::Death;
  for (const Record &record : stream.records) {
    if (record.type != type || record.pGroup == nullptr || (record.ulBid & 0xFFFFu) == 0 ||
        IsTaskCode(record.pGroup->usCode))
      continue;
    unsigned &n = instances_[record.pGroup->usCode];
    if (bBirths) {
      ++n;
    } else if (n != 0) {
      --n;
    }
  }
}

std::vector<Record> Reporter::QuietGroups(const Stream &stream) {
  if (stream.bNewCollection) groups_.clear();
  std::set<uint16_t> withData;
  for (const Record &record : stream.records) {
    if (record.pGroup == nullptr || !record.bKnown || record.ulBid != 0 || IsTaskCode(record.pGroup->usCode)) continue;
    GroupNode &node = groups_[record.pGroup->usCode];
    node.pGroup = record.pGroup;
    if (record.type == RecordType::Death) node.bAlive = false;
    if (record.type == RecordType::Birth) node.bAlive = true;
    if (record.type != RecordType::Data) continue;
    // A log that began after the birth: alive from its first data record.
    node.bAlive = true;
    withData.insert(record.pGroup->usCode);
    for (const Value &value : record.values) {
      if (value.pCounter && MeasureOf(value.pCounter->ulKind) != Measure::Rate &&
          MeasureOf(value.pCounter->ulKind) != Measure::Percent)
        node.last[value.pCounter] = value;
    }
  }
  std::vector<Record> quiet;
  for (const auto &[usCode, node] : groups_) {
    if (!node.bAlive || withData.count(usCode) != 0) continue;
    Record record;
    record.pGroup = node.pGroup;
    for (const Counter &counter : node.pGroup->counters) {
      if (ValueBytes(counter.ulKind) == 0) continue;
      const Measure measure = MeasureOf(counter.ulKind);
      const auto it = node.last.find(&counter);
      const bool bChange = measure == Measure::Rate || measure == Measure::Percent;
      if (!bChange && it != node.last.end()) {
        // A level stands as last seen; a queue is as long as it was, and
        // nothing waited in it since.
        record.values.push_back(Value{&counter, measure == Measure::Level ? it->second.ulRaw : 0, it->second.ulLength});
      } else if (bChange || measure == Measure::Average) {
        // Nothing moved. A queue never seen to move held nothing: with a
        // request in it its counter grows by the time (an idle disk's
        // aqu-sz is 0).
        record.values.push_back(Value{&counter, 0, 0});
      }
    }
    quiet.push_back(std::move(record));
  }
  return quiet;
}

void Reporter::Prime(const std::vector<Node> &nodes) {
  for (const Node &node : nodes) {
    const Group *pGroup = catalog_.ByCode(node.usCode);
    if (pGroup == nullptr || IsTaskCode(node.usCode)) continue;
    if ((node.ulBid & 0xFFFFu) != 0) {
      ++instances_[node.usCode];
      continue;
    }
    GroupNode &group = groups_[node.usCode];
    group.pGroup = pGroup;
    group.bAlive = true;
  }
}

bool Reporter::Flush() {
  const bool bFlushed = std::fflush(pOut_) == 0;
  return bFlushed && !std::ferror(pOut_);
}

std::string JsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  char sz[8];
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Names are mostly printable ASCII, taken in runs: every value of every
    // stream carries its counter's name.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      size_t j = i + 1;
      while (j < text.size()) {
        const auto b = static_cast<unsigned char>(text[j]);
        if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
        ++j;
      }
      out.append(text.substr(i, j - i));
      i = j;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (size_t cb = (c < 0x20 || c == 0x7F) ? 0 : report_detail::Utf8Length(text, i); cb != 0) {
      out.append(text.substr(i, cb));
      i += cb;
    } else {
      // A control byte, or one that is not UTF-8: the byte as the code
      // point of its value, so that the line still parses and the byte can
      // be told.
      std::snprintf(sz, sizeof sz, "\\u%04x", c);
      out += sz;
      ++i;
    }
  }
  out += '"';
  return out;
}

// Made printable as the table makes it, so that another user's thread name
// can put no control byte into a terminal or a script that shows the
// file; then quoted as CSV quotes.
std::string CsvField(std::string_view text) {
  std::string shown = report_detail::Printable(text);
  if (shown.find_first_of(",\"") == std::string::npos) return shown;
  std::string out = "\"";
  for (char c : shown) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace kvt
