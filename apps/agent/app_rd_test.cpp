// Remote support in the App: the status word rules, the checklist input, the
// service-synced decision, the diagnosis order and the one pipeline slot.
#include <atomic>
#include <functional>
#include <thread>

#include "app_stub_platform_test_fixture.h"
#include "app_test_fixture.h"
#include "internal/base/try_go.h"
#include "internal/platform/client.h"
#include "internal/rustdesk/testing.h"

namespace orvid::agent::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Differs from the default configuration's key, so a file written with it is readable and yet does
// not match.
const std::string kOtherKey = "OTHERKEYOTHERKEYOTHERKEYOTHERKEYOTHERKEY1234";

// Gives each test an App with its own local data folder and helpers that put a server file or a
// portable image there. Tests then hand made-up detections to the App instead of running a real
// copy.
class RDTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The package keeps state outside the App, such as the detection cache and the ghost. It is
    // reset here and again in TearDown so that no test sees what another one left.
    rustdesk::testing::ResetPackageState();
    // The platform's settings as a fetch would have cached them: no network.
    rustdesk::cacheServerConfig(600s, rustdesk::DefaultServerConfig());
  }
  void TearDown() override {
    rustdesk::testing::ResetPackageState();
    AppTest::TearDown();
  }
  fs::path ConfigDir() const { return tmp_.path() / "local" / "Orvid" / "rustdesk" / "AppData" / "Roaming" / "RustDesk" / "config"; }
  // Both server entries name our host, which leaves the key as the only thing a test varies
  // through this file.
  void WriteServerFile(const std::string& key) {
    const auto c = rustdesk::DefaultServerConfig();
    fs::create_directories(ConfigDir());
    orvid::testing::WriteAll(ConfigDir() / "RustDesk2.toml", "rendezvous_server = '" + c.Host + "'\n\n[options]\n"
                                                             "custom-rendezvous-server = '" + c.Host + "'\nkey = '" +
                                                                 key + "'\n");
  }
  // A complete portable image on disk; its path.
  std::string MakeImage() {
    fs::path d = tmp_.path() / "local" / "Orvid" / "rustdesk" / "AppData" / "Local" / "rustdesk";
    fs::create_directories(d);
    orvid::testing::WriteAll(d / "rustdesk.exe", "exe");
    orvid::testing::WriteAll(d / "librustdesk.dll", std::string(2000, 'D'));
    return base::PathU8(d / "rustdesk.exe");
  }
  // Describes a live copy on our server and also creates the image on disk, so the path is a real
  // one. Ready and OutboundOK are not set; a test that needs them has to set them itself.
  rustdesk::Status Running(std::string id, std::string word) {
    rustdesk::Status s;
    s.Installed = true;
    s.Path = MakeImage();
    s.ID = std::move(id);
    s.Status = std::move(word);
    s.Host = rustdesk::DefaultServerConfig().Host;
    s.Service = "running";
    s.ServiceOK = true;
    return s;
  }
  // The member is built after the base class, which owns tmp_, and before SetUp runs, so the
  // package already sees the temporary folder during the first reset.
  orvid::testing::ScopedEnv local_{"LOCALAPPDATA", base::PathU8(tmp_.path() / "local")};
};

// Each row feeds one detection through applyRustDeskStatus and checks the final word, after both
// the folding and the possible promotion.
TEST_F(RDTest, StatusWordRules) {
  struct Case {
    const char* name;
    bool admin;
    rustdesk::Status st;
    std::string file_key;  // empty: no RustDesk2.toml
    std::string want;
  };
  // The row using this status has the engineer's role so that the lowered word stays visible. For
  // a client with our key, Ready would admit it to the second pass, and "configured" would be
  // raised to "ready" again.
  rustdesk::Status stopped_ready = Running("ov123456", "ready");
  stopped_ready.Ready = true;
  stopped_ready.ServiceOK = false;
  stopped_ready.Service = "stopped";
  // Used twice, once for each role: the same flag gives an engineer "outbound_ok" and leaves a
  // client with "installed".
  rustdesk::Status outbound = Running("", "installed");
  outbound.OutboundOK = true;
  rustdesk::Status foreign = Running("ov123456", "installed");
  foreign.Host = "rs-ny.public.example";
  // With no status word and no flags, the choice falls through to its last branch, "installed".
  rustdesk::Status blank = Running("", "");
  blank.ServiceOK = false;
  const std::string key = rustdesk::DefaultServerConfig().Key;
  const std::vector<Case> cases = {
      // A live copy with a platform ID is promoted only on our server with the platform's key.
      {"configured, our key", false, Running("ov123456", "configured"), key, "ready"},
      {"key mismatch stays", false, Running("ov123456", "key_mismatch"), kOtherKey, "key_mismatch"},
      {"configured, other key", false, Running("ov123456", "configured"), kOtherKey, "configured"},
      {"foreign host stays", false, foreign, key, "installed"},
      {"ready without server", true, stopped_ready, key, "configured"},
      {"engineer outbound", true, outbound, key, "outbound_ok"},
      {"client outbound flag", false, outbound, key, "installed"},
      {"no word", false, blank, "", "installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous row's server file; otherwise its key would decide a row that expects
    // none.
    fs::remove_all(ConfigDir());
    if (!c.file_key.empty()) WriteServerFile(c.file_key);
    // The capital letter matters: the role is "Admin" here and "admin" in the checklist test, and
    // both have to count as an engineer.
    app_->user.UserType = c.admin ? "Admin" : "";
    // Resets the word so that a row cannot pass on the result of the one before it.
    app_->rdStat = "not_installed";
    app_->applyRustDeskStatus(c.st);
    EXPECT_EQ(app_->rdStat, c.want);
  }
}

TEST_F(RDTest, StatusFoldsIDPasswordAndClearRequest) {
  // This number is not a trusted ID, so it does not hold back the clear request, and the detection
  // without an ID then removes it.
  app_->cfg.RustDeskID = "123456789";
  app_->rdStat = "installed";
  rustdesk::Status gone;  // not installed
  app_->applyRustDeskStatus(gone);
  EXPECT_EQ(app_->rdStat, "not_installed");
  EXPECT_TRUE(app_->pendingClearRD);
  EXPECT_EQ(app_->cfg.RustDeskID, "");
  EXPECT_NE(Log().find("applyRustDeskStatus: clear stale rustdesk_id=123456789 (st.ID=\"\")"), std::string::npos);

  // The flag is lowered by hand, as an accepted heartbeat would do, so the next check can tell a
  // new request from the old one.
  app_->pendingClearRD = false;
  app_->applyRustDeskStatus(gone);  // already not_installed: no new request
  EXPECT_FALSE(app_->pendingClearRD);

  // After the absence, a running copy must fill the ID, password and version in a single call.
  rustdesk::Status st = Running("ov123456", "configured");
  st.PermanentPassword = "pw-from-copy";
  st.Version = "1.4.9";
  app_->applyRustDeskStatus(st);
  EXPECT_EQ(app_->cfg.RustDeskID, "ov123456");
  EXPECT_EQ(app_->cfg.RustDeskPassword, "pw-from-copy");
  EXPECT_EQ(app_->rdVersion, "1.4.9");
  EXPECT_TRUE(fs::exists(File()));  // saved on change
  // An empty password and version mean "not learned", so the second call has to leave the stored
  // values alone.
  st.PermanentPassword.clear();
  st.Version.clear();
  app_->applyRustDeskStatus(st);
  EXPECT_EQ(app_->cfg.RustDeskPassword, "pw-from-copy");
  EXPECT_EQ(app_->rdVersion, "1.4.9");
}

TEST_F(RDTest, ChecklistInputFromDetectionAndApp) {
  // A missing step comes back as an empty one, so the comparison fails with a readable difference
  // instead of the test crashing.
  auto step = [](const prep::Checklist& c, const std::string& id) {
    for (const auto& s : c.Steps)
      if (s.ID == id) return s;
    return prep::Step{};
  };
  // The two values give the App a binding, which the pairing part of the checklist needs in order
  // to be done.
  app_->cfg.DeviceID = "dev";
  app_->cfg.DeviceToken = "tok";

  // No copy: the setup's own error is shown.
  rustdesk::SetDetectCache(rustdesk::Status{});
  app_->rdSetupErr = "setup download failed";
  auto c = app_->buildPrepReport();
  EXPECT_EQ(step(c, "rd_bundle").Status, "failed");
  EXPECT_EQ(step(c, "rd_bundle").Error, "setup download failed");

  // A present copy: the setup error no longer counts; a failed word shows the detection's message.
  rustdesk::Status st = Running("", "installed");
  st.ServiceOK = false;
  st.Message = "server gone";
  rustdesk::SetDetectCache(st);
  app_->rdStat = "failed";
  c = app_->buildPrepReport();
  EXPECT_EQ(step(c, "rd_bundle").Status, "done");
  EXPECT_EQ(step(c, "rd_server").Status, "failed");
  EXPECT_EQ(step(c, "rd_server").Error, "server gone");
  // The stored platform ID stands in for a detection without one.
  app_->cfg.RustDeskID = "ov123456";
  EXPECT_EQ(step(app_->buildPrepReport(), "rd_id").Label, "RustDesk ID · ov123456");

  // An engineer whose word says outbound_ok counts as able to connect out.
  app_->user.UserType = "admin";
  // The cached detection has no outbound flag and its server is down, so only the word in rdStat
  // can make this step done.
  app_->rdStat = "outbound_ok";
  EXPECT_EQ(step(app_->buildPrepReport(), "rd_server").Status, "done");

  // A ready client: all seven done.
  app_->user.UserType = "";
  app_->online = true;
  app_->rdStat = "ready";
  // Ready has to be added to the helper's ServiceOK, because the final step needs both flags.
  rustdesk::Status ready = Running("ov123456", "ready");
  ready.Ready = true;
  rustdesk::SetDetectCache(ready);
  c = app_->buildPrepReport();
  // Asserted before the loop: a shorter list would otherwise pass with steps missing.
  ASSERT_EQ(c.Steps.size(), 7u);
  for (const auto& s : c.Steps) EXPECT_EQ(s.Status, "done") << s.ID << " " << s.Error;
}

// A ghost found by a check (or a repair) turns the client's word, its
// checklist and the next start's view at once, whatever the detection said.
TEST_F(RDTest, AGhostIsSaidAsACopyWithoutOurIDAndOutlivesARestart) {
  auto step = [](const prep::Checklist& c, const std::string& id) {
    for (const auto& s : c.Steps)
      if (s.ID == id) return s;
    return prep::Step{};
  };
  MakeImage();
  // Everything in this detection speaks for "ready", so the word "installed" below can come only
  // from the recorded ghost.
  rustdesk::Status ready = Running("ov123456", "ready");
  ready.Ready = true;
  // The marker is written before the ghost is recorded, so that there is something on disk for the
  // ghost to be kept in.
  ASSERT_TRUE(rustdesk::writeHardSeedMarker("ov123456"));
  rustdesk::recordGhost("1234567890", "ov123456");
  rustdesk::SetDetectCache(ready);
  app_->applyRustDeskStatus(ready);
  EXPECT_EQ(app_->rdStat, "installed");
  const std::string words = rustdesk::ghostIDWords("1234567890", "ov123456");
  for (const char* id : {"rd_id", "ready"}) {
    EXPECT_EQ(step(app_->buildPrepReport(), id).Status, "failed") << id;
    EXPECT_EQ(step(app_->buildPrepReport(), id).Error, words) << id;
  }
  // The next run reads it from the marker.
  rustdesk::testing::ResetPackageState();
  EXPECT_EQ(rustdesk::readHardSeedMarker(), "ov123456");
  EXPECT_EQ(rustdesk::ghostIDText(), words);
  // Once the copy answers with the platform's ID it is gone, from the marker too.
  rustdesk::clearGhost();
  // The second reset drops what is in memory. An empty text after it shows that the ghost left the
  // marker as well, while the seeded ID in that marker is still there.
  rustdesk::testing::ResetPackageState();
  EXPECT_EQ(rustdesk::ghostIDText(), "");
  EXPECT_EQ(rustdesk::readHardSeedMarker(), "ov123456");
}

// A running copy is no server engineers reach when it names another
// rendezvous server.
TEST_F(RDTest, ARunningCopyOnAForeignServerIsNoDoneServerLine) {
  // The server itself counts as running here, since the helper sets ServiceOK. The foreign host
  // alone has to turn the two steps to failed.
  rustdesk::Status st = Running("ov123456", "installed");
  st.Host = "rs-ny.rustdesk.com";
  rustdesk::SetDetectCache(st);
  app_->rdStat = "installed";
  const prep::Checklist c = app_->buildPrepReport();
  for (const auto& s : c.Steps) {
    if (s.ID != "rd_server" && s.ID != "ready") continue;
    EXPECT_EQ(s.Status, "failed") << s.ID;
    EXPECT_EQ(s.Error, "Orvid RD не на нашем сервере (сейчас: rs-ny.rustdesk.com) — агент перенастроит") << s.ID;
  }
}

TEST_F(RDTest, ServiceSyncedDecision) {
  struct Case {
    const char* name;
    // The braces hold match first and readable second: {false, true} is a readable file with
    // another key, {false, false} an unreadable one.
    rustdesk::ConfigCheck chk;
    bool trusted;
    bool service_ok, ready;
    std::string id, word;
    bool synced;
  };
  // The second and third rows set trusted to show that it cannot make up for a missing ID or a
  // wrong key in a readable file. Trust matters once the file is unreadable, and then the server
  // must be up as well.
  const std::vector<Case> cases = {
      {"readable match, up with id", {true, true}, false, true, true, "ov123456", "ready", true},
      {"readable match, no id", {true, true}, true, true, true, "", "ready", false},
      {"readable other key", {false, true}, true, true, true, "ov123456", "ready", false},
      {"unreadable trusted, up with id", {false, false}, true, true, false, "ov123456", "configured", true},
      {"unreadable trusted, down", {false, false}, true, false, true, "ov123456", "ready", false},
      {"unreadable untrusted, ready", {false, false}, false, false, true, "", "ready", true},
      {"unreadable untrusted, key_mismatch", {false, false}, false, true, true, "ov123456", "key_mismatch", false},
  };
  for (const auto& c : cases) {
    rustdesk::Status st;
    st.ServiceOK = c.service_ok;
    st.Ready = c.ready;
    st.ID = c.id;
    st.Status = c.word;
    auto d = App::decideRDServiceSynced(c.chk, c.trusted, st, "AAAA…BBBB");
    EXPECT_EQ(d.synced, c.synced) << c.name;
    // A fingerprint comes back only with a positive decision; otherwise it is empty, so no caller
    // can store one for a copy that is not synced.
    EXPECT_EQ(d.fp, c.synced ? "AAAA…BBBB" : "") << c.name;
  }

  // Not synced: the trusted fingerprint goes unless the run verified the key.
  WriteServerFile(rustdesk::DefaultServerConfig().Key);
  // The file carries the right key and the copy is ready, so the missing ID is what keeps this
  // from being synced.
  rustdesk::Status no_id = Running("", "ready");
  no_id.Ready = true;
  for (bool verified : {false, true}) {
    // Set again in each round, because the unverified first round clears it and the second must
    // start with a value to keep.
    rustdesk::SetTrustedServiceKeyFP("KEEP…THIS");
    no_id.ServiceKeyVerified = verified;
    app_->persistRDServiceSynced("", no_id);
    EXPECT_FALSE(app_->cfg.RDServiceSynced);
    EXPECT_EQ(app_->cfg.RDServiceKeyFP, "");
    EXPECT_EQ(rustdesk::TrustedServiceKeyFP(), verified ? "KEEP…THIS" : "");
  }
}

TEST_F(RDTest, DiagnosisBlockersInOrder) {
  // Left at its defaults the status has no installed copy, no ID and no running server. With the
  // fields below it raises nine blockers at once; the tenth, the unreadable file, cannot appear
  // beside a key mismatch.
  rustdesk::Status bad;
  bad.NeedsUpgrade = true;
  bad.Service = "missing";
  bad.Host = "rs-ny.public.example";
  bad.Status = "key_mismatch";
  EXPECT_EQ(App::rdConnectBlockers(bad, false, false, {false, true}, true),
            (std::vector<std::string>{"rustdesk_not_installed", "rustdesk_needs_upgrade", "no_rustdesk_id",
                                      "bundle_process_not_running:missing", "sandbox_config_missing_host_key",
                                      "sandbox_key_mismatch", "host_not_ours:rs-ny.public.example",
                                      "status_key_mismatch", "rd_synced_flag_but_not_ready"}));
  // An engineer needs no ID; an unreadable file is its own blocker.
  auto admin = App::rdConnectBlockers(bad, true, true, {false, false}, false);
  EXPECT_EQ(std::find(admin.begin(), admin.end(), "no_rustdesk_id"), admin.end());
  EXPECT_NE(std::find(admin.begin(), admin.end(), "sandbox_toml_unreadable"), admin.end());

  // Nothing in this status or in the arguments is a specific blocker, so the list falls back to
  // the status word and the message cut at 120.
  rustdesk::Status quiet = Running("ov123456", "configured");
  quiet.Message = std::string(300, 'm');
  EXPECT_EQ(App::rdConnectBlockers(quiet, false, true, {true, true}, false),
            (std::vector<std::string>{"not_ready:configured", "msg:" + std::string(120, 'm') + "…"}));
}

TEST_F(RDTest, PasswordSyncedRecordAndSave) {
  app_->cfg.RustDeskPassword = "pw";
  app_->cfg.RDPasswordSyncFP = "oldfp";
  // The request says synced, but the copy has no password file yet: the flag stays false and the
  // older fingerprint is not touched.
  app_->markPasswordSynced(true);  // the copy holds no password
  EXPECT_FALSE(app_->cfg.RDPasswordSynced);
  EXPECT_EQ(app_->cfg.RDPasswordSyncFP, "oldfp");

  fs::create_directories(ConfigDir());
  orvid::testing::WriteAll(ConfigDir() / "RustDesk.toml", "password = 'pw'\n");
  app_->markPasswordSynced(true);
  EXPECT_TRUE(app_->cfg.RDPasswordSynced);
  EXPECT_EQ(app_->cfg.RDPasswordSyncFP, rustdesk::PasswordFingerprint("pw"));
  // Looks in the config file rather than in memory, since the record has to survive a restart.
  EXPECT_NE(orvid::testing::ReadAll(File()).find(rustdesk::PasswordFingerprint("pw")), std::string::npos);
  app_->markPasswordSynced(false);
  EXPECT_EQ(app_->cfg.RDPasswordSyncFP, "");
}

// Follows the pipeline slot through a timeout: the caller gets its error early, but the slot stays
// taken until the late task really ends, and only then may another setup run.
TEST_F(RDTest, OnePipelineAtATimeUntilItsTaskEnds) {
  std::atomic<int> runs{0};
  base::Signal release;
  // Short limits make the first call give up after a fraction of a second, while the pipeline is
  // still held by the signal.
  app_->rdPipeLimit = 200ms;
  app_->rdPipeGrace = 100ms;
  // A pipeline that does not stop at cancellation, like a download that goes on.
  app_->rdPipelineFn = [&](const base::Context&, const std::string&, const std::string&) {
    ++runs;
    (void)release.Wait(10s);
    return rustdesk::PipelineResult{rustdesk::Status{}, std::nullopt};
  };
  auto r = app_->runRustDeskPipelineLocked("", "");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "RD setup timeout 120s");
  EXPECT_NE(app_->lastPipeAt, Time{});
  // The late run still holds the slot: neither a job nor the background path starts another.
  EXPECT_TRUE(app_->rdPipeRunning);
  auto second = app_->runRustDeskPipelineLocked("", "");
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.error->text(), "setup already running");
  // A busy slot is reported inside the result map, with the separate error left empty.
  auto [m, err] = app_->InstallRustDesk();
  EXPECT_FALSE(err);
  EXPECT_EQ(m["error"], "setup already running");
  EXPECT_EQ(m.size(), 13u);  // the 12 status keys and "error"
  EXPECT_EQ(runs.load(), 1);

  release.Close();
  // Waits up to 100 times 20 ms, about 2 seconds, for the task to give the slot back, and stops as
  // soon as it does.
  for (int i = 0; i < 100 && app_->rdPipeRunning; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(app_->rdPipeRunning);
  // The signal stays closed, so this pipeline does not wait and finishes within the short limit.
  auto third = app_->runRustDeskPipelineLocked("", "");
  EXPECT_FALSE(third.error);
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(RDTest, ConcurrentJobsRunOnePipeline) {
  std::atomic<int> runs{0};
  app_->rdPipelineFn = [&](const base::Context&, const std::string&, const std::string&) {
    ++runs;
    // The pause keeps the slot taken long enough for the other thread to meet it; with an instant
    // pipeline the two calls could simply follow one another and both succeed.
    std::this_thread::sleep_for(300ms);
    rustdesk::Status st;
    st.Status = "installed";
    return rustdesk::PipelineResult{st, std::nullopt};
  };
  std::optional<base::Error> e1, e2;
  // Each thread writes its own variable, and both are read only after the joins, so they need no
  // lock.
  std::thread a([&] { e1 = app_->runRustDeskPipelineLocked("", "").error; });
  std::thread b([&] { e2 = app_->runRustDeskPipelineLocked("", "").error; });
  a.join();
  b.join();
  EXPECT_EQ(runs.load(), 1);
  // Exactly one call must carry an error. Which thread loses is open, so the next line picks
  // whichever error is set.
  EXPECT_NE(e1.has_value(), e2.has_value());
  EXPECT_EQ((e1 ? e1 : e2)->text(), "setup already running");
  EXPECT_FALSE(app_->rdPipeRunning);
}

TEST_F(RDTest, ASetupWhoseTaskCannotStartGivesTheSlotBack) {
  std::atomic<int> runs{0};
  app_->rdPipelineFn = [&](const base::Context&, const std::string&, const std::string&) {
    ++runs;
    return rustdesk::PipelineResult{rustdesk::Status{}, std::nullopt};
  };
  // The slot is taken before the task starts, so a failed start has to release it, as no task
  // exists that could do so later. The rows cover the direct call and the background path, each
  // with its own task name.
  struct Case {
    const char* task;
    std::function<bool(App&)> start;  // true when the start reported its failure
  };
  const std::vector<Case> cases = {
      {"rd-pipeline", [](App& a) { return a.runRustDeskPipelineLocked("", "").error.has_value(); }},
      {"rd-pipeline-worker", [](App& a) { return !a.InstallRustDesk().second.has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    base::testing::FailThreadStarts(c.task, 1);
    EXPECT_TRUE(c.start(*app_));
    EXPECT_FALSE(app_->rdPipeRunning) << "the slot stays free for the next setup";
    // An ordinary setup straight after the failure proves that the slot can be taken again, beyond
    // the flag being false.
    auto next = app_->runRustDeskPipelineLocked("", "");
    EXPECT_FALSE(next.error) << next.error->text();
  }
  // Two rows with one successful follow-up each make two runs; the failed starts never reached the
  // pipeline function.
  EXPECT_EQ(runs.load(), 2);
}

// The immediate remote-support heartbeat against a platform that has revoked
// the device.
TEST_F(RDTest, RevokedDeviceOnTheImmediateHeartbeatIsUnboundAtOnce) {
  // The stub answers with 401, so the first beat that carries the token is what reveals the
  // revoked binding.
  StubPlatform platform(401, R"({"error":"unauthorized"})");
  // The App receives copies of these signals that share their state, so the test can see through
  // its own pair whether the App closed them.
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
  // Puts the binding on disk first; otherwise finding none in the file later would prove nothing.
  ASSERT_TRUE(app_->saveConfig());

  app_->pushRustDeskHeartbeat();
  // Cleared by the call itself, not by a later tick.
  EXPECT_FALSE(app_->isDeviceBound());
  EXPECT_FALSE(app_->online);
  EXPECT_TRUE(hb.Wait(0ns)) << "the heartbeat loop was not stopped";
  EXPECT_TRUE(ws.Wait(0ns)) << "the WebSocket loop was not stopped";
  EXPECT_EQ(app_->userNotice, "Доступ отозван — подтвердите привязку в браузере.");
  // A second App reads the same file, which shows that the binding was removed on disk and not
  // just in memory.
  auto again = Reopen();
  ASSERT_TRUE(again->readConfigFile(File()));
  EXPECT_FALSE(again->isDeviceBound()) << "agent.json still holds the revoked binding";

  // What else would talk to the platform now carries no revoked token.
  app_->pushRustDeskHeartbeat();
  // Neither call may send the old token: the heartbeat returns early without a binding, and the
  // job pull is checked through the requests the stub has seen.
  app_->pullJobs(true);
  // Background tasks must end before the list of requests is read, or a late one could be missed.
  WaitTasks();
  app_->shutdown();
  int with_token = 0;
  for (const auto& s : platform.seen()) {
    if (s.token != "tok-1") continue;
    ++with_token;
    EXPECT_EQ(s.method + " " + s.path, "POST /api/agent/heartbeat");
  }
  // One request with the old token is expected, the beat that was refused. Others may reach the
  // stub as long as they do not carry it.
  EXPECT_EQ(with_token, 1);
  EXPECT_NE(Log().find("push RD heartbeat status=not_installed: heartbeat 401"), std::string::npos) << Log();
}

}  // namespace
}  // namespace orvid::agent::testing
