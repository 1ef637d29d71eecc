// kvtmon's recordings: an archive of delta streams that carries what a
// reader needs beside them (the catalogue, the host, the timer's frequency,
// the clock), each stream in a frame with its wall-clock time, its length
// and a checksum. The layout is in docs/archive.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "catalog.h"
#include "logfile.h"
#include "stream.h"

namespace kvt {

// The file's first bytes. Read as a trace log's length word they are far
// beyond any stream, so the two kinds of file are told apart by them.
constexpr char kArchiveMagic[8] = {'K', 'V', 'T', 'A', 'R', 'C', 'H', '\n'};
constexpr uint16_t kArchiveVersion = 1;
constexpr size_t kArchiveFixedHeader = 44;  // the header's fields before the host name
constexpr uint32_t kFrameTag = 0x5354564B;  // "KVTS" as it lies in the file
constexpr size_t kFrameHeader = 20;         // tag, length, wall time, checksum
// A header holds a catalogue and a list of nodes: no more than this.
constexpr size_t kMaxArchiveHeader = size_t{64} << 20;

// The defaults of kvtmon --record: 64 MiB a file, 4 files kept beside the
// one being written (FILE.1 the newest), 320 MiB at most in all.
constexpr uint64_t kDefaultArchiveBytes = uint64_t{64} << 20;
constexpr unsigned kDefaultArchiveKeep = 4;

// Whether the first bytes of a file (cb of them, any number) begin an archive.
bool IsArchive(const uint8_t *pb, size_t cb);

// CRC-32 (the polynomial of zlib and gzip) of cb bytes, continuing ulCrc.
uint32_t Crc32(const uint8_t *pb, size_t cb, uint32_t ulCrc = 0);

// What an archive's header says.
struct ArchiveHeader {
  uint16_t usVersion = kArchiveVersion;
  uint32_t ulTimerHz = 0;
  int64_t llStartUs = 0;    // wall clock when the file was begun: microseconds since 1970 (UTC)
  uint32_t ulPart = 0;      // 0 for a recording's first file, then 1, 2, ... at each rotation
  uint32_t cbBuffer = 0;    // the daemon's delta buffer, which tells a stream that filled it (0: not known)
  std::string host;         // the host name of the recording machine
  Catalog catalog;          // its timer_hz is ulTimerHz
  std::vector<Node> nodes;  // the daemon's live nodes when the part began (none in part 0)
};

// The header's bytes.
bool EncodeArchiveHeader(const ArchiveHeader &header, std::vector<uint8_t> *pBytes, std::string *pWhy);
// One frame of cb stream bytes, stamped llWallUs, appended to *pBytes.
void AppendArchiveFrame(const uint8_t *pb, size_t cb, int64_t llWallUs, std::vector<uint8_t> *pBytes);
// The header at the start of cb bytes: false with *pWhy naming the field
// and its offset. *pcbHeader: its length, where the first frame starts.
// With cb short of the length the header gives, *pbShort is set: a reader
// of a descriptor then reads more and asks again.
bool DecodeArchiveHeader(const uint8_t *pb, size_t cb, ArchiveHeader *pHeader, size_t *pcbHeader, bool *pbShort,
                         std::string *pWhy);

// Writes a recording: FILE, and at the bound FILE is renamed FILE.1 (and
// FILE.1 FILE.2, ..., the oldest beyond uKeep removed) and a new FILE is
// begun with a header of its own, which lists the nodes then alive.
class ArchiveWriter {
 public:
  ArchiveWriter() = default;
  ArchiveWriter(const ArchiveWriter &) = delete;
  ArchiveWriter &operator=(const ArchiveWriter &) = delete;
  ~ArchiveWriter();

  // cbLimit: the most bytes one file grows to (a file holds its header and
  // at least one frame, whatever the bound). Created 0600; a link at path
  // is followed only when it is the user's or root's (ownfile.h).
  // cbBuffer: the daemon's delta buffer.
  bool Open(const std::string &path, const Catalog &catalog, const std::string &host, uint32_t cbBuffer,
            uint64_t cbLimit, unsigned uKeep, std::string *pWhy);
  // One stream of cb bytes read at llWallUs. nodes: the daemon's live
  // nodes before this stream, for a new part's header.
  bool Write(const uint8_t *pb, size_t cb, int64_t llWallUs, const std::vector<Node> &nodes, std::string *pWhy);
  bool Close(std::string *pWhy);
  uint32_t Part() const { return ulPart_; }

 private:
  bool Begin(int64_t llWallUs, const std::vector<Node> &nodes, std::string *pWhy);
  bool Rotate(std::string *pWhy);
  bool WriteAll(const uint8_t *pb, size_t cb, std::string *pWhy);

  std::string path_;
  const Catalog *pCatalog_ = nullptr;
  std::string host_;
  uint32_t cbBuffer_ = 0;
  uint64_t cbLimit_ = kDefaultArchiveBytes;
  unsigned uKeep_ = kDefaultArchiveKeep;
  int fd_ = -1;
  uint64_t cbFile_ = 0;  // written to the current file
  size_t cbHeader_ = 0;  // of that, its header
  uint32_t ulPart_ = 0;
  std::vector<uint8_t> frame_;  // kept for its buffer
};

// One frame as read.
struct ArchiveFrame {
  size_t offset = 0;            // of the frame in the file
  int64_t llWallUs = 0;         // when its stream was read
  const uint8_t *pb = nullptr;  // the stream's bytes, valid until the next call
  size_t cb = 0;
};

// Reads an archive frame by frame, through a window of a few streams from
// a descriptor (or from memory). A frame that does not check out (a tag,
// a length or a checksum that is wrong) is an error with its offset, and
// reading goes on at the next offset where a whole frame checks out.
class ArchiveReader {
 public:
  // All of it in memory; the bytes stay the caller's.
  ArchiveReader(const uint8_t *pb, size_t cb);
  // From fd (the caller's), after the bytes of prefix already read of it.
  ArchiveReader(int fd, bool bRegular, std::vector<uint8_t> prefix);

  // The header; false with *pWhy ("offset 40: ..."). Called first, once.
  bool ReadHeader(ArchiveHeader *pHeader, std::string *pWhy);

  enum class Step { Frame, Error, Failed, End };
  // Error: *pWhy says what and where, and the reader has moved past it;
  // Failed: reading the input failed, End follows.
  Step Next(ArchiveFrame *pFrame, std::string *pWhy);

 private:
  bool Window(size_t off, size_t cbAhead);
  const uint8_t *At(size_t off) const { return pb_ + (off - offBase_); }
  size_t Avail(size_t off) const { return offBase_ + cb_ - off; }
  bool Whole(size_t off, size_t *pcbFrame) const;  // a frame that checks out at off
  Step Resync(size_t offBad, std::string *pWhy);

  const uint8_t *pb_;
  size_t cb_;
  size_t offBase_ = 0;
  bool bEnd_ = true;
  int fd_ = -1;
  std::vector<uint8_t> buf_;
  size_t cbMaxGap_ = SIZE_MAX;
  size_t off_ = 0;
  bool bDone_ = false;
};

}  // namespace kvt
