/*
 * Checks how the App decides which binding to use at start-up, and when it gives one up. The
 * tables cover the choice of mode and the errors that count as a refused credential. The fixture
 * tests then resume or revoke a binding against an address where no platform answers, and reopen
 * the configuration to see what reached the disk. Background work is waited for before the App's
 * fields are read.
 */
#include <gtest/gtest.h>

#include "app_test_fixture.h"
#include "internal/pairing/pairing.h"

namespace orvid::agent::testing {
namespace {
using namespace std::chrono_literals;

TEST(BindMode, Table) {
  // A complete device credential wins even over a valid pairing. Blank values count as missing, so
  // "  " with "t" falls through to the pairing.
  EXPECT_EQ(App::bootstrapBindMode("d", "t", true), "resume_device");
  EXPECT_EQ(App::bootstrapBindMode(" d ", " t ", false), "resume_device");
  EXPECT_EQ(App::bootstrapBindMode("  ", "t", true), "resume_pairing");
  EXPECT_EQ(App::bootstrapBindMode("d", "", false), "start_pairing");
}

TEST(DeviceAuthError, Table) {
  EXPECT_FALSE(App::isDeviceAuthError(nullptr));
  const std::string rejected(platform::kRejected), token_rejected(platform::kTokenRejected),
      refused(platform::kRefused), none;
  struct Case {
    std::string kind;  // as the client types the answer
    const char* text;
    bool auth;
  } cases[] = {
      {rejected, "heartbeat 401: {\"error\":\"unauthorized\"}", true},
      {token_rejected, "heartbeat 401: {\"error\":\"invalid token\"}", true},
      // The platform's form, but not its refusal of the credential: the
      // words alone decide nothing.
      {refused, "job update 500: {\"error\":\"device disabled\"}", false},
      {refused, "heartbeat 500: {\"error\":\"unauthorized\"}", false},
      {refused, "heartbeat 400: {\"error\":\"invalid token format in request\"}", false},
      {refused, "heartbeat 500: {\"error\":\"internal\"}", false},
      // Not the platform's form: a proxy's or a portal's page, whatever it says.
      {none, "heartbeat 403: <html><title>403 Forbidden</title>invalid token</html>", false},
      {none, "list jobs 401: Unauthorized", false},
      {none, "heartbeat 403: device disabled", false},
      {none, "connect: connection refused", false},
  };
  for (const auto& c : cases) {
    // A row without a kind becomes a plain error, so its text alone must not make it a refusal.
    const base::Error e = c.kind.empty() ? base::Error(c.text) : base::Error::Kind(c.kind, c.text);
    EXPECT_EQ(App::isDeviceAuthError(&e), c.auth) << c.text;
    // Wrapped on its way up, the answer keeps its kind.
    const base::Error wrapped = base::Error::Wrap("push", e);
    EXPECT_EQ(App::isDeviceAuthError(&wrapped), c.auth) << c.text;
  }
}

class AppSessionTest : public AppTest {
 protected:
  // Changes the settings in memory only; a test that needs them on disk calls saveConfig itself.
  void Bind(const std::string& api) {
    std::lock_guard lk(app_->mu);
    app_->cfg.APIURL = api;
    app_->cfg.DeviceID = "dev-1";
    app_->cfg.DeviceToken = "tok-1";
  }
};

TEST_F(AppSessionTest, UnreachablePlatformKeepsTheBindingAndCompletesTheLogin) {
  // Shortens the delayed login check so the test needn't wait for it.
  app_->lateLoginCheckDelay = std::chrono::milliseconds(10);
  Bind("http://127.0.0.1:1");
  // The failed probe isn't a refusal of the credential, so the resume carries on and reports
  // success.
  EXPECT_TRUE(app_->tryResumeBoundDevice());
  EXPECT_TRUE(Eventually([&] { return Log().find("login ok device=dev-1 rd=not_installed") != std::string::npos; }))
      << Log();
  app_->shutdown();
  WaitTasks();
  EXPECT_TRUE(app_->isDeviceBound());
  EXPECT_TRUE(app_->client);
  EXPECT_EQ(app_->user.UserType, "client");
  EXPECT_EQ(app_->userNotice, "");
  const std::string log = Log();
  EXPECT_NE(log.find("resumeDevice probe: "), std::string::npos) << log;
  EXPECT_NE(log.find("(keeping binding, continuing)"), std::string::npos);
  // Bind saved nothing, so a binding found in the file shows that the resume wrote it.
  auto again = Reopen();
  ASSERT_TRUE(again->readConfigFile(File()));
  EXPECT_TRUE(again->isDeviceBound());
}

TEST_F(AppSessionTest, PairingFileLeftBesideASavedBindingGoesWithTheResume) {
  // A confirmed pairing's binding was saved, then the agent was stopped
  // before pairing.json was removed.
  ASSERT_TRUE(pairing::Save(Dir(), {"pair-1", "secret-1", "https://example.test/bind", ""}));
  // Makes sure the file was there to begin with; otherwise its absence at the end would prove
  // nothing.
  ASSERT_TRUE(sys::Exists(Dir() / pairing::kFileName));
  app_->lateLoginCheckDelay = std::chrono::milliseconds(10);
  Bind("http://127.0.0.1:1");
  ASSERT_TRUE(app_->saveConfig());
  EXPECT_TRUE(app_->tryResumeBoundDevice());
  app_->shutdown();
  WaitTasks();
  EXPECT_FALSE(sys::Exists(Dir() / pairing::kFileName));
  EXPECT_NE(Log().find("pairing.json of a finished pairing removed"), std::string::npos) << Log();
  EXPECT_TRUE(app_->isDeviceBound());
}

TEST_F(AppSessionTest, RevocationClearsTheBindingButTheBackupKeepsIt) {
  // No binding: nothing happens, nothing is written.
  app_->handleDeviceRevoked();
  // With both values empty the revocation returns before it saves, so no file is created.
  EXPECT_FALSE(sys::Exists(File()));

  Bind("http://127.0.0.1:1");
  ASSERT_TRUE(app_->saveConfig());
  // Confirming the binding puts it in the backup, which the revocation below must leave alone
  // although it clears the main file.
  NoteBindingConfirmed(*app_, "dev-1", "tok-1");
  app_->online = true;
  app_->handleDeviceRevoked();
  // The revocation starts a new pairing on another thread; its attempt has to finish before the
  // log is checked.
  WaitTasks();
  app_->shutdown();
  EXPECT_FALSE(app_->isDeviceBound());
  EXPECT_FALSE(app_->online);
  auto again = Reopen();
  ASSERT_TRUE(again->readConfigFile(File()));
  EXPECT_FALSE(again->isDeviceBound());
  EXPECT_NE(orvid::testing::ReadAll(Backup()).find("dev-1"), std::string::npos);
  EXPECT_NE(Log().find("pairing start: "), std::string::npos) << "a new pairing was tried";
}

TEST_F(AppSessionTest, LateRejectionOfAReplacedBindingLeavesTheNewOne) {
  Bind("http://127.0.0.1:1");
  ASSERT_TRUE(app_->saveConfig());
  // The current binding's loops, as startHeartbeat leaves them.
  base::Signal hb, ws;
  {
    std::lock_guard lk(app_->mu);
    // The signals are handles to shared state: closing the App's copies is seen through hb and ws
    // here.
    app_->stopHB = hb;
    app_->stopWS = ws;
  }
  // A 401 for the binding before the last re-pairing arrives late.
  app_->handleDeviceRevoked("tok-old", "dev-old");
  WaitTasks();
  EXPECT_TRUE(app_->isDeviceBound());
  // A zero wait only polls: false means the signal is still open, true that it was closed.
  EXPECT_FALSE(hb.Wait(0ns)) << "the new binding's heartbeat was stopped";
  EXPECT_FALSE(ws.Wait(0ns)) << "the new binding's WebSocket was stopped";
  EXPECT_EQ(app_->cfg.DeviceToken, "tok-1");
  auto again = Reopen();
  ASSERT_TRUE(again->readConfigFile(File()));
  EXPECT_TRUE(again->isDeviceBound());
  EXPECT_EQ(Log().find("device revoked"), std::string::npos);
  // The current binding's rejection still clears it.
  app_->handleDeviceRevoked("tok-1", "dev-1");
  WaitTasks();
  app_->shutdown();
  EXPECT_FALSE(app_->isDeviceBound());
  // Now both values match the current binding, so its loops are stopped along with it.
  EXPECT_TRUE(hb.Wait(0ns));
  EXPECT_TRUE(ws.Wait(0ns));
}

}  // namespace
}  // namespace orvid::agent::testing
