/*
 * Checks on a real signed file that a successful verification keeps the file locked against
 * writing and renaming, and lets go of it when the result is destroyed.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "internal/sys/codesign.h"

namespace orvid::sys {
namespace {

#ifdef ORVID_CODESIGN_FIXTURES
TEST(CodeSignWin, VerifiedFileCannotBeRewrittenOrRenamedWhileHeld) {
  auto src = std::filesystem::path(ORVID_CODESIGN_FIXTURES) / "good.exe";
  auto copy = std::filesystem::temp_directory_path() / "orvid-codesign-held.exe";
  std::filesystem::copy_file(src, copy, std::filesystem::copy_options::overwrite_existing);
  {
    auto v = VerifyCodeSignature(copy, DefaultCodeSignPolicy());
    ASSERT_TRUE(v) << v.error().text();
    // This open shares reads and writes, so the hold's own read access does not stand in its way;
    // the refusal must come from what the hold shares.
    HANDLE w = CreateFileW(copy.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(w, INVALID_HANDLE_VALUE) << "opened for writing while held";
    if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
    auto moved = copy;
    moved += ".moved";
    EXPECT_FALSE(MoveFileExW(copy.wstring().c_str(), moved.wstring().c_str(), MOVEFILE_REPLACE_EXISTING));
  }
  std::error_code ec;
  std::filesystem::remove(copy, ec);
  EXPECT_FALSE(ec) << "the hold outlived the verified file";
}
#endif

}  // namespace
}  // namespace orvid::sys
