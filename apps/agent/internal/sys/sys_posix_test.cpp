#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"
#include "internal/sys/token.h"
#include "testing/helpers.h"

namespace orvid::sys {
namespace {

using orvid::testing::ScopedEnv;
using orvid::testing::TempDir;

TEST(StandInFolders, EnvironmentFirstThenRoot) {
  TempDir root;
  ScopedEnv r("ORVID_STANDIN_ROOT", root.path().string());
  ScopedEnv a("APPDATA", "/srv/appdata");
  // Unset, so that the lookup has to fall back to the root; a value from the outer environment
  // would hide that.
  ScopedEnv l("LOCALAPPDATA", std::nullopt);
  ScopedEnv s("SystemRoot", std::nullopt);
  EXPECT_EQ(KnownFolderPath(KnownFolder::RoamingAppData).value(), "/srv/appdata");
  // Built on APPDATA, which wins over the root for this folder too.
  EXPECT_EQ(KnownFolderPath(KnownFolder::StartMenuPrograms).value(),
            "/srv/appdata/Microsoft/Windows/Start Menu/Programs");
  EXPECT_EQ(KnownFolderPath(KnownFolder::LocalAppData).value(), root.path() / "AppData" / "Local");
  EXPECT_EQ(KnownFolderPath(KnownFolder::System32).value(), root.path() / "Windows" / "System32");
}

TEST(StandInToken, DrivenByEnvironment) {
  {
    // The two answers are set to opposites in both blocks, which shows that neither follows from
    // the other.
    ScopedEnv e("ORVID_STANDIN_ELEVATED", "1");
    ScopedEnv s("ORVID_STANDIN_LOCALSYSTEM", "0");
    EXPECT_TRUE(IsElevated());
    EXPECT_FALSE(IsLocalSystem());
  }
  {
    ScopedEnv e("ORVID_STANDIN_ELEVATED", std::nullopt);
    ScopedEnv s("ORVID_STANDIN_LOCALSYSTEM", "1");
    EXPECT_FALSE(IsElevated());
    EXPECT_TRUE(IsLocalSystem());
  }
  EXPECT_TRUE(CurrentUserName());
}

TEST(StandInFiles, ModesApplyDespiteUmask) {
  TempDir dir;
  // Under this mask a plain create with 0644 would give 0600 (0644 & ~077), so the mode must be
  // applied explicitly.
  mode_t old = ::umask(077);
  ASSERT_TRUE(WriteFileAtomic(dir / "secret", "x", 0600));
  ASSERT_TRUE(WriteFileAtomic(dir / "public", "x", 0644));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat((dir / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "public").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_TRUE(SetMode(dir / "public", 0400));
  ASSERT_EQ(::stat((dir / "public").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
}

}  // namespace
}  // namespace orvid::sys
