// A small kernel file read whole, again and again, at little cost: the
// descriptor stays open and each reading starts over at offset 0, which
// /proc regenerates; where that cannot work the file is opened afresh.
#pragma once

#include <string>
#include <string_view>

namespace host::perf::lnx {

class KernelFile {
 public:
  explicit KernelFile(std::string path) : path_(std::move(path)) {}
  ~KernelFile();
  KernelFile(const KernelFile &) = delete;
  KernelFile &operator=(const KernelFile &) = delete;

  // Reads the whole file; 0 and the text, or an errno value.
  int Read(std::string_view *pText);
  const std::string &Path() const { return path_; }

 private:
  int Open();
  std::string path_;
  std::string buf_;  // grows to the largest reading and stays
  int fd_ = -1;
  bool bReopen_ = false;  // pread is refused: open, read, close each time
};

}  // namespace host::perf::lnx
