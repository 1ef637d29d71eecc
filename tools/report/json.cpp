// JSON lines: one object per stream on one line, every record in stream
// order with its raw values beside their readings, for programs to read.
// A share is of one processor: a group's own row is its instances' mean.
// Keys a stream does not have are left out; readings of an interval of no
// ticks are null.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "format_internal.h"
#include "reading.h"

namespace kvt::report_detail {
namespace {

// Writes the key without escaping, so callers must pass plain literals with no quote or backslash
// in them.
void Key(std::string *pText, const char *pszKey) {
  *pText += '"';
  *pText += pszKey;
  *pText += "\":";
}

// Like the other Field writers, leaves a comma after its value; Close takes the last one away.
// Narrower unsigned arguments such as pids widen to this overload.
void Field(std::string *pText, const char *pszKey, uint64_t ullValue) {
  Key(pText, pszKey);
  *pText += std::to_string(ullValue);
  *pText += ',';
}

void Field(std::string *pText, const char *pszKey, std::string_view text) {
  Key(pText, pszKey);
  *pText += JsonString(text);
  *pText += ',';
}

// The key is written even without a reading: an invalid one, a NaN or an infinity becomes null, so
// a program can tell no reading from 0.
void FieldNumber(std::string *pText, const char *pszKey, double dValue, bool bValid) {
  Key(pText, pszKey);
  const std::string number = bValid ? Number(dValue) : std::string();
  *pText += number.empty() ? "null" : number;
  *pText += ',';
}

// The object or array just written ends with a comma that does not belong.
void Close(std::string *pText, char chClose) {
  // An array with no elements ends in its opening bracket, not a comma, and stays "[]". A comma
  // inside a name cannot be hit, as strings end with their quote.
  if (!pText->empty() && pText->back() == ',') pText->pop_back();
  *pText += chClose;
}

// True only with a group present, so code behind this test may dereference pGroup.
bool IsTask(const Record &record) { return record.pGroup && IsTaskCode(record.pGroup->usCode); }

void AppendTaskIds(std::string *pText, const Record &record) {
  Field(pText, "pid", record.ulPid);
  Field(pText, "tid", record.ulTid);
  Field(pText, "name", record.name);
}

// The key of the reading names its unit and depends on its measure, while counter, kind and raw
// are there for every value. A value without a counter gets an empty name and kind 0.
void AppendValue(std::string *pText, const Value &value, const Reading &reading) {
  const uint32_t ulKind = value.pCounter ? value.pCounter->ulKind : 0;
  *pText += '{';
  Field(pText, "counter", value.pCounter ? std::string_view(value.pCounter->name) : std::string_view());
  Field(pText, "kind", ulKind);
  Field(pText, "raw", value.ulRaw);
  switch (reading.measure) {
    case Measure::Rate:
      FieldNumber(pText, "per_s", reading.dValue, reading.bValid);
      break;
    case Measure::KiBRate:
      FieldNumber(pText, "kB_per_s", reading.dValue, reading.bValid);
      break;
    case Measure::Wait:
      FieldNumber(pText, "await_ms", reading.dValue, reading.bValid);
      break;
    case Measure::Percent:
      FieldNumber(pText, "percent", reading.dValue, reading.bValid);
      break;
    case Measure::Average:
      Field(pText, "length", value.ulLength);
      FieldNumber(pText, "avg", reading.dValue, reading.bValid);
      break;
    case Measure::Level:
      FieldNumber(pText, "level", reading.dValue, reading.bValid);
      break;
  }
  Close(pText, '}');
  *pText += ',';
}

void AppendRecord(std::string *pText, const Record &record, uint32_t ulTicks, uint32_t ulHz, double dDivisor) {
  *pText += '{';
  const std::string_view group = record.pGroup ? std::string_view(record.pGroup->name) : std::string_view();
  switch (record.type) {
    case RecordType::Birth:
    case RecordType::Death:
      Field(pText, "type", record.type == RecordType::Birth ? "birth" : "death");
      Field(pText, "group", group);
      // The low 16 bits of the bid are the instance, 0 being the group's own node: a CPU record
      // with bid 2 has instance 2 and the name "cpu1".
      Field(pText, "instance", record.ulBid & 0xFFFFu);
      if (const std::string node = NodeName(record); !node.empty()) Field(pText, "name", node);
      Field(pText, "bid", record.ulBid);
      if (IsTask(record)) {
        AppendTaskIds(pText, record);
        if (record.type == RecordType::Birth && record.pGroup->usCode == KVT_GROUP_FIL)
          Field(pText, "path", record.path);
      }
      break;
    case RecordType::Data:
      Field(pText, "type", "data");
      Field(pText, "group", group);
      if (record.bKnown) {
        Field(pText, "instance", record.ulBid & 0xFFFFu);
        if (const std::string node = NodeName(record); !node.empty()) Field(pText, "name", node);
      } else {
        // null rather than 0, which would pass for the group's own row.
        Key(pText, "instance");
        *pText += "null,";
      }
      Field(pText, "form", record.form == Form::Absolute ? "absolute" : "difference");
      if (record.bSpans) {
        Key(pText, "spans");
        *pText += "true,";
      }
      if (IsTask(record)) {
        // Births and deaths carry the bid for every group, data records only for tasks.
        Field(pText, "bid", record.ulBid);
        AppendTaskIds(pText, record);
      }
      Key(pText, "values");
      *pText += '[';
      std::vector<Reading> readings;
      ReadRecord(record, TicksOf(record, ulTicks), ulHz, dDivisor, &readings);
      // Pairs values and readings by index, so ReadRecord has to leave one reading for each value,
      // in the same order.
      for (size_t i = 0; i < record.values.size(); ++i) AppendValue(pText, record.values[i], readings[i]);
      Close(pText, ']');
      *pText += ',';
      break;
  }
  Close(pText, '}');
  *pText += ',';
}

}  // namespace

void AppendJson(std::string *pText, const Catalog &catalog, const StreamInfo &info, const Stream &stream,
                const std::vector<Record> &quiet, const InstanceCounts &instances) {
  *pText += '{';
  Field(pText, "stream", info.ulIndex);
  // Goes through Number's 6 significant digits: 12345.678 comes out as 12345.7.
  FieldNumber(pText, "elapsed_s", info.dElapsed, true);
  // The Unix time, and beside it the same moment in local time with its
  // offset; both left out when not known (a trace log).
  long long llMs = 0;
  // llMs is set only when the text is not empty, so it is read only inside this branch.
  if (const std::string iso = IsoTime(info.dWallTime, &llMs); !iso.empty()) {
    char sz[64];
    // Built from whole milliseconds because Number would drop the fraction of so large a value.
    // The padding matters: 5 ms past the second is ".005", not ".5".
    std::snprintf(sz, sizeof sz, "%lld.%03lld", llMs / 1000, llMs % 1000);
    Key(pText, "time");
    *pText += sz;
    *pText += ',';
    Field(pText, "time_iso", iso);
  }
  // Offset 0 is a real place and is written; the test comes before the cast, which would turn -1
  // into 18446744073709551615.
  if (info.llFileOffset >= 0) Field(pText, "offset", static_cast<uint64_t>(info.llFileOffset));
  Field(pText, "length", stream.ulLength);
  Field(pText, "ticks", stream.ulTicks);
  FieldNumber(pText, "interval_s", Seconds(stream.ulTicks, catalog.ulTimerHz), true);
  if (stream.bNewCollection) {
    Key(pText, "new_collection");
    *pText += "true,";
  }
  Key(pText, "records");
  *pText += '[';
  for (const std::vector<Record> *pRecords : {&stream.records, &quiet}) {
    // The divisor is chosen per record: with four live CPU instances the group's own data row gets
    // 4 and each processor's row 1.
    for (const Record &record : *pRecords)
      AppendRecord(pText, record, stream.ulTicks, catalog.ulTimerHz, SharesDivisor(record, instances));
  }
  // The newline added after this is the only one in the object, since JsonString escapes those in
  // names; readers can split on it.
  Close(pText, ']');
  *pText += "}\n";
}

}  // namespace kvt::report_detail
