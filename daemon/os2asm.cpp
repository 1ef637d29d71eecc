// The encoder's byte comparison and timer reading.
#include "os2asm.h"

#include <cstring>

// memcmp gives the same answer as a byte-by-byte walk that stops at the
// first difference, and is what keeps an unchanged node cheap.
ULONG Changed(const void *pA, const void *pB, ULONG n) {
  if (n == 0) return 0;
  return memcmp(pA, pB, n) != 0 ? 1 : 0;
}

ULONG NegAdj(const QWORD *pValue, const ULONG *pTime) {
  if (pValue->ulHi & 0x80000000u) return pValue->ulLo + *pTime;
  return pValue->ulLo;
}
