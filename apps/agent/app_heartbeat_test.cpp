/*
 * Checks App's heartbeat in two ways. The small decisions, such as the digest of the heavy keys,
 * when they are due, the wallet map and the wait between beats, are called directly on state the
 * test sets up. Whole beats run against a local StubPlatform with a fixed answer: the test puts
 * client, address and credentials into app_ under mu, calls heartbeatTick with the same token and
 * device id, waits for background tasks, then reads state, log and the requests the stub saw. The
 * clock and the RustDesk hold are global, so they are put back at the end.
 */
#include "app_stub_platform_test_fixture.h"
#include "app_test_fixture.h"
#include "internal/platform/client.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/base/clock.h"

namespace orvid::agent::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class HeartbeatTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    base::SetClockForTesting(&clock_);
  }
  void TearDown() override {
    // The global pointer leads to a member of this fixture, so it is withdrawn before the object
    // is destroyed; a later reader of the clock would otherwise follow a dangling pointer.
    base::SetClockForTesting(nullptr);
    AppTest::TearDown();
  }
  base::FakeClock clock_;
};

// Inputs a and b hold the same content with their keys written in another order at both levels, so
// they must give one digest. Input c differs from b in a single nested number, y being 3 instead
// of 2, and must give another.
TEST_F(HeartbeatTest, HeavyKeysDigestFollowsContentNotOrder) {
  json a = json::parse(R"({"b":1,"a":{"y":2,"x":[1,2]}})");
  json b = json::parse(R"({"a":{"x":[1,2],"y":2},"b":1})");
  json c = json::parse(R"({"a":{"x":[1,2],"y":3},"b":1})");
  const json empty = json::object();
  EXPECT_EQ(App::heavyKeysDigest(a, empty, empty), App::heavyKeysDigest(b, empty, empty));
  EXPECT_NE(App::heavyKeysDigest(a, empty, empty), App::heavyKeysDigest(c, empty, empty));
  // The same maps in other places are another digest.
  EXPECT_NE(App::heavyKeysDigest(a, empty, empty), App::heavyKeysDigest(empty, a, empty));
}

TEST_F(HeartbeatTest, HeavyKeysSentOnFirstChangeAgeOrFifthTick) {
  // Taken once and used both for the last_at values and for the call, so the ages are exact: 74 s
  // is not yet due and 75 s is, which makes the limit inclusive.
  const Time now = base::MonoNow();
  struct Case {
    const char* name;
    bool first;
    std::string digest;
    Time last_at;
    // The ticks fit a rule of "tick % 5 is 1": 6 and 11 are due, while 5 and 2 are not and need
    // another reason to send.
    int tick;
    bool want;
  };
  const std::vector<Case> cases = {
      {"first tick", true, "d1", now - 1s, 2, true},
      {"digest changed", false, "d2", now - 1s, 2, true},
      {"never sent", false, "d1", Time{}, 2, true},
      {"unchanged and recent", false, "d1", now - 74s, 2, false},
      {"unchanged for 75 s", false, "d1", now - 75s, 2, true},
      {"tick 6", false, "d1", now - 1s, 6, true},
      {"tick 11", false, "d1", now - 1s, 11, true},
      {"tick 5", false, "d1", now - 1s, 5, false},
  };
  for (const auto& c : cases) {
    // The stored digest is the same for each case, so a case with digest "d1", a recent time and
    // an ordinary tick has no reason to send, and each other case adds one reason to that.
    app_->lastHBHeavyHash = "d1";
    app_->lastHBHeavyAt = c.last_at;
    EXPECT_EQ(app_->heavyKeysDueLocked(c.first, c.digest, c.tick, now), c.want) << c.name;
  }
}

// A missing or wrongly typed member has one of three results: balance and rate keep their previous
// value, display and source fall back to "bun" and "personal", and the organisation name, the
// flags and the minutes are cleared.
TEST_F(HeartbeatTest, WalletTakesTypedMembersOnly) {
  struct Case {
    const char* wallet;
    std::string balance, rate, display, source, org;
    bool billing, limit, tariff;
    // With display "pack_active" a numeric free_minutes_remaining wins, so 12 is taken over 40; as
    // the text "12" it does not count and 40 stays. With display "minutes" the balance of 40 is
    // used although 12 is present. Fractions are cut toward zero, 40.9 to 40 and -3.7 to -3, and
    // 1e300 is held at the largest 32-bit int, since casting it directly would be undefined.
    int minutes;
  };
  // Each case starts from balance "1.00", rate "0.50" and other leftovers.
  const std::vector<Case> cases = {
      {R"({})", "1.00", "0.50", "bun", "personal", "", false, false, false, 0},
      {R"({"balance_bun":"125.50","rate_bun_per_min":"1.00","billing_active":true,"limit_hit":true,
           "balance_display":"minutes","tariff_active":true,"billing_source":"org","balance_minutes":40,
           "free_minutes_remaining":12,"org_name":"Acme"})",
       "125.50", "1.00", "minutes", "org", "Acme", true, true, true, 40},
      {R"({"balance_display":"pack_active","balance_minutes":40,"free_minutes_remaining":12})", "1.00", "0.50",
       "pack_active", "personal", "", false, false, false, 12},
      {R"({"balance_display":"pack_active","balance_minutes":40,"free_minutes_remaining":"12"})", "1.00", "0.50",
       "pack_active", "personal", "", false, false, false, 40},
      // Wrong types: texts keep the old value or fall back, flags are false,
      // numbers count only as numbers.
      {R"({"balance_bun":125.5,"rate_bun_per_min":null,"billing_active":"true","limit_hit":1,
           "balance_display":7,"tariff_active":[true],"billing_source":{},"balance_minutes":"40",
           "org_name":false})",
       "1.00", "0.50", "bun", "personal", "", false, false, false, 0},
      {R"({"balance_minutes":40.9})", "1.00", "0.50", "bun", "personal", "", false, false, false, 40},
      {R"({"balance_minutes":-3.7})", "1.00", "0.50", "bun", "personal", "", false, false, false, -3},
      {R"({"balance_minutes":1e300})", "1.00", "0.50", "bun", "personal", "", false, false, false, 2147483647},
  };
  for (const auto& c : cases) {
    app_->walletBalance = "1.00";
    app_->walletRate = "0.50";
    // These leftovers differ from the fallbacks ("old" from "bun", true from false, 99 from 0), so
    // a field that applyWalletLocked forgot to reset shows up as a failure.
    app_->walletDisplay = "old";
    app_->walletSource = "old";
    app_->orgName = "Old Org";
    app_->walletBilling = app_->walletLimitHit = app_->walletTariffOK = true;
    app_->walletMinutes = 99;
    app_->applyWalletLocked(json::parse(c.wallet));
    SCOPED_TRACE(c.wallet);
    EXPECT_EQ(app_->walletBalance, c.balance);
    EXPECT_EQ(app_->walletRate, c.rate);
    EXPECT_EQ(app_->walletDisplay, c.display);
    EXPECT_EQ(app_->walletSource, c.source);
    EXPECT_EQ(app_->orgName, c.org);
    EXPECT_EQ(app_->walletBilling, c.billing);
    EXPECT_EQ(app_->walletLimitHit, c.limit);
    EXPECT_EQ(app_->walletTariffOK, c.tariff);
    EXPECT_EQ(app_->walletMinutes, c.minutes);
  }
}

// The status word is compared without regard to case or surrounding blanks: " Ready\t" counts as
// ready. Only "ready" and "outbound_ok" lengthen the wait to 30 s here; the other words, and no
// word at all, give 15 s.
TEST_F(HeartbeatTest, WaitIsLongerWhileRemoteSupportIsReady) {
  for (const auto& [word, want] : std::vector<std::pair<std::string, Duration>>{
           {"ready", 30s}, {" Ready\t", 30s}, {"OUTBOUND_OK", 30s}, {"configured", 15s}, {"", 15s},
           {"key_mismatch", 15s}}) {
    app_->rdStat = word;
    EXPECT_EQ(app_->heartbeatWait(), want) << word;
  }
  orvid::testing::ScopedEnv scale("ORVID_TEST_TIME_SCALE", "0.01");
  app_->rdStat = "ready";
  // 30 s times 0.01 is 300 ms. A scale of 5 would lengthen the wait, so it is ignored and the full
  // 30 s come back.
  EXPECT_EQ(app_->heartbeatWait(), 300ms);
  orvid::testing::ScopedEnv bad("ORVID_TEST_TIME_SCALE", "5");  // only shortening is allowed
  EXPECT_EQ(app_->heartbeatWait(), 30s);
}

TEST_F(HeartbeatTest, StartAndStopLeaveNoLoopBehind) {
  // Unbound: both loops end at once, and stop closes the signals they got.
  app_->startHeartbeat("tok", "dev-1");
  // Copies are kept because stopHeartbeat leaves the members invalid; a copy shares the state of
  // its signal and still shows that it was closed.
  base::Signal hb = app_->stopHB, ws = app_->stopWS;
  ASSERT_TRUE(hb.valid());
  // A second start has to end the loops of the first one, or two pairs of loops would run side by
  // side.
  app_->startHeartbeat("tok", "dev-1");
  EXPECT_TRUE(hb.Closed());
  EXPECT_TRUE(ws.Closed());
  base::Signal hb2 = app_->stopHB;
  app_->stopHeartbeat();
  // Stopping twice must be harmless: by now the members hold no valid signal to close.
  app_->stopHeartbeat();
  EXPECT_TRUE(hb2.Closed());
  EXPECT_FALSE(app_->stopHB.valid());
  EXPECT_FALSE(app_->stopWS.valid());
}

// A beat or a job list answered after the binding was replaced (a re-pairing
// meanwhile) says nothing about the new binding: no jobs, no online state.
TEST_F(HeartbeatTest, AnswersForAReplacedBindingAreIgnored) {
  // A good answer with a job in it: were it accepted, online would turn true and j-old would be
  // run, so each check below has something to catch.
  StubPlatform platform(200, R"({"status":"ok","jobs":[{"id":"j-old","job_type":"test.noop"}]})");
  {
    std::lock_guard lk(app_->mu);
    app_->client = std::make_shared<platform::Client>(platform::NewClient(platform.url()));
    app_->cfg.APIURL = platform.url();
    app_->cfg.DeviceID = "dev-1";
    app_->cfg.DeviceToken = "tok-1";
  }
  rustdesk::HoldForRemoval(true);  // the copy's upkeep stays out of this beat
  // The hook changes the token while the request is under way, after the beat took "tok-1" and
  // before its answer is handled. The device id stays "dev-1", so comparing the id alone would not
  // notice the new binding.
  platform.OnRequest([this](const std::string&) {
    std::lock_guard lk(app_->mu);
    app_->cfg.DeviceToken = "tok-2";
  });
  app_->heartbeatTick("tok-1", "dev-1", false);
  EXPECT_NE(Log().find("heartbeat: answer for a replaced binding ignored"), std::string::npos) << Log();

  platform.OnRequest([this](const std::string&) {
    std::lock_guard lk(app_->mu);
    app_->cfg.DeviceToken = "tok-3";
  });
  // pullJobs is given no credentials and starts from those in cfg, now "tok-2"; the hook replaces
  // them with "tok-3" before the job list is handled.
  app_->pullJobs(true);
  WaitTasks();
  rustdesk::HoldForRemoval(false);
  {
    std::lock_guard lk(app_->mu);
    EXPECT_FALSE(app_->online);
    EXPECT_FALSE(app_->jobRunner.Look("j-old").pending);
    EXPECT_FALSE(app_->jobRunner.Look("j-old").running);
    // An ignored list does not count as a pull, so the time of the last pull stays unset.
    EXPECT_EQ(app_->lastJobPullAt, Time{});
  }
  for (const auto& seen : platform.seen()) EXPECT_NE(seen.path, "/api/agent/jobs/j-old") << "the old binding's job ran";
  // One beat and one job list: no report about the old binding's job went out either.
  EXPECT_EQ(platform.seen().size(), 2u);
}

// The backup takes a binding once a beat with it succeeded, not before.
TEST_F(HeartbeatTest, ASuccessfulBeatPutsItsBindingInTheBackup) {
  rustdesk::HoldForRemoval(true);
  const auto backup = Dir() / "agent.json.binding.bak";
  // The failing beat goes first, while no backup exists yet. In the other order the file left by
  // the successful beat would make the check for status 500 fail.
  for (const auto& [status, body] : {std::pair{500, R"({"error":"internal"})"}, std::pair{200, "{}"}}) {
    SCOPED_TRACE(status);
    StubPlatform platform(status, body);
    {
      std::lock_guard lk(app_->mu);
      app_->client = std::make_shared<platform::Client>(platform::NewClient(platform.url()));
      app_->cfg.APIURL = platform.url();
      app_->cfg.DeviceID = "dev-1";
      app_->cfg.DeviceToken = "tok-1";
    }
    // Saving the configuration alone must not write the backup; the round with status 500 shows
    // that, as it saves too and still expects no file.
    ASSERT_TRUE(app_->saveConfig());
    app_->heartbeatTick("tok-1", "dev-1", false);
    WaitTasks();
    EXPECT_EQ(sys::Exists(backup), status == 200);
  }
  EXPECT_TRUE(base::Contains(orvid::testing::ReadAll(backup), "dev-1"));
  rustdesk::HoldForRemoval(false);
}

// A 401 or 403 is the platform's rejection only from the platform's own
// address, to a beat that carried the credential, in the platform's own
// words; anything else on one beat is a failed beat, and the binding stays.
TEST_F(HeartbeatTest, OnlyThePlatformsRejectionClearsTheBinding) {
  // Another address, which a redirect reaches without the credential.
  StubPlatform elsewhere(401, R"({"error":"unauthorized"})");
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool revoked;
    // Raw header text added to the stub's answer; each header line brings its own CR LF.
    std::string headers = "";
    int final_status = 0;  // the status the beat ended with, when not status
  } cases[] = {
      {"a proxy's HTML page", 403, "<html><head><title>403 Forbidden</title></head><body>invalid token</body></html>",
       false},
      {"plain text", 401, "Unauthorized", false},
      {"a framework's JSON", 403,
       R"({"timestamp":"2026-12-18T08:00:00.000+00:00","status":403,"error":"Forbidden","path":"/api/agent/heartbeat"})",
       false},
      {"a server error naming unauthorized", 500, R"({"error":"unauthorized"})", false},
      {"a malformed token", 400, R"({"error":"invalid token format in request"})", false},
      {"an expiry to retry", 401, R"({"error":"token expired, please retry"})", false},
      {"rate limited", 403, R"({"error":"rate limited"})", false},
      {"a redirect to an address that refuses", 308, "", false,
       "Location: " + elsewhere.url() + "/api/agent/heartbeat\r\n", 401},
      {"the platform's own 401", 401, R"({"error":"unauthorized"})", true},
      {"the platform's form", 403, R"({"error":"device disabled"})", true},
  };
  rustdesk::HoldForRemoval(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubPlatform platform(c.status, c.body, c.headers);
    {
      std::lock_guard lk(app_->mu);
      app_->client = std::make_shared<platform::Client>(platform::NewClient(platform.url()));
      app_->cfg.APIURL = platform.url();
      app_->cfg.DeviceID = "dev-1";
      app_->cfg.DeviceToken = "tok-1";
      // Set before each beat so that the check for false proves that this beat took the agent
      // offline, which a failed beat does even when the binding stays.
      app_->online = true;
    }
    // Puts the binding on disk, so that the reopened App below can tell whether a rejection also
    // cleared the file. Cleared in memory only, the rejected binding would be back after a
    // restart.
    ASSERT_TRUE(app_->saveConfig());
    app_->heartbeatTick("tok-1", "dev-1", false);
    WaitTasks();
    EXPECT_EQ(app_->isDeviceBound(), !c.revoked);
    EXPECT_FALSE(app_->online);
    auto again = Reopen();
    ASSERT_TRUE(again->readConfigFile(File()));
    EXPECT_EQ(again->isDeviceBound(), !c.revoked);
    bool pairing = false;
    // A rejected binding must lead to a new pairing and a mere failure must not. Both servers are
    // searched, so a pairing request that went to the redirect's target is found too.
    for (const auto& seen : platform.seen()) pairing |= seen.path == "/api/agent/pairing/start";
    for (const auto& seen : elsewhere.seen()) pairing |= seen.path == "/api/agent/pairing/start";
    EXPECT_EQ(pairing, c.revoked) << "a new pairing iff revoked";
    EXPECT_EQ(Log().find("device revoked") != std::string::npos, c.revoked) << Log();
    // For the redirect the stub answers 308 but the beat ends with the 401 of the other address,
    // so the log must say 401. A final_status of 0 means that the case's own status is the last
    // one.
    const int final_status = c.final_status ? c.final_status : c.status;
    EXPECT_NE(Log().find(std::string("heartbeat: heartbeat ") + std::to_string(final_status)), std::string::npos);
  }
  // The redirect's target never saw the credential.
  ASSERT_FALSE(elsewhere.seen().empty());
  // The check for a non-empty list just before keeps this loop from passing without having looked
  // at a single request.
  for (const auto& seen : elsewhere.seen()) EXPECT_EQ(seen.token, "") << seen.path;
  rustdesk::HoldForRemoval(false);
}

}  // namespace
}  // namespace orvid::agent::testing
