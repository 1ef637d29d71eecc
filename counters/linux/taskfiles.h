// The per-thread and per-process files of /proc as the thread and process
// groups read them: each through a descriptor kept open while descriptors
// last (a read is then one pread), opened afresh for every read after that,
// and the listing of every thread under the root directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace host::perf::lnx {

// How many descriptors the files may keep open; raises the soft limit to
// the hard one first. Shared by every KeptFile of a process.
class FdBudget {
 public:
  // The files read for every thread at every refresh come first: they may
  // fill the whole budget, the others only a third of it.
  enum Use { kEvery, kSome };
  FdBudget();
  bool Take(Use use);                           // one more kept open, if the budget allows
  void Give(Use use);                           // one closed
  uint64_t Short() const { return ullShort_; }  // reads that had to open afresh
  void CountShort() { ++ullShort_; }
  long Limit() const { return lLimit_; }

 private:
  long lLimit_ = 0;
  long lOpen_ = 0;
  long lOpenSome_ = 0;
  uint64_t ullShort_ = 0;
};

class KeptFile {
 public:
  KeptFile() = default;
  explicit KeptFile(std::string path, FdBudget::Use use = FdBudget::kSome) : path_(std::move(path)), use_(use) {}
  ~KeptFile() { Close(); }
  KeptFile(KeptFile &&other) noexcept;
  KeptFile &operator=(KeptFile &&other) noexcept;
  KeptFile(const KeptFile &) = delete;
  KeptFile &operator=(const KeptFile &) = delete;

  // Reads the whole file (up to cbMax bytes) into *pText. False when it
  // cannot be opened or read; *piErr gets errno then.
  bool Read(FdBudget &budget, std::string *pText, int *piErr = nullptr, size_t cbMax = 4096);
  void Close();
  const std::string &Path() const { return path_; }

 private:
  std::string path_;
  FdBudget::Use use_ = FdBudget::kSome;
  int fd_ = -1;
  FdBudget *pBudget_ = nullptr;
};

// Every (process id, thread id) under dir ("<root>proc"), in directory order.
std::vector<std::pair<pid_t, pid_t>> ListThreads(const std::string &procDir);

// A file's whole text, opened afresh; empty when unreadable.
std::string ReadSmallFile(const std::string &path);

// A symbolic link's target; empty when unreadable.
std::string ReadLink(const std::string &path);

}  // namespace host::perf::lnx
