// CSV: one row per value and one per birth or death, every row with the
// same columns, for a spreadsheet or a script. A reading that has no value
// (an interval of no ticks) leaves its cell empty. A share is of one
// processor: a group's own row is its instances' mean, its raw the sum.
#include <string>
#include <vector>

#include "format_internal.h"
#include "reading.h"

namespace kvt::report_detail {
namespace {

// The cells every row of a record starts with: stream to name.
std::string Lead(const StreamInfo &info, const Record &record, const char *pszType) {
  std::string lead = std::to_string(info.ulIndex);
  lead += ',';
  lead += Number(info.dElapsed);
  lead += ',';
  lead += pszType;
  lead += ',';
  if (record.pGroup) lead += CsvField(record.pGroup->name);
  lead += ',';
  if (record.type != RecordType::Data || record.bKnown) lead += std::to_string(record.ulBid & 0xFFFFu);
  lead += ',';
  if (record.pGroup && IsTaskCode(record.pGroup->usCode)) {
    lead += std::to_string(record.ulPid);
    lead += ',';
    lead += std::to_string(record.ulTid);
    lead += ',';
    lead += CsvField(record.name);
  } else {
    lead += ",,";
    lead += NodeName(record);
  }
  return lead;
}

void AppendRecord(std::string *pText, const Catalog &catalog, const StreamInfo &info, const Stream &stream,
                  const Record &record, const InstanceCounts &instances) {
  // The last column, so that the columns before keep their places: the
  // local time with its offset, empty when not known (a trace log).
  const std::string time = IsoTime(info.dWallTime);
  if (record.type != RecordType::Data) {
    *pText += Lead(info, record, record.type == RecordType::Birth ? "birth" : "death");
    *pText += ",,,,,,,";
    *pText += time;
    *pText += '\n';
    return;
  }
  const std::string lead = Lead(info, record, "data");
  std::vector<Reading> readings;
  ReadRecord(record, TicksOf(record, stream.ulTicks), catalog.ulTimerHz, SharesDivisor(record, instances), &readings);
  for (size_t i = 0; i < record.values.size(); ++i) {
    const Value &value = record.values[i];
    const Reading &reading = readings[i];
    *pText += lead;
    *pText += ',';
    if (value.pCounter) *pText += CsvField(value.pCounter->name);
    *pText += ',';
    *pText += std::to_string(value.pCounter ? value.pCounter->ulKind : 0);
    *pText += ',';
    *pText += std::to_string(value.ulRaw);
    *pText += ',';
    if (reading.measure == Measure::Average) *pText += std::to_string(value.ulLength);
    *pText += ',';
    if (reading.bValid) *pText += Number(reading.dValue);
    *pText += ',';
    *pText += UnitOf(reading.measure);
    *pText += ',';
    *pText += time;
    *pText += '\n';
  }
}

}  // namespace

void AppendCsvHeader(std::string *pText) {
  *pText += "stream,elapsed_s,type,group,instance,pid,tid,name,counter,kind,raw,length,value,unit,time\n";
}

void AppendCsv(std::string *pText, const Catalog &catalog, const StreamInfo &info, const Stream &stream,
               const std::vector<Record> &quiet, const InstanceCounts &instances) {
  for (const Record &record : stream.records) AppendRecord(pText, catalog, info, stream, record, instances);
  for (const Record &record : quiet) AppendRecord(pText, catalog, info, stream, record, instances);
}

}  // namespace kvt::report_detail
