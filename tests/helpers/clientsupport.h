// What the test clients share: their output lines (one per step, flushed
// at once so that a test sees them as they come), the little-endian words
// of the shared buffer, and bytes as the hex text that tests read back.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kvtcoding.h"
#include "os2def.h"

inline void Say(const std::string &text) {
  printf("%s\n", text.c_str());
  fflush(stdout);
}

[[noreturn]] inline void Fail(const std::string &text) {
  Say("fail " + text);
  exit(1);
}

inline std::string Hex(const BYTE *pb, ULONG cb) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(2 * static_cast<size_t>(cb), '0');
  for (ULONG i = 0; i < cb; ++i) {
    s[2 * i] = kDigits[pb[i] >> 4];
    s[2 * i + 1] = kDigits[pb[i] & 15];
  }
  return s;
}
