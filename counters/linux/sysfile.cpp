// Whole readings of small kernel files through a kept descriptor. A /proc
// file that is read from offset 0 again generates its text anew, so one
// pread per reading (two when the text outgrows the buffer) replaces an
// open, a read and a close.
#include "counters/linux/sysfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace host::perf::lnx {

KernelFile::~KernelFile() {
  if (fd_ >= 0) close(fd_);
}

int KernelFile::Open() {
  if (fd_ >= 0) return 0;
  do {
    fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  return fd_ < 0 ? errno : 0;
}

int KernelFile::Read(std::string_view *pText) {
  if (int err = Open()) return err;
  if (buf_.size() < 4096) buf_.resize(4096);
  size_t cb = 0;
  for (;;) {
    if (cb == buf_.size()) buf_.resize(buf_.size() * 2);
    ssize_t n = bReopen_ ? read(fd_, buf_.data() + cb, buf_.size() - cb)
                         : pread(fd_, buf_.data() + cb, buf_.size() - cb, static_cast<off_t>(cb));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ESPIPE && !bReopen_ && cb == 0) {
      bReopen_ = true;
      continue;
    }
    if (n < 0) {
      int err = errno;
      close(fd_);  // a device that went away: the next reading opens again
      fd_ = -1;
      return err;
    }
    if (n == 0) break;
    cb += static_cast<size_t>(n);
  }
  if (bReopen_) {
    close(fd_);
    fd_ = -1;
  }
  *pText = std::string_view(buf_.data(), cb);
  return 0;
}

}  // namespace host::perf::lnx
