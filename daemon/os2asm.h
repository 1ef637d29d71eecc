/* The encoder's two small helpers: a byte comparison of counter areas and
 * the reading of a timer counter at a time stamp. Inline: the encoder calls
 * them for every node and every counter. */
#ifndef OS2ASM_H
#define OS2ASM_H

#include <string.h>

#include "os2def.h"

/* Nonzero when any of the n bytes at pA differs from the byte at the same
 * place at pB; 0 when all are equal or n is 0. (memcmp gives the answer of
 * a walk that stops at the first difference.) */
static inline ULONG Changed(const void *pA, const void *pB, ULONG n) {
  if (n == 0) return 0;
  return memcmp(pA, pB, n) != 0 ? 1 : 0;
}

/* A timer counter's value at time *pTime: a negative 64-bit value (bit 31 of
 * ulHi set) is a running timer, read as ulLo + *pTime modulo 2^32; otherwise
 * ulLo. */
static inline ULONG NegAdj(const QWORD *pValue, const ULONG *pTime) {
  if (pValue->ulHi & 0x80000000u) return pValue->ulLo + *pTime;
  return pValue->ulLo;
}

#endif /* OS2ASM_H */
