// The catalogue: the daemon's record codes for group names, the groups and
// counters of the counter facility as its text blocks describe them, and
// the catalogue file that lets a log be read on another machine or later.
#include "catalog.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "disks.h"
#include "kvtcoding.h"
#include "kvtgroups.h"
#include "kvtstream.h"
#include "logfile.h"
#include "os2.h"
#include "ownfile.h"
#include "pv.h"

namespace kvt {

// The bytes one counter adds to its group's cbValues. The named kinds are matched before the bound
// is looked at, so they keep their sizes wherever their numbers lie; a kind above PERF_IDLE_TIMER
// adds nothing.
uint32_t ValueBytes(uint32_t ulKind) {
  switch (ulKind) {
    case TBN_FL_CT_QLEN:
      return 8;
    case TBN_FL_CT_SUMSQ:
    case TBN_FL_UNKNOWN:
      return 0;
    default:
      return ulKind <= PERF_IDLE_TIMER ? 4 : 0;
  }
}

// The daemon's groups, as its table lists them: read here, never changed.
struct GroupSlot {
  uint16_t usOrdNum;
  const char *pszName;
};
#define KVT_GROUP_SLOT(usOrdNum, pszName) {usOrdNum, pszName},
// KVT_GROUP_LIST applies the macro to each of its entries, so this table follows the daemon's list
// in content and order.
constexpr GroupSlot kGroupSlots[] = {KVT_GROUP_LIST(KVT_GROUP_SLOT)};
#undef KVT_GROUP_SLOT

// The code for a group name, or 0 when there is none; callers rely on 0 meaning "not collected".
// The comparison is exact, case included.
uint16_t DaemonCode(std::string_view name) {
  if (name.empty()) return 0;
  // Only the slots from first to last match are searched. The bound by std::size keeps the loop
  // inside the table whatever the two constants are, and the end marker may stop it sooner.
  for (size_t i = KVT_GROUP_FIRST_MATCH; i <= KVT_GROUP_LAST_MATCH && i < std::size(kGroupSlots); ++i) {
    if (kGroupSlots[i].usOrdNum == KVT_GROUP_LIST_END) break;
    if (*kGroupSlots[i].pszName != '\0' && name == kGroupSlots[i].pszName) return kGroupSlots[i].usOrdNum;
  }
  return 0;
}

// The code and cbValues are worked out here, whatever the caller put in them. False means that the
// name has no daemon code or that a group with that code is already in; the catalogue is then
// unchanged.
bool Catalog::Add(Group group) {
  uint16_t usCode = DaemonCode(group.name);
  if (usCode == 0 || ByCode(usCode) != nullptr) return false;
  group.usCode = usCode;
  group.cbValues = 0;
  // A group with one TBN_FL_CT_QLEN counter, one TBN_FL_CT_SUMSQ and one of a 4-byte kind gets 8 +
  // 0 + 4 = 12.
  for (const Counter &c : group.counters) group.cbValues += ValueBytes(c.ulKind);
  groups.push_back(std::move(group));
  return true;
}

// The pointer leads into the groups vector, so a later Add may leave it dangling. ByName and Find
// return the same kind of pointer.
const Group *Catalog::ByCode(uint16_t usCode) const {
  for (const Group &g : groups)
    if (g.usCode == usCode) return &g;
  return nullptr;
}

const Group *Catalog::ByName(std::string_view name) const {
  for (const Group &g : groups)
    if (g.name == name) return &g;
  return nullptr;
}

// Four passes, from strict to loose: the exact name, the name without regard to case, the exact
// device name, the device name without regard to case. Each pass covers all groups before the next
// begins, so an exact match late in the list wins over a loose one early in it.
const Group *Catalog::Find(std::string_view name) const {
  if (const Group *pg = ByName(name)) return pg;
  auto same = [&](std::string_view other) {
    // The sizes are compared first because strncasecmp, bounded by name.size(), would otherwise
    // accept a longer name that merely begins with this one. A string_view need not end in a NUL,
    // hence the bound.
    return other.size() == name.size() && strncasecmp(other.data(), name.data(), name.size()) == 0;
  };
  for (const Group &g : groups)
    if (same(g.name)) return &g;
  for (const Group &g : groups)
    if (const std::string device = DeviceName(g); !device.empty() && device == name) return &g;
  for (const Group &g : groups)
    if (const std::string device = DeviceName(g); !device.empty() && same(device)) return &g;
  return nullptr;
}

std::string Catalog::Names() const {
  std::string s;
  for (const Group &g : groups) {
    if (!s.empty()) s += ", ";
    s += g.name;
    // A group with a device name reads "name (device)", showing both forms that Find accepts.
    if (const std::string device = DeviceName(g); !device.empty()) s += " (" + device + ")";
  }
  return s;
}

// ---- The facility's text blocks ---------------------------------------------

namespace {

std::string BlockId(uint16_t usGroup, uint16_t usInstance) {
  return std::to_string(usGroup) + ":" + std::to_string(usInstance);
}

// The NUL-terminated name at off; false when it does not end inside the block.
bool NameAt(const uint8_t *pb, size_t cb, uint32_t off, std::string *pName) {
  // This test comes first: past it, cb - off cannot wrap and memchr searches at least one byte,
  // none beyond the block.
  if (off >= cb) return false;
  const void *pNul = memchr(pb + off, 0, cb - off);
  if (pNul == nullptr) return false;
  pName->assign(reinterpret_cast<const char *>(pb + off), static_cast<const uint8_t *>(pNul) - (pb + off));
  return true;
}

// A group text block read into *pGroup (name, group id, counters); false
// with *pWhy naming the block and what of it is out of place.
bool ReadTextBlock(const uint8_t *pb, size_t cb, Group *pGroup, std::string *pWhy) {
  // The header's fields are read at fixed offsets below, so the block must hold a whole header
  // before any of them is touched.
  if (cb < sizeof(PVWTBH)) {
    *pWhy = "a text block of " + std::to_string(cb) + " bytes is shorter than its " + std::to_string(sizeof(PVWTBH)) +
            "-byte header";
    return false;
  }
  uint16_t usInstance = GetLe16(pb + offsetof(PVWTBH, bidID) + offsetof(PVWBID, usInstance));
  uint16_t usGroup = GetLe16(pb + offsetof(PVWTBH, bidID) + offsetof(PVWBID, usGroup));
  std::string where = "text block " + BlockId(usGroup, usInstance) + " (" + std::to_string(cb) + " bytes): ";
  uint32_t oGroupName = GetLe32(pb + offsetof(PVWTBH, tbnGroup) + offsetof(PVWTBN, oName));
  if (!NameAt(pb, cb, oGroupName, &pGroup->name)) {
    *pWhy = where + "its group name at offset " + std::to_string(oGroupName) + " does not end inside it";
    return false;
  }
  uint32_t culName = GetLe32(pb + offsetof(PVWTBH, culName));
  uint32_t oArray = GetLe32(pb + offsetof(PVWTBH, oatbnName));
  // The offset is tested first so that cb - oArray cannot wrap, and dividing the room avoids a
  // product of count and size that could overflow. Were an entry 16 bytes, a block of 100 with its
  // array at 40 would have room for 60 / 16 = 3 entries.
  if (oArray > cb || culName > (cb - oArray) / sizeof(PVWTBN)) {
    *pWhy = where + "its " + std::to_string(culName) + " entries at offset " + std::to_string(oArray) +
            " do not fit inside it";
    return false;
  }
  pGroup->usGroup = usGroup;
  pGroup->counters.clear();
  for (uint32_t i = 0; i < culName; ++i) {
    const uint8_t *pe = pb + oArray + size_t(i) * sizeof(PVWTBN);
    Counter c;
    c.ulKind = GetLe32(pe + offsetof(PVWTBN, ulFlags));
    c.usSize = GetLe16(pe + offsetof(PVWTBN, usSize));
    uint32_t oName = GetLe32(pe + offsetof(PVWTBN, oName));
    // Entry names lie anywhere in the block, so each offset is checked by itself. The message
    // counts entries from 1.
    if (!NameAt(pb, cb, oName, &c.name)) {
      *pWhy = where + "the name of entry " + std::to_string(i + 1) + " at offset " + std::to_string(oName) +
              " does not end inside it";
      return false;
    }
    pGroup->counters.push_back(std::move(c));
  }
  return true;
}

// The groups are gathered in a local catalogue and moved out at the end, so a walk that fails
// halfway leaves *pCatalog as it was.
bool WalkFacility(Catalog *pCatalog, std::string *pWhy) {
  Catalog catalog;
  ULONG ulHz = 0;
  if (APIRET rc = DosTmrQueryFreq(&ulHz)) {
    *pWhy = "reading the timer's frequency failed, rc=" + std::to_string(rc);
    return false;
  }
  catalog.ulTimerHz = ulHz;
  PARAM2 param;
  // ulParam2 holds the id of the block last read, with the group in the upper 16 bits and the
  // instance in the lower; each call asks for the block after it, and 0 starts the walk.
  param.ulParam2 = 0;
  for (;;) {
    PVOID p = nullptr;
    ULONG cb = 0;
    APIRET rc = DosAliasPerfCtrs(PVW_ALIAS_TEXTBLOCK, param, &p, &cb);
    // The regular end of the walk, so it is told apart before other codes are treated as failures.
    if (rc == PVW_ERROR_NO_MORE_BLOCKS) break;
    uint32_t ulAfter = param.ulParam2;
    std::string after = BlockId(static_cast<uint16_t>(ulAfter >> 16), static_cast<uint16_t>(ulAfter));
    if (rc != NO_ERROR) {
      *pWhy = "reading the text block after " + after + " failed, rc=" + std::to_string(rc);
      return false;
    }
    if (p == nullptr) {
      *pWhy = "the text block after " + after + " has no address";
      return false;
    }
    Group group;
    if (!ReadTextBlock(static_cast<const uint8_t *>(p), cb, &group, pWhy)) return false;
    // The instance bits stay 0: group 5 gives 0x00050000. A block with group id 0 gives 0, which
    // is not above the starting value and is refused below.
    uint32_t ulBid = uint32_t(group.usGroup) << 16;
    // The walk goes up by block id; one that does not would never end.
    if (ulBid <= ulAfter) {
      *pWhy = "the text block after " + after + " is block " + BlockId(group.usGroup, 0) + ", not a later one";
      return false;
    }
    // The position moves on before Add and whatever Add returns, so a group that is left out does
    // not hold up the walk.
    param.ulParam2 = ulBid;
    catalog.Add(std::move(group));  // groups the daemon does not collect stay out
  }
  *pCatalog = std::move(catalog);
  return true;
}

}  // namespace

bool CatalogFromFacility(Catalog *pCatalog, std::string *pWhy) {
  // A walk of the text blocks needs no listener of the kernel's process
  // events, nor the BPF programs of the thread counters, which the machine
  // source would otherwise start when the walk builds it; a daemon that
  // this process starts later gets the environment as it was.
  const char *const apszOff[] = {"KVT_PROC_EVENTS", "KVT_BPF"};
  // Copies, because setenv may invalidate what getenv returned. An empty optional means the
  // variable was not set, which differs from one set to an empty text: the first is unset again
  // afterwards, the second set back.
  std::optional<std::string> olds[2];
  for (size_t i = 0; i < 2; ++i) {
    const char *psz = getenv(apszOff[i]);
    if (psz != nullptr) olds[i] = psz;
    if (setenv(apszOff[i], "0", 1) != 0) {
      *pWhy = std::string("cannot set ") + apszOff[i] + ": " + strerror(errno);
      return false;
    }
  }
  // The result is kept while the environment is put back, so a failed walk restores it too. The
  // environment belongs to the whole process: no other thread may read or change it during this
  // call.
  bool bOk = WalkFacility(pCatalog, pWhy);
  for (size_t i = 0; i < 2; ++i) {
    if ((olds[i] ? setenv(apszOff[i], olds[i]->c_str(), 1) : unsetenv(apszOff[i])) != 0) {
      *pWhy = std::string("cannot restore ") + apszOff[i] + ": " + strerror(errno);
      return false;
    }
  }
  return bOk;
}

// ---- The catalogue file -------------------------------------------------------

bool CatalogText(const Catalog &catalog, std::string *pText, std::string *pWhy) {
  // The ordered kind keeps the keys in the order of insertion, where plain nlohmann::json would
  // sort them by name.
  nlohmann::ordered_json j;
  j["kvt_catalog"] = 1;
  j["timer_hz"] = catalog.ulTimerHz;
  nlohmann::ordered_json groups = nlohmann::ordered_json::array();
  // cbValues is not written, since Add works it out again from the counters' kinds when the file
  // is loaded.
  for (const Group &g : catalog.groups) {
    nlohmann::ordered_json jg;
    jg["code"] = g.usCode;
    jg["group"] = g.usGroup;
    jg["name"] = g.name;
    nlohmann::ordered_json counters = nlohmann::ordered_json::array();
    for (const Counter &c : g.counters) counters.push_back({{"name", c.name}, {"kind", c.ulKind}, {"size", c.usSize}});
    jg["counters"] = std::move(counters);
    groups.push_back(std::move(jg));
  }
  j["groups"] = std::move(groups);
  try {
    *pText = j.dump(1) + "\n";
  } catch (const nlohmann::json::exception &e) {  // names that are not UTF-8
    *pWhy = e.what();
    return false;
  }
  return true;
}

// The text is complete before the file is opened, so a catalogue that cannot be turned into JSON
// does not truncate a file already there.
bool SaveCatalog(const Catalog &catalog, const std::string &path, std::string *pWhy) {
  std::string text;
  if (!CatalogText(catalog, &text, pWhy)) {
    *pWhy = path + ": " + *pWhy;
    return false;
  }
  // Written beside a log, maybe in a directory others can write to: a
  // link or file of theirs at that name is refused, not written through.
  char szWhy[600];
  int fd = OpenOwnFile(path.c_str(), OWNFILE_TRUNCATE | OWNFILE_LINKS, szWhy, sizeof szWhy);
  if (fd < 0) {
    *pWhy = szWhy;
    return false;
  }
  // Once fdopen succeeds the stream owns fd, and fclose closes it; only when fdopen fails is fd
  // closed directly, after errno has gone into the message.
  FILE *pf = fdopen(fd, "w");
  if (pf == nullptr) {
    *pWhy = path + ": " + strerror(errno);
    close(fd);
    return false;
  }
  bool bOk = fwrite(text.data(), 1, text.size(), pf) == text.size();
  // Saved at once, because fclose may change errno before the message is made.
  int iErr = errno;
  // Buffered bytes may reach the file only at fclose, so a full disk can show first here. An
  // earlier fwrite error keeps its own errno.
  if (fclose(pf) != 0 && bOk) {
    bOk = false;
    iErr = errno;
  }
  if (!bOk) *pWhy = path + ": " + strerror(iErr);
  return bOk;
}

namespace {

using Json = nlohmann::json;

// A field of an object: an unsigned number within [ulMin, ulMax].
bool GetNumber(const Json &obj, const char *pszKey, uint64_t ulMin, uint64_t ulMax, const std::string &where,
               uint64_t *pul, std::string *pWhy) {
  // The path of the field for messages: "timer_hz" at the top level, "groups[2].code" inside a
  // group.
  std::string at = where.empty() ? pszKey : where + "." + pszKey;
  auto it = obj.find(pszKey);
  if (it == obj.end()) {
    *pWhy = at + ": missing";
    return false;
  }
  // The parser stores 5 as unsigned, -5 as signed and 5.0 as floating point, so only the first
  // passes. The type is tested before get, which would turn -5 into a huge number.
  if (!it->is_number_integer() || (it->is_number_integer() && !it->is_number_unsigned()) ||
      it->get<uint64_t>() < ulMin || it->get<uint64_t>() > ulMax) {
    *pWhy = at + ": not a number from " + std::to_string(ulMin) + " to " + std::to_string(ulMax);
    return false;
  }
  *pul = it->get<uint64_t>();
  return true;
}

// The array at obj[pszKey], or null with *pWhy.
const Json *GetArray(const Json &obj, const char *pszKey, const std::string &where, std::string *pWhy) {
  std::string at = where.empty() ? pszKey : where + "." + pszKey;
  auto it = obj.find(pszKey);
  if (it == obj.end()) {
    *pWhy = at + ": missing";
    return nullptr;
  }
  if (!it->is_array()) {
    *pWhy = at + ": not an array";
    return nullptr;
  }
  // Points into obj, so it is valid only while the caller's JSON value lives unchanged.
  return &*it;
}

bool GetString(const Json &obj, const char *pszKey, const std::string &where, std::string *ps, std::string *pWhy) {
  std::string at = where + "." + pszKey;
  auto it = obj.find(pszKey);
  if (it == obj.end()) {
    *pWhy = at + ": missing";
    return false;
  }
  if (!it->is_string()) {
    *pWhy = at + ": not a string";
    return false;
  }
  *ps = it->get<std::string>();
  return true;
}

// Where the parser stopped (ulRead: the bytes it had read, the last one
// the one it could not take), as a person finds it in an editor.
std::string JsonFault(const std::vector<uint8_t> &bytes, size_t ulRead) {
  if (bytes.empty()) return "the file is empty; a catalogue is a JSON object";
  size_t at = ulRead == 0 ? 0 : std::min(ulRead - 1, bytes.size());
  size_t line = 1, col = 1;
  for (size_t i = 0; i < at; ++i) {
    col = bytes[i] == '\n' ? 1 : col + 1;
    line += bytes[i] == '\n' ? 1 : 0;
  }
  std::string where = "line " + std::to_string(line) + ", column " + std::to_string(col) + ": ";
  // A parser that ran out of input reports a position past the last byte. This return also keeps
  // bytes[at] below within the vector.
  if (at >= bytes.size()) return where + "the file ends before its JSON does";
  char sz[16];
  unsigned char c = bytes[at];
  if (c >= 0x20 && c < 0x7F)
    snprintf(sz, sizeof sz, "'%c'", c);
  else
    snprintf(sz, sizeof sz, "byte 0x%02X", c);
  return where + "not JSON (" + sz + " cannot stand there)";
}

// Stops at the first fault and names its place. As in WalkFacility, *pCatalog is replaced only
// when the whole has been accepted.
bool ParseCatalog(const Json &j, Catalog *pCatalog, std::string *pWhy) {
  if (!j.is_object()) {
    *pWhy = "not a JSON object";
    return false;
  }
  uint64_t ul = 0;
  // Only format 1 is accepted. ul is then used again for the frequency, where 0 is allowed.
  if (!GetNumber(j, "kvt_catalog", 1, 1, "", &ul, pWhy)) return false;
  if (!GetNumber(j, "timer_hz", 0, UINT32_MAX, "", &ul, pWhy)) return false;
  Catalog catalog;
  catalog.ulTimerHz = static_cast<uint32_t>(ul);
  const Json *pGroups = GetArray(j, "groups", "", pWhy);
  if (pGroups == nullptr) return false;
  for (size_t i = 0; i < pGroups->size(); ++i) {
    const Json &jg = (*pGroups)[i];
    std::string where = "groups[" + std::to_string(i) + "]";
    if (!jg.is_object()) {
      *pWhy = where + ": not an object";
      return false;
    }
    Group g;
    uint64_t ulCode = 0, ulGroup = 0;
    if (!GetString(jg, "name", where, &g.name, pWhy)) return false;
    if (!GetNumber(jg, "code", 1, 65534, where, &ulCode, pWhy)) return false;
    // The name decides the code and the file's own code must agree with it, so a catalogue written
    // with a different numbering is refused rather than matched to the wrong groups.
    uint16_t usExpected = DaemonCode(g.name);
    if (usExpected == 0) {
      *pWhy = where + ".name: \"" + g.name + "\" is not a group the daemon collects";
      return false;
    }
    if (ulCode != usExpected) {
      *pWhy = where + ".code: " + std::to_string(ulCode) + " is not the code of \"" + g.name + "\" (" +
              std::to_string(usExpected) + ")";
      return false;
    }
    // As codes follow from names, this catches a repeated name too. It also keeps the search
    // short: the list cannot outgrow the daemon's table.
    for (size_t k = 0; k < catalog.groups.size(); ++k)
      if (catalog.groups[k].usCode == ulCode) {
        *pWhy = where + ".code: " + std::to_string(ulCode) + " is also the code of groups[" + std::to_string(k) + "]";
        return false;
      }
    if (!GetNumber(jg, "group", 1, 65535, where, &ulGroup, pWhy)) return false;
    g.usGroup = static_cast<uint16_t>(ulGroup);
    const Json *pCounters = GetArray(jg, "counters", where, pWhy);
    if (pCounters == nullptr) return false;
    // Tested before any counter is copied, so an oversized list costs no further memory here.
    if (pCounters->size() > kMaxCatalogCounters) {
      *pWhy = where + ".counters: " + std::to_string(pCounters->size()) + " counters; a group may have at most " +
              std::to_string(kMaxCatalogCounters);
      return false;
    }
    for (size_t n = 0; n < pCounters->size(); ++n) {
      const Json &jc = (*pCounters)[n];
      std::string at = where + ".counters[" + std::to_string(n) + "]";
      if (!jc.is_object()) {
        *pWhy = at + ": not an object";
        return false;
      }
      Counter c;
      uint64_t ulKind = 0, ulSize = 0;
      if (!GetString(jc, "name", at, &c.name, pWhy)) return false;
      if (!GetNumber(jc, "kind", 0, UINT32_MAX, at, &ulKind, pWhy)) return false;
      if (!GetNumber(jc, "size", 0, 65535, at, &ulSize, pWhy)) return false;
      // GetNumber has held both values within the ranges of their target types, so the casts lose
      // nothing.
      c.ulKind = static_cast<uint32_t>(ulKind);
      c.usSize = static_cast<uint16_t>(ulSize);
      g.counters.push_back(std::move(c));
    }
    if (!catalog.Add(std::move(g))) {  // checked above; kept as a guard
      *pWhy = where + ": not added";
      return false;
    }
  }
  *pCatalog = std::move(catalog);
  return true;
}

}  // namespace

// The bytes are copied so that JsonFault can go through the same text the parser saw. Empty input
// makes the parser throw as well, and JsonFault then says that the file is empty.
bool ParseCatalogText(const uint8_t *pb, size_t cb, Catalog *pCatalog, std::string *pWhy) {
  const std::vector<uint8_t> bytes(pb, pb + cb);
  Json j;
  try {
    j = Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::parse_error &e) {
    *pWhy = JsonFault(bytes, e.byte);
    return false;
  }
  return ParseCatalog(j, pCatalog, pWhy);
}

bool LoadCatalog(const std::string &path, Catalog *pCatalog, std::string *pWhy) {
  std::vector<uint8_t> bytes;
  if (!ReadFile(path, &bytes, pWhy, kMaxCatalogBytes)) return false;
  // A separate text lets the path be put before a parse fault, while a reason from ReadFile is
  // passed on as it came.
  std::string why;
  if (!ParseCatalogText(bytes.data(), bytes.size(), pCatalog, &why)) {
    *pWhy = path + ": " + why;
    return false;
  }
  return true;
}

}  // namespace kvt
