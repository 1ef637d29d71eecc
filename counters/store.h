// The store behind the facility's calls: text blocks that live as long as
// the process, data blocks in page-aligned mappings of their own, and the
// message queue. One lock guards it all.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "counters/source.h"

namespace host::perf {

class StoreImpl final : public Store {
 public:
  // clock gives the facility's timer, for the queue records' stamps.
  explicit StoreImpl(std::function<uint64_t()> clock);
  ~StoreImpl();
  StoreImpl(const StoreImpl &) = delete;
  StoreImpl &operator=(const StoreImpl &) = delete;

  // Store, for the sources.
  APIRET DefineGroup(const GroupDef &def) override;
  APIRET Birth(const InstanceDef &def) override;
  APIRET GroupBirth(USHORT usGroup) override;
  APIRET Death(ULONG bid) override;
  void QueueRecord(ULONG ulEntity, ULONG bid) override;
  APIRET SetCounters(ULONG bid, ULONG off, const BYTE *pb, ULONG cb) override;
  bool Attached() override;
  bool Sampled(USHORT usGroup) override;

  // The facility's calls.
  // Function 11: the text block of the first group whose block id is above bid.
  APIRET NextTextBlock(ULONG bid, PVOID *pp, ULONG *pcb);
  // Function 17: the data block of a group or a live instance.
  APIRET AliasDataBlock(ULONG bid, PVOID *pp, ULONG *pcb);
  // Function 32 with a buffer: moves the whole records that fit.
  APIRET ReadQueue(BYTE *pbBuf, ULONG cbBuf, ULONG *pcbRead);
  // 256, 0, hev: attaches the queue for thread tid, queues the births of
  // the live instances and posts hev.
  APIRET Attach(HEV hev, pid_t tid);
  // 0, 4, 0: detaches, empties the queue, forgets the per-block configuration.
  void Deconfigure();
  // 1, 1, bid: counting of one block is configured.
  APIRET ConfigureBlock(ULONG bid);
  // The thread that attached the queue, 0 when detached.
  pid_t AttachedTid();
  // Records waiting in the queue, and whether bid has its counting configured.
  size_t QueuedRecords();
  bool Configured(ULONG bid);

 private:
  struct DataBlock;
  struct Group;
  struct Instance;

  // A group's block has pages of its own; an instance's, a slot in pages
  // shared with others of its size (bSlot).
  DataBlock *NewDataBlock(ULONG bid, ULONG ulReserved0, ULONG cbCounters, bool bSlot);
  BYTE *TakeSlot(size_t cbSlot);
  void GiveSlot(BYTE *p, size_t cbSlot);
  void RetireDataBlock(DataBlock *pdb);
  static void ReleaseFromReader(void *pBase, size_t cb, void *pctx);
  // Queues a record while attached; the semaphore to post afterwards, or 0.
  HEV Enqueue(ULONG ulEntity, ULONG bid, const BYTE *pbBody, size_t cbBody);
  std::vector<BYTE> MakeRecord(ULONG ulEntity, ULONG bid, const BYTE *pbBody, size_t cbBody);
  std::vector<BYTE> DeathBody(const Instance &inst);
  // The data block and counter length of a group or a live instance, or null.
  DataBlock *FindData(ULONG bid, APIRET *prc);
  // Posts the semaphore when hevPost is nonzero; called without the lock.
  static void Post(HEV hevPost);

  std::function<uint64_t()> clock_;
  std::mutex m_;
  // The slots of instances' data blocks, by slot size: the free ones, and
  // the untouched rest of the newest slab.
  struct SlotClass {
    std::vector<BYTE *> free;
    BYTE *pNext = nullptr;
    BYTE *pEnd = nullptr;
  };
  std::map<size_t, SlotClass> slotClasses_;
  std::vector<BYTE *> slabs_;  // every slab mapped, unmapped with the store
  std::map<USHORT, std::unique_ptr<Group>> groups_;
  // A live instance, or null; looked up at every counter write, tens of
  // thousands of them, by its number in its group's table. Its slot there,
  // or null where the table does not reach its number.
  Instance *FindInstance(ULONG bid);
  std::unique_ptr<Instance> *InstanceSlot(ULONG bid);
  std::map<void *, std::unique_ptr<DataBlock>> blocks_;  // every mapped data block, by base
  std::deque<std::vector<BYTE>> queue_;
  std::set<ULONG> configured_;
  uint64_t ulBirthSeq_ = 0;
  HEV hev_ = 0;
  pid_t tid_ = 0;
};

}  // namespace host::perf
