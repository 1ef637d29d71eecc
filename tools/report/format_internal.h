// What the three formats of the Reporter share inside the library: the
// writers of one stream's text, the number format of JSON and CSV, and the
// UTF-8 check that keeps every name printable and every JSON line valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "report.h"

namespace kvt::report_detail {

// A reading for a program: up to 6 significant digits, whole numbers from a
// million up (so a large rate keeps its digits and never shows an
// exponent). Empty for NaN and infinities, which neither JSON nor a
// spreadsheet takes.
std::string Number(double dValue);

// Control bytes and bytes that are not UTF-8 as \xNN, so that a name can
// neither move a terminal's cursor nor break a line or a column: the table
// and CSV show names so.
std::string Printable(std::string_view text);

// The length of the valid UTF-8 sequence at text[i] (1 for ASCII), or 0
// when the byte there starts none: a stray continuation byte, an overlong
// form, a surrogate, a code point past U+10FFFF or a cut sequence.
size_t Utf8Length(std::string_view text, size_t i);

// A wall-clock time (Unix seconds) in local time as TZ gives it, ISO 8601
// with milliseconds and the offset ("2026-12-24T21:44:15.214+01:00");
// empty for 0 (not known) or a time no clock can have. *pllMs: the same
// time in whole milliseconds, so that the Unix time beside it agrees.
std::string IsoTime(double dWall, long long *pllMs = nullptr);

// Live instances per record code of the groups other than THD and FIL,
// this stream's births counted and its deaths not yet taken off.
using InstanceCounts = std::map<uint16_t, unsigned>;

// What a share of a record is divided by so that every format reads it as
// mpstat does, a share of one processor: a group's own row (CPU's, the sum
// of its processors) by its live instances, any other record by 1.
double SharesDivisor(const Record &record, const InstanceCounts &instances);

// A node's name as the kernel gives it: a processor's ("cpu0" for CPU's
// instance 1) or a disk's device ("vda" for its "DISK nn"), empty for any
// other record: the table's label and the name of JSON and CSV.
std::string NodeName(const Record &record);

// Each appends one stream's whole text to *pText. quiet: a data record of
// nothing moved for each live group the stream holds none of (a group
// asked for does not vanish when idle), after the stream's own records.
void AppendJson(std::string *pText, const Catalog &catalog, const StreamInfo &info, const Stream &stream,
                const std::vector<Record> &quiet, const InstanceCounts &instances);
void AppendCsvHeader(std::string *pText);
void AppendCsv(std::string *pText, const Catalog &catalog, const StreamInfo &info, const Stream &stream,
               const std::vector<Record> &quiet, const InstanceCounts &instances);
// instances: live instances per record code of the groups other than THD
// and FIL, this stream's births counted and its deaths not yet taken off.
// *pHeaders: the headers shown before, used and kept with uScreenLines.
void AppendTable(std::string *pText, const Catalog &catalog, const ReportOptions &options, const StreamInfo &info,
                 const Stream &stream, const std::vector<Record> &quiet, const InstanceCounts &instances,
                 TableHeaders *pHeaders);

}  // namespace kvt::report_detail
