// Decoding one delta stream: a structural pass that reads every record
// within the stream's bytes (shared by Check and Decode), then, for Decode,
// the attribution of each data record to a node of the daemon's list as the
// births and deaths of the stream and of the streams before it give it.
#include "stream.h"

#include <algorithm>
#include <cstring>

#include "kvtcoding.h"

namespace kvt {

namespace {

std::string Num(size_t n) { return std::to_string(n); }

bool Fail(DecodeError *pError, size_t off, std::string what) {
  if (pError != nullptr) {
    pError->offset = off;
    pError->what = std::move(what);
  }
  return false;
}

// A name area's contents: [name NUL] pid tid [path NUL] NUL (the path only
// for FIL). A name is never empty when present: an empty one is omitted
// together with its NUL.
constexpr uint32_t kMaxTaskId = 0x400000;  // above any process or thread id of the host

struct NameArea {
  std::string_view name, path;
  uint32_t ulPid = 0, ulTid = 0;
};

// The tail after pid and tid: one NUL alone, or (FIL) a path, its NUL and
// the closing NUL.
bool ReadTail(const uint8_t *p, size_t cb, bool bPath, std::string_view *pPath) {
  if (cb == 1) return p[0] == 0;
  if (!bPath || cb < 3 || p[cb - 1] != 0 || p[cb - 2] != 0) return false;
  if (memchr(p, 0, cb - 2) != nullptr) return false;
  *pPath = std::string_view(reinterpret_cast<const char *>(p), cb - 2);
  return true;
}

bool ReadIds(const uint8_t *p, size_t cb, bool bPath, NameArea *pArea) {
  if (cb < 9) return false;
  pArea->ulPid = GetLe32(p);
  pArea->ulTid = GetLe32(p + 4);
  pArea->path = {};
  return ReadTail(p + 8, cb - 8, bPath, &pArea->path);
}

bool ReadNameArea(const uint8_t *p, size_t cb, bool bPath, NameArea *pArea) {
  pArea->name = {};
  // A leading NUL can only be the low byte of the pid: no name.
  if (cb == 0) return false;
  if (p[0] == 0) return ReadIds(p, cb, bPath, pArea);
  NameArea named, unnamed;
  const void *pNul = memchr(p, 0, cb);
  bool bNamed = false;
  if (pNul != nullptr) {
    size_t cbName = static_cast<size_t>(static_cast<const uint8_t *>(pNul) - p);
    bNamed = ReadIds(p + cbName + 1, cb - cbName - 1, bPath, &named);
    named.name = std::string_view(reinterpret_cast<const char *>(p), cbName);
  }
  // Or no name, and a pid whose low byte is not 0.
  bool bUnnamed = ReadIds(p, cb, bPath, &unnamed);
  // Both readings can hold (a FIL without a name but with a path): ids
  // that a process could have decide.
  auto Plausible = [](const NameArea &a) { return a.ulPid <= kMaxTaskId && a.ulTid <= kMaxTaskId; };
  if (bNamed && (!bUnnamed || Plausible(named) || !Plausible(unnamed))) {
    *pArea = named;
    return true;
  }
  if (bUnnamed) *pArea = unnamed;
  return bUnnamed;
}

const char *TypeName(uint16_t usCode) { return usCode == kCodeBirth ? "birth" : "death"; }

// What the structural pass reads from and into.
struct ParseState {
  const std::vector<RecordShape> &shapes;  // by record code
  const uint8_t *pb;
  size_t cbEnd;       // the stream's length: nothing at or past it is read
  Stream *pStream;    // null when only checking
  size_t *pcRecords;  // the records read so far
  DecodeError *pError;
};

// The shape of a record code; one without a group for a code the catalogue
// lacks.
const RecordShape kNoShape;
const RecordShape &ShapeOf(const ParseState &ps, uint16_t usCode) {
  return usCode < ps.shapes.size() ? ps.shapes[usCode] : kNoShape;
}

// The stream's header, its length within [kMinStream, kMaxStream] and cb.
bool ReadHeader(const uint8_t *pb, size_t cb, Stream *pStream, uint32_t *pulLength, DecodeError *pError) {
  if (cb < KVT_STREAM_HDR_LEN)
    return Fail(pError, 0,
                "a stream needs at least " + Num(KVT_STREAM_HDR_LEN) + " bytes for its header, " + Num(cb) + " left");
  uint32_t ulLength = GetLe32(pb);
  if (pStream != nullptr) {
    pStream->ulLength = ulLength;
    pStream->ulTicks = GetLe32(pb + 4);
  }
  if (ulLength < kMinStream)
    return Fail(pError, 0, "stream length " + Num(ulLength) + " at offset 0 is below " + Num(kMinStream));
  if (ulLength > kMaxStream)
    return Fail(pError, 0, "stream length " + Num(ulLength) + " at offset 0 is above " + Num(kMaxStream));
  if (ulLength > cb)
    return Fail(pError, 0, "stream length " + Num(ulLength) + " runs past the " + Num(cb) + " bytes available");
  *pulLength = ulLength;
  return true;
}

// The next record of the stream, reset for reuse; null when only checking.
Record *NewRecord(const ParseState &ps, RecordType type, const Group *pGroup, size_t off) {
  if (ps.pStream == nullptr) return nullptr;
  std::vector<Record> &v = ps.pStream->records;
  if (*ps.pcRecords == v.size()) v.emplace_back();
  Record *pRec = &v[*ps.pcRecords];
  pRec->type = type;
  pRec->ulOffset = static_cast<uint32_t>(off);
  pRec->pGroup = pGroup;
  pRec->ulBid = 0;
  pRec->bKnown = true;
  pRec->bSpans = false;  // set again by MarkSpans only after a stream that may have been full
  pRec->form = Form::Difference;
  pRec->ulPid = pRec->ulTid = 0;
  pRec->name.clear();
  pRec->path.clear();
  // A data record's values are all written over by FillData.
  if (type != RecordType::Data) pRec->values.clear();
  return pRec;
}

// A birth's name area, which must lie within the stream and hold what its
// group's births carry.
bool ReadBirthArea(const ParseState &ps, size_t off, uint16_t usOf, NameArea *pArea, size_t *pcbArea) {
  uint32_t cbArea = GetLe32(ps.pb + off + KVT_BIRTH_LEN);
  size_t oArea = off + KVT_BIRTH_LEN + KVT_NAME_AREA_LEN_LEN;
  if (cbArea > ps.cbEnd - oArea)
    return Fail(ps.pError, oArea,
                "name area of " + Num(cbArea) + " bytes at offset " + Num(oArea) + " runs past the stream's " +
                    Num(ps.cbEnd) + " bytes");
  if (!ReadNameArea(ps.pb + oArea, cbArea, usOf == KVT_GROUP_FIL, pArea))
    return Fail(ps.pError, oArea,
                "name area of " + Num(cbArea) + " bytes at offset " + Num(oArea) + " does not hold name, pid, tid" +
                    (usOf == KVT_GROUP_FIL ? ", path" : "") + " and NUL");
  *pcbArea = cbArea;
  return true;
}

// A birth or death record at off; *pcbRecord is its length when it is whole.
bool ReadLifeRecord(const ParseState &ps, size_t off, uint16_t usCode, size_t *pcbRecord) {
  const char *pszType = TypeName(usCode);
  size_t cbLeft = ps.cbEnd - off;
  if (cbLeft < 4)
    return Fail(ps.pError, off,
                std::string(pszType) + " record at offset " + Num(off) + " needs 4 bytes for its code, " + Num(cbLeft) +
                    " left");
  uint16_t usOf = GetLe16(ps.pb + off + 2);
  const RecordShape &shape = ShapeOf(ps, usOf);
  const Group *pGroup = shape.pGroup;
  if (pGroup == nullptr)
    return Fail(ps.pError, off,
                std::string(pszType) + " record at offset " + Num(off) + " names record code " + Num(usOf) +
                    ", no group of the catalogue");
  bool bTask = shape.bTask;
  size_t cbFixed = usCode == kCodeDeath ? KVT_DEATH_LEN : KVT_BIRTH_LEN + (bTask ? KVT_NAME_AREA_LEN_LEN : 0);
  if (cbLeft < cbFixed)
    return Fail(ps.pError, off,
                std::string(pszType) + " record of " + pGroup->name + " at offset " + Num(off) + " needs " +
                    Num(cbFixed) + " bytes, " + Num(cbLeft) + " left");
  uint32_t ulBid = GetLe32(ps.pb + off + 4);
  size_t cbArea = 0;
  NameArea area;
  if (usCode == kCodeBirth && bTask) {
    if (!ReadBirthArea(ps, off, usOf, &area, &cbArea)) return false;
  } else if (usCode == kCodeDeath) {
    area.ulPid = GetLe32(ps.pb + off + 8);
    area.ulTid = GetLe32(ps.pb + off + 12);
  }
  Record *pRec = NewRecord(ps, usCode == kCodeBirth ? RecordType::Birth : RecordType::Death, pGroup, off);
  if (pRec != nullptr) {
    pRec->ulBid = ulBid;
    pRec->ulPid = area.ulPid;
    pRec->ulTid = area.ulTid;
    pRec->name.assign(area.name);
    pRec->path.assign(area.path);
  }
  *pcbRecord = cbFixed + cbArea;
  return true;
}

// The ids and values of a data record whose bytes at p are whole.
void FillData(Record *pRec, const RecordShape &shape, const uint8_t *p) {
  if (shape.bTask) {
    pRec->ulBid = GetLe32(p);
    pRec->ulPid = GetLe32(p + 4);
    pRec->ulTid = GetLe32(p + 8);
    p += KVT_TASK_IDS_LEN;
  }
  pRec->values.resize(shape.values.size());
  Value *pValue = pRec->values.data();
  for (const auto &[pCounter, cbValue] : shape.values) {
    pValue->pCounter = pCounter;
    pValue->ulRaw = GetLe32(p);
    pValue->ulLength = cbValue == 8 ? GetLe32(p + 4) : 0;
    ++pValue;
    p += cbValue;
  }
}

// A data record at off; *pcbRecord is its length when it is whole.
bool ReadDataRecord(const ParseState &ps, size_t off, uint16_t usCode, size_t *pcbRecord) {
  const RecordShape &shape = ShapeOf(ps, usCode);
  const Group *pGroup = shape.pGroup;
  if (pGroup == nullptr)
    return Fail(ps.pError, off,
                "record code " + Num(usCode) + " at offset " + Num(off) + " names no group of the catalogue");
  size_t cbRecord = shape.cbData;
  size_t cbLeft = ps.cbEnd - off;
  if (cbLeft < cbRecord)
    return Fail(ps.pError, off,
                "data record of " + pGroup->name + " at offset " + Num(off) + " needs " + Num(cbRecord) + " bytes, " +
                    Num(cbLeft) + " left");
  Record *pRec = NewRecord(ps, RecordType::Data, pGroup, off);
  if (pRec != nullptr) FillData(pRec, shape, ps.pb + off + KVT_DATA_CODE_LEN);
  *pcbRecord = cbRecord;
  return true;
}

// The structural pass. With pRecords it fills records [0, *pcRecords) (the
// vector's elements are reused, so that their buffers are kept from one
// stream to the next); *pcRecords is the number read, also on a failure.
bool Parse(const std::vector<RecordShape> &shapes, const uint8_t *pb, size_t cb, Stream *pStream, size_t *pcRecords,
           DecodeError *pError) {
  *pcRecords = 0;
  uint32_t ulLength = 0;
  if (!ReadHeader(pb, cb, pStream, &ulLength, pError)) return false;
  const ParseState ps{shapes, pb, ulLength, pStream, pcRecords, pError};
  size_t off = KVT_STREAM_HDR_LEN;
  for (;;) {
    if (ps.cbEnd - off < KVT_END_LEN)
      return Fail(pError, off,
                  "no end marker: the records end at offset " + Num(off) + ", but the length " + Num(ulLength) +
                      " puts it at " + Num(ps.cbEnd - KVT_END_LEN));
    uint16_t usCode = GetLe16(pb + off);
    if (usCode == kCodeEnd) {
      if (off != ps.cbEnd - KVT_END_LEN)
        return Fail(pError, off,
                    "end marker at offset " + Num(off) + ", but the length " + Num(ulLength) + " puts it at " +
                        Num(ps.cbEnd - KVT_END_LEN));
      return true;
    }
    size_t cbRecord = 0;
    bool bLife = usCode == kCodeBirth || usCode == kCodeDeath;
    if (!(bLife ? ReadLifeRecord(ps, off, usCode, &cbRecord) : ReadDataRecord(ps, off, usCode, &cbRecord)))
      return false;
    ++*pcRecords;
    off += cbRecord;
  }
}

// Where a node stands in the list: the first match at or after iHint, then
// before it. Records come in list order, so the hint of the previous find
// makes a stream's finds one pass over the list.
size_t FindNode(const std::vector<Node> &nodes, uint16_t usCode, uint32_t ulBid, size_t iHint) {
  size_t n = nodes.size();
  if (iHint > n) iHint = 0;
  for (size_t i = iHint; i < n; ++i)
    if (nodes[i].ulBid == ulBid && nodes[i].usCode == usCode) return i;
  for (size_t i = 0; i < iHint; ++i)
    if (nodes[i].ulBid == ulBid && nodes[i].usCode == usCode) return i;
  return SIZE_MAX;
}

// The node a birth record adds to the list.
Node NodeOfBirth(const Record &r) {
  Node node;
  node.usCode = r.pGroup->usCode;
  node.ulBid = r.ulBid;
  node.ulPid = r.ulPid;
  node.ulTid = r.ulTid;
  node.name = r.name;
  node.path = r.path;
  return node;
}

// A data record of a group without task ids: it names no node itself.
bool IsUnnamedData(const Record &r) { return r.type == RecordType::Data && !IsTaskCode(r.pGroup->usCode); }

// The run of unnamed data records from i to the next anchor, into *pRun;
// returns the anchor's record, or recs.size() when none follows.
size_t CollectRun(const std::vector<Record> &recs, const std::vector<size_t> &aiNode, size_t i,
                  std::vector<size_t> *pRun) {
  pRun->clear();
  size_t j = i;
  for (; j < recs.size(); ++j) {
    if (!IsUnnamedData(recs[j])) {
      if (aiNode[j] != SIZE_MAX) break;
      continue;  // a record naming a node the list lacks anchors nothing
    }
    pRun->push_back(j);
  }
  return j;
}

// The absolute form: a THD or FIL instance born and ended in this stream.
void MarkAbsolute(std::vector<Record> *pRecs) {
  std::vector<Record> &recs = *pRecs;
  for (size_t k = 1; k + 1 < recs.size(); ++k) {
    Record &r = recs[k];
    if (r.type != RecordType::Data || !IsTaskCode(r.pGroup->usCode)) continue;
    const Record &b = recs[k - 1], &d = recs[k + 1];
    if (b.type == RecordType::Birth && d.type == RecordType::Death && b.pGroup == r.pGroup && d.pGroup == r.pGroup &&
        b.ulBid == r.ulBid && d.ulBid == r.ulBid)
      r.form = Form::Absolute;
  }
}

// The layout of a group's data records. From the counters, not cbValues:
// a catalogue built by hand may not have set it, and the values are read
// by the counters' kinds.
RecordShape ShapeOfGroup(const Group &group) {
  RecordShape shape;
  shape.pGroup = &group;
  shape.bTask = IsTaskCode(group.usCode);
  shape.cbData = KVT_DATA_CODE_LEN + (shape.bTask ? KVT_TASK_IDS_LEN : 0);
  for (const Counter &c : group.counters) {
    uint32_t cbValue = ValueBytes(c.ulKind);
    if (cbValue == 0) continue;
    shape.values.emplace_back(&c, cbValue);
    shape.cbData += cbValue;
  }
  return shape;
}

}  // namespace

// Codes are the daemon's table ordinals, a few dozen at most; the first
// group of a code is the one, as Catalog::ByCode finds it.
Decoder::Decoder(const Catalog &catalog) : catalog_(catalog) {
  for (const Group &g : catalog_.groups) {
    if (g.usCode >= shapes_.size()) shapes_.resize(size_t{g.usCode} + 1);
    if (shapes_[g.usCode].pGroup == nullptr) shapes_[g.usCode] = ShapeOfGroup(g);
  }
}

bool Decoder::Check(const uint8_t *pb, size_t cb, DecodeError *pError) const {
  size_t cRecords = 0;
  return Parse(shapes_, pb, cb, nullptr, &cRecords, pError);
}

bool Decoder::Decode(const uint8_t *pb, size_t cb, Stream *pStream, DecodeError *pError) {
  size_t cRecords = 0;
  pStream->ulLength = pStream->ulTicks = 0;
  pStream->bNewCollection = false;
  bool bOk = Parse(shapes_, pb, cb, pStream, &cRecords, pError);
  std::vector<Record> &recs = pStream->records;
  recs.resize(cRecords);
  if (ClearOnRebirth(recs)) pStream->bNewCollection = true;
  // aiNode_: each record's node, SIZE_MAX for a data record that names none.
  WalkList(&recs);
  AttributeUnnamed(&recs, &aiNode_);
  MarkAbsolute(&recs);
  MarkSpans(pStream);
  RemoveDead(recs, aiNode_);
  return bOk;
}

// A birth of a node the list holds already: the daemon began a new
// collection, whose list starts empty. The stream's few births are sorted
// and the list passed over once, not searched for each of them; a mask of
// their block ids' low bits passes most nodes at a glance.
bool Decoder::ClearOnRebirth(const std::vector<Record> &recs) {
  reported_.clear();  // free until MarkSpans
  uint64_t fMask = 0;
  for (const Record &r : recs)
    if (r.type == RecordType::Birth) {
      reported_.emplace_back(r.pGroup->usCode, r.ulBid);
      fMask |= uint64_t{1} << (r.ulBid & 63);
    }
  if (reported_.empty()) return false;
  std::sort(reported_.begin(), reported_.end());
  for (const Node &n : nodes_) {
    if ((fMask >> (n.ulBid & 63) & 1) == 0) continue;
    if (std::binary_search(reported_.begin(), reported_.end(), std::make_pair(n.usCode, n.ulBid))) {
      nodes_.clear();
      return true;
    }
  }
  return false;
}

// The list as the stream walked it: the nodes before it, then its births.
void Decoder::WalkList(std::vector<Record> *pRecs) {
  std::vector<Record> &recs = *pRecs;
  std::vector<size_t> &aiNode = aiNode_;
  aiNode.assign(recs.size(), SIZE_MAX);
  size_t iHint = 0;
  for (size_t i = 0; i < recs.size(); ++i) {
    Record &r = recs[i];
    uint16_t usCode = r.pGroup->usCode;
    if (r.type == RecordType::Birth) {
      nodes_.push_back(NodeOfBirth(r));
      aiNode[i] = nodes_.size() - 1;
    } else if (r.type == RecordType::Death || IsTaskCode(usCode)) {
      size_t iNode = FindNode(nodes_, usCode, r.ulBid, iHint);
      aiNode[i] = iNode;
      if (iNode == SIZE_MAX) {
        if (r.type == RecordType::Data) r.bKnown = false;
        continue;
      }
      iHint = iNode;
      if (IsTaskCode(usCode)) {
        r.name = nodes_[iNode].name;
        r.path = nodes_[iNode].path;
      }
    }
  }
}

// Data records that name no node, between two that do (anchors): each
// belongs to a node strictly between the anchors' nodes, or to the first
// anchor's node when that is a birth (its data follows it), or to the
// second's when that is a death (its data comes before it).
void Decoder::AttributeUnnamed(std::vector<Record> *pRecs, std::vector<size_t> *paiNode) const {
  const std::vector<Record> &recs = *pRecs;
  std::vector<size_t> &aiNode = *paiNode;
  std::vector<size_t> run;
  size_t i = 0;
  size_t iPrev = SIZE_MAX;  // the record of the last anchor
  while (i < recs.size()) {
    if (aiNode[i] != SIZE_MAX || !IsUnnamedData(recs[i])) {
      if (aiNode[i] != SIZE_MAX) iPrev = i;
      ++i;
      continue;
    }
    size_t j = CollectRun(recs, aiNode, i, &run);
    // The range of candidate nodes, [iLo, iHi).
    size_t iLo = 0, iHi = nodes_.size();
    if (iPrev != SIZE_MAX) iLo = recs[iPrev].type == RecordType::Birth ? aiNode[iPrev] : aiNode[iPrev] + 1;
    if (j < recs.size()) iHi = recs[j].type == RecordType::Death ? aiNode[j] + 1 : aiNode[j];
    AttributeRun(pRecs, run, iLo, iHi, paiNode);
    // Attributed records mark no anchors: the next run starts after j.
    for (size_t k : run)
      if (aiNode[k] != SIZE_MAX) aiNode[k] = SIZE_MAX;
    i = j;
  }
}

// Per group, as many records of the run as candidate nodes in [iLo, iHi)
// means one each, in list order; otherwise none of them is known.
void Decoder::AttributeRun(std::vector<Record> *pRecs, const std::vector<size_t> &run, size_t iLo, size_t iHi,
                           std::vector<size_t> *paiNode) const {
  std::vector<Record> &recs = *pRecs;
  std::vector<size_t> &aiNode = *paiNode;
  std::vector<size_t> aiCandidates;
  for (size_t k = 0; k < run.size(); ++k) {
    Record &r = recs[run[k]];
    if (aiNode[run[k]] != SIZE_MAX || !r.bKnown) continue;  // this group's done already
    uint16_t usCode = r.pGroup->usCode;
    aiCandidates.clear();
    for (size_t n = iLo; n < iHi; ++n)
      if (nodes_[n].usCode == usCode) aiCandidates.push_back(n);
    size_t cRecs = 0;
    for (size_t m = k; m < run.size(); ++m) cRecs += recs[run[m]].pGroup->usCode == usCode;
    size_t iCand = 0;
    for (size_t m = k; m < run.size(); ++m) {
      Record &rm = recs[run[m]];
      if (rm.pGroup->usCode != usCode) continue;
      if (cRecs == aiCandidates.size()) {
        aiNode[run[m]] = aiCandidates[iCand++];
        rm.ulBid = nodes_[aiNode[run[m]]].ulBid;
        rm.bKnown = true;
      } else {
        rm.bKnown = false;
      }
    }
  }
}

// The dead leave the list after the whole stream.
void Decoder::RemoveDead(const std::vector<Record> &recs, const std::vector<size_t> &aiNode) {
  aiDead_.clear();
  for (size_t k = 0; k < recs.size(); ++k)
    if (recs[k].type == RecordType::Death && aiNode[k] != SIZE_MAX) aiDead_.push_back(aiNode[k]);
  if (aiDead_.empty()) return;
  // A node can die twice in a damaged stream: once it goes.
  std::sort(aiDead_.begin(), aiDead_.end());
  aiDead_.erase(std::unique(aiDead_.begin(), aiDead_.end()), aiDead_.end());
  size_t w = aiDead_[0];
  size_t iDead = 0;
  for (size_t r = aiDead_[0]; r < nodes_.size(); ++r) {
    if (iDead < aiDead_.size() && aiDead_[iDead] == r) {
      ++iDead;
      continue;
    }
    nodes_[w++] = std::move(nodes_[r]);
  }
  nodes_.resize(w);
}

// Which nodes a stream reported matters only after one that may have left
// some out, so only such a stream keeps them (the usual stream, far from
// full, costs no sort).
void Decoder::MarkSpans(Stream *pStream) {
  bool bMayBeFull = static_cast<size_t>(pStream->ulLength) + kFullMargin > cbBuffer_;
  bool bMark = bLastMayBeFull_ && !pStream->bNewCollection;
  reported_.clear();
  for (Record &r : pStream->records) {
    if (r.type != RecordType::Data) continue;
    std::pair<uint16_t, uint32_t> key{r.pGroup->usCode, r.ulBid};
    if (bMayBeFull && r.bKnown) reported_.push_back(key);
    if (bMark) r.bSpans = !r.bKnown || !std::binary_search(lastReported_.begin(), lastReported_.end(), key);
  }
  std::sort(reported_.begin(), reported_.end());
  lastReported_.swap(reported_);
  bLastMayBeFull_ = bMayBeFull;
}

}  // namespace kvt
