/* Where the platform layer reports what it noticed (a refused pipe peer, a
 * bad scenario, a queue overflow): always on standard error, and also to a
 * sink that the service library installs, so that it lands in the trace. */
#ifndef HOSTDIAG_H
#define HOSTDIAG_H

#include "os2def.h"

typedef void (*PFNDIAGSINK)(ULONG rc, PCSZ pszText);

OS2_EXTERN_C_BEGIN

/* Installs (or, with null, removes) the sink. */
void HostSetDiagSink(PFNDIAGSINK pfn);

/* Reports one line the same way: standard error, and the sink if any. */
void HostDiag(ULONG rc, PCSZ pszText);

OS2_EXTERN_C_END

#endif /* HOSTDIAG_H */
