// The groups the daemon knows, by the ordinal that names them in the delta
// stream, and the enabling of groups by a start request's names.
#include <cstring>

#include "kvtgroups.h"
#include "os2kvt.h"

// Slots 0 to 57 as the stream's readers know them; 57 ends the table and
// 58 to 99 are spare (all zero).
#define KVT_GROUP_SLOT(usOrdNum, pszName) {usOrdNum, pszName, 0},
group Group[GROUP_SLOTS] = {KVT_GROUP_LIST(KVT_GROUP_SLOT)};
#undef KVT_GROUP_SLOT

namespace {

// Whether the names packed from CFG_START_NAMES hold pszName among their
// first numgroups; a name is taken only with its NUL inside the cbMsg bytes.
bool Requested(const BYTE *pMsg, ULONG cbMsg, USHORT numgroups, PCSZ pszName) {
  ULONG ulOff = CFG_START_NAMES;
  for (USHORT i = 0; i < numgroups && ulOff < cbMsg; ++i) {
    const char *pszReq = reinterpret_cast<const char *>(pMsg + ulOff);
    const void *pNul = memchr(pszReq, '\0', cbMsg - ulOff);
    if (pNul == nullptr) return false;
    if (strcmp(pszReq, pszName) == 0) return true;
    ulOff += static_cast<ULONG>(static_cast<const char *>(pNul) - pszReq) + 1;
  }
  return false;
}

}  // namespace

void EnableGroups(const BYTE *pMsg, ULONG cbMsg, USHORT numgroups) {
  for (int i = 0; i < GROUP_SLOTS && Group[i].usOrdNum != GROUP_END; ++i) {
    if (Requested(pMsg, cbMsg, numgroups, Group[i].pszName)) Group[i].enabled = 1;
  }
}

void ResetGroups(void) {
  for (group &g : Group) g.enabled = 0;
}
