// The table for a person at a terminal, in the manner of vmstat and iostat:
// per stream a line with the time and the interval, then per group a line
// of column headers carrying the units and a row per node that changed,
// the busiest threads and processes only, and from the second stream on
// their births and deaths by name. Names are made printable first: a thread may call itself anything.
#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "columns.h"
#include "disks.h"
#include "format_internal.h"
#include "reading.h"

namespace kvt::report_detail {
namespace {

constexpr size_t kLabelWidth = 20;                // the row label's column
constexpr size_t kTaskLabelWidth = 31;            // "pid/tid name": two 7-digit ids and a 15-character name
constexpr size_t kMinColumn = 7;                  // room for "100.0" and "12.3M" under a short header
constexpr double kNegativeLevels = 4294901760.0;  // 2^32 - 65536: levels from here up are shown as -65536 to -1

// Characters of printable text: one per code point.
size_t Width(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Printable text cut to at most uWidth characters, never inside one.
std::string Cut(std::string_view text, size_t uWidth) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && n++ == uWidth) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

void PadLeft(std::string *pLine, std::string_view text, size_t uWidth) {
  const size_t n = Width(text);
  if (n < uWidth) pLine->append(uWidth - n, ' ');
  pLine->append(text);
}

void AddLabel(std::string *pLine, std::string_view printable, size_t uWidth) {
  const std::string label = Cut(printable, uWidth);
  pLine->append(label);
  pLine->append(uWidth - Width(label), ' ');
}

// Ends a line without the padding a label leaves when no column follows.
void EndLine(std::string *pText, std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  *pText += line;
  *pText += '\n';
}

// A rate or a level in a column: tenths while small, whole numbers up to
// a million, then three figures and a multiple.
std::string Scaled(double dValue) {
  char sz[64];
  const double dAbs = std::fabs(dValue);
  if (dAbs < 1000) {
    std::snprintf(sz, sizeof sz, "%.1f", dValue);
  } else if (dAbs < 1e6) {
    std::snprintf(sz, sizeof sz, "%.0f", dValue);
  } else {
    static const char kSuffix[] = "MGTPE";
    double dScaled = dValue / 1e6;
    size_t i = 0;
    // 999.96M would print as 1000.0M: move up before rounding does.
    while (std::fabs(dScaled) >= 999.95 && i + 1 < sizeof kSuffix - 1) dScaled /= 1000, ++i;
    std::snprintf(sz, sizeof sz, "%.1f%c", dScaled, kSuffix[i]);
  }
  return sz;
}

// A size in KiB as free -h shows it: the unit in the cell, three figures.
std::string HumanKiB(double dKiB) {
  static const char kUnit[] = "KMGTPE";
  char sz[64];
  size_t i = 0;
  while (std::fabs(dKiB) >= 1023.95 && i + 1 < sizeof kUnit - 1) dKiB /= 1024, ++i;
  std::snprintf(sz, sizeof sz, i == 0 ? "%.0f%ci" : "%.1f%ci", dKiB, kUnit[i]);
  return sz;
}

// A level of a counter named in KiB, which --human shows with its unit.
bool IsKiBLevel(const Counter &counter) {
  const std::string_view name = counter.name;
  return MeasureOf(counter.ulKind) == Measure::Level && name.size() > 4 && name.substr(name.size() - 4) == " KiB";
}

// bHuman shows a size in KiB with its unit.
std::string Cell(const Reading &reading, bool bHuman) {
  if (!reading.bValid || !std::isfinite(reading.dValue)) return "-";
  char sz[64];
  switch (reading.measure) {
    case Measure::Percent:
      std::snprintf(sz, sizeof sz, "%.1f", reading.dValue);
      return sz;
    case Measure::Average:
    case Measure::Wait:
      std::snprintf(sz, sizeof sz, "%.2f", reading.dValue);
      return sz;
    case Measure::Level:
      // A level is a whole number. The top of the 32-bit range holds small
      // negative levels in two's complement (a thread's nice).
      if (reading.dValue >= kNegativeLevels) {
        std::snprintf(sz, sizeof sz, "%.0f", reading.dValue - 4294967296.0);
        return sz;
      }
      // Whole, as vmstat shows KiB: a scaled level beside plain ones
      // under one unit would read as a different quantity.
      if (bHuman) return HumanKiB(reading.dValue);
      std::snprintf(sz, sizeof sz, "%.0f", reading.dValue);
      return sz;
    case Measure::Rate:
    case Measure::KiBRate:
      break;
  }
  return Scaled(reading.dValue);
}

// "reads/s", "busy%", "queue avg".
const char *HeaderUnit(Measure measure) { return measure == Measure::Average ? " avg" : UnitOf(measure); }

struct Column {
  const Counter *pCounter;
  size_t uValue;     // its value's place in a data record
  std::string name;  // as --columns names it
  std::string header;
  size_t uWidth;
  bool bHuman;  // a size in KiB shown with its unit
};

struct Row {
  std::string label;  // printable
  const Record *pRecord;
  std::vector<Reading> readings;  // one per value of the record
  double dTimers = 0;             // sums of its percentages and its rates: how busy it was
  double dRates = 0;
};

std::string TaskIds(const Record &record) { return std::to_string(record.ulPid) + "/" + std::to_string(record.ulTid); }

// Processors as the kernel and mpstat name them (instance 1 is cpu0),
// other instances by number.
std::string InstanceLabel(const Record &record) {
  if (!record.bKnown) return "?";
  const std::string processor = NodeName(record);
  return processor.empty() ? "#" + std::to_string(record.ulBid & 0xFFFFu) : processor;
}

class GroupBlock {
 public:
  GroupBlock(const Group &group, const Catalog &catalog, const ReportOptions &options, const Stream &stream,
             const std::vector<Record> &quiet, unsigned uInstances, bool bFirst, TableHeaders *pHeaders)
      : group_(group),
        catalog_(catalog),
        options_(options),
        stream_(stream),
        quiet_(quiet),
        bTask_(IsTaskCode(group.usCode)),
        bFirst_(bFirst),
        uInstances_(bTask_ ? 0 : uInstances),
        pHeaders_(options.uScreenLines != 0 ? pHeaders : nullptr) {}

  void Append(std::string *pText) {
    std::vector<const Record *> data, births, deaths;
    for (const std::vector<Record> *pRecords : {&stream_.records, &quiet_}) {
      for (const Record &record : *pRecords) {
        if (record.pGroup != &group_) continue;
        if (record.type == RecordType::Data) data.push_back(&record);
        if (record.type == RecordType::Birth) births.push_back(&record);
        if (record.type == RecordType::Death) deaths.push_back(&record);
      }
    }
    if (data.empty() && births.empty() && deaths.empty()) return;
    MakeColumns();
    AppendRows(pText, data);
    if (bFirst_) {
      AppendPresent(pText, births);
      return;
    }
    AppendLives(pText, births, '+');
    AppendLives(pText, deaths, '-');
  }

 private:
  void MakeColumns() {
    for (NamedColumn &column : GroupColumns(group_, &word_)) {
      const Counter *pCounter = column.pCounter;
      const bool bHuman = options_.bHuman && IsKiBLevel(*pCounter);
      std::string_view name = column.name;
      // With the unit in every cell the header need not repeat it.
      if (bHuman) name.remove_suffix(4);
      // A disk's counters under iostat's names for what they become.
      const char *pszIostat = IostatTitle(DiskCounterOf(group_, *pCounter));
      std::string header = pszIostat != nullptr ? std::string(pszIostat) : Printable(name);
      if (pszIostat == nullptr) header += HeaderUnit(MeasureOf(pCounter->ulKind));
      const size_t uWidth = std::max(Width(header), kMinColumn);
      columns_.push_back({pCounter, columns_.size(), std::move(column.name), std::move(header), uWidth, bHuman});
    }
  }

  // The columns to show, from all of them: those picked, or those that
  // matter most as far as the width allows. Threads are fitted as if their
  // labels were the widest there can be, so that the columns do not change
  // with the names of the busiest.
  void ChooseShown() {
    const size_t uLabel = bTask_ ? kTaskLabelWidth : labelWidth_;
    const size_t uRoom = options_.uWidth == 0 ? 0 : options_.uWidth > uLabel ? options_.uWidth - uLabel : 1;
    std::vector<std::string> names;
    std::vector<size_t> widths;
    for (const Column &column : columns_) {
      names.push_back(column.name);
      widths.push_back(column.uWidth);
    }
    std::vector<Column> shown;
    for (size_t i : ChooseColumns(group_.name, names, widths, uRoom, options_.columns)) shown.push_back(columns_[i]);
    columns_ = std::move(shown);
  }

  // dInstances divides the shares of a group's own row that are not a
  // processor's split of its time.
  Row MakeRow(const Record &record, std::string label, double dInstances = 1) const {
    Row row{std::move(label), &record, {}};
    ReadRecord(record, TicksOf(record, stream_.ulTicks), catalog_.ulTimerHz, dInstances, &row.readings);
    for (const Reading &reading : row.readings) {
      if (!reading.bValid) continue;
      if (reading.measure == Measure::Percent) row.dTimers += reading.dValue;
      if (reading.measure == Measure::Rate) row.dRates += reading.dValue;
    }
    return row;
  }

  void AppendRows(std::string *pText, const std::vector<const Record *> &data) {
    std::vector<Row> groupRows, instanceRows;
    for (const Record *pRecord : data) {
      if (pRecord->bKnown && pRecord->ulBid == 0) {
        groupRows.push_back(MakeRow(*pRecord, std::string(), uInstances_ ? uInstances_ : 1));
      } else if (bTask_) {
        instanceRows.push_back(MakeRow(*pRecord, TaskIds(*pRecord) + " " + Printable(pRecord->name)));
      } else if (options_.bInstances) {
        instanceRows.push_back(MakeRow(*pRecord, InstanceLabel(*pRecord)));
      }
    }
    size_t uMore = 0;
    if (bTask_) {
      std::stable_sort(instanceRows.begin(), instanceRows.end(), [](const Row &a, const Row &b) {
        return a.dTimers != b.dTimers ? a.dTimers > b.dTimers : a.dRates > b.dRates;
      });
      if (instanceRows.size() > options_.uTop) {
        uMore = instanceRows.size() - options_.uTop;
        instanceRows.resize(options_.uTop);
      }
    }
    if (groupRows.empty() && instanceRows.empty() && uMore == 0) return;

    const bool bAll = uInstances_ != 0 || !instanceRows.empty();
    // A group without instances (MEM) has one row, which needs no label:
    // vmstat shows none either.
    const std::string groupLabel = !word_.empty() ? Printable(word_) : bAll ? "all" : std::string();
    for (Row &row : groupRows) row.label = groupLabel;
    // A thread's whole name (the kernel keeps 15 characters) where it fits.
    if (bTask_) {
      for (const Row &row : instanceRows)
        labelWidth_ = std::max(labelWidth_, std::min(Width(row.label), kTaskLabelWidth));
    }
    // One line of the columns chosen: a row wrapped into blocks of its
    // own would repeat every name.
    ChooseShown();
    std::string header;
    AddLabel(&header, Printable(group_.name), labelWidth_);
    for (const Column &column : columns_) {
      header += ' ';
      PadLeft(&header, column.header, column.uWidth);
    }
    if (IsNew(header)) EndLine(pText, std::move(header));
    for (const Row &row : groupRows) AppendRow(pText, row);
    for (const Row &row : instanceRows) AppendRow(pText, row);
    if (uMore != 0) *pText += "  (" + std::to_string(uMore) + " more)\n";
  }

  // Whether the group's header is to be shown: always, unless on a
  // terminal, where it is shown when it differs from the one shown last (or
  // none was since the last screenful).
  bool IsNew(const std::string &header) const {
    if (pHeaders_ == nullptr) return true;
    pHeaders_->layout.push_back(group_.name);
    std::string &shown = pHeaders_->shown[group_.name];
    if (shown == header) return false;
    shown = header;
    return true;
  }

  void AppendRow(std::string *pText, const Row &row) const {
    std::string line;
    AddLabel(&line, row.label, labelWidth_);
    const std::vector<Value> &values = row.pRecord->values;
    for (const Column &column : columns_) {
      // The values come in the order of all the columns; a record cut
      // short by a damaged stream leaves the rest of its row blank.
      const Value *pValue = nullptr;
      if (column.uValue < values.size() && values[column.uValue].pCounter == column.pCounter) {
        pValue = &values[column.uValue];
      } else {
        for (const Value &value : values) {
          if (value.pCounter == column.pCounter) pValue = &value;
        }
      }
      line += ' ';
      PadLeft(&line, pValue ? Cell(row.readings[pValue - values.data()], column.bHuman) : std::string(), column.uWidth);
    }
    EndLine(pText, std::move(line));
  }

  // A collection's first stream announces every instance there is as born
  // (hundreds of threads): they are counted in one line, and births and
  // deaths are told from the next stream on.
  void AppendPresent(std::string *pText, const std::vector<const Record *> &births) const {
    size_t n = 0;
    for (const Record *pRecord : births) n += (pRecord->ulBid & 0xFFFFu) != 0;
    if (n == 0) return;
    *pText += "  " + Printable(group_.name) + ": " + std::to_string(n) + (n == 1 ? " instance" : " instances") +
              " at the start\n";
  }

  // Births (chSign '+') or deaths ('-'): threads and processes by name, at
  // most uTop of them, the rest counted; other instances counted in one
  // line. A group's own birth needs no line: its header says it is there.
  void AppendLives(std::string *pText, const std::vector<const Record *> &records, char chSign) const {
    const bool bBirth = chSign == '+';
    size_t uShown = 0, uMore = 0;
    const std::string group = Printable(group_.name);
    if (!bTask_) {
      size_t n = 0;
      for (const Record *pRecord : records) n += (pRecord->ulBid & 0xFFFFu) != 0;
      if (n == 0) return;
      *pText += "  ";
      *pText += chSign;
      *pText += ' ' + group + ": " + std::to_string(n) + (n == 1 ? " instance" : " instances") +
                (bBirth ? " born\n" : " ended\n");
      return;
    }
    for (const Record *pRecord : records) {
      std::string line = "  ";
      line += chSign;
      line += ' ';
      line += group;
      if ((pRecord->ulBid & 0xFFFFu) == 0) {
        continue;  // the group node itself
      } else if (uShown == options_.uTop) {
        ++uMore;
        continue;
      } else {
        ++uShown;
        line += ' ' + TaskIds(*pRecord) + " \"" + Printable(pRecord->name) + '"';
        if (bBirth && !pRecord->path.empty()) line += ' ' + Printable(pRecord->path);
        line += bBirth ? " (instance " + std::to_string(pRecord->ulBid & 0xFFFFu) + ")" : std::string(" ended");
      }
      EndLine(pText, std::move(line));
    }
    if (uMore != 0) {
      *pText += "  ";
      *pText += chSign;
      *pText += ' ' + std::to_string(uMore) + (bBirth ? " more birth" : " more death") + (uMore == 1 ? "\n" : "s\n");
    }
  }

  const Group &group_;
  const Catalog &catalog_;
  const ReportOptions &options_;
  const Stream &stream_;
  const std::vector<Record> &quiet_;
  const bool bTask_;
  const bool bFirst_;             // the run's or a collection's first stream
  const unsigned uInstances_;     // live instances of a group other than THD and FIL
  TableHeaders *const pHeaders_;  // null: a header in every stream
  std::string word_;              // the counters' common first word: the group row's label
  std::vector<Column> columns_;
  size_t labelWidth_ = kLabelWidth;  // wider for threads' whole names
};

std::string StreamLine(const Catalog &catalog, const StreamInfo &info, const Stream &stream) {
  char sz[128];
  std::string line;
  struct tm tmLocal {};
  // Only a time a clock can have is converted: the cast of anything else
  // is undefined. The date and the zone (TZ) come with it, as a recording
  // is read on another day and maybe in another zone.
  const bool bClock = info.dWallTime > 0 && info.dWallTime < 1e12;
  // Whole seconds of the time rounded to milliseconds, as JSON and CSV show it.
  const auto tSeconds = bClock ? static_cast<time_t>(std::llround(info.dWallTime * 1000) / 1000) : time_t{0};
  if (bClock && localtime_r(&tSeconds, &tmLocal) && std::strftime(sz, sizeof sz, "%Y-%m-%d %H:%M:%S %Z", &tmLocal)) {
    line = sz;
  } else {
    std::snprintf(sz, sizeof sz, "+%.2f s", info.dElapsed);
    line = sz;
  }
  std::snprintf(sz, sizeof sz, "  interval %.2f s  stream %llu", Seconds(stream.ulTicks, catalog.ulTimerHz),
                static_cast<unsigned long long>(info.ulIndex));
  line += sz;
  if (stream.bNewCollection) line += " (new collection)";
  return line;
}

}  // namespace

void AppendTable(std::string *pText, const Catalog &catalog, const ReportOptions &options, const StreamInfo &info,
                 const Stream &stream, const std::vector<Record> &quiet, const InstanceCounts &instances,
                 TableHeaders *pHeaders) {
  const bool bFirst = info.ulIndex == 1 || stream.bNewCollection;
  auto render = [&](std::string *pBlock) {
    pHeaders->layout.clear();
    EndLine(pBlock, StreamLine(catalog, info, stream));
    for (const Group &group : catalog.groups) {
      const auto it = instances.find(group.usCode);
      GroupBlock(group, catalog, options, stream, quiet, it == instances.end() ? 0 : it->second, bFirst, pHeaders)
          .Append(pBlock);
    }
    *pBlock += '\n';
  };
  const bool bTerminal = options.uScreenLines != 0;
  // A screenful since the headers were all shown: they come again, as
  // vmstat's do, so that one is always in sight.
  bool bAll = bTerminal && (pHeaders->shown.empty() || pHeaders->uLines >= options.uScreenLines);
  if (bAll) pHeaders->shown.clear();
  std::string block;
  render(&block);
  // Other groups with rows than in the stream before: a row without its
  // header would be read under the wrong one, so all are shown.
  if (bTerminal && !bAll && pHeaders->layout != pHeaders->layoutBefore) {
    bAll = true;
    pHeaders->shown.clear();
    block.clear();
    render(&block);
  }
  if (bAll) pHeaders->uLines = 0;
  pHeaders->layoutBefore = pHeaders->layout;
  pHeaders->uLines += static_cast<size_t>(std::count(block.begin(), block.end(), '\n'));
  *pText += block;
}

}  // namespace kvt::report_detail
