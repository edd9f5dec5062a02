/*
 * Checks in a temporary folder that an override made only of blanks counts as unset, so Init
 * builds the log path from APPDATA. The log is reset before and after because its state is
 * process-wide.
 */
#include "internal/agentlog/agentlog.h"

#include <gtest/gtest.h>

#include "testing/helpers.h"

namespace orvid::agentlog {
namespace {

TEST(AgentLogPosixTest, BlankOverrideFallsBackToAppData) {
  orvid::testing::TempDir tmp;
  testing::ResetForTesting();
  {
    orvid::testing::ScopedEnv dir("ORVID_AGENTLOG_DIR", " \t ");
    orvid::testing::ScopedEnv appdata("APPDATA", tmp.path().string());
    Init();
    EXPECT_EQ(Dir(), (tmp.path() / "Orvid" / "logs").string());
    EXPECT_NE(orvid::testing::ReadAll(tmp.path() / "Orvid" / "logs" / "session.log").find("agentlog session="),
              std::string::npos);
  }
  testing::ResetForTesting();
}

}  // namespace
}  // namespace orvid::agentlog
