// The groups the daemon knows, by the ordinal that names them in the delta
// stream, and the enabling of groups by a start request's names.
#include <cstring>

#include "os2kvt.h"

// Slots 0 to 57 as the stream's readers know them; 57 ends the table and
// 58 to 99 are spare (all zero).
group Group[GROUP_SLOTS] = {
    {0, "", 0},
    {1, "", 0},
    {2, "", 0},
    {3, "CPU", 0},
    {4, "THD", 0},
    {5, "MEM", 0},
    {6, "FIL", 0},
    {7, "FBC", 0},
    {8, "RESRV00", 0},
    {9, "HPFS", 0},
    {10, "WorkingSet", 0},
    {11, "RESRV01", 0},
    {12, "RESRV02", 0},
    {13, "RESRV03", 0},
    {14, "RESRV04", 0},
    {15, "DISK 01", 0},
    {16, "DISK 02", 0},
    {17, "DISK 03", 0},
    {18, "DISK 04", 0},
    {19, "DISK 05", 0},
    {20, "DISK 06", 0},
    {21, "DISK 07", 0},
    {22, "DISK 08", 0},
    {23, "DISK 09", 0},
    {24, "DISK 10", 0},
    {25, "DISK 11", 0},
    {26, "DISK 12", 0},
    {27, "DISK 13", 0},
    {28, "DISK 14", 0},
    {29, "DISK 15", 0},
    {30, "DISK 16", 0},
    {31, "DISK 17", 0},
    {32, "DISK 18", 0},
    {33, "DISK 19", 0},
    {34, "DISK 20", 0},
    {35, "DISK 21", 0},
    {36, "DISK 22", 0},
    {37, "DISK 23", 0},
    {38, "DISK 24", 0},
    {0, "", 0},
    {0, "", 0},
    {41, "RESRV05", 0},
    {42, "Parallel Port Device Driver", 0},
    {43, "Parallel Port Device Driver 2", 0},
    {44, "Parallel Port Device Driver 3", 0},
    {45, "Parallel Port Device Driver 4", 0},
    {46, "RESRV06", 0},
    {47, "RESRV07", 0},
    {48, "COM1", 0},
    {49, "COM2", 0},
    {50, "COM3", 0},
    {51, "COM4", 0},
    {52, "CAL", 0},
    {53, "SPR", 0},
    {54, "", 0},
    {55, "NETWKST", 0},
    {56, "HPFS386", 0},
    {GROUP_END, "", 0},
};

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
