// Placeholder until the library's calls are written.
#include "kvtapi.h"

USHORT KvtApiInit(void) { return KVTAPI_ERR_NOT_READY; }
USHORT KvtApiStart(PSZ *, USHORT, USHORT, PVOID *, PHEV, PHEV, ULONG) { return KVTAPI_ERR_NOT_READY; }
USHORT KvtApiStop(void) { return KVTAPI_ERR_NOT_READY; }
