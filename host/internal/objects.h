// Named shared objects (semaphores and shared memory): files in this user's
// object directory (names.h), owner-only, each held by its creator through
// a lock that the kernel drops when the creator's process ends. An object
// whose lock is gone is stale: it counts as absent and the next creator
// replaces it. A process's first create in a namespace also removes the
// stale anonymous semaphores and temporaries of that namespace, which
// nobody would ever open or create again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "os2def.h"

namespace host {

struct SharedObject {
  int fd = -1;            // the creator's descriptor, which carries the lock; -1 for an opener
  void *pBase = nullptr;  // mapping of the whole object
  size_t cb = 0;          // its size
  bool bCreator = false;  // this process created it and removes it at the end
  dev_t dev = 0;          // identity of the file, to remove only our own
  ino_t ino = 0;
  std::string path;  // <object directory>/<linux name>
};

// Creates linuxName exclusively, cb bytes, zero-filled, mapped read-write.
// ERROR_DUPLICATE_NAME when a live creator holds it, ERROR_DIRECTORY when
// the object directory cannot be used (names.h). The first cbInit bytes
// of pvInit are in place before the name appears, so that no opener sees
// the object uninitialised.
APIRET CreateObject(const std::string &linuxName, size_t cb, SharedObject *pobj, const void *pvInit = nullptr,
                    size_t cbInit = 0);

// Opens and maps an existing live object owned by this user; the mapping
// alone holds it (no descriptor stays open).
// ERROR_FILE_NOT_FOUND when absent or stale (a stale one is removed),
// ERROR_DIRECTORY as for CreateObject.
APIRET OpenObject(const std::string &linuxName, SharedObject *pobj);

// Unmaps and closes; the creator also removes the name if it is still its
// own file. Every object still created at process end is released then.
void ReleaseObject(SharedObject *pobj);

}  // namespace host
