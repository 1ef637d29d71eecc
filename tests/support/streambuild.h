// Building delta streams and logs byte by byte for the decoder's tests, its
// fuzz target and the decode benchmark, and a catalogue of groups of every
// counter kind to read them with.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "catalog.h"
#include "kvtstream.h"
#include "lebytes.h"

namespace kvtbuild {

using Bytes = std::vector<uint8_t>;

using kvttest::Put16;
using kvttest::Put32;
inline void Set32(Bytes &v, size_t off, uint32_t ul) {
  for (int i = 0; i < 4; ++i) v[off + i] = static_cast<uint8_t>(ul >> (8 * i));
}

// One stream: records appended in order; Bytes() adds the end marker and
// writes the length word.
class StreamBuilder {
 public:
  explicit StreamBuilder(uint32_t ulTicks = 1000000) {
    Put32(v_, 0);
    Put32(v_, ulTicks);
  }
  // A group node's birth (bid 0), or an instance's of a group other than THD/FIL.
  StreamBuilder &Birth(uint16_t usCode, uint32_t ulBid = 0) {
    Put16(v_, KVT_REC_BIRTH);
    Put16(v_, usCode);
    Put32(v_, ulBid);
    return *this;
  }
  // A THD (4) or FIL (6) instance's birth with its name area.
  StreamBuilder &TaskBirth(uint16_t usCode, uint32_t ulBid, const std::string &name, uint32_t ulPid, uint32_t ulTid,
                           const std::string &path = "") {
    Bytes area;
    if (!name.empty()) {
      area.insert(area.end(), name.begin(), name.end());
      area.push_back(0);
    }
    Put32(area, ulPid);
    Put32(area, ulTid);
    if (usCode == KVT_GROUP_FIL && !path.empty()) {
      area.insert(area.end(), path.begin(), path.end());
      area.push_back(0);
    }
    area.push_back(0);
    Birth(usCode, ulBid);
    Put32(v_, static_cast<uint32_t>(area.size()));
    v_.insert(v_.end(), area.begin(), area.end());
    return *this;
  }
  // A data record of a group other than THD/FIL: the code and the ULONGs
  // of its values (a queue counter takes two).
  StreamBuilder &Data(uint16_t usCode, std::initializer_list<uint32_t> values) {
    return Data(usCode, std::vector<uint32_t>(values));
  }
  StreamBuilder &Data(uint16_t usCode, const std::vector<uint32_t> &values) {
    Put16(v_, usCode);
    for (uint32_t ul : values) Put32(v_, ul);
    return *this;
  }
  StreamBuilder &TaskData(uint16_t usCode, uint32_t ulBid, uint32_t ulPid, uint32_t ulTid,
                          std::initializer_list<uint32_t> values) {
    return TaskData(usCode, ulBid, ulPid, ulTid, std::vector<uint32_t>(values));
  }
  StreamBuilder &TaskData(uint16_t usCode, uint32_t ulBid, uint32_t ulPid, uint32_t ulTid,
                          const std::vector<uint32_t> &values) {
    Put16(v_, usCode);
    Put32(v_, ulBid);
    Put32(v_, ulPid);
    Put32(v_, ulTid);
    for (uint32_t ul : values) Put32(v_, ul);
    return *this;
  }
  StreamBuilder &Death(uint16_t usCode, uint32_t ulBid, uint32_t ulPid = 0, uint32_t ulTid = 0) {
    Put16(v_, KVT_REC_DEATH);
    Put16(v_, usCode);
    Put32(v_, ulBid);
    Put32(v_, ulPid);
    Put32(v_, ulTid);
    return *this;
  }
  // Bytes as they are, for damaged streams.
  StreamBuilder &Raw(const Bytes &bytes) {
    v_.insert(v_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  size_t Size() const { return v_.size(); }  // so far, without the end marker

  Bytes Build() const {
    Bytes v = v_;
    Put16(v, KVT_REC_END);
    Set32(v, 0, static_cast<uint32_t>(v.size()));
    return v;
  }

 private:
  Bytes v_;
};

// Streams back to back, as a trace log holds them.
inline Bytes Log(std::initializer_list<Bytes> streams) {
  Bytes v;
  for (const Bytes &s : streams) v.insert(v.end(), s.begin(), s.end());
  return v;
}

inline uint32_t Bid(uint16_t usGroup, uint16_t usInstance) { return uint32_t(usGroup) << 16 | usInstance; }

// Groups of every kind, as the tests' streams are laid out:
//   CPU (3, group 1):      user kind 1, idle kind 9                  -> 2 ULONGs
//   THD (4, group 4):      cpu time kind 1, switches kind 0           -> 2 ULONGs
//   MEM (5, group 2):      free kind 6, faults kind 0, squares kind 3,
//                          committed kind 8, odd kind 5              -> 3 ULONGs
//   FIL (6, group 5):      reads kind 0, bytes kind 0                -> 2 ULONGs
//   DISK 01 (15, group 3): reads kind 0, queue kind 2, bulk kind 4,
//                          state kind 7, future kind 12              -> 5 ULONGs (queue takes 2)
//   NETWKST (55, group 6): packets kind 0                            -> 1 ULONG
inline kvt::Catalog TestCatalog() {
  kvt::Catalog c;
  c.ulTimerHz = 1000000;
  c.Add({0, 1, "CPU", {{"user", 1, 8}, {"idle", 9, 8}}, 0});
  c.Add({0, 4, "THD", {{"cpu time", 1, 8}, {"switches", 0, 4}}, 0});
  c.Add({0, 2, "MEM", {{"free", 6, 4}, {"faults", 0, 4}, {"squares", 3, 4}, {"committed", 8, 4}, {"odd", 5, 4}}, 0});
  c.Add({0, 5, "FIL", {{"reads", 0, 4}, {"bytes", 0, 4}}, 0});
  c.Add({0, 3, "DISK 01", {{"reads", 0, 4}, {"queue", 2, 12}, {"bulk", 4, 8}, {"state", 7, 8}, {"future", 12, 4}}, 0});
  c.Add({0, 6, "NETWKST", {{"packets", 0, 4}}, 0});
  return c;
}

}  // namespace kvtbuild
