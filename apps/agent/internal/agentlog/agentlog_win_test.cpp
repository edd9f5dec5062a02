#include "internal/agentlog/agentlog.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/helpers.h"

namespace orvid::agentlog {
namespace {

TEST(AgentLogWinTest, RootFromEnvironmentKeepsWindowsLayout) {
  // D: does not exist in the test prefix; on a real machine leave it alone.
  std::error_code ec;
  if (std::filesystem::exists("D:\\", ec)) GTEST_SKIP() << "D: exists";
  testing::ResetForTesting();
  {
    orvid::testing::ScopedEnv env("ORVID_AGENTLOG_DIR", " D:\\x ");
    Init();
    EXPECT_EQ(Dir(), "D:\\x\\Orvid\\logs");
    EXPECT_EQ(Path(), "D:\\x\\Orvid\\logs\\session.log");
    // The folder cannot be made: lines are still counted and errors recorded.
    Warn("probe {}", 1);
    EXPECT_EQ(Summary().session_lines, 2);
    EXPECT_EQ(Summary().last_error, "probe 1");
  }
  testing::ResetForTesting();
}

}  // namespace
}  // namespace orvid::agentlog
