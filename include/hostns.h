/* The namespace of the named objects (KVT_NAMESPACE), checked once at a
 * program's start: a bad value is told in one line, not met later as every
 * semaphore, shared memory and pipe call failing with ERROR_INVALID_NAME. */
#ifndef HOSTNS_H
#define HOSTNS_H

#include "os2def.h"

/* The longest namespace, and the rule, for messages and manual pages. */
#define HOST_NAMESPACE_MAX 48
#define HOST_NAMESPACE_RULE "1 to 48 characters of A-Z, a-z, 0-9, '_' and '-'"

OS2_EXTERN_C_BEGIN

/* NO_ERROR when KVT_NAMESPACE is unset or follows HOST_NAMESPACE_RULE.
 * Otherwise ERROR_INVALID_NAME, and pszWhy (cbWhy bytes, always ended when
 * cbWhy is not 0; may be null) holds one line without a newline that names
 * the variable, what is wrong with its value and the rule. */
APIRET HostCheckNamespace(PSZ pszWhy, ULONG cbWhy);

OS2_EXTERN_C_END

#endif /* HOSTNS_H */
