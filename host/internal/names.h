// Maps the platform's object names onto Linux objects private to this user
// and to the namespace in KVT_NAMESPACE (unset: "default"): files and
// sockets in a directory of this user's in which no other user can make a
// name.
#pragma once

#include <string>

#include "os2def.h"

namespace host {

enum class NameKind { Sem, Shm, Pipe };

// "\SEM32\KVTCLIENT" -> "<ns>.sem.kvtclient", the object's name inside
// ObjectDir (case folded; a backslash inside the name becomes '#'). Only
// letters, digits, '_', '-', '.' and backslash may follow the prefix
// ("\SEM32\", "\SHAREMEM\" or "\PIPE\", case-insensitive), at most 200
// bytes. ERROR_INVALID_NAME for anything else, and when KVT_NAMESPACE is
// not 1 to 48 of [A-Za-z0-9_-].
APIRET MapName(NameKind kind, const char *pszName, std::string *pout);

// "<ns>." : the prefix of every object of this namespace inside ObjectDir.
APIRET NamespacePrefix(std::string *pout);

// The directory of this user's objects: $XDG_RUNTIME_DIR/kvt when
// XDG_RUNTIME_DIR is an absolute path of at most 64 bytes naming a
// directory of the effective user that nobody else may enter, otherwise
// /dev/shm/kvt.<euid>. Made with mode 0700 when absent. ERROR_DIRECTORY,
// with a report that names the directory and its owner, when it cannot be
// made or what stands at its name is not a directory of the effective user
// closed to everybody else (a file, a symbolic link, another user's
// directory, a mode with group or other bits).
APIRET ObjectDir(std::string *pdir);

// The path of object name (as MapName gives it) inside ObjectDir.
APIRET ObjectPath(const std::string &name, std::string *ppath);

}  // namespace host
