/* Where the platform layer reports what it noticed (a refused pipe peer, a
 * bad scenario, a queue overflow): always on standard error, and also to a
 * sink that the service library installs, so that it lands in the trace. */
#ifndef HOSTDIAG_H
#define HOSTDIAG_H

#include "os2def.h"

typedef void (*PFNDIAGSINK)(ULONG rc, PCSZ pszText);
typedef void (*PFNENDHOOK)(void);

OS2_EXTERN_C_BEGIN

/* Installs (or, with null, removes) the sink. */
void HostSetDiagSink(PFNDIAGSINK pfn);

/* Installs (or, with null, removes) the function that the layer calls last
 * as the process ends by exit, DosExit or a termination signal, after the
 * exit list and the layer's own clean-ups (and again for every later end
 * step): the service library writes out its buffered trace there. */
void HostSetEndHook(PFNENDHOOK pfn);

/* Reports one line the same way: standard error, and the sink if any. */
void HostDiag(ULONG rc, PCSZ pszText);

OS2_EXTERN_C_END

#endif /* HOSTDIAG_H */
