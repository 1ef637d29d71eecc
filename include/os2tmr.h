/* The high-resolution timer: a free-running 64-bit count. */
#ifndef OS2TMR_H
#define OS2TMR_H

#include "os2def.h"

OS2_EXTERN_C_BEGIN

/* The current count. On the real counter source it follows the monotonic
 * clock at 1 MHz; a scenario runs a virtual clock of its own. */
APIRET DosTmrQueryTime(PQWORD pqwTmrTime);

/* Counts per second. */
APIRET DosTmrQueryFreq(PULONG pulTmrFreq);

OS2_EXTERN_C_END

#endif /* OS2TMR_H */
