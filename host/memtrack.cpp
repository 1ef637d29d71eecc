// The registry of blocks that DosFreeMem releases.
#include "internal/memtrack.h"

#include <map>
#include <mutex>

#include "nodestroy.h"

namespace host {
namespace {

struct Block {
  size_t cb;
  ReleaseFn release;
  void *pctx;
  unsigned long ulRefs;  // DosFreeMem calls still due before the release
};

std::mutex &Lock() {
  static std::mutex m;
  return m;
}
std::map<void *, Block> &Blocks() {
  static kvt::NoDestroy<std::map<void *, Block>> blocks;  // lives until the very end of the process
  return *blocks;
}

}  // namespace

void TrackBlock(void *pBase, size_t cb, ReleaseFn release, void *pctx) {
  std::lock_guard<std::mutex> g(Lock());
  Blocks()[pBase] = Block{cb, release, pctx, 1};
}

bool RetainBlock(void *pBase) {
  std::lock_guard<std::mutex> g(Lock());
  auto it = Blocks().find(pBase);
  if (it == Blocks().end()) return false;
  ++it->second.ulRefs;
  return true;
}

bool UntrackBlock(void *pBase) {
  std::lock_guard<std::mutex> g(Lock());
  return Blocks().erase(pBase) != 0;
}

bool TrackedBytesFrom(const void *p, size_t *pcb) {
  std::lock_guard<std::mutex> g(Lock());
  auto &blocks = Blocks();
  auto it = blocks.upper_bound(const_cast<void *>(p));
  if (it == blocks.begin()) return false;
  --it;
  const auto *pBase = static_cast<const BYTE *>(it->first), *pAt = static_cast<const BYTE *>(p);
  if (pAt >= pBase + it->second.cb) return false;
  *pcb = it->second.cb - static_cast<size_t>(pAt - pBase);
  return true;
}

// Takes the block out of the registry and releases it once its last
// reference goes; false when unknown.
bool ReleaseTrackedBlock(void *pBase) {
  Block b;
  {
    std::lock_guard<std::mutex> g(Lock());
    auto it = Blocks().find(pBase);
    if (it == Blocks().end()) return false;
    if (--it->second.ulRefs != 0) return true;
    b = it->second;
    Blocks().erase(it);
  }
  b.release(pBase, b.cb, b.pctx);
  return true;
}

}  // namespace host
