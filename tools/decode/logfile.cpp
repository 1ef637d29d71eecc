// Reading a trace log stream by stream. A damaged stream is reported with
// its file offset and passed over: by its own length when that can be
// trusted, else by looking for the next offset where a whole stream checks.
#include "logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kvt {

namespace {

uint32_t Get32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A length word in range and an end marker where it says: worth a Check.
bool Plausible(const uint8_t *pb, size_t cb) {
  if (cb < kMinStream) return false;
  uint32_t ulLength = Get32(pb);
  return ulLength >= kMinStream && ulLength <= std::min<size_t>(kMaxStream, cb) && pb[ulLength - 2] == 0xFF &&
         pb[ulLength - 1] == 0xFF;
}

}  // namespace

LogReader::LogReader(const uint8_t *pb, size_t cb, Decoder *pDecoder) : pb_(pb), cb_(cb), pDecoder_(pDecoder) {}

LogReader::Step LogReader::Next(Stream *pStream, DecodeError *pError) {
  if (off_ >= cb_) return Step::End;
  const uint8_t *pb = pb_ + off_;
  size_t cbLeft = cb_ - off_;
  if (pDecoder_->Decode(pb, cbLeft, pStream, pError)) {
    off_ += pStream->ulLength;
    ++ulStreams_;
    return Step::Stream;
  }
  size_t offStream = off_;
  pError->offset += offStream;
  pError->what = "stream at offset " + std::to_string(offStream) + ": " + pError->what;
  if (Plausible(pb, cbLeft)) {
    off_ += Get32(pb);
    pError->what += "; skipped its " + std::to_string(off_ - offStream) + " bytes to ";
    pError->what += off_ < cb_ ? "the next stream at offset " + std::to_string(off_) : "the end of the file";
    return Step::Error;
  }
  for (size_t off = offStream + 1; off + kMinStream <= cb_; ++off) {
    if (Plausible(pb_ + off, cb_ - off) && pDecoder_->Check(pb_ + off, cb_ - off, nullptr)) {
      off_ = off;
      pError->what += "; skipped " + std::to_string(off - offStream) + " bytes to the next stream at offset " +
                      std::to_string(off);
      return Step::Error;
    }
  }
  off_ = cb_;
  pError->what += "; no further stream in the last " + std::to_string(cbLeft) + " bytes";
  return Step::Error;
}

bool ReadFile(const std::string &path, std::vector<uint8_t> *pBytes, std::string *pWhy) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *pWhy = path + ": " + strerror(errno);
    return false;
  }
  pBytes->clear();
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) pBytes->reserve(static_cast<size_t>(st.st_size));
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
    pBytes->insert(pBytes->end(), ab, ab + n);
  }
  close(fd);
  return true;
}

}  // namespace kvt
