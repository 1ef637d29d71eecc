// The facility's store: builds text blocks, data blocks and queue records
// in the layouts of pvw2.h, and hands them to the facility's calls.
// Records and text blocks are padded to a multiple of 4 bytes, so that the
// records of one read follow each other at aligned offsets.
#include "counters/store.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/diag.h"
#include "internal/errors.h"
#include "internal/memtrack.h"
#include "internal/sem.h"
#include "kvtcoding.h"
#include "os2sem.h"
#include "pvw2.h"
#include "pvwxport.h"

namespace host::perf {
namespace {

// Adds 3 and clears the two low bits: 5 becomes 8, while 0 and 8 stay as they are.
size_t RoundUp4(size_t cb) { return (cb + 3) & ~size_t{3}; }

// Borrows the name by reference, so the definition it comes from must outlive the entry list; both
// callers build and use the list within one call.
struct TextEntry {
  const std::string &name;
  ULONG ulFlags;
  USHORT usSize;
};

// A text block: the header, the entry array at +48, then the names. The
// group name is the first string; every entry has a string of its own.
std::vector<BYTE> BuildTextBlock(ULONG bid, const std::string &groupName, const std::vector<TextEntry> &entries) {
  // One extra byte per string for its NUL, so an empty name still takes a byte and has a valid
  // offset. Group "CPU" with entries "a" and "" needs 4 + 2 + 1 = 7 bytes.
  size_t cbStrings = groupName.size() + 1;
  for (const TextEntry &e : entries) cbStrings += e.name.size() + 1;
  size_t oArray = sizeof(PVWTBH);
  size_t oStrings = oArray + entries.size() * sizeof(PVWTBN);
  std::vector<BYTE> tb(RoundUp4(oStrings + cbStrings), 0);
  BYTE *p = tb.data();
  PutLe32(p + offsetof(PVWTBH, ulVersion), PVW_TB_VERSION);
  PutLe16(p + offsetof(PVWTBH, bidID) + offsetof(PVWBID, usInstance), BidInstance(bid));
  PutLe16(p + offsetof(PVWTBH, bidID) + offsetof(PVWBID, usGroup), BidGroup(bid));
  PutLe32(p + offsetof(PVWTBH, tbnGroup) + offsetof(PVWTBN, oName), static_cast<ULONG>(oStrings));
  PutLe32(p + offsetof(PVWTBH, culName), static_cast<ULONG>(entries.size()));
  PutLe32(p + offsetof(PVWTBH, oatbnName), static_cast<ULONG>(oArray));
  // The block starts as zeros, so each name's NUL is there already.
  size_t oNext = oStrings;
  memcpy(p + oNext, groupName.data(), groupName.size());  // NOLINT(bugprone-not-null-terminated-result)
  oNext += groupName.size() + 1;
  for (size_t i = 0; i < entries.size(); ++i) {
    BYTE *pe = p + oArray + i * sizeof(PVWTBN);
    PutLe32(pe + offsetof(PVWTBN, ulFlags), entries[i].ulFlags);
    PutLe16(pe + offsetof(PVWTBN, usSize), entries[i].usSize);
    // Name offsets count from the start of the block, not from the entry that holds them.
    PutLe32(pe + offsetof(PVWTBN, oName), static_cast<ULONG>(oNext));
    memcpy(p + oNext, entries[i].name.data(), entries[i].name.size());  // NOLINT(bugprone-not-null-terminated-result)
    oNext += entries[i].name.size() + 1;
  }
  return tb;
}

}  // namespace

// A thread is an instance, and a busy machine has tens of thousands: their
// data blocks (a header and a few counters) share pages in slots of a size
// class, so that each costs its bytes rather than a page and a mapping.
constexpr size_t kSlotAlign = 64;
constexpr size_t kMaxSlot = 1024;
constexpr size_t kSlabBytes = size_t{64} * 1024;

struct StoreImpl::DataBlock {
  BYTE *pBase = nullptr;  // PVWDBH at +0, the counters at +24
  size_t cbMap = 0;       // whole pages, or the slot's size
  bool bSlot = false;     // a slot of a shared slab
  ULONG cbCounters = 0;
  bool bAliased = false;  // a reader holds it until its DosFreeMem
  bool bRetired = false;  // its block died; unmapped when the reader lets go
};

struct StoreImpl::Instance {
  InstanceDef def;
  const Group *pgroup = nullptr;
  // Attach sorts by this to queue the live instances in the order they were born.
  uint64_t ulSeq = 0;  // birth order
  std::vector<BYTE> text;
  DataBlock *pdb = nullptr;
};

struct StoreImpl::Group {
  GroupDef def;
  ULONG cbCounters = 0;
  std::vector<BYTE> text;    // never moves nor shrinks while the store lives
  DataBlock *pdb = nullptr;  // null without data
  // Its live instances by number (null where none lives): as long as the
  // highest number born, at most 65,536 entries.
  std::vector<std::unique_ptr<Instance>> instances;
};

std::unique_ptr<StoreImpl::Instance> *StoreImpl::InstanceSlot(ULONG bid) {
  auto git = groups_.find(BidGroup(bid));
  if (git == groups_.end()) return nullptr;
  auto &v = git->second->instances;
  const USHORT us = BidInstance(bid);
  return us < v.size() ? &v[us] : nullptr;
}

StoreImpl::Instance *StoreImpl::FindInstance(ULONG bid) {
  std::unique_ptr<Instance> *pSlot = InstanceSlot(bid);
  return pSlot != nullptr ? pSlot->get() : nullptr;
}

// The clock runs inside MakeRecord while m_ is held, so it must not call back into a store method
// that takes the lock.
StoreImpl::StoreImpl(std::function<uint64_t()> clock) : clock_(std::move(clock)) {}

StoreImpl::~StoreImpl() {
  for (auto &[pBase, pdb] : blocks_) {
    if (pdb->bAliased) UntrackBlock(pBase);
    if (!pdb->bSlot && munmap(pBase, pdb->cbMap) != 0) Diag(FromErrno(errno), "counter store: munmap failed");
  }
  for (BYTE *pSlab : slabs_)
    if (munmap(pSlab, kSlabBytes) != 0) Diag(FromErrno(errno), "counter store: munmap failed");
}

// A zeroed slot of cbSlot bytes, or null (errno set) without memory.
BYTE *StoreImpl::TakeSlot(size_t cbSlot) {
  SlotClass &sc = slotClasses_[cbSlot];
  if (!sc.free.empty()) {
    BYTE *p = sc.free.back();
    sc.free.pop_back();
    memset(p, 0, cbSlot);
    return p;
  }
  if (sc.pNext == nullptr || static_cast<size_t>(sc.pEnd - sc.pNext) < cbSlot) {
    slabs_.reserve(slabs_.size() + 1);  // so that the push below cannot throw with the slab mapped
    void *p = mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    slabs_.push_back(static_cast<BYTE *>(p));
    sc.pNext = static_cast<BYTE *>(p);
    sc.pEnd = sc.pNext + kSlabBytes;
  }
  BYTE *p = sc.pNext;
  sc.pNext += cbSlot;
  return p;
}

void StoreImpl::GiveSlot(BYTE *p, size_t cbSlot) { slotClasses_[cbSlot].free.push_back(p); }

StoreImpl::DataBlock *StoreImpl::NewDataBlock(ULONG bid, ULONG ulReserved0, ULONG cbCounters, bool bSlot) {
  size_t cbTot = sizeof(PVWDBH) + static_cast<size_t>(cbCounters);
  bSlot = bSlot && cbTot <= kMaxSlot;
  size_t cbMap = bSlot ? (cbTot + kSlotAlign - 1) / kSlotAlign * kSlotAlign : RoundToPages(cbTot);
  void *p = nullptr;
  if (bSlot) {
    p = TakeSlot(cbMap);
    if (p == nullptr) return nullptr;
  } else {
    p = mmap(nullptr, cbMap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
  }
  auto pdb = std::make_unique<DataBlock>();
  pdb->pBase = static_cast<BYTE *>(p);
  pdb->cbMap = cbMap;
  pdb->bSlot = bSlot;
  pdb->cbCounters = cbCounters;
  PutLe32(pdb->pBase + offsetof(PVWDBH, ulTotLen), static_cast<ULONG>(cbTot));
  PutLe16(pdb->pBase + offsetof(PVWDBH, bidID) + offsetof(PVWBID, usInstance), BidInstance(bid));
  PutLe16(pdb->pBase + offsetof(PVWDBH, bidID) + offsetof(PVWBID, usGroup), BidGroup(bid));
  PutLe32(pdb->pBase + offsetof(PVWDBH, ulReserved0), ulReserved0);
  DataBlock *praw = pdb.get();
  try {
    blocks_.emplace(p, std::move(pdb));
  } catch (...) {
    if (bSlot)
      GiveSlot(static_cast<BYTE *>(p), cbMap);
    else if (munmap(p, cbMap) != 0)
      Diag(FromErrno(errno), "counter store: munmap failed");
    throw;
  }
  return praw;
}

void StoreImpl::RetireDataBlock(DataBlock *pdb) {
  if (pdb == nullptr) return;
  if (pdb->bAliased) {
    pdb->bRetired = true;  // the reader still looks at its final values
    return;
  }
  BYTE *pBase = pdb->pBase;
  size_t cbMap = pdb->cbMap;
  bool bSlot = pdb->bSlot;
  blocks_.erase(pBase);
  if (bSlot)
    GiveSlot(pBase, cbMap);
  else if (munmap(pBase, cbMap) != 0)
    Diag(FromErrno(errno), "counter store: munmap failed");
}

// DosFreeMem of an aliased block: a live block stays mapped for the store's
// own writes; a retired one goes now.
void StoreImpl::ReleaseFromReader(void *pBase, size_t, void *pctx) {
  auto *self = static_cast<StoreImpl *>(pctx);
  // Takes m_ itself, so the memory tracker must not run this callback on a thread that already
  // holds the lock.
  std::lock_guard<std::mutex> g(self->m_);
  auto it = self->blocks_.find(pBase);
  if (it == self->blocks_.end()) return;
  DataBlock *pdb = it->second.get();
  pdb->bAliased = false;
  // bAliased has to be cleared before this call, or RetireDataBlock would just mark the block
  // again and leave it mapped.
  if (pdb->bRetired) self->RetireDataBlock(pdb);
}

// Builds a record of header, body and zero padding. It is stamped when it is made, not when it is
// read.
std::vector<BYTE> StoreImpl::MakeRecord(ULONG ulEntity, ULONG bid, const BYTE *pbBody, size_t cbBody) {
  std::vector<BYTE> rec(RoundUp4(sizeof(PRE) + cbBody), 0);
  BYTE *p = rec.data();
  uint64_t ullNow = clock_();
  // The length includes the padding, so a reader that steps by it lands on the next record.
  PutLe32(p + offsetof(PRE, pre_ulTotLen), static_cast<ULONG>(rec.size()));
  PutLe16(p + offsetof(PRE, pre_bidID) + offsetof(BID, bid_usInstance), BidInstance(bid));
  PutLe16(p + offsetof(PRE, pre_bidID) + offsetof(BID, bid_usGroup), BidGroup(bid));
  PutLe32(p + offsetof(PRE, pre_ulEntityType), ulEntity);
  PutLe32(p + offsetof(PRE, pre_tmStamp) + offsetof(QWRD, qw_ulLo), static_cast<ULONG>(ullNow));
  PutLe32(p + offsetof(PRE, pre_tmStamp) + offsetof(QWRD, qw_ulHi), static_cast<ULONG>(ullNow >> 32));
  if (cbBody != 0) memcpy(p + sizeof(PRE), pbBody, cbBody);
  return rec;
}

// Appends a record when a queue is attached, else drops it. The caller holds m_ and must pass the
// returned semaphore to Post after unlocking; 0 means there is nothing to post.
HEV StoreImpl::Enqueue(ULONG ulEntity, ULONG bid, const BYTE *pbBody, size_t cbBody) {
  if (hev_ == 0) return 0;
  queue_.push_back(MakeRecord(ulEntity, bid, pbBody, cbBody));
  return hev_;
}

// Called after m_ is released, so a woken reader need not wait for the poster's lock. An already
// posted semaphore is normal, as several records can arrive before the reader resets it.
void StoreImpl::Post(HEV hevPost) {
  if (hevPost == 0) return;
  APIRET rc = host::PostEventSem(hevPost);
  if (rc != NO_ERROR && rc != ERROR_ALREADY_POSTED)
    Diag(rc, "counter queue: cannot post the queue semaphore %u", static_cast<unsigned>(hevPost));
}

// Copies the final header and counters, so it must run before RetireDataBlock, which may unmap
// them.
std::vector<BYTE> StoreImpl::DeathBody(const Instance &inst) {
  std::vector<BYTE> body;
  if (inst.pdb != nullptr) {
    body.assign(inst.pdb->pBase, inst.pdb->pBase + sizeof(PVWDBH) + inst.pdb->cbCounters);
  } else {
    // An instance without data still gets a valid header, with a length that covers the header
    // alone.
    body.assign(sizeof(PVWDBH), 0);
    PutLe32(body.data() + offsetof(PVWDBH, ulTotLen), sizeof(PVWDBH));
    PutLe16(body.data() + offsetof(PVWDBH, bidID) + offsetof(PVWBID, usInstance), BidInstance(inst.def.bid));
    PutLe16(body.data() + offsetof(PVWDBH, bidID) + offsetof(PVWBID, usGroup), BidGroup(inst.def.bid));
    PutLe32(body.data() + offsetof(PVWDBH, ulReserved0), inst.pgroup->def.ulReserved0);
  }
  return body;
}

APIRET StoreImpl::DefineGroup(const GroupDef &def) {
  if (def.usGroup == 0) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(m_);
  if (groups_.count(def.usGroup) != 0) return ERROR_DUPLICATE_NAME;
  auto grp = std::make_unique<Group>();
  grp->def = def;
  std::vector<TextEntry> entries;
  for (const CounterDef &c : def.counters) {
    entries.push_back(TextEntry{c.name, c.ulKind, c.usSize});
    grp->cbCounters += c.usSize;
  }
  grp->text = BuildTextBlock(MakeBid(def.usGroup, 0), def.name, entries);
  if (def.bData) {
    grp->pdb = NewDataBlock(MakeBid(def.usGroup, 0), def.ulReserved0, grp->cbCounters, false);
    if (grp->pdb == nullptr) return FromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
  }
  groups_.emplace(def.usGroup, std::move(grp));
  return NO_ERROR;
}

APIRET StoreImpl::Birth(const InstanceDef &def) {
  HEV hevPost = 0;
  {
    std::lock_guard<std::mutex> g(m_);
    auto git = groups_.find(BidGroup(def.bid));
    const USHORT usInst = BidInstance(def.bid);
    if (usInst == 0 || git == groups_.end() || FindInstance(def.bid) != nullptr) return ERROR_INVALID_PARAMETER;
    Group &grp = *git->second;
    auto inst = std::make_unique<Instance>();
    inst->def = def;
    inst->pgroup = &grp;
    inst->ulSeq = ++ulBirthSeq_;
    std::vector<TextEntry> entries;
    for (const InstanceEntry &e : def.text) entries.push_back(TextEntry{e.name, e.ulFlags, 0});
    inst->text = BuildTextBlock(def.bid, grp.def.name, entries);
    // The block says it all from here on; a machine has an instance per thread.
    inst->def.text.clear();
    inst->def.text.shrink_to_fit();
    if (def.bData) {
      inst->pdb = NewDataBlock(def.bid, grp.def.ulReserved0, grp.cbCounters, true);
      if (inst->pdb == nullptr) return FromErrno(errno, ERROR_NOT_ENOUGH_MEMORY);
    }
    Instance &ref = *inst;
    try {
      if (usInst >= grp.instances.size()) grp.instances.resize(usInst + 1u);
    } catch (...) {
      RetireDataBlock(ref.pdb);
      throw;
    }
    grp.instances[usInst] = std::move(inst);
    hevPost = Enqueue(PRE_BIRTH, def.bid, ref.text.data(), ref.text.size());
  }
  Post(hevPost);
  return NO_ERROR;
}

// Changes nothing in the store apart from the queue. For a known group it succeeds even when
// nothing is attached, and the record is then dropped.
APIRET StoreImpl::GroupBirth(USHORT usGroup) {
  HEV hevPost = 0;
  {
    std::lock_guard<std::mutex> g(m_);
    auto git = groups_.find(usGroup);
    if (git == groups_.end()) return ERROR_INVALID_PARAMETER;
    const std::vector<BYTE> &text = git->second->text;
    hevPost = Enqueue(PRE_BIRTH, MakeBid(usGroup, 0), text.data(), text.size());
  }
  Post(hevPost);
  return NO_ERROR;
}

APIRET StoreImpl::Death(ULONG bid) {
  HEV hevPost = 0;
  {
    std::lock_guard<std::mutex> g(m_);
    std::unique_ptr<Instance> *pSlot = InstanceSlot(bid);
    if (pSlot == nullptr || *pSlot == nullptr) return ERROR_INVALID_PARAMETER;
    if (hev_ != 0) {
      std::vector<BYTE> body = DeathBody(**pSlot);
      hevPost = Enqueue(PRE_DEATH, bid, body.data(), body.size());
    }
    RetireDataBlock((*pSlot)->pdb);
    pSlot->reset();
  }
  Post(hevPost);
  return NO_ERROR;
}

// The bid is not checked against the known blocks, so a record may name one that does not exist.
void StoreImpl::QueueRecord(ULONG ulEntity, ULONG bid) {
  HEV hevPost = 0;
  {
    std::lock_guard<std::mutex> g(m_);
    hevPost = Enqueue(ulEntity, bid, nullptr, 0);
  }
  Post(hevPost);
}

StoreImpl::DataBlock *StoreImpl::FindData(ULONG bid, APIRET *prc) {
  if (BidInstance(bid) == 0) {
    auto git = groups_.find(BidGroup(bid));
    if (git == groups_.end()) {
      *prc = PVW_ERROR_NO_BLOCK;
      return nullptr;
    }
    *prc = git->second->def.rcAlias;
    if (git->second->pdb == nullptr && *prc == NO_ERROR) *prc = PVW_ERROR_NO_BLOCK;
    return git->second->pdb;
  }
  Instance *pInst = FindInstance(bid);
  if (pInst == nullptr) {
    *prc = PVW_ERROR_NO_BLOCK;
    return nullptr;
  }
  *prc = pInst->def.rcAlias;
  if (pInst->pdb == nullptr && *prc == NO_ERROR) *prc = PVW_ERROR_NO_BLOCK;
  return pInst->pdb;
}

APIRET StoreImpl::SetCounters(ULONG bid, ULONG off, const BYTE *pb, ULONG cb) {
  std::lock_guard<std::mutex> g(m_);
  APIRET rc;
  DataBlock *pdb = FindData(bid, &rc);
  // Testing off first keeps the subtraction from wrapping, and off + cb is never formed because it
  // could overflow. With 40 bytes of counters, off 36 and cb 8 fail since 8 > 4; off 40 with cb 0
  // passes.
  if (pdb == nullptr || off > pdb->cbCounters || cb > pdb->cbCounters - off) return ERROR_INVALID_PARAMETER;
  if (cb != 0) memcpy(pdb->pBase + sizeof(PVWDBH) + off, pb, cb);
  return NO_ERROR;
}

bool StoreImpl::Attached() {
  std::lock_guard<std::mutex> g(m_);
  return hev_ != 0;
}

bool StoreImpl::Sampled(USHORT usGroup) {
  std::lock_guard<std::mutex> g(m_);
  auto it = groups_.find(usGroup);
  return it != groups_.end() && it->second->pdb != nullptr && it->second->pdb->bAliased;
}

// Lets a caller walk the groups in ascending order, starting from bid 0 and passing back each id
// it gets. With groups 1 and 3, a bid of group 1, instance 5 yields group 3. The caller gets a
// pointer into the store, not a copy.
APIRET StoreImpl::NextTextBlock(ULONG bid, PVOID *pp, ULONG *pcb) {
  std::lock_guard<std::mutex> g(m_);
  // Group block ids are group << 16, so the next group after any id of
  // group g (instance or not) is the first group above g.
  auto it = groups_.upper_bound(BidGroup(bid));
  if (it == groups_.end()) return PVW_ERROR_NO_MORE_BLOCKS;
  *pp = it->second->text.data();
  *pcb = static_cast<ULONG>(it->second->text.size());
  return NO_ERROR;
}

// Hands out the store's own pages rather than a snapshot, so later SetCounters calls show through.
// The tracker entry is what leads a later DosFreeMem to ReleaseFromReader.
APIRET StoreImpl::AliasDataBlock(ULONG bid, PVOID *pp, ULONG *pcb) {
  std::lock_guard<std::mutex> g(m_);
  APIRET rc;
  DataBlock *pdb = FindData(bid, &rc);
  if (rc != NO_ERROR) return rc;
  TrackBlock(pdb->pBase, pdb->cbMap, &StoreImpl::ReleaseFromReader, this);
  pdb->bAliased = true;
  *pp = pdb->pBase;
  *pcb = static_cast<ULONG>(sizeof(PVWDBH) + pdb->cbCounters);
  return NO_ERROR;
}

// Delivers whole records, oldest first. With a 100-byte buffer and records of 48, 40 and 32 bytes,
// it copies 88, leaves the third queued and posts the semaphore again.
APIRET StoreImpl::ReadQueue(BYTE *pbBuf, ULONG cbBuf, ULONG *pcbRead) {
  HEV hevPost = 0;
  {
    std::lock_guard<std::mutex> g(m_);
    // The buffer must hold at least a bare PRE, because that is what replaces a record too large
    // for it.
    if (cbBuf < sizeof(PRE)) return ERROR_INSUFFICIENT_BUFFER;
    size_t cbDone = 0;
    while (!queue_.empty()) {
      std::vector<BYTE> &rec = queue_.front();
      // Compared with the whole buffer, not the space left: a record that merely misses the
      // remaining space waits for the next read.
      if (rec.size() > cbBuf) {
        ULONG bid = MakeBid(GetLe16(rec.data() + offsetof(PRE, pre_bidID) + offsetof(BID, bid_usGroup)),
                            GetLe16(rec.data() + offsetof(PRE, pre_bidID) + offsetof(BID, bid_usInstance)));
        Diag(ERROR_INSUFFICIENT_BUFFER,
             "counter queue: a %zu-byte record of block %u:%u does not fit a %u-byte read; it is replaced "
             "by an overflow record",
             rec.size(), BidGroup(bid), BidInstance(bid), static_cast<unsigned>(cbBuf));
        // Overwrites the front record in place, so the overflow notice keeps its position in the
        // queue. The bid was read out beforehand because the old bytes go here.
        rec = MakeRecord(PRE_QUEOVERFLOW, bid, nullptr, 0);
      }
      // cbDone never exceeds cbBuf, so the subtraction cannot wrap.
      if (rec.size() > cbBuf - cbDone) break;
      memcpy(pbBuf + cbDone, rec.data(), rec.size());
      cbDone += rec.size();
      queue_.pop_front();
    }
    *pcbRead = static_cast<ULONG>(cbDone);
    if (!queue_.empty()) hevPost = hev_;  // the next interval reads the rest
  }
  Post(hevPost);
  return NO_ERROR;
}

APIRET StoreImpl::Attach(HEV hev, pid_t tid) {
  HEV hevPost = 0;
  {
    std::lock_guard<std::mutex> g(m_);
    queue_.clear();
    hev_ = hev;
    tid_ = tid;
    std::vector<const Instance *> live;
    for (const auto &[usGroup, grp] : groups_)
      for (const auto &inst : grp->instances)
        if (inst != nullptr) live.push_back(inst.get());
    std::sort(live.begin(), live.end(), [](const Instance *a, const Instance *b) { return a->ulSeq < b->ulSeq; });
    for (const Instance *inst : live) hevPost = Enqueue(PRE_BIRTH, inst->def.bid, inst->text.data(), inst->text.size());
  }
  Post(hevPost);
  return NO_ERROR;
}

// Ends the attachment but keeps groups, instances and aliased blocks, so a later Attach queues the
// live instances' births again.
void StoreImpl::Deconfigure() {
  std::lock_guard<std::mutex> g(m_);
  hev_ = 0;
  tid_ = 0;
  queue_.clear();
  configured_.clear();
}

APIRET StoreImpl::ConfigureBlock(ULONG bid) {
  std::lock_guard<std::mutex> g(m_);
  bool bKnown = BidInstance(bid) == 0 ? groups_.count(BidGroup(bid)) != 0 : FindInstance(bid) != nullptr;
  if (!bKnown) return PVW_ERROR_NO_BLOCK;
  configured_.insert(bid);
  return NO_ERROR;
}

// Deconfigure sets this back to 0.
pid_t StoreImpl::AttachedTid() {
  std::lock_guard<std::mutex> g(m_);
  return tid_;
}

// The count holds for the moment of the call; other threads may queue or read records right after.
size_t StoreImpl::QueuedRecords() {
  std::lock_guard<std::mutex> g(m_);
  return queue_.size();
}

bool StoreImpl::Configured(ULONG bid) {
  std::lock_guard<std::mutex> g(m_);
  return configured_.count(bid) != 0;
}

}  // namespace host::perf
