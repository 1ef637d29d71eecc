// The seed files the stream decoder's and the archive reader's fuzz
// targets write when KVT_FUZZ_SEEDS names a folder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kvtfuzz {

// DIR/seed-NAME with the bytes; a failure is told and the other seeds go on.
inline void WriteSeed(const std::string &dir, const char *pszName, const std::vector<uint8_t> &bytes) {
  std::string path = dir + "/seed-" + pszName;
  FILE *pf = fopen(path.c_str(), "wb");
  if (pf == nullptr) {
    perror(path.c_str());
    return;
  }
  if (fwrite(bytes.data(), 1, bytes.size(), pf) != bytes.size()) perror(path.c_str());
  fclose(pf);
}

}  // namespace kvtfuzz
