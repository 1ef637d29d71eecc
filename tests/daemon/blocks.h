// Test-side builders of the counter facility's records for the daemon's unit
// tests: text blocks with entries and names, data blocks with counters, queue
// records, all little-endian; exact-size heap copies for what the daemon owns.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lebytes.h"
#include "os2kvt.h"
#include "textblock.h"

namespace kvtblk {

using Bytes = std::vector<BYTE>;

using kvttest::Put16;
using kvttest::Put32;

// A 64-bit timer value as the facility stores it: low word, then high word.
inline void Put64(Bytes &b, ULONG ulLo, ULONG ulHi) {
  Put32(b, ulLo);
  Put32(b, ulHi);
}

// The bytes of s and, unless bNul is false, its NUL.
inline void PutStr(Bytes &b, const std::string &s, bool bNul = true) {
  b.insert(b.end(), s.begin(), s.end());
  if (bNul) b.push_back(0);
}

inline void Set32(BYTE *p, ULONG ul) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(ul >> (8 * i));
}

inline ULONG Get32(const BYTE *p) {
  return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
         static_cast<ULONG>(p[3]) << 24;
}

// Consecutive 32-bit words: the usual shape of a counter area.
inline Bytes Words(const std::vector<ULONG> &v) {
  Bytes b;
  for (ULONG ul : v) Put32(b, ul);
  return b;
}

inline ULONG Bid(USHORT usGroup, USHORT usInstance) { return static_cast<ULONG>(usGroup) << 16 | usInstance; }

// One text-block entry: a counter's kind and size, or an instance value in
// ulFlags; the name may be empty (it is then a lone NUL inside the block).
using Entry = kvttest::TextEntry;

// A text block: the 48-byte header, the entry array right behind it, then
// the group name and the entry names, each with its NUL.
inline Bytes TextBlock(USHORT usGroup, USHORT usInstance, const std::string &groupName,
                       const std::vector<Entry> &entries) {
  return kvttest::BuildTextBlock(usGroup, usInstance, groupName, entries);
}

// A data block: header (ulTotLen, the id, ulReserved0) and the counters.
inline Bytes DataBlock(USHORT usGroup, USHORT usInstance, const Bytes &counters, ULONG ulReserved0 = 0) {
  Bytes b;
  Put32(b, static_cast<ULONG>(DBH_LEN + counters.size()));
  Put16(b, usInstance);
  Put16(b, usGroup);
  Put32(b, ulReserved0);
  for (int i = 0; i < 3; ++i) Put32(b, 0);
  b.insert(b.end(), counters.begin(), counters.end());
  return b;
}

// A queue record: the 20-byte preamble and its body (a birth's text block or
// a death's data block).
inline Bytes QueueRecord(ULONG ulEntityType, USHORT usGroup, USHORT usInstance, const Bytes &body, ULONG ulStampLo = 0,
                         ULONG ulStampHi = 0) {
  Bytes b;
  Put32(b, static_cast<ULONG>(PRE_LEN + body.size()));
  Put16(b, usInstance);
  Put16(b, usGroup);
  Put32(b, ulEntityType);
  Put64(b, ulStampLo, ulStampHi);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A malloc'd copy of exactly b.size() bytes (null for none), so that the
// address sanitizer sees a read past its end; what the daemon takes over
// and frees.
inline BYTE *MallocCopy(const Bytes &b) {
  if (b.empty()) return nullptr;
  auto *p = static_cast<BYTE *>(malloc(b.size()));
  if (p != nullptr) memcpy(p, b.data(), b.size());
  return p;
}

struct FreeDeleter {
  void operator()(BYTE *p) const { free(p); }
};
// A block the test keeps: a facility data block or a group's text block.
using HeapBlock = std::unique_ptr<BYTE, FreeDeleter>;

// The nodes of the list, head to tail.
inline std::vector<NODE *> ListNodes() {
  std::vector<NODE *> v;
  for (NODE *p = Collect.sQ.pNext; p != &Collect.sQ && p != nullptr; p = p->pNext) v.push_back(p);
  return v;
}

// What the collector does when a death arrives: the facility's data block
// is gone, the node keeps a heap copy of the final counters.
inline void Die(NODE *p, const Bytes &finalCounters) {
  p->usState = NODE_DEAD;
  p->pDataBlk = nullptr;
  p->pCurrData = MallocCopy(finalCounters);
}

// Frees what is left in the list. Live instances' data blocks belong to the
// test here (the registry would hand them back to the facility), so their
// pointers are cleared first.
inline void FreeListForTest() {
  for (NODE *p : ListNodes()) {
    if (p->usState == NODE_LIVE) {
      p->pDataBlk = nullptr;
      p->pCurrData = nullptr;
    }
  }
  FreeRegistry();
}

}  // namespace kvtblk
