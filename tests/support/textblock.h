// Counter-facility text blocks for the tests, the fuzz target and the
// benchmarks: built in the layout the facility gives them, and read back
// with every offset and count held against the block's length first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "kvtcoding.h"
#include "pvw2.h"
#include "pvwxport.h"

namespace kvttest {

// One entry: a counter's kind and size, or an instance's value in ulFlags.
// An empty name is a lone NUL inside the block.
struct TextEntry {
  ULONG ulFlags = 0;
  USHORT usSize = 0;
  std::string name;
  bool operator==(const TextEntry &) const = default;
};

// How a test's failure shows an entry.
inline void PrintTo(const TextEntry &e, std::ostream *pos) {
  *pos << "{" << e.ulFlags << ", " << e.usSize << ", \"" << e.name << "\"}";
}

// The 48-byte header, the entry array right behind it, then the group name
// and the entry names, each with its NUL.
inline std::vector<uint8_t> BuildTextBlock(USHORT usGroup, USHORT usInstance, const std::string &group,
                                           const std::vector<TextEntry> &entries) {
  std::vector<uint8_t> v(sizeof(PVWTBH) + entries.size() * sizeof(PVWTBN), 0);
  // Each name's offset is taken before an element of v is addressed: adding
  // the name may move v.
  auto AddName = [&v](const std::string &s) {
    auto oName = static_cast<ULONG>(v.size());
    v.insert(v.end(), s.begin(), s.end());
    v.push_back(0);
    return oName;
  };
  PutLe32(&v[offsetof(PVWTBH, ulVersion)], PVW_TB_VERSION);
  PutLe16(&v[offsetof(PVWTBH, bidID.usInstance)], usInstance);
  PutLe16(&v[offsetof(PVWTBH, bidID.usGroup)], usGroup);
  PutLe32(&v[offsetof(PVWTBH, culName)], static_cast<ULONG>(entries.size()));
  PutLe32(&v[offsetof(PVWTBH, oatbnName)], sizeof(PVWTBH));
  ULONG oName = AddName(group);
  PutLe32(&v[offsetof(PVWTBH, tbnGroup.oName)], oName);
  size_t oEntry = sizeof(PVWTBH);
  for (const TextEntry &e : entries) {
    oName = AddName(e.name);
    PutLe32(&v[oEntry + offsetof(PVWTBN, ulFlags)], e.ulFlags);
    PutLe16(&v[oEntry + offsetof(PVWTBN, usSize)], e.usSize);
    PutLe32(&v[oEntry + offsetof(PVWTBN, oName)], oName);
    oEntry += sizeof(PVWTBN);
  }
  return v;
}

// What a text block says, as ReadTextBlock found it.
struct TextFields {
  ULONG ulVersion = 0;
  USHORT usGroup = 0;
  USHORT usInstance = 0;
  std::string group;
  std::vector<TextEntry> entries;
  std::vector<ULONG> oEntries;  // where each entry sits in the block, for a test that changes one in place
  std::string fault;            // empty when the whole block lay inside its length
};

// The NUL-terminated name at oName of the block of cb bytes; false, with
// *pFault, when it starts or ends outside the block.
inline bool ReadTextName(const uint8_t *pb, size_t cb, ULONG oName, const std::string &what, std::string *pName,
                         std::string *pFault) {
  if (oName >= cb) {
    *pFault = what + " at +" + std::to_string(oName) + " lies outside the block of " + std::to_string(cb) + " bytes";
    return false;
  }
  for (size_t at = oName; at < cb; ++at) {
    if (pb[at] != 0) continue;
    pName->assign(reinterpret_cast<const char *>(pb + oName), at - oName);
    return true;
  }
  *pFault = what + " at +" + std::to_string(oName) + " has no NUL before the block's end at " + std::to_string(cb);
  return false;
}

// Reads the block of cb bytes at pv. Where the header, the entry array or a
// name does not lie whole inside the block, the reading stops there and
// fault names the field and where it points.
inline TextFields ReadTextBlock(const void *pv, size_t cb) {
  const auto *pb = static_cast<const uint8_t *>(pv);
  TextFields t;
  if (pb == nullptr || cb < sizeof(PVWTBH)) {
    t.fault = "a text block of " + std::to_string(cb) + " bytes is shorter than its " + std::to_string(sizeof(PVWTBH)) +
              "-byte header";
    return t;
  }
  t.ulVersion = GetLe32(pb + offsetof(PVWTBH, ulVersion));
  t.usInstance = GetLe16(pb + offsetof(PVWTBH, bidID.usInstance));
  t.usGroup = GetLe16(pb + offsetof(PVWTBH, bidID.usGroup));
  if (!ReadTextName(pb, cb, GetLe32(pb + offsetof(PVWTBH, tbnGroup.oName)), "the group name", &t.group, &t.fault))
    return t;
  ULONG culName = GetLe32(pb + offsetof(PVWTBH, culName));
  ULONG oArray = GetLe32(pb + offsetof(PVWTBH, oatbnName));
  if (oArray > cb || culName > (cb - oArray) / sizeof(PVWTBN)) {
    t.fault = "the array of " + std::to_string(culName) + " entries at +" + std::to_string(oArray) +
              " runs past the block's " + std::to_string(cb) + " bytes";
    return t;
  }
  for (ULONG i = 0; i < culName; ++i) {
    ULONG oEntry = oArray + i * static_cast<ULONG>(sizeof(PVWTBN));
    TextEntry e;
    e.ulFlags = GetLe32(pb + oEntry + offsetof(PVWTBN, ulFlags));
    e.usSize = GetLe16(pb + oEntry + offsetof(PVWTBN, usSize));
    if (!ReadTextName(pb, cb, GetLe32(pb + oEntry + offsetof(PVWTBN, oName)), "entry " + std::to_string(i) + "'s name",
                      &e.name, &t.fault))
      return t;
    t.entries.push_back(e);
    t.oEntries.push_back(oEntry);
  }
  return t;
}

// The text block of every group the facility offers, in its order, read
// as above. A block that does not read ends the walk: it is the last one
// returned, with its fault.
inline std::vector<TextFields> GroupTextBlocks() {
  std::vector<TextFields> groups;
  PARAM2 param;
  param.ulParam2 = 0;
  PVOID pv = nullptr;
  ULONG cb = 0;
  while (DosAliasPerfCtrs(PVW_ALIAS_TEXTBLOCK, param, &pv, &cb) == NO_ERROR) {
    groups.push_back(ReadTextBlock(pv, cb));
    if (!groups.back().fault.empty()) break;
    param.ulParam2 = static_cast<ULONG>(groups.back().usGroup) << 16;
  }
  return groups;
}

}  // namespace kvttest
