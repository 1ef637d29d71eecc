// Where the client library looks for the daemon program: beside a build
// tree's library, the installed path, the installed layout reached from a
// moved library, then PATH's absolute directories; never the current
// directory.
#include "daemonplaces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct PlacesCase {
  const char *pszName;
  const char *pszLibrary;
  const char *pszInstalled;
  const char *pszLibToBin;
  std::vector<std::string> places;
};

TEST(DaemonPlaces, FollowTheLayoutOfTheLibrary) {
  const PlacesCase cases[] = {
      {"build tree",
       "/src/build/lib/libkvtapi.so.1",
       "/usr/local/bin/os2kvt",
       "../bin",
       {"/src/build/bin/os2kvt", "/usr/local/bin/os2kvt"}},
      {"multiarch install",
       "/usr/lib/x86_64-linux-gnu/libkvtapi.so.1",
       "/usr/bin/os2kvt",
       "../../bin",
       {"/usr/lib/bin/os2kvt", "/usr/bin/os2kvt"}},
      {"moved install",
       "/opt/kvt/lib/x86_64-linux-gnu/libkvtapi.so.1",
       "/usr/bin/os2kvt",
       "../../bin",
       {"/opt/kvt/lib/bin/os2kvt", "/usr/bin/os2kvt", "/opt/kvt/bin/os2kvt"}},
      {"prefix install",
       "/tmp/p/lib/libkvtapi.so.1",
       "/usr/local/bin/os2kvt",
       "../bin",
       {"/tmp/p/bin/os2kvt", "/usr/local/bin/os2kvt"}},
      {"library unknown", "", "/usr/bin/os2kvt", "../../bin", {"/usr/bin/os2kvt"}},
      {"relative library name", "lib/libkvtapi.so.1", "/usr/bin/os2kvt", "../../bin", {"/usr/bin/os2kvt"}},
      {"relative installed path", "/usr/lib/libkvtapi.so.1", "bin/os2kvt", "../bin", {"/usr/bin/os2kvt"}},
  };
  for (const PlacesCase &c : cases) {
    SCOPED_TRACE(c.pszName);
    EXPECT_EQ(kvt::DaemonPlaces(c.pszLibrary, c.pszInstalled, c.pszLibToBin), c.places);
  }
}

TEST(DaemonPlaces, PathGivesItsAbsoluteDirectoriesOnly) {
  EXPECT_EQ(kvt::DaemonPathPlaces("/usr/bin::bin:./x:/opt/kvt/bin:"),
            (std::vector<std::string>{"/usr/bin/os2kvt", "/opt/kvt/bin/os2kvt"}));
  EXPECT_TRUE(kvt::DaemonPathPlaces("").empty());
  EXPECT_TRUE(kvt::DaemonPathPlaces(".:..:bin").empty());
  EXPECT_TRUE(kvt::DaemonPathPlaces(nullptr).empty());
}

// The configured places of this build start with its own bin directory,
// so that tests and developers run the daemon they built.
TEST(DaemonPlaces, ThisBuildsLibraryFindsThisBuildsDaemonFirst) {
  std::string lib = std::string(KVT_LIB_DIR) + "/libkvtapi.so";
  std::vector<std::string> places = kvt::DaemonPlaces(lib.c_str());
  ASSERT_FALSE(places.empty());
  EXPECT_EQ(places[0], std::filesystem::path(std::string(KVT_BIN_DIR) + "/os2kvt").lexically_normal().string());
  EXPECT_NE(std::find(places.begin(), places.end(), std::string(KVT_INSTALLED_DAEMON)), places.end());
}

}  // namespace
