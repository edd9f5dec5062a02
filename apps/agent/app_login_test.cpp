#include <gtest/gtest.h>

#include "app_test_fixture.h"
#include "internal/base/clock.h"

namespace orvid::agent::testing {
namespace {

class AppLoginTest : public AppTest {
 protected:
  void TearDown() override {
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
  const Time t0 = clock.Now();
  EXPECT_EQ(app_->lastLogPush, t0);

  app_->client = std::make_shared<platform::Client>(platform::NewClient("http://127.0.0.1:1"));
  app_->cfg.DeviceID = "dev-1";
  app_->cfg.DeviceToken = "tok-1";
  clock.Advance(std::chrono::seconds(30));
  app_->pushLogToServer(false);
  EXPECT_EQ(app_->lastLogPush, t0) << "within 120 s";
  app_->pushLogToServer(true);
  EXPECT_EQ(app_->lastLogPush, t0 + std::chrono::seconds(30)) << "forced restarts the window";
  clock.Advance(std::chrono::seconds(100));
  app_->pushLogToServer(false);
  EXPECT_EQ(app_->lastLogPush, t0 + std::chrono::seconds(30));
  clock.Advance(std::chrono::seconds(21));
  app_->pushLogToServer(false);
  EXPECT_EQ(app_->lastLogPush, t0 + std::chrono::seconds(151));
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
  EXPECT_EQ(app_->inv["rd_security"].dump().find("\"password\""), std::string::npos);

  app_->inv = nlohmann::json{{"hostname", "PC1"}, {"prep", "old"}};
  app_->refreshSessionInventory();
  EXPECT_EQ(app_->inv["hostname"], "PC1");
  EXPECT_TRUE(app_->inv["prep"].is_object());
  EXPECT_EQ(app_->inv.size(), 5u);
}

}  // namespace
}  // namespace orvid::agent::testing
