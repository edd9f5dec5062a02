/*
 * Checks log listing and reading against real files in a temporary folder that stands in for the
 * log root through the environment variable. One test covers the order of the list, the tail cut,
 * a missing log and ids that try to leave the folder.
 */
#include "internal/resources/resources.h"

#include <gtest/gtest.h>

#include "internal/base/utf.h"
#include "testing/helpers.h"

namespace orvid::resources {
namespace {

TEST(ResourceLogs, ReadsTailListsAndRefusesEscapes) {
  orvid::testing::TempDir tmp;
  orvid::testing::ScopedEnv env("ORVID_AGENTLOG_DIR", "  " + base::PathU8(tmp.path()) + " ");
  auto dir = tmp.path() / "resources";
  std::filesystem::create_directories(dir);
  orvid::testing::WriteAll(dir / "mns.log", "0123456789");
  orvid::testing::WriteAll(dir / "FSZN.LOG", "x");
  orvid::testing::WriteAll(dir / "notes.txt", "y");

  // Uppercase sorts before lowercase in a byte-wise sort, and notes.txt is left out for its
  // extension.
  EXPECT_EQ(ListResourceLogIDs(), (std::vector<std::string>{"FSZN", "mns"}));

  auto tail = ReadResourceLog(" MNS ", 4);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->text, "6789");
  EXPECT_EQ(std::filesystem::path(base::U8Path(tail->path)).filename(), "mns.log");

  auto missing = ReadResourceLog("eschf", 100);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->text, "");
  EXPECT_FALSE(missing->path.empty());

  // This file lies one level above the log folder, exactly where "../secret" would lead if the id
  // were not refused.
  orvid::testing::WriteAll(tmp.path() / "secret.log", "outside");
  for (const char* bad : {"../secret", "..\\secret", "a/../../secret"}) {
    EXPECT_FALSE(ReadResourceLog(bad, 100).has_value()) << bad;
  }
}

}  // namespace
}  // namespace orvid::resources
