// Little-endian integers appended to a byte vector, as the tests build
// records, streams and requests with them.
#pragma once

#include <cstdint>
#include <vector>

namespace kvttest {

inline void Put16(std::vector<uint8_t> &v, uint16_t us) {
  v.push_back(static_cast<uint8_t>(us));
  v.push_back(static_cast<uint8_t>(us >> 8));
}

inline void Put32(std::vector<uint8_t> &v, uint32_t ul) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(ul >> (8 * i)));
}

}  // namespace kvttest
