/*
 * Runs the real wevtutil against this machine's event logs, and tries a folder on a drive that
 * does not exist.
 */
#include "internal/syslog/syslog.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/utf.h"
#include "testing/helpers.h"

namespace orvid::syslog {
namespace {

TEST(SyslogWinTest, RealToolFillsBothSectionsAndFiles) {
  orvid::testing::TempDir tmp;
  orvid::testing::ScopedEnv env("ORVID_AGENTLOG_DIR", base::PathU8(tmp.path()));
  Snapshot s = CollectErrorSnapshot();
  ASSERT_FALSE(s.error) << s.error->text();
  EXPECT_FALSE(s.meta.contains("System_error")) << s.meta.dump();
  EXPECT_FALSE(s.meta.contains("Application_error")) << s.meta.dump();
  std::string sys = orvid::testing::ReadAll(tmp.path() / "system" / "errors.log");
  std::string app = orvid::testing::ReadAll(tmp.path() / "system" / "application.log");
  EXPECT_TRUE(sys.starts_with("=== System Error/Critical last 7d ===\n")) << sys;
  EXPECT_TRUE(app.starts_with("=== Application Error/Critical last 7d ===\n")) << app;
  // Compared without a cut: it holds while both sections together stay within 512 KiB.
  EXPECT_EQ(s.text, sys + "\n" + app);
}

TEST(SyslogWinTest, MissingDriveIsAnError) {
  std::error_code ec;
  // The error_code overload keeps a missing drive from throwing. Where D: exists the folder could
  // be created and the test would prove nothing, so it is skipped.
  if (std::filesystem::exists("D:\\", ec)) GTEST_SKIP() << "D: exists";
  orvid::testing::ScopedEnv env("ORVID_AGENTLOG_DIR", "D:\\x");
  auto dir = systemLogDir();
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().text().find("D:\\x\\system"), std::string::npos) << dir.error().text();
}

}  // namespace
}  // namespace orvid::syslog
