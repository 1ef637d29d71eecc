/* The encoder's two small helpers: a byte comparison of counter areas and
 * the reading of a timer counter at a time stamp. */
#ifndef OS2ASM_H
#define OS2ASM_H

#include "os2def.h"

/* Nonzero when any of the n bytes at pA differs from the byte at the same
 * place at pB; 0 when all are equal or n is 0. */
ULONG Changed(const void *pA, const void *pB, ULONG n);

/* A timer counter's value at time *pTime: a negative 64-bit value (bit 31 of
 * ulHi set) is a running timer, read as ulLo + *pTime modulo 2^32; otherwise
 * ulLo. */
ULONG NegAdj(const QWORD *pValue, const ULONG *pTime);

#endif /* OS2ASM_H */
