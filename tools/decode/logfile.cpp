// Reading a trace log stream by stream. A damaged stream is reported with
// its file offset and passed over: by its own length when that can be
// trusted, else by looking for the next offset where a whole stream checks.
// From a descriptor the log passes through a window of a few streams.
#include "logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kvtcoding.h"

namespace kvt {

namespace {

// Read in at a time: a few streams of the usual buffer. A longer stream
// (a daemon with a larger buffer) widens the window to hold it whole.
constexpr size_t kWindow = 4 * size_t{kDefaultBuffer};

// A length word in range and an end marker where it says: worth a Check.
bool Plausible(const uint8_t *pb, size_t cb) {
  if (cb < kMinStream) return false;
  uint32_t ulLength = GetLe32(pb);
  return ulLength >= kMinStream && ulLength <= std::min<size_t>(kMaxStream, cb) && pb[ulLength - 2] == 0xFF &&
         pb[ulLength - 1] == 0xFF;
}

}  // namespace

LogReader::LogReader(const uint8_t *pb, size_t cb, Decoder *pDecoder) : pb_(pb), cb_(cb), pDecoder_(pDecoder) {}

LogReader::LogReader(int fd, bool bRegular, Decoder *pDecoder, const std::vector<uint8_t> &prefix)
    : pb_(nullptr),
      cb_(std::min(prefix.size(), kWindow)),
      bEnd_(false),
      fd_(fd),
      buf_(kWindow),
      cbMaxGap_(bRegular ? SIZE_MAX : kMaxGap),
      pDecoder_(pDecoder) {
  std::copy_n(prefix.begin(), cb_, buf_.begin());
  pb_ = buf_.data();
}

bool SlideWindow(int fd, size_t off, size_t cbAhead, std::vector<uint8_t> *pBuf, size_t *pcb, size_t *poffBase,
                 bool *pbEnd) {
  if (pBuf->size() < cbAhead) pBuf->resize(cbAhead);
  const size_t cbKeep = off - *poffBase < *pcb ? *pcb - (off - *poffBase) : 0;
  memmove(pBuf->data(), pBuf->data() + (*pcb - cbKeep), cbKeep);
  *poffBase += *pcb - cbKeep;
  *pcb = cbKeep;
  while (*pcb < pBuf->size()) {
    ssize_t n = read(fd, pBuf->data() + *pcb, pBuf->size() - *pcb);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      *pbEnd = true;
      break;
    }
    *pcb += static_cast<size_t>(n);
  }
  return true;
}

// The reader only moves inside the window (by a stream's length, or one
// byte at a time), so off never lies past its end.
bool LogReader::Window(size_t off, size_t cbAhead) {
  if (bEnd_ || off + cbAhead <= offBase_ + cb_) return true;
  const bool bRead = SlideWindow(fd_, off, cbAhead, &buf_, &cb_, &offBase_, &bEnd_);
  pb_ = buf_.data();  // the room may have grown
  return bRead;
}

LogReader::Step LogReader::Failed(size_t off, DecodeError *pError) {
  pError->offset = off;
  pError->what = "reading the log failed at offset " + std::to_string(off) + ": " + strerror(errno);
  bDone_ = true;
  return Step::Failed;
}

LogReader::Step LogReader::Next(Stream *pStream, DecodeError *pError) {
  if (bDone_) return Step::End;
  if (!Window(off_)) return Failed(off_, pError);
  if (Avail(off_) == 0) return Step::End;
  const uint8_t *pb = At(off_);
  size_t cbLeft = Avail(off_);
  // A stream longer than the window: the window grows to hold it.
  if (cbLeft >= 4 && GetLe32(pb) > cbLeft && GetLe32(pb) <= kMaxStream && !bEnd_) {
    if (!Window(off_, GetLe32(pb))) return Failed(off_, pError);
    pb = At(off_);
    cbLeft = Avail(off_);
  }
  if (pDecoder_->Decode(pb, cbLeft, pStream, pError)) {
    off_ += pStream->ulLength;
    ++ulStreams_;
    return Step::Stream;
  }
  size_t offStream = off_;
  pError->offset += offStream;
  pError->what = "stream at offset " + std::to_string(offStream) + ": " + pError->what;
  if (Plausible(pb, cbLeft)) {
    off_ += GetLe32(pb);
    pError->what += "; skipped its " + std::to_string(off_ - offStream) + " bytes to ";
    // Whether the log ends there; a failed read shows at the next call.
    bool bAtEnd = Window(off_) && bEnd_ && Avail(off_) == 0;
    pError->what += bAtEnd ? "the end of the file" : "the next stream at offset " + std::to_string(off_);
    return Step::Error;
  }
  return Resync(offStream, pError);
}

// The damaged stream at offStream has no length to go by: the next offset
// where a whole stream checks out, as far as the reader may look.
LogReader::Step LogReader::Resync(size_t offStream, DecodeError *pError) {
  for (size_t off = offStream + 1;; ++off) {
    if (!Window(off)) return Failed(off, pError);
    size_t cb = Avail(off);
    if (cb < kMinStream) break;  // the window holds kDefaultBuffer bytes unless the log ends
    if (off - offStream > cbMaxGap_) {
      off_ = off;
      bDone_ = true;
      pError->what += "; no stream in the " + std::to_string(off - offStream) +
                      " bytes after it: this is not a trace log, or it is damaged past reading; reading stops here";
      return Step::Error;
    }
    if (Plausible(At(off), cb) && pDecoder_->Check(At(off), cb, nullptr)) {
      off_ = off;
      pError->what +=
          "; skipped " + std::to_string(off - offStream) + " bytes to the next stream at offset " + std::to_string(off);
      return Step::Error;
    }
  }
  off_ = offBase_ + cb_;
  pError->what += "; no further stream in the last " + std::to_string(off_ - offStream) + " bytes";
  return Step::Error;
}

bool OpenLog(const std::string &pathGiven, int *pfd, bool *pbRegular, std::string *pWhy) {
  // "-": a descriptor of its own, so that the caller closes it as any other.
  bool bStdin = pathGiven == "-";
  const std::string path = bStdin ? "standard input" : pathGiven;
  int fd;
  do {
    fd = bStdin ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0) : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *pWhy = path + ": " + strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *pWhy = path + ": " + strerror(errno);
    close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) {
    *pWhy =
        path + (S_ISDIR(st.st_mode) ? ": Is a directory" : ": not a regular file or a pipe; a log is read from one");
    close(fd);
    return false;
  }
  *pfd = fd;
  *pbRegular = S_ISREG(st.st_mode);
  return true;
}

bool ReadFile(const std::string &path, std::vector<uint8_t> *pBytes, std::string *pWhy, size_t cbMax) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *pWhy = path + ": " + strerror(errno);
    return false;
  }
  const std::string tooLarge = path + ": more than " + std::to_string(cbMax) + " bytes, the most that is read of it";
  pBytes->clear();
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > cbMax) {
      *pWhy = tooLarge;
      close(fd);
      return false;
    }
    pBytes->reserve(static_cast<size_t>(st.st_size));
  }
  uint8_t ab[65536];
  for (;;) {
    ssize_t n = read(fd, ab, sizeof ab);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *pWhy = path + ": " + strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > cbMax - pBytes->size()) {
      *pWhy = tooLarge;
      close(fd);
      return false;
    }
    pBytes->insert(pBytes->end(), ab, ab + n);
  }
  close(fd);
  return true;
}

}  // namespace kvt
