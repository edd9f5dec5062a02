/*
 * Checks the snapshot with ordinary commands standing in for wevtutil, so that success, a non-zero
 * exit and a failed start can be told apart by what reaches the text, the meta and the files. The
 * fixture points the log folder at a temporary one and installs a fixed clock, which makes the
 * query's start time and collected_at exact. Overrides and clock are global, so TearDown puts them
 * back.
 */
#include "internal/syslog/syslog.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/clock.h"
#include "internal/base/utf.h"
#include "testing/helpers.h"

namespace orvid::syslog {
namespace {

using orvid::testing::ReadAll;

// A tool that runs for a channel and exits 0, and one that exits 1 whatever
// its arguments.
#ifdef _WIN32
constexpr const char* kWorkingTool = "wevtutil";
constexpr const char* kFailingTool = "reg";
#else
constexpr const char* kWorkingTool = "echo";
constexpr const char* kFailingTool = "false";
#endif

class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override { base::SetClockForTesting(&clock_); }
  void TearDown() override {
    testing::SetToolForTesting(nullptr);
    testing::SetQueryTimeoutForTesting(std::chrono::milliseconds(0));
    // clock_ dies with the fixture, so the global pointer to it must be cleared first.
    base::SetClockForTesting(nullptr);
  }
  std::filesystem::path Dir() const { return tmp_.path() / "system"; }

  orvid::testing::TempDir tmp_;
  // The spaces around the path check that systemLogDir trims the value before using it.
  orvid::testing::ScopedEnv env_{"ORVID_AGENTLOG_DIR", " " + base::PathU8(tmp_.path()) + " "};
  base::FakeClock clock_{base::WallTime(std::chrono::seconds(1741932307))};  // 2025-03-14T06:05:07Z
};

TEST_F(SyslogTest, FailedChannelIsReportedInsideASuccessfulSnapshot) {
  testing::SetToolForTesting(
      [](std::string_view channel) { return std::string(channel == "Application" ? kFailingTool : kWorkingTool); });
  Snapshot s = CollectErrorSnapshot();
  ASSERT_FALSE(s.error) << s.error->text();

  EXPECT_EQ(s.meta["mode"], "system");
  EXPECT_EQ(s.meta["lookback_days"], 7);
  EXPECT_EQ(s.meta["levels"], "Error,Critical");
  EXPECT_EQ(s.meta["channels"], nlohmann::json::array({"System", "Application"}));
  EXPECT_EQ(s.meta["collected_at"], "2025-03-14T06:05:07Z");
  EXPECT_EQ(s.meta["System_path"], base::PathU8(Dir() / "errors.log"));
  EXPECT_EQ(s.meta["Application_path"], base::PathU8(Dir() / "application.log"));
  EXPECT_FALSE(s.meta.contains("System_error"));
  EXPECT_EQ(s.meta["Application_error"], "wevtutil Application: exit status 1");

  const std::string app = "=== Application Error/Critical last 7d ===\nERROR: wevtutil Application: exit status 1\n";
  std::string sys = ReadAll(Dir() / "errors.log");
  EXPECT_TRUE(sys.starts_with("=== System Error/Critical last 7d ===\n"));
  EXPECT_TRUE(sys.ends_with("\n"));
  EXPECT_EQ(ReadAll(Dir() / "application.log"), app);
  // This holds while nothing is cut: the joined text is then the two files' contents with one
  // newline between them.
  EXPECT_EQ(s.text, sys + "\n" + app);
#ifndef _WIN32
  // echo shows the arguments the query was given.
  EXPECT_EQ(sys,
            "=== System Error/Critical last 7d ===\n"
            "qe System /q:*[System[(Level=1 or Level=2) and TimeCreated[@SystemTime>='2025-03-07T06:05:07.000Z']]] "
            "/f:text /c:200 /rd:true\n");
#endif
}

// The run fails before there is an exit code, so the error carries a cause and no output is kept.
// In a snapshot this still counts as two channel errors, not as a failed snapshot.
TEST_F(SyslogTest, ToolThatCannotStart) {
  testing::SetToolForTesting([](std::string_view) { return std::string("orvid-no-such-tool"); });
  auto q = queryChannel("System");
  ASSERT_TRUE(q.error);
  EXPECT_TRUE(q.error->text().starts_with("wevtutil System: ")) << q.error->text();
  ASSERT_NE(q.error->cause(), nullptr);
  EXPECT_EQ(q.output, "");
  Snapshot s = CollectErrorSnapshot();
  EXPECT_FALSE(s.error);
  EXPECT_TRUE(s.meta.contains("System_error"));
  EXPECT_TRUE(s.meta.contains("Application_error"));
}

TEST_F(SyslogTest, UnusableFolderIsTheOnlyError) {
  // A regular file stands where the parent folder should be, so creating "system" beneath it
  // fails.
  orvid::testing::WriteAll(tmp_.path() / "file", "x");
  orvid::testing::ScopedEnv env("ORVID_AGENTLOG_DIR", base::PathU8(tmp_.path() / "file"));
  Snapshot s = CollectErrorSnapshot();
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.text, "");
  // Just the five starting keys: no channel was queried, so there is no path or error key.
  EXPECT_EQ(s.meta.size(), 5u);
  EXPECT_FALSE(systemLogDir().has_value());
}

TEST_F(SyslogTest, FolderFollowsTheEnvironment) {
  auto dir = systemLogDir();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, Dir());
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
}

}  // namespace
}  // namespace orvid::syslog
