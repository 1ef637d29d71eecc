// Test main: every test process gets a KVT_NAMESPACE and a trace directory
// of its own, so that tests run in parallel without seeing each other.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "support.h"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  if (getenv("KVT_NAMESPACE") == nullptr) {
    // The pid alone could be one that an earlier test process had.
    std::random_device rd;
    char szTag[16];
    snprintf(szTag, sizeof szTag, "%08x", static_cast<unsigned>(rd()));
    std::string ns = "t" + std::to_string(getpid()) + "-" + szTag;
    setenv("KVT_NAMESPACE", ns.c_str(), 1);
  }
  if (getenv("KVT_TRACE_DIR") == nullptr) {
    std::string dir = kvttest::TempDir();
    setenv("KVT_TRACE_DIR", dir.c_str(), 1);
  }
  int rc = RUN_ALL_TESTS();
  // What a failed test left stays for a look; KVT_KEEP_TEMP keeps it all.
  if (rc == 0 && getenv("KVT_KEEP_TEMP") == nullptr) kvttest::RemoveTempDirs();
  return rc;
}
