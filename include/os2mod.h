/* Modules: loading a shared library of this layer by module name and
 * looking up its entries by name. */
#ifndef OS2MOD_H
#define OS2MOD_H

#include "os2def.h"

OS2_EXTERN_C_BEGIN

/* Loads module pszModname (letters, digits, '_' and '-' only): "svclib" is
 * libsvclib.so in the directory of the library that calls, else of this
 * layer, else the loader's search path. On failure up to cbName-1 bytes of
 * the reason go to pszName (NUL-terminated) and the result is
 * ERROR_MOD_NOT_FOUND, or ERROR_INVALID_NAME for a malformed name. */
APIRET DosLoadModule(PSZ pszName, ULONG cbName, PCSZ pszModname, PHMODULE phmod);

/* Looks up an entry: by name when ordinal is 0 (ERROR_PROC_NOT_FOUND when
 * absent); ordinals are not supported (ERROR_INVALID_ORDINAL). */
APIRET DosQueryProcAddr(HMODULE hmod, ULONG ordinal, PCSZ pszName, PFN *ppfn);

/* Unloads a module. */
APIRET DosFreeModule(HMODULE hmod);

OS2_EXTERN_C_END

#endif /* OS2MOD_H */
