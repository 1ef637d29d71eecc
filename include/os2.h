/* All services of the platform layer. */
#ifndef OS2_H
#define OS2_H

#include "os2def.h"
#include "os2mem.h"
#include "os2mod.h"
#include "os2pipe.h"
#include "os2proc.h"
#include "os2sem.h"
#include "os2shm.h"
#include "os2tmr.h"

#endif /* OS2_H */
