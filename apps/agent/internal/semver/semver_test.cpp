/*
 * Checks the ordering of version texts from a table, and the cases in which NeedsUpdate must
 * answer no.
 */
#include "internal/semver/semver.h"

#include <gtest/gtest.h>

namespace orvid::semver {

TEST(Semver, CompareTable) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"0.8.87", "0.8.90", -1}, {"0.8.90", "0.8.87", 1}, {"v1.2", "1.2.0", 0},      {"1.2.3-beta", "1.2.3", 0},
      {"1.10.0", "1.9.9", 1},   {"x.1", "0.1", 0},       {"1.2.3.9", "1.2.3", 0},   {" 2 ", "1.99.99", 1},
      {"", "0.0.0", 0},         {"V1.0", "1.0", 0},  // "V1" keeps its letter, its digits still count
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareSemver(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(Semver, NeedsUpdate) {
  EXPECT_TRUE(NeedsUpdate("0.8.87", "0.8.90"));
  EXPECT_FALSE(NeedsUpdate("0.8.90", "0.8.90"));
  // "Unknown" would otherwise read as 0.0.0.
  EXPECT_FALSE(NeedsUpdate("0.8.87", "Unknown"));
  EXPECT_FALSE(NeedsUpdate("", "0.9.0"));
  EXPECT_FALSE(NeedsUpdate("0.9.0", ""));
}

}  // namespace orvid::semver
