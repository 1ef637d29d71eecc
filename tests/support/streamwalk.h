// The records of a delta stream, for the tests that look inside one: each
// record's kind, ids, name area and values, every length held against the
// stream's bytes before it is followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "kvtcoding.h"
#include "kvtstream.h"

namespace kvttest {

// One record as the walk found it.
struct StreamRecord {
  size_t at = 0;         // its offset in the stream
  uint16_t usCode = 0;   // KVT_REC_BIRTH, KVT_REC_DEATH, or the group ordinal that opens a data record
  uint16_t usGroup = 0;  // the group ordinal, of every kind of record
  uint32_t ulBid = 0;    // births, deaths, and THD and FIL data
  uint32_t ulPid = 0;    // deaths, and THD and FIL data
  uint32_t ulTid = 0;
  std::vector<uint8_t> area;     // a THD or FIL birth's name area
  std::vector<uint32_t> values;  // a data record's ULONGs
  bool operator==(const StreamRecord &) const = default;
};

// How a test's failure shows a record.
inline void PrintTo(const StreamRecord &r, std::ostream *pos) {
  static const char kHex[] = "0123456789abcdef";
  *pos << "{+" << r.at << " code " << r.usCode << " group " << r.usGroup << " bid " << r.ulBid << " pid " << r.ulPid
       << " tid " << r.ulTid << " area ";
  for (uint8_t b : r.area) *pos << kHex[b >> 4] << kHex[b & 15];
  *pos << " values";
  for (uint32_t ul : r.values) *pos << " " << ul;
  *pos << "}";
}

struct StreamRecords {
  uint32_t ulLen = 0;                 // the length word
  uint32_t ulTicks = 0;               // the interval's ticks
  std::vector<StreamRecord> records;  // in stream order, up to a fault
  std::string fault;                  // empty when the length word, the records and the end marker fill the stream
};

// The ULONGs a data record of a group carries after its ordinal (and, for
// THD and FIL, their ids): the stream does not say, the test knows. A group
// the test does not expect answers kNoSuchGroup.
inline constexpr size_t kNoSuchGroup = SIZE_MAX;
using ValueCount = std::function<size_t(uint16_t usGroup)>;

inline bool IsTaskGroup(uint16_t usGroup) { return usGroup == KVT_GROUP_THD || usGroup == KVT_GROUP_FIL; }

// Whether cb bytes from at lie inside s; else *pFault says what ran past.
inline bool StreamHolds(const std::vector<uint8_t> &s, size_t at, size_t cb, const std::string &what,
                        std::string *pFault) {
  if (at <= s.size() && cb <= s.size() - at) return true;
  *pFault = what + " at +" + std::to_string(at) + " needs " + std::to_string(cb) + " bytes, " +
            std::to_string(at < s.size() ? s.size() - at : 0) + " left";
  return false;
}

// A birth or death at pRec->at; its length, or 0 on a fault.
inline size_t ReadLifeRecord(const std::vector<uint8_t> &s, StreamRecord *pRec, std::string *pFault) {
  const size_t at = pRec->at;
  const bool bBirth = pRec->usCode == KVT_REC_BIRTH;
  const char *pszWhat = bBirth ? "a birth" : "a death";
  if (!StreamHolds(s, at, bBirth ? KVT_BIRTH_LEN : KVT_DEATH_LEN, pszWhat, pFault)) return 0;
  pRec->usGroup = GetLe16(&s[at + 2]);
  pRec->ulBid = GetLe32(&s[at + 4]);
  if (!bBirth) {
    pRec->ulPid = GetLe32(&s[at + 8]);
    pRec->ulTid = GetLe32(&s[at + 12]);
    return KVT_DEATH_LEN;
  }
  if (!IsTaskGroup(pRec->usGroup)) return KVT_BIRTH_LEN;
  const std::string what = "a birth of group " + std::to_string(pRec->usGroup);
  if (!StreamHolds(s, at + KVT_BIRTH_LEN, KVT_NAME_AREA_LEN_LEN, what, pFault)) return 0;
  uint32_t cbArea = GetLe32(&s[at + KVT_BIRTH_LEN]);
  size_t oArea = at + KVT_BIRTH_LEN + KVT_NAME_AREA_LEN_LEN;
  if (!StreamHolds(s, oArea, cbArea, what + "'s name area", pFault)) return 0;
  pRec->area.assign(s.begin() + oArea, s.begin() + oArea + cbArea);
  return KVT_BIRTH_LEN + KVT_NAME_AREA_LEN_LEN + cbArea;
}

// A data record at pRec->at; its length, or 0 on a fault.
inline size_t ReadDataRecord(const std::vector<uint8_t> &s, const ValueCount &valueCount, StreamRecord *pRec,
                             std::string *pFault) {
  const size_t at = pRec->at;
  pRec->usGroup = pRec->usCode;
  size_t cValues = valueCount(pRec->usGroup);
  const std::string what = "a data record of group " + std::to_string(pRec->usGroup);
  if (cValues == kNoSuchGroup) {
    *pFault = what + " at +" + std::to_string(at) + ": not a group this stream should hold";
    return 0;
  }
  size_t cbIds = IsTaskGroup(pRec->usGroup) ? KVT_TASK_IDS_LEN : 0;
  size_t cb = cValues > s.size() ? SIZE_MAX : KVT_DATA_CODE_LEN + cbIds + 4 * cValues;
  if (!StreamHolds(s, at, cb, what, pFault)) return 0;
  size_t off = at + KVT_DATA_CODE_LEN;
  if (cbIds != 0) {
    pRec->ulBid = GetLe32(&s[off]);
    pRec->ulPid = GetLe32(&s[off + 4]);
    pRec->ulTid = GetLe32(&s[off + 8]);
    off += cbIds;
  }
  for (size_t i = 0; i < cValues; ++i) pRec->values.push_back(GetLe32(&s[off + 4 * i]));
  return cb;
}

// Walks stream s: the length word must be its size, and the end marker its
// last two bytes.
inline StreamRecords WalkStream(const std::vector<uint8_t> &s, const ValueCount &valueCount) {
  StreamRecords w;
  if (s.size() < KVT_MIN_STREAM) {
    w.fault = "a stream of " + std::to_string(s.size()) + " bytes is shorter than its header and end marker";
    return w;
  }
  w.ulLen = GetLe32(&s[0]);
  w.ulTicks = GetLe32(&s[4]);
  if (w.ulLen != s.size()) {
    w.fault = "the length word says " + std::to_string(w.ulLen) + " of a stream of " + std::to_string(s.size());
    return w;
  }
  for (size_t at = KVT_STREAM_HDR_LEN;;) {
    if (!StreamHolds(s, at, KVT_END_LEN, "a record or the end marker", &w.fault)) return w;
    StreamRecord r;
    r.at = at;
    r.usCode = GetLe16(&s[at]);
    if (r.usCode == KVT_REC_END) {
      if (at + KVT_END_LEN != s.size())
        w.fault = "the end marker at +" + std::to_string(at) + " is not the stream's last two bytes";
      return w;
    }
    bool bLife = r.usCode == KVT_REC_BIRTH || r.usCode == KVT_REC_DEATH;
    size_t cb = bLife ? ReadLifeRecord(s, &r, &w.fault) : ReadDataRecord(s, valueCount, &r, &w.fault);
    if (cb == 0) return w;
    w.records.push_back(std::move(r));
    at += cb;
  }
}

}  // namespace kvttest
