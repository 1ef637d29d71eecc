// Writing and reading kvtmon's archives. Every length is checked against
// the bytes there before it is followed, and every frame's checksum before
// its stream is handed on, so that a damaged or cut archive is told with
// the offset of the fault and the frames after it are still read.
#include "archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "kvtcoding.h"
#include "logfile.h"
#include "ownfile.h"

namespace kvt {

namespace {

// Turns streams into a checksummed archive and back. The free functions work on bytes in memory;
// the writer uses them to build a header and frames and starts another file when the next frame
// would pass the bound, while the reader finds the same pieces through a window that slides over
// its input. The reader's offsets count from the start of the archive, not of the window. A slide
// may move the buffer, so addresses are taken again with At after each call of Window. ReadHeader
// has to come before Next, since it sets where the first frame starts.
constexpr size_t kWindow = 4 * size_t{kDefaultBuffer};

// Entry n is what the byte n leaves in the checksum after eight shifts, lowest bit first. For n =
// 128, seven shifts bring the bit down to 1 and the eighth gives 0xEDB88320, so table[128] is the
// polynomial itself.
std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

// The address is taken after the resize, which may move the buffer.
void Put16(std::vector<uint8_t> *p, uint16_t v) {
  p->resize(p->size() + 2);
  PutLe16(p->data() + p->size() - 2, v);
}
void Put32(std::vector<uint8_t> *p, uint32_t v) {
  p->resize(p->size() + 4);
  PutLe32(p->data() + p->size() - 4, v);
}
void Put64(std::vector<uint8_t> *p, uint64_t v) {
  p->resize(p->size() + 8);
  PutLe64(p->data() + p->size() - 8, v);
}
void PutBytes(std::vector<uint8_t> *p, const std::string &s) { p->insert(p->end(), s.begin(), s.end()); }
// A node's name, its length first. Names come from the decoder, which
// takes them from a stream: one longer than a length word holds is cut.
void PutName(std::vector<uint8_t> *p, const std::string &s) {
  // The length written is that of the cut name, so a reader stays in step: of 70000 bytes, 65535
  // are stored, behind a length of 65535.
  const size_t cb = std::min<size_t>(s.size(), UINT16_MAX);
  Put16(p, static_cast<uint16_t>(cb));
  p->insert(p->end(), s.data(), s.data() + cb);
}

// Reads the header's fields in order, each only when it lies inside it.
struct Cursor {
  const uint8_t *pb;
  size_t cbEnd;  // the header's length
  // Counted from the archive's first byte, so it serves both as the index into pb and as the
  // offset in messages. It must not pass cbEnd, because Need subtracts it.
  size_t off;
  std::string *pWhy;

  bool Need(size_t cb, const std::string &what) {
    // Compares with the room left instead of adding cb to off, so a huge length taken from the
    // file cannot wrap round and pass.
    if (cb <= cbEnd - off) return true;
    *pWhy = "offset " + std::to_string(off) + ": " + what + " (" + std::to_string(cb) +
            " bytes) runs past the header's end at offset " + std::to_string(cbEnd);
    return false;
  }
  bool U16(uint16_t *p, const std::string &what) {
    if (!Need(2, what)) return false;
    *p = GetLe16(pb + off);
    off += 2;
    return true;
  }
  bool U32(uint32_t *p, const std::string &what) {
    if (!Need(4, what)) return false;
    *p = GetLe32(pb + off);
    off += 4;
    return true;
  }
  bool Text(size_t cb, std::string *p, const std::string &what) {
    if (!Need(cb, what)) return false;
    p->assign(reinterpret_cast<const char *>(pb + off), cb);
    off += cb;
    return true;
  }
  bool Name(std::string *p, const std::string &what) {
    uint16_t us = 0;
    // The length is consumed before the text is checked, so a text that does not fit is reported
    // at the offset of its own first byte, two after the name's start.
    return U16(&us, what + "'s length") && Text(us, p, what);
  }
};

// The count comes from the file and nothing is reserved for it. A node takes at least 18 bytes (2
// + 4 + 4 + 4 and two empty names of 2), so a count that is too large soon fails in Need at the
// header's end. The catalogue must already be in *pHeader, as the codes are looked up there.
bool DecodeNodes(Cursor *pCur, uint32_t ulCount, ArchiveHeader *pHeader) {
  for (uint32_t i = 0; i < ulCount; ++i) {
    const std::string what = "node " + std::to_string(i);
    // Kept because the cursor has passed the whole node by the time its code is checked.
    const size_t offNode = pCur->off;
    Node node;
    if (!pCur->U16(&node.usCode, what) || !pCur->U32(&node.ulBid, what) || !pCur->U32(&node.ulPid, what) ||
        !pCur->U32(&node.ulTid, what) || !pCur->Name(&node.name, what + "'s name") ||
        !pCur->Name(&node.path, what + "'s path"))
      return false;
    if (pHeader->catalog.ByCode(node.usCode) == nullptr) {
      *pCur->pWhy = "offset " + std::to_string(offNode) + ": " + what + " has record code " +
                    std::to_string(node.usCode) + ", which names no group of the catalogue";
      return false;
    }
    pHeader->nodes.push_back(std::move(node));
  }
  return true;
}

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Inverting on the way in and on the way out lets calls be chained: the result for one piece,
// passed as ulCrc with the next, gives the checksum of both joined. The frames rely on this. The
// nine bytes "123456789" give 0xCBF43926.
uint32_t Crc32(const uint8_t *pb, size_t cb, uint32_t ulCrc) {
  static const std::array<uint32_t, 256> kTable = MakeCrcTable();
  uint32_t c = ~ulCrc;
  for (size_t i = 0; i < cb; ++i) c = kTable[(c ^ pb[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

bool IsArchive(const uint8_t *pb, size_t cb) {
  // The size test comes first, so that a file shorter than the magic is not read past its end.
  return cb >= sizeof kArchiveMagic && memcmp(pb, kArchiveMagic, sizeof kArchiveMagic) == 0;
}

bool EncodeArchiveHeader(const ArchiveHeader &header, std::vector<uint8_t> *pBytes, std::string *pWhy) {
  std::string catalogue;
  if (!CatalogText(header.catalog, &catalogue, pWhy)) return false;
  // Refused where a node's name would be cut; the 16-bit length below could not hold it.
  if (header.host.size() > UINT16_MAX) {
    *pWhy = "the host name is longer than 65535 bytes";
    return false;
  }
  std::vector<uint8_t> &b = *pBytes;
  // Replaces whatever the buffer held. The decoder reads the fixed fields by number, so their
  // order and widths must stay: version at 8, flags 10, length 12, checksum 16, timer 20, start
  // 24, part 32, node count 36, buffer size 40. The host's length follows at 44, which is
  // kArchiveFixedHeader.
  b.assign(kArchiveMagic, kArchiveMagic + sizeof kArchiveMagic);
  Put16(&b, kArchiveVersion);
  Put16(&b, 0);  // flags
  Put32(&b, 0);  // the header's length, below
  Put32(&b, 0);  // its checksum, below
  Put32(&b, header.ulTimerHz);
  Put64(&b, static_cast<uint64_t>(header.llStartUs));
  Put32(&b, header.ulPart);
  Put32(&b, static_cast<uint32_t>(header.nodes.size()));
  Put32(&b, header.cbBuffer);
  Put16(&b, static_cast<uint16_t>(header.host.size()));
  PutBytes(&b, header.host);
  Put32(&b, static_cast<uint32_t>(catalogue.size()));
  PutBytes(&b, catalogue);
  for (const Node &node : header.nodes) {
    Put16(&b, node.usCode);
    Put32(&b, node.ulBid);
    Put32(&b, node.ulPid);
    Put32(&b, node.ulTid);
    PutName(&b, node.name);
    PutName(&b, node.path);
  }
  if (b.size() > kMaxArchiveHeader) {
    *pWhy =
        "the header would take " + std::to_string(b.size()) + " bytes, more than " + std::to_string(kMaxArchiveHeader);
    return false;
  }
  // Filled in once the size is known. The checksum starts at byte 20, behind itself, so it covers
  // neither the magic, the version nor the length; the decoder tests those three on their own.
  PutLe32(b.data() + 12, static_cast<uint32_t>(b.size()));
  PutLe32(b.data() + 16, Crc32(b.data() + 20, b.size() - 20));
  return true;
}

void AppendArchiveFrame(const uint8_t *pb, size_t cb, int64_t llWallUs, std::vector<uint8_t> *pBytes) {
  const size_t off = pBytes->size();
  // This may move the buffer, so pb must not point into *pBytes.
  pBytes->resize(off + kFrameHeader + cb);
  uint8_t *p = pBytes->data() + off;
  PutLe32(p, kFrameTag);
  PutLe32(p + 4, static_cast<uint32_t>(cb));
  PutLe64(p + 8, static_cast<uint64_t>(llWallUs));
  // With no bytes to copy pb may be null, which memcpy does not allow even for a length of 0.
  if (cb != 0) memcpy(p + kFrameHeader, pb, cb);
  // Covers the wall time (8 bytes at p + 8) and then the stream, so the time must be stored before
  // this. Tag and length are left out, but a wrong length makes the reader sum other bytes.
  PutLe32(p + 16, Crc32(p + kFrameHeader, cb, Crc32(p + 8, 8)));
}

bool DecodeArchiveHeader(const uint8_t *pb, size_t cb, ArchiveHeader *pHeader, size_t *pcbHeader, bool *pbShort,
                         std::string *pWhy) {
  *pbShort = false;
  // Compares as many bytes as there are, so that a short file of another kind is called no
  // archive, while a short piece of a real one goes on to be reported as short.
  if (memcmp(pb, kArchiveMagic, std::min(cb, sizeof kArchiveMagic)) != 0) {
    *pWhy = "offset 0: not an archive of kvtmon --record (its first bytes are not \"KVTARCH\")";
    return false;
  }
  if (cb < kArchiveFixedHeader) {
    *pbShort = true;
    *pWhy = "the archive ends after " + std::to_string(cb) + " bytes, inside its header of at least " +
            std::to_string(kArchiveFixedHeader);
    return false;
  }
  const uint16_t usVersion = GetLe16(pb + 8);
  if (usVersion != kArchiveVersion) {
    *pWhy = "offset 8: archive version " + std::to_string(usVersion) + "; this program reads version " +
            std::to_string(kArchiveVersion);
    return false;
  }
  const uint32_t cbHeader = GetLe32(pb + 12);
  // The 6 bytes are the lengths of the host name (2) and the catalogue (4), which even a header
  // with both empty would hold: 50 is the least. The lower bound also keeps cbHeader - 20 from
  // wrapping, and the upper one limits what ReadHeader goes on to load.
  if (cbHeader < kArchiveFixedHeader + 6 || cbHeader > kMaxArchiveHeader) {
    *pWhy = "offset 12: a header length of " + std::to_string(cbHeader) + " bytes, outside " +
            std::to_string(kArchiveFixedHeader + 6) + " to " + std::to_string(kMaxArchiveHeader);
    return false;
  }
  if (cb < cbHeader) {
    *pbShort = true;
    *pWhy = "the archive ends after " + std::to_string(cb) + " bytes, inside its header of " + std::to_string(cbHeader);
    return false;
  }
  if (Crc32(pb + 20, cbHeader - 20) != GetLe32(pb + 16)) {
    *pWhy = "offset 16: the header's checksum does not match its " + std::to_string(cbHeader) +
            " bytes: the header is damaged";
    return false;
  }
  // Filled apart and moved out at the end, so a header refused halfway leaves the caller's
  // untouched.
  ArchiveHeader header;
  header.usVersion = usVersion;
  header.ulTimerHz = GetLe32(pb + 20);
  header.llStartUs = static_cast<int64_t>(GetLe64(pb + 24));
  header.ulPart = GetLe32(pb + 32);
  const uint32_t ulNodes = GetLe32(pb + 36);
  header.cbBuffer = GetLe32(pb + 40);
  Cursor cur{pb, cbHeader, kArchiveFixedHeader, pWhy};
  uint32_t cbCatalog = 0;
  if (!cur.Name(&header.host, "the host name") || !cur.U32(&cbCatalog, "the catalogue's length")) return false;
  const size_t offCatalog = cur.off;
  if (!cur.Need(cbCatalog, "the catalogue")) return false;
  std::string why;
  if (!ParseCatalogText(pb + offCatalog, cbCatalog, &header.catalog, &why)) {
    *pWhy = "offset " + std::to_string(offCatalog) + ": the catalogue: " + why;
    return false;
  }
  // The catalogue was parsed in place, so the cursor is moved over it by hand; Need has shown
  // above that it fits.
  cur.off += cbCatalog;
  if (header.catalog.ulTimerHz != header.ulTimerHz) {
    *pWhy = "offset 20: a timer of " + std::to_string(header.ulTimerHz) + " Hz, but the catalogue's is " +
            std::to_string(header.catalog.ulTimerHz) + " Hz";
    return false;
  }
  if (!DecodeNodes(&cur, ulNodes, &header)) return false;
  // Nodes must end exactly at the header's length, since that is where the reader looks for the
  // first frame.
  if (cur.off != cbHeader) {
    *pWhy = "offset " + std::to_string(cur.off) + ": " + std::to_string(cbHeader - cur.off) +
            " bytes after the last node, before the header's end";
    return false;
  }
  *pHeader = std::move(header);
  *pcbHeader = cbHeader;
  return true;
}

// ---- Writing --------------------------------------------------------------

ArchiveWriter::~ArchiveWriter() {
  // An error of this close is lost; a caller that wants to know of it calls Close first.
  if (fd_ >= 0) close(fd_);
}

bool ArchiveWriter::Open(const std::string &path, const Catalog &catalog, const std::string &host, uint32_t cbBuffer,
                         uint64_t cbLimit, unsigned uKeep, std::string *pWhy) {
  cbBuffer_ = cbBuffer;
  path_ = path;
  // Only the address is kept, and Begin reads the catalogue again for each new part, so it must
  // outlive the last Write.
  pCatalog_ = &catalog;
  host_ = host;
  cbLimit_ = cbLimit;
  uKeep_ = uKeep;
  // An archive there already is an earlier recording: it is rotated away
  // as at the bound, not overwritten.
  if (access(path.c_str(), F_OK) == 0 && !Rotate(pWhy)) return false;
  return Begin(NowUs(), {}, pWhy);
}

// write may take part of the bytes, or be interrupted by a signal before taking any; the loop goes
// on until all are out, so that neither leaves half a frame behind. cbFile_ grows with each piece,
// so it is right even when a later piece fails.
bool ArchiveWriter::WriteAll(const uint8_t *pb, size_t cb, std::string *pWhy) {
  while (cb > 0) {
    ssize_t n = write(fd_, pb, cb);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *pWhy = path_ + ": " + strerror(errno);
      return false;
    }
    pb += n;
    cb -= static_cast<size_t>(n);
    cbFile_ += static_cast<uint64_t>(n);
  }
  return true;
}

bool ArchiveWriter::Begin(int64_t llWallUs, const std::vector<Node> &nodes, std::string *pWhy) {
  ArchiveHeader header;
  header.ulTimerHz = pCatalog_->ulTimerHz;
  header.llStartUs = llWallUs;
  header.ulPart = ulPart_;
  header.host = host_;
  header.cbBuffer = cbBuffer_;
  header.catalog = *pCatalog_;
  header.nodes = nodes;
  std::vector<uint8_t> bytes;
  // Encoded before the file is opened, so a header that cannot be made does not truncate or create
  // anything.
  if (!EncodeArchiveHeader(header, &bytes, pWhy)) {
    *pWhy = path_ + ": " + *pWhy;
    return false;
  }
  // Written where others may write too: a link or file of theirs at the
  // name is refused, not written through.
  char szWhy[600];
  fd_ = OpenOwnFile(path_.c_str(), OWNFILE_TRUNCATE | OWNFILE_LINKS, szWhy, sizeof szWhy);
  if (fd_ < 0) {
    *pWhy = szWhy;
    return false;
  }
  cbFile_ = 0;
  // After a successful WriteAll below, cbFile_ equals cbHeader_, which is how Write knows that the
  // file holds no frame yet.
  cbHeader_ = bytes.size();
  return WriteAll(bytes.data(), bytes.size(), pWhy);
}

bool ArchiveWriter::Rotate(std::string *pWhy) {
  if (fd_ >= 0 && close(fd_) != 0) {
    // The descriptor is given up even when close reports an error: a second close could hit
    // another file that got the same number. Write then answers that the archive is not open.
    fd_ = -1;
    *pWhy = path_ + ": " + strerror(errno);
    return false;
  }
  fd_ = -1;
  // Number 0 is the file being written. With uKeep_ 2, FILE.1 becomes FILE.2, replacing the
  // oldest, and then FILE becomes FILE.1; going from the highest number down moves each file
  // before its name is taken.
  auto named = [&](unsigned k) { return k == 0 ? path_ : path_ + "." + std::to_string(k); };
  if (uKeep_ == 0) {
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
      *pWhy = path_ + ": cannot remove it: " + strerror(errno);
      return false;
    }
    return true;
  }
  // rename replaces a link at the new name, never what it points to.
  for (unsigned k = uKeep_; k >= 1; --k) {
    // A missing file is no error: early in a recording the higher numbers do not exist yet.
    if (rename(named(k - 1).c_str(), named(k).c_str()) != 0 && errno != ENOENT) {
      *pWhy = "cannot rename " + named(k - 1) + " to " + named(k) + ": " + strerror(errno);
      return false;
    }
  }
  return true;
}

bool ArchiveWriter::Write(const uint8_t *pb, size_t cb, int64_t llWallUs, const std::vector<Node> &nodes,
                          std::string *pWhy) {
  if (fd_ < 0) {
    *pWhy = path_ + ": the archive is not open";
    return false;
  }
  frame_.clear();
  AppendArchiveFrame(pb, cb, llWallUs, &frame_);
  // A file that holds only its header takes the frame whatever its size, or a frame larger than
  // the bound would rotate for ever. With a bound of 1000, a file of 900 bytes and a frame of 120
  // make 1020, so a new part is begun.
  if (cbFile_ > cbHeader_ && cbFile_ + frame_.size() > cbLimit_) {
    if (!Rotate(pWhy)) return false;
    // Raised between the two calls: after the old part is out of the way, and before Begin puts
    // the number into the new header.
    ++ulPart_;
    if (!Begin(llWallUs, nodes, pWhy)) return false;
  }
  return WriteAll(frame_.data(), frame_.size(), pWhy);
}

bool ArchiveWriter::Close(std::string *pWhy) {
  if (fd_ < 0) return true;
  const int fd = fd_;
  // Cleared before the close, so that the destructor or a second Close does not close the number
  // again.
  fd_ = -1;
  if (close(fd) != 0) {
    *pWhy = path_ + ": " + strerror(errno);
    return false;
  }
  return true;
}

// ---- Reading --------------------------------------------------------------

ArchiveReader::ArchiveReader(const uint8_t *pb, size_t cb) : pb_(pb), cb_(cb) {}

// Members are initialised in the order of their declaration, in which cb_ stands before buf_; that
// is why prefix.size() is read before prefix is moved from. Swapping the two declarations would
// leave cb_ counting an emptied vector.
ArchiveReader::ArchiveReader(int fd, bool bRegular, std::vector<uint8_t> prefix)
    : pb_(nullptr),
      cb_(prefix.size()),
      bEnd_(false),
      fd_(fd),
      buf_(std::move(prefix)),
      cbMaxGap_(bRegular ? SIZE_MAX : kMaxGap) {
  // Adds room only: cb_ still counts just the prefix's bytes as valid.
  buf_.resize(std::max(kWindow, buf_.size()));
  pb_ = buf_.data();
}

// As LogReader's window; the room grows for a frame longer than it.
bool ArchiveReader::Window(size_t off, size_t cbAhead) {
  // True does not promise cbAhead bytes. Once the input has ended there may be fewer, so callers
  // look at Avail afterwards. A reader over memory has bEnd_ set from the start and never touches
  // a descriptor.
  if (bEnd_ || off + cbAhead <= offBase_ + cb_) return true;
  const bool bRead = SlideWindow(fd_, off, cbAhead, &buf_, &cb_, &offBase_, &bEnd_);
  pb_ = buf_.data();
  return bRead;
}

bool ArchiveReader::ReadHeader(ArchiveHeader *pHeader, std::string *pWhy) {
  size_t cbHeader = 0;
  bool bShort = false;
  // At most two rounds: the first asks for the 44 fixed bytes, the second for the length found in
  // them. A header of 5000 bytes comes back short, cbWant becomes 5000, and if it is still short
  // then, the archive is cut.
  for (size_t cbWant = kArchiveFixedHeader;;) {
    if (!Window(0, cbWant)) {
      *pWhy = std::string("reading the header failed: ") + strerror(errno);
      return false;
    }
    if (DecodeArchiveHeader(At(0), Avail(0), pHeader, &cbHeader, &bShort, pWhy)) break;
    // Short of the length the header gives: once more with all of it.
    if (!bShort || bEnd_ || Avail(0) < kArchiveFixedHeader || cbWant != kArchiveFixedHeader) return false;
    cbWant = GetLe32(At(0) + 12);
  }
  off_ = cbHeader;
  return true;
}

// Looks only at what the window holds, so the caller asks Window for the frame first. Each test
// guards the next: the room for a frame header comes before the tag is read and before
// kFrameHeader is subtracted.
bool ArchiveReader::Whole(size_t off, size_t *pcbFrame) const {
  if (Avail(off) < kFrameHeader || GetLe32(At(off)) != kFrameTag) return false;
  const uint32_t cb = GetLe32(At(off) + 4);
  if (cb < kMinStream || cb > kMaxStream || Avail(off) - kFrameHeader < cb) return false;
  const uint8_t *p = At(off);
  if (Crc32(p + kFrameHeader, cb, Crc32(p + 8, 8)) != GetLe32(p + 16)) return false;
  *pcbFrame = kFrameHeader + cb;
  return true;
}

ArchiveReader::Step ArchiveReader::Next(ArchiveFrame *pFrame, std::string *pWhy) {
  if (bDone_) return Step::End;
  const std::string at = "offset " + std::to_string(off_) + ": ";
  if (!Window(off_, kFrameHeader)) {
    *pWhy = at + "reading the archive failed: " + strerror(errno);
    bDone_ = true;
    return Step::Failed;
  }
  const size_t cbLeft = Avail(off_);
  // The input ended exactly between two frames, the one ending that is no error.
  if (cbLeft == 0) return Step::End;
  if (cbLeft < kFrameHeader) {
    *pWhy = at + "the archive ends " + std::to_string(cbLeft) + " bytes into a frame's " +
            std::to_string(kFrameHeader) + "-byte header: it was cut short";
    bDone_ = true;
    return Step::Error;
  }
  if (GetLe32(At(off_)) != kFrameTag) {
    *pWhy = at + "no frame begins here (its tag is not \"KVTS\")";
    return Resync(off_, pWhy);
  }
  const uint32_t cb = GetLe32(At(off_) + 4);
  if (cb < kMinStream || cb > kMaxStream) {
    *pWhy = at + "a frame's stream of " + std::to_string(cb) + " bytes, outside " + std::to_string(kMinStream) +
            " to " + std::to_string(kMaxStream);
    return Resync(off_, pWhy);
  }
  if (!Window(off_, kFrameHeader + cb)) {
    *pWhy = at + "reading the archive failed: " + strerror(errno);
    bDone_ = true;
    return Step::Failed;
  }
  if (Avail(off_) < kFrameHeader + cb) {
    *pWhy = at + "the archive ends inside the frame begun here: " + std::to_string(Avail(off_) - kFrameHeader) +
            " of its stream's " + std::to_string(cb) + " bytes are there: it was cut short";
    bDone_ = true;
    return Step::Error;
  }
  size_t cbFrame = 0;
  // Tag, length and presence of the bytes were tested above, so what can still fail in Whole is
  // the checksum.
  if (!Whole(off_, &cbFrame)) {
    *pWhy = at + "the frame's checksum does not match its " + std::to_string(cb) + " bytes: it is damaged";
    return Resync(off_, pWhy);
  }
  pFrame->offset = off_;
  pFrame->llWallUs = static_cast<int64_t>(GetLe64(At(off_) + 8));
  pFrame->pb = At(off_) + kFrameHeader;
  pFrame->cb = cb;
  off_ += cbFrame;
  return Step::Frame;
}

// Tries each offset after the bad one, and does not jump by the bad frame's length, which may
// itself be damaged. A frame found is not returned here: off_ is set to it, the caller gets Error,
// and the following Next delivers it. From a fault at 1000 with a frame at 1500, the message says
// 500 bytes were skipped.
ArchiveReader::Step ArchiveReader::Resync(size_t offBad, std::string *pWhy) {
  for (size_t off = offBad + 1;; ++off) {
    if (!Window(off, kFrameHeader)) {
      *pWhy += std::string("; then reading failed: ") + strerror(errno);
      bDone_ = true;
      return Step::Failed;
    }
    if (Avail(off) < kFrameHeader) {
      *pWhy += "; no whole frame after it in the last " + std::to_string(Avail(offBad)) + " bytes";
      bDone_ = true;
      return Step::Error;
    }
    // Ends the search on an input that is not a regular file, which might go on without end. For a
    // regular file the limit is SIZE_MAX, so the search runs to its end.
    if (off - offBad > cbMaxGap_) {
      *pWhy += "; no frame in the " + std::to_string(off - offBad) + " bytes after it; reading stops here";
      bDone_ = true;
      return Step::Error;
    }
    if (GetLe32(At(off)) != kFrameTag) continue;
    const uint32_t cb = GetLe32(At(off) + 4);
    // Stream bytes can look like a tag by chance; the length's range, and then the checksum in
    // Whole, weed those out.
    if (cb < kMinStream || cb > kMaxStream || !Window(off, kFrameHeader + cb)) continue;
    size_t cbFrame = 0;
    if (Whole(off, &cbFrame)) {
      *pWhy +=
          "; skipped " + std::to_string(off - offBad) + " bytes to the next frame at offset " + std::to_string(off);
      off_ = off;
      return Step::Error;
    }
  }
}

}  // namespace kvt
