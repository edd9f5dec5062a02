/*
 * Checks when App lets a log push through, which keys an inventory refresh writes, and how a log
 * body is cut to a byte cap. The throttle test moves a fake clock by hand and reads lastLogPush,
 * so it needs no real waiting. The payload test calls a static function and needs no fixture.
 */
#include <gtest/gtest.h>

#include "app_test_fixture.h"
#include "internal/base/json_util.h"
#include "internal/base/clock.h"

namespace orvid::agent::testing {
namespace {

class AppLoginTest : public AppTest {
 protected:
  void TearDown() override {
    // The fake clock is a local of the test body and is gone by now, so the pointer is cleared
    // before the base teardown runs.
    base::SetClockForTesting(nullptr);
    AppTest::TearDown();
  }
};

TEST_F(AppLoginTest, LogUploadThrottle) {
  base::FakeClock clock;
  base::SetClockForTesting(&clock);
  agentlog::Info("something to upload");

  // Unbound: nothing is sent, yet the window starts.
  app_->pushLogToServer(true);
  const Time t0 = clock.Mono();
  EXPECT_EQ(app_->lastLogPush, t0);

  app_->client = std::make_shared<platform::Client>(platform::NewClient("http://127.0.0.1:1"));
  app_->cfg.DeviceID = "dev-1";
  app_->cfg.DeviceToken = "tok-1";
  clock.Advance(std::chrono::seconds(30));
  app_->pushLogToServer(false);
  EXPECT_EQ(app_->lastLogPush, t0) << "within 120 s";
  app_->pushLogToServer(true);
  EXPECT_EQ(app_->lastLogPush, t0 + std::chrono::seconds(30)) << "forced restarts the window";
  // Now 130 s after t0 but only 100 s after the forced push, so a window still counted from t0
  // would wrongly let this one through.
  clock.Advance(std::chrono::seconds(100));
  app_->pushLogToServer(false);
  EXPECT_EQ(app_->lastLogPush, t0 + std::chrono::seconds(30));
  // 121 s after the forced push, just past the window: 30 + 100 + 21 = 151.
  clock.Advance(std::chrono::seconds(21));
  app_->pushLogToServer(false);
  EXPECT_EQ(app_->lastLogPush, t0 + std::chrono::seconds(151));
  // The failure is logged by a background task, so the log is read only after it ends.
  WaitTasks();
  EXPECT_NE(Log().find("[WARN] log-push: "), std::string::npos);
}

TEST_F(AppLoginTest, SessionInventoryKeys) {
  app_->inv = nlohmann::json::object();
  app_->refreshSessionInventory();
  ASSERT_EQ(app_->inv.size(), 4u) << app_->inv.dump();
  for (const char* k : {"prep", "rd_security", "agent_install", "agent_elevated"}) EXPECT_TRUE(app_->inv.contains(k)) << k;
  const auto& steps = app_->inv["prep"]["steps"];
  ASSERT_EQ(steps.size(), 7u);
  EXPECT_EQ(steps[0]["id"], "agent_online");
  EXPECT_EQ(steps[6]["id"], "ready");
  EXPECT_TRUE(app_->inv["agent_install"].contains("in_programs_list"));
  EXPECT_EQ(app_->inv["rd_security"].value("password_fp", ""), "empty");
  // The closing quote in the pattern keeps password_fp from matching.
  EXPECT_EQ(app_->inv["rd_security"].dump().find("\"password\""), std::string::npos);

  // A stale prep is replaced and an unrelated key survives: hostname plus the four refreshed keys
  // make five.
  app_->inv = nlohmann::json{{"hostname", "PC1"}, {"prep", "old"}};
  app_->refreshSessionInventory();
  EXPECT_EQ(app_->inv["hostname"], "PC1");
  EXPECT_TRUE(app_->inv["prep"].is_object());
  EXPECT_EQ(app_->inv.size(), 5u);
}

TEST(LogPushPayload, WholeBodyStaysWithinTheCapAndKeepsTheNewestLines) {
  // Quotes, backslashes and control characters grow under JSON escaping.
  std::string text;
  for (int i = 0; text.size() < 65536 - 40; ++i) text += "line " + std::to_string(i) + " \"q\" \\ \x01\n";
  text += "newest line\n";
  const nlohmann::json summary{{"session_id", "s"}, {"last_error", "e"}};
  const auto p = App::logPushPayload(text, "20250314T060507Z-1", summary, "dev-1", 65536);
  nlohmann::json sent = p;
  // The cap covers the body with device_id added, although the payload itself leaves that key out.
  sent["device_id"] = "dev-1";
  EXPECT_LE(base::DumpJSON(sent).size(), 65536u);
  const std::string kept = p["text"];
  EXPECT_TRUE(kept.ends_with("newest line\n"));
  EXPECT_TRUE(kept.starts_with("line ")) << "cut at a line start";
  EXPECT_TRUE(text.ends_with(kept));
  EXPECT_FALSE(p.contains("device_id"));
  // A body under the cap goes as it is.
  EXPECT_EQ(App::logPushPayload("a\n", "s", summary, "dev-1", 65536)["text"], "a\n");
}

}  // namespace
}  // namespace orvid::agent::testing
