// Reading the counter facility's text blocks: the group name, the entries
// and their names, each by its offset from the block's start. Blocks from a
// birth record come from the queue and are checked before they are kept.
#include <cstddef>
#include <cstring>

#include "os2kvt.h"

namespace {

// Whether a NUL-terminated name starts at oName and ends inside the block.
bool NameInside(const PVWTBH *pTbh, ULONG ulLen, PVWOFF oName) {
  if (oName >= ulLen) return false;
  const BYTE *pb = reinterpret_cast<const BYTE *>(pTbh);
  return memchr(pb + oName, '\0', ulLen - oName) != nullptr;
}

// The header's fields, read without assuming the block is aligned.
ULONG HeaderUlong(const PVWTBH *pTbh, size_t off) {
  ULONG ul;
  memcpy(&ul, reinterpret_cast<const BYTE *>(pTbh) + off, sizeof ul);
  return ul;
}

}  // namespace

BOOL TxtBlkValid(const PVWTBH *pTbh, ULONG ulLen) {
  if (pTbh == nullptr || ulLen < sizeof(PVWTBH)) return FALSE;
  if (!NameInside(pTbh, ulLen, HeaderUlong(pTbh, offsetof(PVWTBH, tbnGroup.oName)))) return FALSE;
  ULONG culName = HeaderUlong(pTbh, offsetof(PVWTBH, culName));
  ULONG oatbnName = HeaderUlong(pTbh, offsetof(PVWTBH, oatbnName));
  if (culName == 0) return TRUE;
  if (oatbnName > ulLen || culName > (ulLen - oatbnName) / sizeof(PVWTBN)) return FALSE;
  for (ULONG i = 1; i <= culName; ++i) {
    if (!NameInside(pTbh, ulLen, TxtBlkEntry(pTbh, ulLen, i).oName)) return FALSE;
  }
  return TRUE;
}

PCSZ TxtBlkGroupName(const PVWTBH *pTbh, ULONG ulLen) {
  if (pTbh == nullptr || ulLen < sizeof(PVWTBH)) return "";
  return TxtBlkName(pTbh, ulLen, HeaderUlong(pTbh, offsetof(PVWTBH, tbnGroup.oName)));
}

ULONG TxtBlkCount(const PVWTBH *pTbh, ULONG ulLen) {
  if (pTbh == nullptr || ulLen < sizeof(PVWTBH)) return 0;
  return HeaderUlong(pTbh, offsetof(PVWTBH, culName));
}

PVWTBN TxtBlkEntry(const PVWTBH *pTbh, ULONG ulLen, ULONG i) {
  PVWTBN tbn{};
  if (pTbh == nullptr || ulLen < sizeof(PVWTBH)) return tbn;
  ULONG culName = HeaderUlong(pTbh, offsetof(PVWTBH, culName));
  ULONG oatbnName = HeaderUlong(pTbh, offsetof(PVWTBH, oatbnName));
  if (i == 0 || i > culName || oatbnName > ulLen) return tbn;
  if (i > (ulLen - oatbnName) / sizeof(PVWTBN)) return tbn;
  memcpy(&tbn, reinterpret_cast<const BYTE *>(pTbh) + oatbnName + (i - 1) * sizeof(PVWTBN), sizeof tbn);
  return tbn;
}

PCSZ TxtBlkName(const PVWTBH *pTbh, ULONG ulLen, PVWOFF oName) {
  if (pTbh == nullptr || !NameInside(pTbh, ulLen, oName)) return "";
  return reinterpret_cast<const char *>(pTbh) + oName;
}

ULONG TxtBlkBid(const PVWTBH *pTbh) {
  PVWBID bid;
  memcpy(&bid, reinterpret_cast<const BYTE *>(pTbh) + offsetof(PVWTBH, bidID), sizeof bid);
  return (static_cast<ULONG>(bid.usGroup) << 16) | bid.usInstance;
}
