// Test main: every test process gets a KVT_NAMESPACE and a trace directory
// of its own, so that tests run in parallel without seeing each other.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support.h"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  if (getenv("KVT_NAMESPACE") == nullptr) {
    std::string ns = "t" + std::to_string(getpid());
    setenv("KVT_NAMESPACE", ns.c_str(), 1);
  }
  if (getenv("KVT_TRACE_DIR") == nullptr) {
    std::string dir = kvttest::TempDir();
    setenv("KVT_TRACE_DIR", dir.c_str(), 1);
  }
  return RUN_ALL_TESTS();
}
