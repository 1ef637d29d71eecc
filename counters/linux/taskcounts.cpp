// The counts of the THD and FIL instances, and their groups.
#include "counters/linux/taskcounts.h"

#include <algorithm>
#include <cstring>

#include "kvtcoding.h"
#include "pvw2.h"

namespace host::perf::lnx {
namespace {

// A count from base on, never below what was already written.
uint64_t CountSince(uint64_t ullNow, uint64_t ullBase, uint64_t ullWritten) {
  // The test comes before the subtraction because the counts are unsigned: a total below its base
  // would wrap to a huge number. With base 100 and 40 already written, a total of 130 gives
  // max(30, 40) = 40, and a total of 90 gives max(0, 40) = 40.
  return std::max(ullNow > ullBase ? ullNow - ullBase : 0, ullWritten);
}

}  // namespace

// Comparing raw bytes works because ProcIo is six uint64_t with no padding between them. A
// narrower field could bring in padding bytes, and equal values might then compare unequal.
bool operator==(const ProcIo &a, const ProcIo &b) { return memcmp(&a, &b, sizeof a) == 0; }

// The offsets follow the order and sizes of the counters in ThdGroup(): two of 8 bytes and six of
// 4 make the 40 of kThdBytes. pb must have room for all of them, and a change here needs the same
// change there.
void EncodeThd(const ThdCounts &v, BYTE *pb) {
  PutLe64(pb + 0, v.ullUserUs);
  PutLe64(pb + 8, v.ullSysUs);
  // Cutting to 32 bits keeps differences right as long as they are taken modulo 2^32: a count
  // going from 4294967290 to 4294967300 is stored as 4294967290 and then 4, which still differ by
  // 10.
  PutLe32(pb + 16, static_cast<uint32_t>(v.ullMinflt));
  PutLe32(pb + 20, static_cast<uint32_t>(v.ullMajflt));
  PutLe32(pb + 24, static_cast<uint32_t>(v.ullVcsw));
  PutLe32(pb + 28, static_cast<uint32_t>(v.ullIvcsw));
  PutLe32(pb + 32, static_cast<uint32_t>(v.lPriority));  // two's complement
  PutLe32(pb + 36, static_cast<uint32_t>(v.lNice));
}

// Six fields of 4 bytes fill the 24 of kFilBytes, in the order in which FilGroup() lists them.
void EncodeFil(const ProcIo &v, BYTE *pb) {
  PutLe32(pb + 0, static_cast<uint32_t>(v.ullRchar));
  PutLe32(pb + 4, static_cast<uint32_t>(v.ullWchar));
  PutLe32(pb + 8, static_cast<uint32_t>(v.ullSyscr));
  PutLe32(pb + 12, static_cast<uint32_t>(v.ullSyscw));
  PutLe32(pb + 16, static_cast<uint32_t>(v.ullReadBytes));
  PutLe32(pb + 20, static_cast<uint32_t>(v.ullWriteBytes));
}

ThdCounts ThdSince(const ThdCounts &now, const ThdCounts &base, const ThdCounts &written) {
  ThdCounts v;
  v.ullUserUs = CountSince(now.ullUserUs, base.ullUserUs, written.ullUserUs);
  v.ullSysUs = CountSince(now.ullSysUs, base.ullSysUs, written.ullSysUs);
  v.ullMinflt = CountSince(now.ullMinflt, base.ullMinflt, written.ullMinflt);
  v.ullMajflt = CountSince(now.ullMajflt, base.ullMajflt, written.ullMajflt);
  v.ullVcsw = CountSince(now.ullVcsw, base.ullVcsw, written.ullVcsw);
  v.ullIvcsw = CountSince(now.ullIvcsw, base.ullIvcsw, written.ullIvcsw);
  // Levels bypass CountSince, so unlike the counts they may fall from one reading to the next.
  v.lPriority = now.lPriority;
  v.lNice = now.lNice;
  return v;
}

void HoldToElapsed(ThdCounts *pv, const ThdCounts &written, uint64_t ullElapsedUs) {
  // std::min makes the growth 0 instead of a wrapped number when a count is below its written
  // value.
  uint64_t ullUser = pv->ullUserUs - std::min(pv->ullUserUs, written.ullUserUs);
  uint64_t ullSys = pv->ullSysUs - std::min(pv->ullSysUs, written.ullSysUs);
  // This return also protects the division below: when both growths are 0, their sum cannot exceed
  // the bound, so the divisor is nonzero from here on.
  if (ullUser + ullSys <= ullElapsedUs) return;
  // In long double: the product of two counts of microseconds may not fit.
  auto ullUserHeld = static_cast<uint64_t>(static_cast<long double>(ullUser) * ullElapsedUs / (ullUser + ullSys));
  pv->ullUserUs = written.ullUserUs + ullUserHeld;
  // System time takes what user time left, not a rounded share of its own, so both add up to
  // exactly ullElapsedUs. Growths of 30 and 10 with 20 elapsed become 15 and 5; growths of 1 and 2
  // with 2 elapsed become 0 and 2.
  pv->ullSysUs = written.ullSysUs + (ullElapsedUs - ullUserHeld);
}

uint64_t ElapsedBoundUs(uint64_t ullNowNs, uint64_t ullLastEndNs, uint64_t ullStartNs, uint64_t ullLastStartNs) {
  uint64_t ullNs = ullNowNs > ullLastEndNs ? ullNowNs - ullLastEndNs : 0;
  // For a last refresh from 1000000 to 1400000 ns, a start at 2000000 and a read at 2900000, the
  // first bound is 1500000 and this one 1000000, so the result is 1000 us. A start before the last
  // one skips the step, as the difference would wrap.
  if (ullLastStartNs != 0 && ullStartNs >= ullLastStartNs) ullNs = std::min(ullNs, ullStartNs - ullLastStartNs);
  return ullNs / 1000;
}

// ProcIo holds no levels, so each of its fields goes through CountSince.
ProcIo IoSince(const ProcIo &now, const ProcIo &base, const ProcIo &written) {
  ProcIo v;
  v.ullRchar = CountSince(now.ullRchar, base.ullRchar, written.ullRchar);
  v.ullWchar = CountSince(now.ullWchar, base.ullWchar, written.ullWchar);
  v.ullSyscr = CountSince(now.ullSyscr, base.ullSyscr, written.ullSyscr);
  v.ullSyscw = CountSince(now.ullSyscw, base.ullSyscw, written.ullSyscw);
  v.ullReadBytes = CountSince(now.ullReadBytes, base.ullReadBytes, written.ullReadBytes);
  v.ullWriteBytes = CountSince(now.ullWriteBytes, base.ullWriteBytes, written.ullWriteBytes);
  return v;
}

bool RaiseTo(ProcIo *pIo, const ProcIo &floor) {
  // std::max can only raise a field, so any difference from this copy means that floor was higher
  // somewhere.
  ProcIo before = *pIo;
  pIo->ullRchar = std::max(pIo->ullRchar, floor.ullRchar);
  pIo->ullWchar = std::max(pIo->ullWchar, floor.ullWchar);
  pIo->ullSyscr = std::max(pIo->ullSyscr, floor.ullSyscr);
  pIo->ullSyscw = std::max(pIo->ullSyscw, floor.ullSyscw);
  pIo->ullReadBytes = std::max(pIo->ullReadBytes, floor.ullReadBytes);
  pIo->ullWriteBytes = std::max(pIo->ullWriteBytes, floor.ullWriteBytes);
  return !(before == *pIo);
}

// Adds to what *pSum already holds, so a total has to begin with a zeroed ProcIo.
void AddIo(ProcIo *pSum, const ProcIo &io) {
  pSum->ullRchar += io.ullRchar;
  pSum->ullWchar += io.ullWchar;
  pSum->ullSyscr += io.ullSyscr;
  pSum->ullSyscw += io.ullSyscw;
  pSum->ullReadBytes += io.ullReadBytes;
  pSum->ullWriteBytes += io.ullWriteBytes;
}

// Goes by the bytes passed, not by the calls: three read calls that returned nothing leave this
// false.
bool AnyIo(const ProcIo &io) { return io.ullRchar != 0 || io.ullWchar != 0; }

GroupDef ThdGroup() {
  GroupDef g;
  g.usGroup = kThdGroup;
  g.name = "THD";
  // The order and the byte sizes must match what EncodeThd writes. Priority and nice are states,
  // not counts, because they are written as they stand.
  g.counters = {{"user time", TBN_FL_CT_TIMR, 8},         {"system time", TBN_FL_CT_TIMR, 8},
                {"minor faults", TBN_FL_CT_CNT, 4},       {"major faults", TBN_FL_CT_CNT, 4},
                {"voluntary switches", TBN_FL_CT_CNT, 4}, {"involuntary switches", TBN_FL_CT_CNT, 4},
                {"priority", PERF_CTR_STATE, 4},          {"nice", PERF_CTR_STATE, 4}};
  return g;
}

GroupDef FilGroup() {
  GroupDef g;
  g.usGroup = kFilGroup;
  g.name = "FIL";
  // Same order as EncodeFil, with 4 bytes for each counter.
  g.counters = {{"bytes read", TBN_FL_CT_CNT, 4},         {"bytes written", TBN_FL_CT_CNT, 4},
                {"read calls", TBN_FL_CT_CNT, 4},         {"write calls", TBN_FL_CT_CNT, 4},
                {"storage bytes read", TBN_FL_CT_CNT, 4}, {"storage bytes written", TBN_FL_CT_CNT, 4}};
  return g;
}

}  // namespace host::perf::lnx
