#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <aclapi.h>
#include <gtest/gtest.h>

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
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(child.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                  nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  LocalFree(sd);
  const auto file = parent / "sites.xml";
  orvid::testing::WriteAll(file, "x");
  auto refused = LockDownSharedFolder(file);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kNotPlainFile)) << refused.error().text();
}

}  // namespace
}  // namespace orvid::sys
