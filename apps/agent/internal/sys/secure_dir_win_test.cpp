#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/sys/secure_dir.h"
#include "testing/helpers.h"

namespace orvid::sys {
namespace {

TEST(SecureDirWin, LocksTheFolderThroughItsHandleAndRefusesAFile) {
  orvid::testing::TempDir t;
  const auto parent = t.path() / "Orvid";
  ASSERT_TRUE(LockDownSharedFolder(parent));
  const auto child = parent / "edge-iemode";
  auto st = LockDownSharedFolder(child);
  ASSERT_TRUE(st) << st.error().text();
  // Wine keeps no owner, so only the outcome is checked here; the
  // decisions are shown with Windows' answers in secure_dir_test.
  EXPECT_TRUE(std::filesystem::is_directory(child));
  const auto file = parent / "sites.xml";
  orvid::testing::WriteAll(file, "x");
  auto refused = LockDownSharedFolder(file);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kNotPlainFile)) << refused.error().text();
}

}  // namespace
}  // namespace orvid::sys
