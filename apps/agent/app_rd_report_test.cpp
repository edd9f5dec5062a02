// The immediate remote-support heartbeat against a platform on loopback that
// has revoked the device.
#include "app_stub_platform_test_fixture.h"
#include "app_test_fixture.h"
#include "internal/platform/client.h"
#include "internal/rustdesk/testing.h"

namespace orvid::agent::testing {
namespace {

using namespace std::chrono_literals;

class RDReportTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    rustdesk::testing::ResetPackageState();
    rustdesk::cacheServerConfig(600s, rustdesk::DefaultServerConfig());
  }
  void TearDown() override {
    rustdesk::testing::ResetPackageState();
    AppTest::TearDown();
  }
  orvid::testing::ScopedEnv local_{"LOCALAPPDATA", base::PathU8(tmp_.path() / "local")};
};

TEST_F(RDReportTest, RevokedDeviceOnTheImmediateHeartbeatIsUnboundAtOnce) {
  StubPlatform platform(401, R"({"error":"unauthorized"})");
  base::Signal hb, ws;  // the loops as startHeartbeat leaves them
  {
    std::lock_guard lk(app_->mu);
    app_->client = std::make_shared<platform::Client>(platform::NewClient(platform.url()));
    app_->cfg.APIURL = platform.url();
    app_->cfg.DeviceID = "dev-1";
    app_->cfg.DeviceToken = "tok-1";
    app_->online = true;
    app_->quietStart = true;  // the pairing that follows opens no browser
    app_->stopHB = hb;
    app_->stopWS = ws;
  }
  ASSERT_TRUE(app_->saveConfig());

  app_->pushRustDeskHeartbeat();
  // Cleared by the call itself, not by a later tick.
  EXPECT_FALSE(app_->isDeviceBound());
  EXPECT_FALSE(app_->online);
  EXPECT_TRUE(hb.Wait(0ns)) << "the heartbeat loop was not stopped";
  EXPECT_TRUE(ws.Wait(0ns)) << "the WebSocket loop was not stopped";
  EXPECT_EQ(app_->userNotice, "Доступ отозван — подтвердите привязку в браузере.");
  auto again = Reopen();
  ASSERT_TRUE(again->readConfigFile(File()));
  EXPECT_FALSE(again->isDeviceBound()) << "agent.json still holds the revoked binding";

  // What else would talk to the platform now carries no revoked token.
  app_->pushRustDeskHeartbeat();
  app_->pullJobs(true);
  WaitTasks();
  app_->shutdown();
  int with_token = 0;
  for (const auto& s : platform.seen()) {
    if (s.token != "tok-1") continue;
    ++with_token;
    EXPECT_EQ(s.method + " " + s.path, "POST /api/agent/heartbeat");
  }
  EXPECT_EQ(with_token, 1);
  EXPECT_NE(Log().find("push RD heartbeat status=not_installed: heartbeat 401"), std::string::npos) << Log();
}

}  // namespace
}  // namespace orvid::agent::testing
