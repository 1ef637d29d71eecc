// Maps the platform's object names onto Linux objects private to this user
// and to the namespace in KVT_NAMESPACE (unset: "default").
#pragma once

#include <string>

#include "os2def.h"

namespace host {

enum class NameKind { Sem, Shm, Pipe };

// "\SEM32\KVTCLIENT" -> "kvt.<uid>.<ns>.sem.kvtclient" (case folded; a
// backslash inside the name becomes '#'). Only letters, digits, '_', '-',
// '.' and backslash may follow the prefix ("\SEM32\", "\SHAREMEM\" or
// "\PIPE\", case-insensitive), at most 200 bytes. ERROR_INVALID_NAME for
// anything else, and when KVT_NAMESPACE is not 1 to 48 of [A-Za-z0-9_-].
APIRET MapName(NameKind kind, const char *pszName, std::string *pout);

// "kvt.<uid>.<ns>." : the prefix of every object of this user and namespace.
APIRET NamespacePrefix(std::string *pout);

}  // namespace host
