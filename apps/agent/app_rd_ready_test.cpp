// Remote support looking after itself and the repair job: single-flight
// guards, the supervisor's back-off, cool-down and debounces on a hand-moved
// clock, each repair variant's result keys, and a failed repair keeping the
// known password.
#include <atomic>
#include <thread>

#include "app_test_fixture.h"
#include "internal/rustdesk/testing.h"

namespace orvid::agent::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The keys expected in a refresh result that carries a status. Sets are compared for equality, so
// an unexpected extra key fails a test just as a missing one does.
const std::set<std::string> kStatusKeys = {"installed", "path",  "id",          "status",        "host",
                                           "version",   "service", "service_ok", "ready",         "outbound_ok",
                                           "needs_upgrade", "message"};

// Collects the top-level keys only; nested values are not looked into.
std::set<std::string> Keys(const json& j) {
  std::set<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.insert(it.key());
  return k;
}

// Counts of the copy's operations that the fakes below saw.
struct Calls {
  // Atomic because background tasks raise these counts while the test thread reads them.
  std::atomic<int> detect{0}, ensure{0}, nudge{0}, sync{0}, apply{0}, pipeline{0}, push{0};
};

// Runs the real readiness, upkeep and repair code of the App against a copy that exists only as
// st_. The fakes hand out st_ under m_, count what is done to it and let the hand-moved clock
// stand in for waiting. A test changes the copy through SetStatus and puts the standard fakes back
// from ops_.
class ReadyTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    rustdesk::testing::ResetPackageState();
    // Puts a server configuration into the cache for 600 s, the same one that the
    // fetchServerConfig fake returns.
    rustdesk::cacheServerConfig(600s, rustdesk::DefaultServerConfig());
    // From here on cool-downs and debounces move only when clock_ is advanced. Real sleeps in the
    // tests serve background threads and do not age any stamp.
    base::SetClockForTesting(&clock_);
    {
      std::lock_guard lk(app_->mu);
      app_->cfg.DeviceID = "dev-1";
      app_->cfg.DeviceToken = "tok-1";
      app_->doneCh = done_;  // ends the window's delayed refreshes at tear-down
    }
    st_ = Ready();
    // With no replacement set, autoEnsureRustDesk runs its real body. Tests that merely count
    // repairs set their own function.
    app_->rdRepairFn = nullptr;
    auto& o = app_->rdOps;
    // Counted, unlike detectCached below, so calls_.detect tells how often the copy was examined
    // in full.
    o.detect = [this] {
      ++calls_.detect;
      std::lock_guard lk(m_);
      return st_;
    };
    o.detectCached = [this] {
      std::lock_guard lk(m_);
      return st_;
    };
    // The ID and gate steps hand the status back unchanged, so the word and the ID a test sets are
    // exactly what the code under test sees.
    o.refreshID = [](rustdesk::Status s) { return s; };
    o.fetchID = o.refreshID;
    o.fetchIDForce = o.refreshID;
    o.gate = [](const std::string&, const std::string&, rustdesk::Status s) { return s; };
    o.ensureServer = [this] {
      ++calls_.ensure;
      return base::Ok();
    };
    o.nudge = [this] {
      ++calls_.nudge;
      return base::Ok();
    };
    o.clickAccept = [] { return base::Ok(); };
    o.reassertServer = [](const std::string&) { return base::Ok(); };
    o.fetchServerConfig = [](const std::string&) { return rustdesk::DefaultServerConfig(); };
    // Readable and matching, so by default the upkeep finds no reason to write the key or apply
    // the configuration.
    o.configCheck = [](const std::string&, const std::string&) { return rustdesk::ConfigCheck{true, true}; };
    o.writeServerKey = [](const std::string&, const std::string&) { return base::Ok(); };
    o.applyConfig = [this](const std::string&) {
      ++calls_.apply;
      // Reports success with a ready copy whatever st_ holds at that moment.
      return rustdesk::ApplyResult{Ready(), std::nullopt};
    };
    // The copy takes the password it is given (a new one when none).
    o.syncPassword = [this](const std::string&, const std::string& pw) {
      ++calls_.sync;
      const std::string p = pw.empty() ? "NEWPASS-0123456789" : pw;
      // Also written to the copy's file, because passwordInForce is not replaced here and a
      // repair's result has to agree with what the copy holds.
      WritePassword(p);
      return rustdesk::PasswordSync{p, std::nullopt};
    };
    o.inboundActive = [] { return false; };
    o.profileOK = [] { return true; };
    o.personalInstalled = [] { return false; };
    o.getIDQuick = [this](const std::string&) -> base::Result<std::string> {
      std::lock_guard lk(m_);
      return st_.ID;
    };
    o.waitServer = [](Duration) { return true; };
    o.adoptSecurity = [] { return base::Result<bool>(false); };
    o.securityOptions = [] { return rustdesk::SecurityOptions{"click", "use-temporary-password"}; };
    // A pause costs no real time but does move the clock: the 3 s after a nudge count towards the
    // debounce windows that a test measures.
    o.sleep = [this](Duration d) { clock_.Advance(d); };
    // Stands in for the whole setup. It returns the current st_ and, if a test has set one, the
    // error in pipe_err_.
    app_->rdPipelineFn = [this](const base::Context&, const std::string&, const std::string&) {
      ++calls_.pipeline;
      std::lock_guard lk(m_);
      return rustdesk::PipelineResult{st_, pipe_err_};
    };
    app_->checkForUpdateFn = [](bool) { return UpdateOutcome{}; };
    // Taken after all fakes are in place, so restoring it undoes whatever a single case replaced.
    ops_ = app_->rdOps;
  }
  // The order matters: closing done_ ends delayed work, WaitTasks lets running tasks finish, and
  // only then may the clock and the package state go, since those tasks can still use them.
  void TearDown() override {
    done_.Close();
    WaitTasks();
    base::SetClockForTesting(nullptr);
    rustdesk::testing::ResetPackageState();
    AppTest::TearDown();
  }

  // Lies below the folder that local_ sets as LOCALAPPDATA, so these files stay inside the test's
  // temporary directory.
  fs::path ConfigDir() const {
    return tmp_.path() / "local" / "Orvid" / "rustdesk" / "AppData" / "Roaming" / "RustDesk" / "config";
  }
  void WritePassword(const std::string& pw) {
    fs::create_directories(ConfigDir());
    // The value goes into a single-quoted TOML string, which has no escapes, so a password given
    // here must not contain a single quote.
    orvid::testing::WriteAll(ConfigDir() / "RustDesk.toml", "password = '" + pw + "'\n");
  }
  // The healthy starting point. Its host is the default server's, which keeps the repair from
  // taking it for a foreign one.
  static rustdesk::Status Ready() {
    rustdesk::Status s;
    s.Installed = true;
    s.Path = "C:/rd/rustdesk.exe";
    s.ID = "ov123456";
    s.Status = "ready";
    s.Host = rustdesk::DefaultServerConfig().Host;
    s.Service = "running";
    s.ServiceOK = true;
    s.Ready = true;
    return s;
  }
  // Installed and configured, its server stopped.
  static rustdesk::Status ServerDown() {
    rustdesk::Status s = Ready();
    s.ServiceOK = false;
    s.Ready = false;
    s.Service = "stopped";
    s.Status = "configured";
    return s;
  }
  void SetStatus(rustdesk::Status s) {
    // Background tasks read st_ through the fakes, so it is replaced under the same mutex.
    std::lock_guard lk(m_);
    st_ = std::move(s);
  }
  void SetAdmin(bool admin) {
    std::lock_guard lk(app_->mu);
    app_->user.UserType = admin ? "admin" : "client";
  }
  std::string StoredPassword() {
    std::lock_guard lk(app_->mu);
    return app_->cfg.RustDeskPassword;
  }
  // Counts over the whole log so far. A later expectation with an unchanged number therefore also
  // shows that the steps in between added no such line.
  size_t Count(const std::string& needle) {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  // Declared in the fixture so that it outlives the tasks, which TearDown waits for before it
  // detaches the clock.
  base::FakeClock clock_;
  base::Signal done_;
  // Constructed before SetUp runs, so the App is set up with the redirected folder already in
  // force.
  orvid::testing::ScopedEnv local_{"LOCALAPPDATA", base::PathU8(tmp_.path() / "local")};
  std::mutex m_;
  rustdesk::Status st_;
  std::optional<base::Error> pipe_err_;
  Calls calls_;
  App::RDOps ops_;  // the fakes above
};

TEST_F(ReadyTest, EnsureReadyOnceIsSingleFlight) {
  SetStatus(Ready());
  // Signals, not std::latch: the mingw runtime's atomic wait can miss a wake-up.
  base::Signal entered, release;
  // Adoption is the first operation of a client's readiness run, so blocking in it holds the run
  // open with rdReadyRunning set.
  app_->rdOps.adoptSecurity = [&] {
    entered.Close();
    release.Wait();
    return base::Result<bool>(false);
  };
  std::thread first([&] { app_->ensureReadyOnce("post-login"); });
  // Without this wait the second call could come before the first has claimed the flag and would
  // then run itself.
  entered.Wait();
  app_->ensureReadyOnce("post-pairing");  // returns at once while the first runs
  EXPECT_EQ(Count("ensureReadyOnce skip — already running (post-pairing)"), 1u);
  release.Close();
  first.join();
  EXPECT_EQ(Count("ensureReadyOnce done reason=post-login"), 1u);
  std::lock_guard lk(app_->mu);
  EXPECT_FALSE(app_->rdReadyRunning) << "cleared on the way out";
}

// Drives the real loop through its wait hook, so hours of back-off pass without sleeping. The hook
// records each interval and ends the loop after the expected number of waits.
TEST_F(ReadyTest, SupervisorBacksOffWhileIncompleteAndSkipsWhenNotItsTurn) {
  rustdesk::Status broken = Ready();
  broken.ServiceOK = false;
  broken.Ready = false;
  broken.Status = "configured";
  struct Case {
    const char* name;
    std::function<void(App&)> setup;
    std::vector<int> waits;  // seconds
    int repairs;
  };
  // Eight waits mean seven repairs, because the last wait ends the loop before its pass. The
  // intervals are the fixed first 12 s, then 12, 24, 48, 96 and 192 for n = 0 to 4, and 300 once
  // 384 would exceed the limit. The other cases must stay at 12 s with no repair.
  const std::vector<Case> cases = {
      {"incomplete", [](App&) {}, {12, 12, 24, 48, 96, 192, 300, 300}, 7},
      {"unbound", [](App& a) { a.cfg.DeviceToken.clear(); }, {12, 12, 12, 12}, 0},
      {"engineer", [](App& a) { a.user.UserType = "Admin"; }, {12, 12, 12, 12}, 0},
      {"setup running", [](App& a) { a.rdPipeRunning = true; }, {12, 12, 12, 12}, 0},
      {"readiness running", [](App& a) { a.rdReadyRunning = true; }, {12, 12, 12, 12}, 0},
      {"uninstalling", [](App&) { rustdesk::HoldForRemoval(true); }, {12, 12, 12, 12}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetStatus(broken);
    // Set back for each case, so the check below concerns this case alone.
    calls_.detect = 0;
    {
      // Each case starts from a bound client with nothing running, then changes one thing, so a
      // skip can have one cause only.
      std::lock_guard lk(app_->mu);
      app_->cfg.DeviceToken = "tok-1";
      app_->user.UserType = "client";
      app_->rdPipeRunning = app_->rdReadyRunning = false;
      rustdesk::HoldForRemoval(false);
      c.setup(*app_);
    }
    std::vector<int> waits;
    int repairs = 0;
    app_->rdSupervisorWait = [&](Duration d, const base::Signal&) {
      // The loop subtracts the real time its pass took, so the interval can arrive as slightly
      // under 12 s. Adding half a second before truncating gives 12 again.
      waits.push_back(int(std::chrono::duration_cast<std::chrono::seconds>(d + 500ms).count()));
      return waits.size() == c.waits.size();
    };
    app_->rdRepairFn = [&] { ++repairs; };
    app_->runPrepSupervisor(base::Signal());
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(repairs, c.repairs);
    // A skipped pass must not examine the copy in full.
    if (c.repairs == 0) {
      EXPECT_EQ(calls_.detect.load(), 0);
    }
  }
  // A complete pass brings the next interval back to 12 s.
  {
    // The last case left the removal hold on, and it has to go or each pass below would be
    // skipped.
    std::lock_guard lk(app_->mu);
    app_->rdPipeRunning = app_->rdReadyRunning = false;
    app_->user.UserType = "client";
    rustdesk::HoldForRemoval(false);
  }
  std::vector<int> waits;
  app_->rdRepairFn = [] {};
  app_->rdSupervisorWait = [&](Duration d, const base::Signal&) {
    waits.push_back(int(std::chrono::duration_cast<std::chrono::seconds>(d + 500ms).count()));
    // The copy becomes complete just before the third pass. That pass enters with n = 2 and has 48
    // s armed already, so the fourth wait is 48 and only the fifth returns to 12.
    if (waits.size() == 3) SetStatus(Ready());
    return waits.size() == 5;
  };
  SetStatus(broken);
  app_->runPrepSupervisor(base::Signal());
  EXPECT_EQ(waits, (std::vector<int>{12, 12, 24, 48, 12}));
  // Logged by a failing pass that was entered with n = 1, whose line names the interval after it
  // and not the one just waited.
  EXPECT_NE(Log().find("(next in 24s)"), std::string::npos);
}

// Calls the heartbeat upkeep, the repair and the probe while the removal hold is on and expects no
// effect, then releases the hold and expects the heartbeat to mend the same stopped copy.
TEST_F(ReadyTest, UpkeepLeavesTheCopyStoppedWhileTheAgentIsRemoved) {
  SetStatus(ServerDown());
  std::atomic<int> repairs{0}, looked{0};
  app_->rdRepairFn = [&] { ++repairs; };
  // The init-capture copies the earlier fake before the assignment replaces it, so the wrapper
  // calls that one and not itself.
  app_->rdOps.detectCached = [&, inner = app_->rdOps.detectCached] {
    ++looked;
    return inner();
  };
  rustdesk::HoldForRemoval(true);
  app_->rdHeartbeatUpkeep();
  app_->autoEnsureRustDesk();
  SetAdmin(true);
  app_->handleAdminProbe();
  SetAdmin(false);
  // Real time, to let a background start that should not exist show up before the counts are read.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls_.ensure.load(), 0);
  EXPECT_EQ(looked.load(), 0) << "not even a look at the copy";
  EXPECT_EQ(repairs.load(), 0);

  // A removal that failed gives the copy back to the upkeep.
  rustdesk::HoldForRemoval(false);
  app_->rdHeartbeatUpkeep();
  // The soft upkeep starts the server and the heartbeat queues the repair, both as tasks, hence
  // the wait with a limit.
  EXPECT_TRUE(Eventually([&] { return calls_.ensure.load() >= 1 && repairs.load() >= 1; }));
}

TEST_F(ReadyTest, PipelineCooldownRules) {
  struct Case {
    bool installed;
    const char* word;
    const char* message;
    int want;
  };
  // The rows cover trimming and case (" NOT_INSTALLED ", "Configured"), a missing copy overriding
  // a good word, and the message shortening the wait for a word with no rule of its own.
  const std::vector<Case> cases = {
      {true, "installed", "", 12},         {true, " NOT_INSTALLED ", "", 12}, {true, "", "", 12},
      {false, "ready", "", 12},            {true, "key_mismatch", "", 20},   {true, "Configured", "", 20},
      {true, "ready", "HTTP 404 on get", 12}, {true, "ready", "Bundle missing", 12}, {true, "ready", "", 30},
  };
  for (const auto& c : cases) {
    rustdesk::Status s;
    s.Installed = c.installed;
    s.Status = c.word;
    s.Message = c.message;
    EXPECT_EQ(pipelineCooldown(s), std::chrono::seconds(c.want)) << c.word << " / " << c.message;
  }
}

// A rejected seed of the platform's ID waits its pause: the upkeep runs no
// setup until the pause is over, then one.
TEST_F(ReadyTest, NoSetupWhileTheSeedWaitsItsPause) {
  rustdesk::Status held = Ready();
  held.Ready = false;
  held.Status = "configured";
  SetStatus(held);
  rustdesk::testing::HoldSeedForTesting("1234567890", "ov123456", 1);
  // Nine rounds of 30 s cover 270 s, all of it inside the pause.
  for (int i = 0; i < 9; ++i) {
    {
      std::lock_guard lk(app_->mu);
      // The last setup is put 60 s back in each round. "configured" cools down for 20 s, so the
      // cool-down cannot be what prevents the setup here.
      app_->lastPipeAt = base::MonoNow() - 60s;
    }
    app_->autoEnsureRustDesk();
    // A setup that was started wrongly would finish here and be counted before the clock moves on.
    app_->waitPipelineIdle(5s);
    clock_.Advance(30s);
  }
  EXPECT_EQ(calls_.pipeline.load(), 0);
  EXPECT_GE(Count("auto EnsurePipelineInbound held"), 9u);
  // Brings the total to 330 s, past the pause, and the next repair may run its setup.
  clock_.Advance(1min);
  app_->autoEnsureRustDesk();
  // The setup runs as a task. Waiting for idle alone could return before it has begun, so its
  // start is awaited first, for up to 2 s of real time.
  for (int i = 0; i < 200 && calls_.pipeline.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  app_->waitPipelineIdle(5s);
  EXPECT_EQ(calls_.pipeline.load(), 1);
}

// Four checks on one App: a cool-down still running, one that has passed, the exact host test, and
// the guard against a second repair.
TEST_F(ReadyTest, RepairRespectsCooldownAndTestsHostsExactly) {
  rustdesk::Status installed = Ready();
  installed.Ready = false;
  installed.Status = "installed";
  // "installed" 10 s after the last setup: 12 s cool-down, no setup.
  SetStatus(installed);
  {
    std::lock_guard lk(app_->mu);
    // 10 s is under the 12 s that "installed" asks for.
    app_->lastPipeAt = base::MonoNow() - 10s;
  }
  app_->autoEnsureRustDesk();
  {
    std::lock_guard lk(app_->mu);
    EXPECT_FALSE(app_->rdPipeRunning) << "no setup claimed the slot";
  }
  EXPECT_EQ(Count("auto EnsurePipelineInbound cooldown 12s (status=installed)"), 1u);

  // "key_mismatch" 25 s after: the 20 s cool-down has passed, a setup starts.
  rustdesk::Status mismatch = installed;
  mismatch.Status = "key_mismatch";
  SetStatus(mismatch);
  {
    std::lock_guard lk(app_->mu);
    // 25 s would still be too early under the general 30 s rule, so a setup now shows that the key
    // mismatch rule was used.
    app_->lastPipeAt = base::MonoNow() - 25s;
  }
  app_->autoEnsureRustDesk();
  for (int i = 0; i < 200 && calls_.pipeline.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  app_->waitPipelineIdle(5s);
  EXPECT_EQ(calls_.pipeline.load(), 1);

  // A host that only contains ours is somebody else's.
  rustdesk::Status foreign = Ready();
  // Begins with our host name, so a prefix or substring test would accept it.
  foreign.Host = rustdesk::DefaultServerConfig().Host + ".evil.example";
  SetStatus(foreign);
  app_->autoEnsureRustDesk();
  EXPECT_EQ(Count("autoEnsure: host not ours (" + foreign.Host + ")"), 1u);
  SetStatus(Ready());
  app_->autoEnsureRustDesk();
  EXPECT_EQ(Count("autoEnsure: host not ours"), 1u) << "our own host is not rewritten";

  // Busy: a second repair returns at once.
  {
    std::lock_guard lk(app_->mu);
    // Set by hand to look like a repair in progress. The call must return before any operation on
    // the copy, which the unchanged detect count shows.
    app_->autoEnsureBusy = true;
  }
  const int before = calls_.detect.load();
  app_->autoEnsureRustDesk();
  EXPECT_EQ(calls_.detect.load(), before);
}

// First the soft window at 0, 5 and 13 s, then the hard window with its restart, its debounced
// calls and its end.
TEST_F(ReadyTest, UpkeepDebounces) {
  // Soft, server down: one background start per 12 s.
  const rustdesk::Status down = ServerDown();
  SetStatus(down);
  app_->keepRustDeskServiceAlive(true);
  // 5 s after the first attempt: still within the 12 s, so no second start.
  clock_.Advance(5s);
  app_->keepRustDeskServiceAlive(true);
  EXPECT_TRUE(Eventually([&] { return calls_.ensure.load() >= 1; }));
  // Gives a surplus background start time to appear before the exact count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls_.ensure.load(), 1);
  // 13 s after the first attempt, so the next one is allowed.
  clock_.Advance(8s);
  app_->keepRustDeskServiceAlive(true);
  EXPECT_TRUE(Eventually([&] { return calls_.ensure.load() >= 2; }));

  // Hard, matching keys and synced: the second within 90 s restarts nothing.
  calls_.ensure = 0;
  {
    std::lock_guard lk(app_->mu);
    // With the sync recorded and matching keys, a hard call has nothing to write and goes straight
    // to the restart.
    app_->cfg.RDServiceSynced = true;
  }
  SetStatus(Ready());
  app_->keepRustDeskServiceAlive(false);
  EXPECT_EQ(calls_.nudge.load(), 1);
  // The restart's own pause already moved the clock by 3 s, so this call comes 33 s into the 90 s
  // window.
  clock_.Advance(30s);
  app_->keepRustDeskServiceAlive(false);
  EXPECT_EQ(calls_.nudge.load(), 1);
  EXPECT_EQ(calls_.ensure.load(), 0) << "server running: only the ID and the gate";
  SetStatus(down);
  app_->keepRustDeskServiceAlive(false);
  EXPECT_EQ(calls_.nudge.load(), 1);
  EXPECT_EQ(calls_.ensure.load(), 1) << "server down: started";
  // Now 124 s after the restart. The debounced calls in between did not renew the stamp, or this
  // one would still be held back.
  clock_.Advance(91s);
  app_->keepRustDeskServiceAlive(false);
  EXPECT_EQ(calls_.nudge.load(), 2) << "the debounce has run out";
}

// Probes at 0, 5 and 13 s. An answered probe takes one cached look, so the count of looks equals
// the count of answers.
TEST_F(ReadyTest, ProbesAreAnsweredOncePer12Seconds) {
  int cached = 0;
  app_->rdOps.detectCached = [&] {
    ++cached;
    return Ready();
  };
  app_->handleAdminProbe();
  clock_.Advance(5s);
  app_->handleAdminProbe();
  EXPECT_EQ(cached, 1);
  clock_.Advance(8s);
  app_->handleAdminProbe();
  EXPECT_EQ(cached, 2);
}

// Runs one refresh job per row and compares the status, the exact key set and part of the error
// text. The rows share one App, so the fakes and the copy are put back before each.
TEST_F(ReadyTest, RefreshVariantsReportTheirKeys) {
  rustdesk::Status stale = Ready();
  stale.Ready = false;
  stale.Status = "configured";
  struct Case {
    const char* name;
    json payload;
    bool admin;
    std::function<void()> setup;
    std::string status;  // done / failed
    std::set<std::string> extra;
    std::string err;  // substring
  };
  const std::vector<Case> cases = {
      {"upkeep", json::object(), false, [] {}, "done", {}, ""},
      {"non-boolean flags count as false", {{"full", "yes"}, {"wake", 1}}, false, [] {}, "done", {}, ""},
      {"sync_password", {{"sync_password", true}}, false, [] {}, "done", {}, ""},
      {"reset_password", {{"reset_password", true}}, false, [] {}, "done", {}, ""},
      {"click_accept", {{"click_accept", true}}, false, [] {}, "done", {}, ""},
      {"wake", {{"wake", true}}, false, [] {}, "done", {}, ""},
      {"wake force match", {{"wake", true}, {"force_reregister", true}}, false, [] {}, "done",
       {"live_id", "want_id", "peer_verify"}, ""},
      {"wake force ghost",
       {{"wake", true}, {"force_reregister", true}},
       false,
       [this] { app_->rdOps.getIDQuick = [](const std::string&) -> base::Result<std::string> { return "ov999999"; }; },
       "failed",
       {"live_id", "want_id", "ghost_id"},
       "ghost RD id: live=ov999999 want=ov123456 (peer offline for Connect)"},
      {"wake force no answer",
       {{"wake", true}, {"force_reregister", true}},
       false,
       [this] {
         // No answer is not a ghost: the job still ends as done, with live_id_err in place of
         // live_id.
         app_->rdOps.getIDQuick = [](const std::string&) -> base::Result<std::string> {
           return base::Fail("timeout");
         };
       },
       "done",
       {"live_id_err", "want_id", "peer_verify"},
       ""},
      {"full", {{"full", true}}, false, [] {}, "done", {}, ""},
      {"full not ready", {{"full", true}}, false, [this, stale] { SetStatus(stale); }, "failed", {},
       "Orvid RD key ≠ API"},
      {"full pipeline error", {{"full", true}}, false, [this] { pipe_err_ = base::Error("boom"); }, "failed", {},
       "boom"},
      {"key_mismatch upkeep", json::object(), false,
       [this] {
         // Ready stays set and only the word differs, so the job has to fail on the word.
         rustdesk::Status s = Ready();
         s.Status = "key_mismatch";
         s.Message = "key differs";
         SetStatus(s);
       },
       "failed", {}, "key differs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetStatus(Ready());
    pipe_err_.reset();
    app_->rdOps = ops_;
    SetAdmin(c.admin);
    // Runs after the reset above, or the reset would wipe out what the case prepared.
    c.setup();
    App::JobOutcome o = app_->runRustDeskRefreshJob(c.payload);
    EXPECT_EQ(o.status, c.status) << o.errText;
    std::set<std::string> want = kStatusKeys;
    want.insert(c.extra.begin(), c.extra.end());
    EXPECT_EQ(Keys(o.result), want) << o.result.dump();
    if (!c.err.empty()) {
      EXPECT_NE(o.errText.find(c.err), std::string::npos) << o.errText;
    }
  }
  // What the forced wake finds stands for the checklist and the heartbeat too.
  rustdesk::testing::ResetPackageState();
  SetStatus(Ready());
  app_->rdOps = ops_;
  // An ID other than the copy's own, which the forced wake has to record as the live one.
  app_->rdOps.getIDQuick = [](const std::string&) -> base::Result<std::string> { return "1234567890"; };
  (void)app_->runRustDeskRefreshJob({{"wake", true}, {"force_reregister", true}});
  EXPECT_EQ(rustdesk::currentGhost().live, "1234567890");
  EXPECT_EQ(rustdesk::currentGhost().want, "ov123456");
  // With the standard fakes back, the live ID equals the wanted one and the recorded ghost must
  // disappear.
  app_->rdOps = ops_;
  (void)app_->runRustDeskRefreshJob({{"wake", true}, {"force_reregister", true}});
  EXPECT_EQ(rustdesk::currentGhost().live, "") << "a match leaves the ghost standing";
}

TEST_F(ReadyTest, RefreshWaitsForASetupThenGivesUp) {
  {
    std::lock_guard lk(app_->mu);
    // Nothing clears the flag in this test, so the job's wait for the setup is bound to run out.
    app_->rdPipeRunning = true;
  }
  App::JobOutcome o = app_->runRustDeskRefreshJob({{"wake", true}});
  EXPECT_EQ(o.status, "failed");
  EXPECT_EQ(o.errText, "pipeline busy");
  // The whole result: without a look at the copy there are no status keys to report.
  EXPECT_EQ(o.result, (json{{"retryable", true}}));
  EXPECT_EQ(calls_.detect.load(), 0) << "the copy is not touched";
  // A full repair does not wait: the running setup refuses the second one.
  o = app_->runRustDeskRefreshJob({{"full", true}});
  EXPECT_EQ(o.status, "failed");
  EXPECT_EQ(o.errText, "setup already running");
  EXPECT_TRUE(kStatusKeys == Keys(o.result)) << o.result.dump();
  // The full job's refusal still leaves one restart behind.
  EXPECT_EQ(calls_.nudge.load(), 1) << "re-registered anyway";
}

TEST_F(ReadyTest, RefreshRoleAndPromptRules) {
  // click_accept on an engineer's computer falls through to wake.
  SetAdmin(true);
  // Both flags are set. For this role click_accept must have no effect and wake decides the job,
  // which the two log counts show.
  App::JobOutcome o = app_->runRustDeskRefreshJob({{"click_accept", true}, {"wake", true}});
  EXPECT_EQ(Count("click_accept → TryRestoreUnattended"), 0u);
  EXPECT_EQ(Count("wake soft — ready id=ov123456 (no kill)"), 1u);
  EXPECT_EQ(calls_.sync.load(), 0);
  // An incoming prompt on screen: nothing restarted, not even when forced.
  SetAdmin(false);
  app_->rdOps.inboundActive = [] { return true; };
  o = app_->runRustDeskRefreshJob({{"wake", true}, {"force_reregister", true}});
  EXPECT_EQ(o.status, "done");
  EXPECT_EQ(calls_.nudge.load(), 0);
  // Without a restart there is no registration to verify, so the key is absent although the wake
  // was forced.
  EXPECT_FALSE(o.result.contains("peer_verify"));
}

TEST_F(ReadyTest, PasswordRepairKeepsTheKnownPasswordUntilTheCopyHoldsANewOne) {
  // File and configuration start with the same password, so a change in the stored one can come
  // only from the job.
  WritePassword("OLDPASS-abcdefgh");
  {
    std::lock_guard lk(app_->mu);
    app_->cfg.RustDeskPassword = "OLDPASS-abcdefgh";
  }
  // The copy refuses the new password.
  app_->rdOps.syncPassword = [](const std::string&, const std::string&) {
    return rustdesk::PasswordSync{"", base::Error("RustDesk.toml: access denied")};
  };
  // The reset is reachable alone and as part of a full repair, and both ways must keep the stored
  // password.
  for (json payload : {json{{"reset_password", true}}, json{{"full", true}, {"reset_password", true}}}) {
    SCOPED_TRACE(payload.dump());
    App::JobOutcome o = app_->runRustDeskRefreshJob(payload);
    EXPECT_EQ(StoredPassword(), "OLDPASS-abcdefgh");
  }
  // A password written but not the one the copy holds is not taken either.
  app_->rdOps.syncPassword = [](const std::string&, const std::string&) {
    // A password is returned together with an error. The error has to decide, not the fact that a
    // password is present.
    return rustdesk::PasswordSync{"HALFWRITTEN-1234", base::Error("restart failed")};
  };
  App::JobOutcome o = app_->runRustDeskRefreshJob({{"reset_password", true}});
  EXPECT_EQ(o.status, "failed");
  EXPECT_EQ(o.errText, "restart failed");
  EXPECT_EQ(StoredPassword(), "OLDPASS-abcdefgh");

  // Accepted: the new one is stored and counted as synced.
  app_->rdOps = ops_;
  o = app_->runRustDeskRefreshJob({{"reset_password", true}});
  EXPECT_EQ(o.status, "done") << o.errText;
  EXPECT_EQ(StoredPassword(), "NEWPASS-0123456789");
  std::lock_guard lk(app_->mu);
  EXPECT_TRUE(app_->cfg.RDPasswordSynced);
}

TEST_F(ReadyTest, PasswordRepairReportsWhatDetectionFound) {
  WritePassword("OLDPASS-abcdefgh");
  {
    std::lock_guard lk(app_->mu);
    app_->cfg.RustDeskPassword = "OLDPASS-abcdefgh";
    // Contradicts the stopped copy set below. The result must repeat what detection found and not
    // this remembered word.
    app_->rdStat = "ready";  // an earlier word
  }
  SetStatus(ServerDown());
  App::JobOutcome o = app_->runRustDeskRefreshJob({{"sync_password", true}});
  EXPECT_EQ(o.result["status"], "configured");
  EXPECT_EQ(o.result["ready"], false);
  EXPECT_EQ(o.result["service_ok"], false);
}

// The copy rewrites a written password in a sealed form of its own at its
// first save: a reset counts as done exactly when that rewrite came from the
// new password, and fails while the copy put back what it held before.
TEST_F(ReadyTest, AResetCountsOnlyWhenTheCopyHoldsTheNewPasswordAfterItsRewrite) {
  struct Case {
    const char* name;
    bool server_kept_old;  // a server that ran through the write saved its old seal over it
    std::string status;
  };
  const std::vector<Case> cases = {
      {"sealed by the copy's save", false, "done"},
      {"old seal put back", true, "failed"},
  };
  // Both ways to a reset are tried with both outcomes, four runs in all, from the same starting
  // state.
  for (json payload : {json{{"reset_password", true}}, json{{"full", true}, {"reset_password", true}}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(payload.dump() + " " + c.name);
      rustdesk::testing::ResetPackageState();
      app_->rdOps = ops_;
      // The same string that the failing case puts back, so there the file ends as it began.
      WritePassword("00k2WjgEVhFN3yXQ==");
      {
        std::lock_guard lk(app_->mu);
        app_->cfg.RustDeskPassword = "OLDPASS-abcdefgh";
        // Starts as synced, so a failed reset has to clear the flag rather than leave it unset.
        app_->cfg.RDPasswordSynced = true;
      }
      // Reports success in both cases. The outcome can therefore be told apart only by what the
      // file holds afterwards.
      app_->rdOps.syncPassword = [this, &c](const std::string&, const std::string&) {
        const std::string p = "NEWPASS-0123456789";
        // Goes through the real writer first, then the file is overwritten the way a save by the
        // copy would do it.
        EXPECT_TRUE(rustdesk::writeSandboxPermanentPassword(p));
        WritePassword(c.server_kept_old ? "00k2WjgEVhFN3yXQ==" : "00umX9GOKuMKpaAoGao3s=");
        return rustdesk::PasswordSync{p, std::nullopt};
      };
      App::JobOutcome o = app_->runRustDeskRefreshJob(payload);
      EXPECT_EQ(o.status, c.status) << o.errText;
      const bool took = c.status == "done";
      EXPECT_EQ(StoredPassword(), took ? "NEWPASS-0123456789" : "OLDPASS-abcdefgh");
      std::lock_guard lk(app_->mu);
      EXPECT_EQ(app_->cfg.RDPasswordSynced, took);
    }
  }
}

// The setup's status already brings a password and the file holds the same one. The job has to
// store that password, since setting another after it would leave two in play.
TEST_F(ReadyTest, AFullRepairWithResetKeepsThePipelinesOnePassword) {
  rustdesk::Status st = Ready();
  st.PermanentPassword = "PIPEPASS-98765432";
  SetStatus(st);
  WritePassword("PIPEPASS-98765432");
  App::JobOutcome o = app_->runRustDeskRefreshJob({{"full", true}, {"reset_password", true}});
  EXPECT_EQ(o.status, "done") << o.errText;
  EXPECT_EQ(calls_.sync.load(), 0) << "no second password";
  EXPECT_EQ(StoredPassword(), "PIPEPASS-98765432");
  // Logged once with the fingerprint of the setup's password, and the next check rules out a pass
  // that had none.
  EXPECT_EQ(Count("pw_fp_in=" + rustdesk::PasswordFingerprint("PIPEPASS-98765432")), 1u);
  EXPECT_EQ(Count("pw_fp_in=empty"), 0u);
}

}  // namespace
}  // namespace orvid::agent::testing
