// The catalogue as the counter facility of this process gives it: a
// scenario's groups walked in block-id order, the daemon's groups kept with
// their counters, the others left out, and the file written from it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "catalog.h"
#include "samecatalog.h"
#include "support.h"

namespace {

const char kScenario[] = R"({
  "timer_hz": 32768,
  "sleep": "virtual",
  "groups": [
    { "name": "DISK 01", "group": 9,
      "counters": [ {"name": "vda reads", "kind": 0, "size": 4}, {"name": "queue", "kind": 2, "size": 12},
                    {"name": "", "kind": 3, "size": 4}, {"name": "future", "kind": 77, "size": 2} ] },
    { "name": "CPU", "group": 1,
      "counters": [ {"name": "user", "kind": 1, "size": 8}, {"name": "idle", "kind": 9, "size": 8} ] },
    { "name": "NOT COLLECTED", "group": 2, "counters": [ {"name": "x", "kind": 0, "size": 4} ] },
    { "name": "THD", "group": 4, "counters": [] },
    { "name": "cpu", "group": 5, "counters": [ {"name": "x", "kind": 0, "size": 4} ] }
  ]
})";

TEST(CatalogFromFacility, TakesTheDaemonsGroupsInWalkOrder) {
  std::string path = kvttest::WriteFile(kvttest::TempDir(), "scenario.json", kScenario);
  ASSERT_EQ(setenv("KVT_SCENARIO", path.c_str(), 1), 0);
  kvt::Catalog c;
  std::string why;
  ASSERT_TRUE(kvt::CatalogFromFacility(&c, &why)) << why;
  EXPECT_EQ(c.ulTimerHz, 32768u);
  ASSERT_EQ(c.Names(), "CPU, THD, DISK 01");
  const kvt::Group &cpu = c.groups[0];
  EXPECT_EQ(cpu.usCode, 3);
  EXPECT_EQ(cpu.usGroup, 1);
  ASSERT_EQ(cpu.counters.size(), 2u);
  EXPECT_EQ(cpu.counters[1].name, "idle");
  EXPECT_EQ(cpu.counters[1].ulKind, 9u);
  EXPECT_EQ(cpu.counters[1].usSize, 8);
  EXPECT_EQ(cpu.cbValues, 8u);
  const kvt::Group &thd = c.groups[1];
  EXPECT_EQ(thd.usCode, 4);
  EXPECT_TRUE(thd.counters.empty());
  EXPECT_EQ(thd.cbValues, 0u);
  const kvt::Group &disk = c.groups[2];
  EXPECT_EQ(disk.usCode, 15);
  EXPECT_EQ(disk.usGroup, 9);
  ASSERT_EQ(disk.counters.size(), 4u);
  EXPECT_EQ(disk.counters[0].name, "vda reads");
  EXPECT_EQ(disk.counters[1].usSize, 12);
  EXPECT_EQ(disk.counters[2].name, "");
  EXPECT_EQ(disk.counters[3].ulKind, 77u);
  EXPECT_EQ(disk.cbValues, 4u + 8u);

  // Written beside a log and read back, it is the same catalogue.
  std::string file = kvttest::TempDir() + "/catalog.json";
  ASSERT_TRUE(kvt::SaveCatalog(c, file, &why)) << why;
  kvt::Catalog d;
  ASSERT_TRUE(kvt::LoadCatalog(file, &d, &why)) << why;
  kvtbuild::ExpectSameCatalog(c, d);
}

}  // namespace
