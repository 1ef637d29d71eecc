// The catalogue of what a stream can hold: every group the counter source
// offers, with the record code the daemon gives it and its counters in the
// order of a data record. The stream itself carries no names and no kinds,
// so a reader needs this beside it: from the facility of this process (the
// same source the daemon reads), or from a file that kvtmon wrote.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kvtstream.h"

namespace kvt {

struct Counter {
  std::string name;  // the entry's name in the group text block; may be empty
  uint32_t ulKind;   // its ulFlags: TBN_FL_* / PERF_* (any value)
  uint16_t usSize;   // bytes it occupies in the counter area
};

struct Group {
  uint16_t usCode = 0;            // record code of its data records: the daemon's table ordinal
  uint16_t usGroup = 0;           // the facility's group id (bits 16-31 of its instances' block ids)
  std::string name;               // "CPU", "DISK 01", ...
  std::vector<Counter> counters;  // text block entries 1 to culName, in order
  uint32_t cbValues = 0;          // bytes of values in one data record (4, 8 or 0 per counter by kind)
};

// Bytes a counter of this kind contributes to a data record: 4, 8 (queue
// length, kind 2) or 0 (kinds 3, 5 and above 9).
uint32_t ValueBytes(uint32_t ulKind);

// The daemon's record code for a group name, or 0 when the daemon does not
// collect a group of that name.
uint16_t DaemonCode(std::string_view name);

// Groups THD (4) and FIL (6): their records carry block ids, process and
// thread ids, and their births carry names. Inline: the decoder asks it of
// every record.
inline bool IsTaskCode(uint16_t usCode) { return usCode == KVT_GROUP_THD || usCode == KVT_GROUP_FIL; }

class Catalog {
 public:
  uint32_t ulTimerHz = 0;     // the timer's frequency: ticks per second
  std::vector<Group> groups;  // the facility's walk order; only groups the daemon collects

  // Adds a group, setting usCode from its name and cbValues from its
  // counters. False (and nothing added) when the daemon does not collect a
  // group of that name or a group with that code is there already.
  bool Add(Group group);
  const Group *ByCode(uint16_t usCode) const;  // null when absent
  const Group *ByName(std::string_view name) const;
  // As the user names a group: by its name or, for a disk's group, its
  // device's ("vda" is "DISK 01"), exactly, else ignoring case ("cpu",
  // "disk 01", "VDA").
  const Group *Find(std::string_view name) const;
  // "CPU, MEM, DISK 01 (vda), ..." in catalogue order, a disk's device
  // after its group.
  std::string Names() const;
};

// Walks the text blocks of this process's counter facility, and reads the
// timer's frequency. The walk runs with KVT_PROC_EVENTS=0 and KVT_BPF=0,
// restored after it, so that building the machine source for it starts no
// listener of process events and loads no BPF programs. False with *pWhy on a failure; a malformed text block is
// a failure that names its block id.
bool CatalogFromFacility(Catalog *pCatalog, std::string *pWhy);

// The catalogue file, JSON:
//   {"kvt_catalog": 1, "timer_hz": 1000000,
//    "groups": [{"code": 3, "group": 3, "name": "CPU",
//                "counters": [{"name": "user", "kind": 1, "size": 8}, ...]}, ...]}
// Load checks everything (types, ranges, a code that matches the name, at
// most kMaxCatalogCounters counters a group) and names what was wrong and
// where ("groups[2].counters[0].kind: ..."); a file of more than
// kMaxCatalogBytes is refused unread.
constexpr size_t kMaxCatalogBytes = 32u << 20;  // 32 MiB
constexpr size_t kMaxCatalogCounters = 65536;   // as many values as the largest stream holds
// Save writes as OpenOwnFile does (ownfile.h): a link at path is followed
// only when it is this user's or root's, and another user's file is refused.
bool SaveCatalog(const Catalog &catalog, const std::string &path, std::string *pWhy);
bool LoadCatalog(const std::string &path, Catalog *pCatalog, std::string *pWhy);
// The same JSON as text, for an archive's header: written, and read back
// from cb bytes at pb with every check of LoadCatalog (*pWhy then names
// the line and column or the field, without a file name).
bool CatalogText(const Catalog &catalog, std::string *pText, std::string *pWhy);
bool ParseCatalogText(const uint8_t *pb, size_t cb, Catalog *pCatalog, std::string *pWhy);

}  // namespace kvt
