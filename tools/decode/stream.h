// Decoding delta streams into typed records. A Decoder follows one
// collection's streams in order: it keeps the daemon's list of nodes as the
// births and deaths announce them, so that a data record, which names only
// its group (THD and FIL also their block id), is attributed to its node,
// and a thread's data shows that thread's name. It never reads outside the
// bytes it is given; a malformed stream yields an error with its offset and
// the Decoder stays usable for the next stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "catalog.h"
#include "kvtstream.h"

namespace kvt {

constexpr uint32_t kMinStream = KVT_MIN_STREAM;          // header and end marker
constexpr uint32_t kMaxStream = KVT_DELTADATA_MAX;       // the largest delta buffer a daemon makes
constexpr uint32_t kDefaultBuffer = KVT_DELTADATA_SIZE;  // unless the daemon was asked for more
constexpr uint32_t kFullMargin = KVT_FULL_MARGIN;
constexpr uint16_t kCodeBirth = KVT_REC_BIRTH;
constexpr uint16_t kCodeDeath = KVT_REC_DEATH;
constexpr uint16_t kCodeEnd = KVT_REC_END;

enum class RecordType { Birth, Data, Death };

// How a data record's values relate to the interval: differences over the
// interval (the usual form), or the totals of an instance of THD or FIL
// that was born and ended within the interval (its birth, this record and
// its death are in the same stream).
enum class Form { Difference, Absolute };

struct Value {
  const Counter *pCounter = nullptr;  // into the catalogue
  uint32_t ulRaw = 0;                 // the ULONG as written (first ULONG of a queue counter)
  uint32_t ulLength = 0;              // queue counters (kind 2): the second ULONG, the current length
};

struct Record {
  RecordType type = RecordType::Data;
  uint32_t ulOffset = 0;          // of its code, from the start of the stream
  const Group *pGroup = nullptr;  // into the catalogue
  // Births and deaths: the block id as written (0 for a group node). Data
  // records: THD and FIL as written; others the node's id as attributed
  // (0 for the group node), valid only when bKnown.
  uint32_t ulBid = 0;
  bool bKnown = true;  // data: false when the node could not be told (see Decoder)
  // Data: the record may cover more than this stream's interval. A stream
  // that filled its buffer leaves nodes out; their next records bring the
  // change of every interval since, against this stream's ticks. Set for
  // the data records of nodes that had none in such a stream, and of nodes
  // that cannot be told, after it.
  bool bSpans = false;
  Form form = Form::Difference;
  uint32_t ulPid = 0, ulTid = 0;  // THD and FIL: as written (deaths: the node's)
  std::string name;               // THD and FIL: the instance's name, from its birth
  std::string path;               // FIL: the name of entry 5 (the executable), from its birth
  std::vector<Value> values;      // data: one per counter that writes bytes, in order
};

struct Stream {
  uint32_t ulLength = 0;        // the word at offset 0
  uint32_t ulTicks = 0;         // timer ticks since the previous stream's stamp
  bool bNewCollection = false;  // its births start a new collection: the list was reset first
  std::vector<Record> records;
};

struct DecodeError {
  size_t offset = 0;  // from the start of the stream
  std::string what;   // "record code 12 names no group of the catalogue", ...
};

// What the decoder's structural pass needs of a record code, worked out
// once from the catalogue instead of for every record.
struct RecordShape {
  const Group *pGroup = nullptr;  // null: no group of the catalogue
  bool bTask = false;             // THD or FIL: ids before the values
  uint32_t cbData = 0;            // a data record's length, code included
  // The counters that write bytes, in order, with the bytes of each.
  std::vector<std::pair<const Counter *, uint32_t>> values;
};

// One live node of the daemon's list, as the decoder follows it.
struct Node {
  uint16_t usCode = 0;
  uint32_t ulBid = 0;  // 0: the group node
  uint32_t ulPid = 0, ulTid = 0;
  std::string name, path;
};

class Decoder {
 public:
  // The catalogue must outlive the decoder and stay as it is: the decoder
  // keeps each group's record layout from it.
  explicit Decoder(const Catalog &catalog);

  // Decodes the stream at pb, of which cb bytes may be read: the delta
  // buffer's size, or what is left of a log. True with *pStream filled.
  // False with *pError when the length word is below kMinStream, above cb
  // or kMaxStream, a record runs past the length or cb, a code names no
  // group of the catalogue (or a birth or death names one), a name area's
  // length disagrees with its contents, or the end marker is not where the
  // length says. *pStream then holds the stream's header and the records
  // before the fault; the births and deaths among them are applied.
  bool Decode(const uint8_t *pb, size_t cb, Stream *pStream, DecodeError *pError);

  // Checks the structure alone, as Decode does, without touching the list:
  // for finding the next stream in a damaged log.
  bool Check(const uint8_t *pb, size_t cb, DecodeError *pError) const;

  // The live nodes in list order.
  const std::vector<Node> &Nodes() const { return nodes_; }
  // Takes nodes announced before the first stream it is given (an
  // archive's later part lists those alive when it began).
  void Adopt(std::vector<Node> nodes) {
    nodes_ = std::move(nodes);
    bLastMayBeFull_ = false;
  }
  // Forget every node (a new collection whose births were lost).
  void Reset() {
    nodes_.clear();
    bLastMayBeFull_ = false;
  }

  // The size of the delta buffer the streams came from (kDefaultBuffer
  // unless told): a stream within kFullMargin of it may have left nodes out.
  void SetBufferSize(size_t cb) { cbBuffer_ = cb; }

 private:
  // The phases of Decode after the structural pass, in order.
  bool ClearOnRebirth(const std::vector<Record> &recs);
  void WalkList(std::vector<Record> *pRecs);
  void AttributeUnnamed(std::vector<Record> *pRecs, std::vector<size_t> *paiNode) const;
  void AttributeRun(std::vector<Record> *pRecs, const std::vector<size_t> &run, size_t iLo, size_t iHi,
                    std::vector<size_t> *paiNode) const;
  void MarkSpans(Stream *pStream);
  void RemoveDead(const std::vector<Record> &recs, const std::vector<size_t> &aiNode);

  const Catalog &catalog_;
  std::vector<RecordShape> shapes_;  // by record code; codes past its end name no group
  std::vector<Node> nodes_;
  size_t cbBuffer_ = kDefaultBuffer;
  bool bLastMayBeFull_ = false;  // the last stream decoded may have left nodes out
  // The nodes (code, block id) with a data record in the last stream,
  // sorted; kept only while bLastMayBeFull_.
  std::vector<std::pair<uint16_t, uint32_t>> lastReported_;
  // Kept from one stream to the next for their buffers.
  std::vector<size_t> aiNode_;  // each record's node, SIZE_MAX for none
  std::vector<size_t> aiDead_;  // the nodes that die in the stream
  std::vector<std::pair<uint16_t, uint32_t>> reported_;
};

}  // namespace kvt
