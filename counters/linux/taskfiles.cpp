// Kept-open /proc files, the descriptor budget they share, and the listing
// of the threads under a /proc directory.
#include "counters/linux/taskfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "counters/linux/taskparse.h"
#include "internal/errors.h"

namespace host::perf::lnx {
namespace {

constexpr long kReserve = 512;  // descriptors left to the rest of the process

// Reads into a buffer of the thread's own, so that the text is copied only
// as far as the file goes.
bool ReadAll(int fd, std::string *pText, size_t cbMax) {
  // One buffer per thread lets several threads read at once without overwriting each other's text.
  thread_local char ab[8192];
  if (cbMax > sizeof ab) cbMax = sizeof ab;
  // Reading at offset 0 leaves the descriptor's position alone, so a kept file can be read from
  // its start again and again. Text beyond cbMax is cut without an error.
  ssize_t n = RetryEintr([&] { return pread(fd, ab, cbMax, 0); });
  if (n < 0) return false;
  pText->assign(ab, static_cast<size_t>(n));
  return true;
}

}  // namespace

FdBudget::FdBudget() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    if (rl.rlim_cur < rl.rlim_max) {
      // Raised in a copy, so that rl still holds the limit in force if setrlimit fails.
      rlimit raised = rl;
      raised.rlim_cur = rl.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    // No limit counts as 1048576. If getrlimit fails, lLimit_ stays 0 and no file is kept open.
    lLimit_ = rl.rlim_cur == RLIM_INFINITY ? 1L << 20 : static_cast<long>(rl.rlim_cur);
  }
  // A limit of 1024 leaves 512 to keep open; one of 512 or less leaves none.
  lLimit_ = lLimit_ > kReserve ? lLimit_ - kReserve : 0;
}

bool FdBudget::Take(Use use) {
  // Files of kSome count in both totals. With a limit of 512 they may hold 170 descriptors, and
  // fewer once the others have filled the budget.
  if (lOpen_ >= lLimit_ || (use == kSome && lOpenSome_ >= lLimit_ / 3)) return false;
  ++lOpen_;
  if (use == kSome) ++lOpenSome_;
  return true;
}

// use must be the one given to Take, or the share of kSome drifts from what is open.
void FdBudget::Give(Use use) {
  if (lOpen_ > 0) --lOpen_;
  if (use == kSome && lOpenSome_ > 0) --lOpenSome_;
}

KeptFile::KeptFile(KeptFile &&other) noexcept
    : path_(std::move(other.path_)), use_(other.use_), fd_(other.fd_), pBudget_(other.pBudget_) {
  // The descriptor and its place in the budget move together. Left in other, they would be closed
  // and given back a second time by its destructor.
  other.fd_ = -1;
  other.pBudget_ = nullptr;
}

KeptFile &KeptFile::operator=(KeptFile &&other) noexcept {
  if (this != &other) {
    // Must come before use_ and pBudget_ are overwritten, since the old descriptor goes back to
    // its own budget under its own use.
    Close();
    path_ = std::move(other.path_);
    use_ = other.use_;
    fd_ = other.fd_;
    pBudget_ = other.pBudget_;
    other.fd_ = -1;
    other.pBudget_ = nullptr;
  }
  return *this;
}

// May be called repeatedly. The path stays, so a later Read opens the file again. The budget must
// outlive the files that hold a descriptor from it.
void KeptFile::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
    if (pBudget_ != nullptr) pBudget_->Give(use_);
  }
  pBudget_ = nullptr;
}

bool KeptFile::Read(FdBudget &budget, std::string *pText, int *piErr, size_t cbMax) {
  if (fd_ >= 0) {
    if (ReadAll(fd_, pText, cbMax)) return true;
    // The descriptor stays open and counted after a failed read; it is not reopened until Close()
    // is called.
    if (piErr != nullptr) *piErr = errno;
    return false;
  }
  int fd = RetryEintr([&] { return open(path_.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) {
    if (piErr != nullptr) *piErr = errno;
    return false;
  }
  bool bOk = ReadAll(fd, pText, cbMax);
  // Saved now because close() below may change errno.
  int iErr = errno;
  // The budget is asked only after a good read, so a file that fails takes no place in it.
  if (bOk && budget.Take(use_)) {
    fd_ = fd;
    pBudget_ = &budget;
    return true;
  }
  close(fd);
  // Counts a read that succeeded but found no place in the budget; its text is still returned.
  if (bOk) budget.CountShort();
  if (!bOk && piErr != nullptr) *piErr = iErr;
  return bOk;
}

std::vector<std::pair<pid_t, pid_t>> ListThreads(const std::string &procDir) {
  std::vector<std::pair<pid_t, pid_t>> out;
  DIR *pd = opendir(procDir.c_str());
  if (pd == nullptr) return out;
  while (dirent *pe = readdir(pd)) {
    long lTgid = ParseId(pe->d_name);
    // Skips names that are not numbers, such as "." and "self", for which ParseId gives -1.
    if (lTgid <= 0) continue;
    std::string taskDir = procDir + "/" + pe->d_name + "/task";
    DIR *pt = opendir(taskDir.c_str());
    if (pt == nullptr) continue;  // gone meanwhile, or not ours to read
    while (dirent *pte = readdir(pt)) {
      long lTid = ParseId(pte->d_name);
      if (lTid > 0) out.emplace_back(static_cast<pid_t>(lTgid), static_cast<pid_t>(lTid));
    }
    closedir(pt);
  }
  closedir(pd);
  return out;
}

std::string ReadSmallFile(const std::string &path) {
  std::string text;
  int fd = RetryEintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return text;
  if (!ReadAll(fd, &text, 4096)) text.clear();
  close(fd);
  return text;
}

std::string ReadLink(const std::string &path) {
  char sz[4096];
  ssize_t n = readlink(path.c_str(), sz, sizeof sz - 1);
  // readlink adds no terminating zero, so the string is built from the length n.
  if (n <= 0) return "";
  return std::string(sz, static_cast<size_t>(n));
}

}  // namespace host::perf::lnx
