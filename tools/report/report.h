// Showing decoded streams to people and to programs: a live table in the
// manner of vmstat and iostat, JSON lines (one object per stream) or CSV.
// kvtmon and kvtdump print through the same Reporter, so a log and a live
// collection read alike.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "catalog.h"
#include "stream.h"

namespace kvt {

enum class Format { Table, Json, Csv };

// "table", "json" or "csv", in any case; false for anything else.
bool ParseFormat(std::string_view text, Format *pFormat);

struct ReportOptions {
  Format format = Format::Table;
  // The record codes of the groups to show; empty: every group.
  std::vector<uint16_t> groups;
  bool bInstances = false;  // table: a row for every instance of CPU and the like, not only the group's
  unsigned uTop = 10;       // table: the busiest THD and FIL instances shown per stream (0: none)
  // table: lines of at most this many characters, of the columns that
  // matter most (columns.h); 0: every column.
  unsigned uWidth = 0;
  // table: the columns named (--columns, columns.h): a group that has any
  // of them shows those alone, in this order, whatever uWidth.
  std::vector<std::string> columns;
  // table on a terminal: its height. A group's header line is shown again
  // only when it changes or after this many lines (0: in every stream).
  unsigned uScreenLines = 0;
  bool bHuman = false;  // table: sizes in KiB with their unit in every cell (1.6Mi), not whole KiB
};

// The table's header lines as last shown, per group; the groups that had
// rows in this stream and in the one before; the lines written since the
// headers were all shown.
struct TableHeaders {
  std::map<std::string, std::string> shown;
  std::vector<std::string> layout, layoutBefore;
  size_t uLines = 0;
};

// Where a stream stands in the run.
struct StreamInfo {
  uint64_t ulIndex = 0;       // 1, 2, ... in the run
  double dElapsed = 0;        // seconds from the first stream's start to this one's stamp (sum of intervals)
  double dWallTime = 0;       // Unix time when it was read, 0 when not known (a log)
  int64_t llFileOffset = -1;  // its offset in a log, -1 for a live stream
};

class Reporter {
 public:
  Reporter(const Catalog &catalog, const ReportOptions &options, FILE *pOut);

  // One decoded stream. Table: a block headed by the time and the interval,
  // then per group a header line of its counters with their units and a
  // row per node that changed. In every format a share is of one
  // processor (0-100, as mpstat shows it): a group's own row, which sums
  // its instances, is divided by the instances alive;
  // births and deaths of THD and FIL instances as lines with their names,
  // of other instances as a count, from the second stream on (the run's or
  // a collection's first counts each group's instances). JSON: one line holding one object. CSV: its
  // rows (the header row comes before the first stream).
  void Report(const StreamInfo &info, const Stream &stream);

  // Flushes the output; false when writing failed (a closed pipe, a full disk).
  bool Flush();

  // Nodes alive before the first stream (an archive's later part lists
  // them): as if their births had been seen, their groups are alive and
  // their instances counted.
  void Prime(const std::vector<Node> &nodes);

 private:
  // Before a stream (bBirths) its births count, after it its deaths.
  void CountInstances(const Stream &stream, bool bBirths);
  // For each live group other than THD and FIL of which the stream holds
  // no data record (nothing moved): a record of zero rates and shares and
  // the levels last seen, so that a group asked for shows in every stream.
  std::vector<Record> QuietGroups(const Stream &stream);

  struct GroupNode {
    const Group *pGroup = nullptr;
    bool bAlive = false;
    std::map<const Counter *, Value> last;  // levels and queues as last seen
  };

  const Catalog &catalog_;
  ReportOptions options_;
  FILE *pOut_;
  bool bHeaderDone_ = false;
  TableHeaders headers_;  // with uScreenLines
  // Live instances per record code of groups other than THD and FIL, from
  // the births and deaths seen: such a group's own row (CPU's, the sum of
  // its processors) is shown per instance.
  std::map<uint16_t, unsigned> instances_;
  // Group nodes by record code, from their births, data and deaths.
  std::map<uint16_t, GroupNode> groups_;
};

// The JSON text of a string, with its quotes.
std::string JsonString(std::string_view text);
// A CSV field: control bytes and bytes that are not UTF-8 as \xNN (as the
// table shows them), then quoted when it holds a comma or a quote.
std::string CsvField(std::string_view text);

}  // namespace kvt
