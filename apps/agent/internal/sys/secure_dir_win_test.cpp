#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/sys/admin_dir.h"
#include "internal/sys/secure_dir.h"
#include "testing/helpers.h"

namespace orvid::sys {
namespace {

TEST(SecureDirWin, LocksTheFolderThroughItsHandleAndSetsAFileAside) {
  orvid::testing::TempDir t;
  const auto parent = t.path() / "Orvid";
  ASSERT_TRUE(LockDownSharedFolder(parent));
  const auto child = parent / "edge-iemode";
  auto st = LockDownSharedFolder(child);
  ASSERT_TRUE(st) << st.error().text();
  // Wine keeps no owner, so only the outcome is checked here; the
  // decisions are shown with Windows' answers in secure_dir_test.
  EXPECT_TRUE(std::filesystem::is_directory(child));
  // A file in the folder's place is moved aside through its own handle and
  // the folder made anew; what the file held is kept.
  const auto file = parent / "staging";
  orvid::testing::WriteAll(file, "x");
  auto made = LockDownAdminFolder(file);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(file));
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(parent)) {
    if (e.path().filename().string().starts_with("staging.moved-")) {
      ++aside;
      EXPECT_EQ(orvid::testing::ReadAll(e.path()), "x");
    }
  }
  EXPECT_EQ(aside, 1);
}

// The handle opened with DELETE alone (what administrators still get on a
// user's entry that shuts them out) describes the entry and moves it.
TEST(SecureDirWin, AnEntryOpenedOnlyToMoveIsMovedThroughThatHandle) {
  orvid::testing::TempDir t;
  securedir::Ops& ops = securedir::PlatformOps();
  for (const bool dir : {false, true}) {
    SCOPED_TRACE(dir);
    const auto entry = t.path() / (dir ? "theirs-dir" : "theirs-file");
    if (dir) {
      std::filesystem::create_directory(entry);
      orvid::testing::WriteAll(entry / "kept", "y");
    } else {
      orvid::testing::WriteAll(entry, "x");
    }
    auto h = ops.OpenToMove(entry);
    ASSERT_TRUE(h) << h.error().text();
    auto info = ops.Info(*h);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->is_dir, dir);
    EXPECT_FALSE(info->trusted_owner);
    auto aside = entry;
    aside += ".moved-test";
    auto st = ops.MoveAside(*h, aside);
    ops.Close(*h);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(orvid::testing::ReadAll(dir ? aside / "kept" : aside), dir ? "y" : "x");
  }
}

// A file named staging that someone made first and keeps open without
// delete sharing, as a user's start-up program would: the administrators'
// folder is still made, and the held file is left alone.
TEST(SecureDirWin, AHeldStagingFileBlocksNoElevatedStep) {
  orvid::testing::TempDir t;
  const auto parent = t.path() / "Orvid";
  ASSERT_TRUE(LockDownSharedFolder(parent));
  const auto file = parent / "staging";
  orvid::testing::WriteAll(file, "theirs");
  HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto dir = detail::AdminOnlyDirIn(parent);
  CloseHandle(held);
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  EXPECT_EQ(dir->parent_path(), parent);
  EXPECT_TRUE(dir->filename().wstring().starts_with(L"staging-"));
  EXPECT_EQ(orvid::testing::ReadAll(file), "theirs");
  EXPECT_TRUE(WriteNewFileIn(*dir, "step", ".cmd", "@echo off\r\n"));
}

}  // namespace
}  // namespace orvid::sys
