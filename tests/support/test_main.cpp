// Test main: every test process gets a KVT_NAMESPACE and a trace directory
// of its own, so that tests run in parallel without seeing each other.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "support.h"

namespace {

// The objects of this process's namespace (and of the namespaces its tests
// made from it) that daemons killed outright left in the object directory.
void RemoveNamedObjects(const char *pszNamespace) {
  if (pszNamespace == nullptr || *pszNamespace == '\0') return;
  const std::string prefix = pszNamespace;
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(kvttest::ObjectDir(), ec)) {
    std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size()) continue;
    char next = name[prefix.size()];
    if (next == '.' || next == '-') std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  // Only a namespace made here is this process's alone to clean up.
  bool bOwnNamespace = getenv("KVT_NAMESPACE") == nullptr;
  if (bOwnNamespace) {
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
  if (rc == 0 && getenv("KVT_KEEP_TEMP") == nullptr) {
    kvttest::RemoveTempDirs();
    if (bOwnNamespace) RemoveNamedObjects(getenv("KVT_NAMESPACE"));
  }
  return rc;
}
