// The tests' comparison of two catalogues, group by group and counter by
// counter, so that a difference names its place.
#pragma once

#include <gtest/gtest.h>

#include "catalog.h"

namespace kvtbuild {

inline void ExpectSameCatalog(const kvt::Catalog &a, const kvt::Catalog &b) {
  EXPECT_EQ(a.ulTimerHz, b.ulTimerHz);
  ASSERT_EQ(a.groups.size(), b.groups.size());
  for (size_t i = 0; i < a.groups.size(); ++i) {
    const kvt::Group &ga = a.groups[i], &gb = b.groups[i];
    SCOPED_TRACE(ga.name);
    EXPECT_EQ(ga.name, gb.name);
    EXPECT_EQ(ga.usCode, gb.usCode);
    EXPECT_EQ(ga.usGroup, gb.usGroup);
    EXPECT_EQ(ga.cbValues, gb.cbValues);
    ASSERT_EQ(ga.counters.size(), gb.counters.size());
    for (size_t k = 0; k < ga.counters.size(); ++k) {
      EXPECT_EQ(ga.counters[k].name, gb.counters[k].name);
      EXPECT_EQ(ga.counters[k].ulKind, gb.counters[k].ulKind);
      EXPECT_EQ(ga.counters[k].usSize, gb.counters[k].usSize);
    }
  }
}

}  // namespace kvtbuild
