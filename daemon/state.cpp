// The daemon's process state: the structures of the server and of the
// collector thread with their start values, in one place so that tests
// can put them back.
#include <cstdlib>

#include "os2kvt.h"

namespace {

// Every field 0 but the delta buffer's size, which KVT_BUFFER_SIZE may raise.
constexpr SERVERSTATE ServerStart() {
  SERVERSTATE s{};
  s.ulBufSize = KVT_DELTADATA_SIZE;
  return s;
}

}  // namespace

SERVERSTATE Server = ServerStart();
COLLECTSTATE Collect;

void ResetDaemonState(void) {
  Server = ServerStart();
  free(Collect.apIndex);
  Collect = COLLECTSTATE{};
  ResetRegistry();
  ResetGroups();
}
