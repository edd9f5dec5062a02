// The copy driven for real: the fake program of tests/fakes/rustdesk as its
// setup, extracted, started, asked for its ID and seeded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/base/winpath.h"
#include "internal/rustdesk/payload/payload.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/rustdesk/testing.h"
#include "internal/sys/files.h"
#include "internal/sys/top_windows.h"
#include "testing/helpers.h"

namespace orvid::rustdesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Copy : public ::testing::Test {
 protected:
  Copy()
      : local_(dir_.path() / "local"),
        env_local_("LOCALAPPDATA", base::PathU8(local_)),
        env_ctl_("ORVID_FAKE_RD_CONTROL", base::PathU8(dir_.path() / "control.json")),
        env_journal_("ORVID_FAKE_RD_JOURNAL", base::PathU8(dir_.path() / "journal.jsonl")) {}

  void SetUp() override {
    testing::ResetPackageState();
    saved_ = timings();
    Timings& t = timings();
    t.stayUp = std::chrono::milliseconds(1200);
    t.retryPause = std::chrono::milliseconds(100);
    t.extractPoll = std::chrono::milliseconds(50);
    t.extractLimit = std::chrono::seconds(8);
    t.afterServerStart = std::chrono::milliseconds(300);
    t.afterSeedStart = std::chrono::milliseconds(300);
    t.afterStop = std::chrono::milliseconds(100);
    ASSERT_TRUE(sys::CreateDirs(BundleRoot()));
    fs::copy_file(ORVID_FAKE_RUSTDESK, bundleSetupPath());
    Control(json::object());
  }
  void TearDown() override {
    stopBundleUIProcesses();
    timings() = saved_;
    base::SetClockForTesting(nullptr);
    sys::testing::SetTopWindows({});
    testing::ResetPackageState();
  }

  void Control(const json& j) { orvid::testing::WriteAll(dir_.path() / "control.json", j.dump()); }
  std::vector<json> Journal(const std::string& role) {
    std::vector<json> out;
    std::ifstream f(dir_.path() / "journal.jsonl");
    std::string line;
    while (std::getline(f, line)) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("role", "") == role) out.push_back(j);
    }
    return out;
  }
  // The last server's pid; a loaded machine may take a while to start it.
  int ServerPid() {
    for (int i = 0; i < 100; ++i) {
      auto s = Journal("server");
      if (!s.empty()) return s.back()["pid"].get<int>();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
  }

  // Another RustDesk of this build in a folder of its own (under the test's
  // folder), its server running and holding the pipe.
  sys::Process StartOtherServer(const char* folder) {
    const fs::path other = dir_.path() / folder;
    fs::create_directories(other);
    fs::copy_file(bundleExtractedExe(), other / "rustdesk.exe");
    fs::permissions(other / "rustdesk.exe", fs::perms::owner_all);
    fs::copy_file(bundleExtractedDir() / "librustdesk.dll", other / "librustdesk.dll");
    sys::Command cmd;
    cmd.program = base::PathU8(other / "rustdesk.exe");
    cmd.args = {"--server"};
    cmd.workdir = other;
    cmd.env = sys::Environment();
    cmd.env->emplace_back("APPDATA", base::PathU8(other / "roaming"));
    auto p = sys::Start(cmd);
    EXPECT_TRUE(p) << p.error().text();
    if (!p) return {};
    for (int i = 0; i < 100 && Journal("server").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Journal("server").size(), 1u);
    return std::move(*p);
  }

  // Starts of the copy that registered a seed of id, met by a mismatch.
  size_t RejectedSeeds(const std::string& id) {
    size_t n = 0;
    for (const json& j : Journal("server")) n += j.value("uuid_mismatch", "") == id;
    return n;
  }

  // This computer opens a session to remote; the pid of its window, or 0.
  int OpenOutboundSession(const std::string& remote) {
    auto st = LaunchConnect({remote, "", DefaultServerConfig().Key, "pw"});
    EXPECT_TRUE(st) << st.error().text();
    if (!st) return 0;
    for (int i = 0; i < 100; ++i) {
      if (int pid = ControllingConnectPIDForRemote(remote)) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }

  orvid::testing::TempDir dir_;
  fs::path local_;
  orvid::testing::ScopedEnv env_local_, env_ctl_, env_journal_;
  Timings saved_;
};

TEST_F(Copy, ExtractsStartsReadsAndSeedsTheID) {
  ASSERT_TRUE(EnsureServerRunning()) << "first start";
  EXPECT_TRUE(isPortableImage(bundleExtractedExe()));
  EXPECT_EQ(findExe(), bundleExtractedExe());
  // The setup ran with the profile redirected into the root, and was ended.
  auto setup = Journal("setup");
  ASSERT_EQ(setup.size(), 1u);
  const std::string root = base::PathU8(BundleRoot());
  EXPECT_EQ(setup[0]["env"]["USERPROFILE"], root);
  EXPECT_EQ(setup[0]["env"]["HOME"], root);
  EXPECT_EQ(setup[0]["env"]["APPDATA"], base::PathU8(BundleRoot() / "AppData" / "Roaming"));
  EXPECT_EQ(setup[0]["env"]["LOCALAPPDATA"], base::PathU8(BundleRoot() / "AppData" / "Local"));
  auto running = serverProcessRunningUncached();
  ASSERT_TRUE(running && *running);
  // Only the server is left (beside its codec probe): the setup's tree is gone.
  auto procs = sys::ListProcesses();
  ASSERT_TRUE(procs);
  auto left = bundleProcesses(*procs, true);
  std::erase_if(left, [](const sys::ProcessInfo& p) {
    return p.command_line && base::Contains(*p.command_line, "--check-hwcodec-config");
  });
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].command_line && base::Contains(*left[0].command_line, "--server"));

  auto live = GetIDQuick({});
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_TRUE(IsPlausibleID(*live));
  EXPECT_FALSE(IsPlatformSeqID(*live));

  SeedResult seeded = seedPlatformRDID(findExe(), "OV123456");
  ASSERT_FALSE(seeded.error) << seeded.error->text();
  EXPECT_EQ(seeded.id, "ov123456");
  EXPECT_EQ(readHardSeedMarker(), "ov123456");
  // The restarted copy adopted it and keeps it only in its sealed form.
  EXPECT_TRUE(tomlHasEncID());
  EXPECT_EQ(readIDFromConfig(), "");
  EXPECT_EQ(Detect().ID, "ov123456");
  // Already seeded: nothing is rewritten or restarted.
  const int pid = ServerPid();
  seeded = seedPlatformRDID(findExe(), "ov123456");
  EXPECT_FALSE(seeded.error);
  EXPECT_EQ(ServerPid(), pid);
}

// The rendezvous server refuses a known ID that comes from a new address
// with a new key. A laptop seeded at the office and seeded again at home
// keeps the platform's ID only when the seed keeps the copy's key pair.
TEST_F(Copy, ASeedAnAddressChangeAndAForcedReseedKeepThePlatformsID) {
  ASSERT_TRUE(EnsureServerRunning());
  SetInboundPlatformIDAllocator([](const std::string&) -> base::Result<std::string> { return std::string("ov123456"); });
  auto id = EnsurePlatformSeqID("http://127.0.0.1:9", {});
  SetInboundPlatformIDAllocator(nullptr);
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_EQ(*id, "ov123456");
  const fs::path toml = *configDir() / "RustDesk.toml";
  auto key_pair = [&] {
    const std::string t = orvid::testing::ReadAll(toml);
    const size_t at = t.find("key_pair");
    return at == std::string::npos ? std::string() : t.substr(at, t.find(']', t.find(']', at) + 1) - at);
  };
  const std::string kept = key_pair();
  ASSERT_FALSE(kept.empty());
  // The PC moves; the marker is lost, so the next pass seeds again.
  stopBundleUIProcesses();
  Control({{"ip", "198.51.100.7"}});
  ASSERT_TRUE(sys::Remove(*hardSeedMarkerPath()));
  ASSERT_TRUE(writeSeedIDToToml("ov123456"));
  EXPECT_TRUE(key_pair() == kept) << "the seed dropped the key pair";
  SeedResult r = seedPlatformRDID(findExe(), "ov123456");
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.id, "ov123456");
  EXPECT_EQ(RejectedSeeds("ov123456"), 0u);
  auto live = GetIDQuick({});
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_EQ(*live, "ov123456");
}

// A running copy never reads RustDesk.toml again and saves its own ID over
// it: the seed is written with the copy stopped, and an engineer's session
// holds it back.
TEST_F(Copy, ASeedIsWrittenWithTheCopyStoppedAndWaitsForASession) {
  ASSERT_TRUE(EnsureServerRunning());
  const int pid = ServerPid();
  ASSERT_GT(pid, 0);
  const fs::path toml = *configDir() / "RustDesk.toml";
  sys::testing::SetTopWindows({{1, "123456789 - RustDesk", pid, true, "FLUTTER_RUNNER_WIN32_WINDOW"}});
  SeedResult r = seedPlatformRDID(findExe(), "ov123456");
  ASSERT_TRUE(r.error) << "a seed under a session must wait";
  EXPECT_TRUE(r.error->Is(kDeferred)) << r.error->text();
  EXPECT_EQ(r.id, "");
  EXPECT_EQ(readHardSeedMarker(), "");
  EXPECT_EQ(orvid::testing::ReadAll(toml).find("ov123456"), std::string::npos) << "written under the running copy";
  EXPECT_TRUE(base::Contains(Detect().Message, "ждёт перезапуска")) << Detect().Message;
  EXPECT_EQ(Journal("server").size(), 1u) << "the session's server was stopped";

  // The session is over. The copy's own save (the salt for the first
  // --get-id) puts its memory over the file meanwhile.
  sys::testing::SetTopWindows({});
  auto live = GetIDQuick({});
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_NE(*live, "ov123456");
  // The next pass seeds the held-back ID without asking the platform again,
  // and the restarted copy answers with it.
  int asked = 0;
  SetInboundPlatformIDAllocator([&](const std::string&) -> base::Result<std::string> {
    ++asked;
    return std::string("ov999999");
  });
  auto id = EnsurePlatformSeqID("http://127.0.0.1:9", {});
  SetInboundPlatformIDAllocator(nullptr);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "ov123456");
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(PendingCopyChange(), "");
  live = GetIDQuick({});
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_EQ(*live, "ov123456");
  auto servers = Journal("server");
  ASSERT_GE(servers.size(), 2u);
  EXPECT_EQ(servers.back()["id"], "ov123456");
  EXPECT_EQ(readHardSeedMarker(), "ov123456");
}

TEST_F(Copy, NothingStartsOrUnpacksWhileTheAgentIsRemoved) {
  HoldForRemoval(true);
  for (auto st : {EnsureServerRunning(), ensurePortableExtracted(), startRDVisible(bundleSetupPath(), {})}) {
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("being removed"), std::string::npos) << st.error().text();
  }
  EXPECT_FALSE(isPortableImage(bundleExtractedExe()));
  EXPECT_TRUE(Journal("server").empty() && Journal("setup").empty());
  HoldForRemoval(false);
  EXPECT_TRUE(EnsureServerRunning());
  EXPECT_GT(ServerPid(), 0);
}

// The rendezvous server holds the platform's ID for another machine: the
// copy takes a random ten-digit ID of its own and saves it.
TEST_F(Copy, AGhostIDIsRejectedSaidAndNeverWrittenDown) {
  base::FakeClock clock;
  base::SetClockForTesting(&clock);
  SetInboundPlatformIDAllocator([](const std::string&) -> base::Result<std::string> { return std::string("ov123456"); });
  for (const json& mismatch : {json("ov123456"), json(true)}) {
    SCOPED_TRACE(mismatch.dump());
    testing::ResetPackageState();
    SetInboundPlatformIDAllocator([](const std::string&) -> base::Result<std::string> { return std::string("ov123456"); });
    ASSERT_TRUE(EnsureServerRunning());
    Control({{"uuid_mismatch", mismatch}});
    SeedResult r = seedPlatformRDID(findExe(), "ov123456");
    const std::string ghost = Journal("server").back()["id"];
    ASSERT_EQ(ghost.size(), 10u);
    ASSERT_TRUE(r.error) << "a ghost counted as seeded";
    EXPECT_EQ(r.error->text(), "custom id rejected by RD: live=" + ghost + " want=ov123456");
    EXPECT_TRUE(r.error->Is(kIDRejected));
    EXPECT_EQ(r.id, "");
    EXPECT_NE(readIDFromConfig(), "ov123456");
    // The status says so, and is not ready under the platform's ID.
    const Status st = Detect();
    EXPECT_FALSE(st.Ready);
    EXPECT_EQ(st.Message, ghostIDWords(ghost, "ov123456"));
    // The next pass waits the pause, then seeds the platform's ID again and is refused again.
    const size_t seeds = RejectedSeeds("ov123456");
    auto id = EnsurePlatformSeqID("http://127.0.0.1:9", {});
    ASSERT_FALSE(id);
    EXPECT_TRUE(base::StartsWith(id.error().text(), "custom id rejected by RD: live=")) << id.error().text();
    EXPECT_EQ(RejectedSeeds("ov123456"), seeds) << "seeded again within the pause";
    clock.Advance(std::chrono::minutes(6));
    id = EnsurePlatformSeqID("http://127.0.0.1:9", {});
    ASSERT_FALSE(id);
    EXPECT_TRUE(base::StartsWith(id.error().text(), "custom id rejected by RD: live=")) << id.error().text();
    EXPECT_EQ(RejectedSeeds("ov123456"), seeds + 1);
    // Rejected twice: the platform is asked again, answers the same ID, and the seeds stop.
    id = EnsurePlatformSeqID("http://127.0.0.1:9", {});
    ASSERT_FALSE(id);
    EXPECT_TRUE(IDHeldElsewhere()) << id.error().text();
    // Once the rendezvous server takes the ID, the seed after a repair holds and the status clears.
    Control(json::object());
    RetryIDHeldElsewhere();
    id = EnsurePlatformSeqID("http://127.0.0.1:9", {});
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(*id, "ov123456");
    EXPECT_EQ(ghostIDText(), "");
    stopBundleUIProcesses();
    fs::remove_all(*configDir());
  }
  SetInboundPlatformIDAllocator(nullptr);
}

// A copy that cannot be stopped (another user's rights, a hung process) keeps
// its memory copy and saves it over the file: nothing is written.
TEST_F(Copy, ASettingsWriteWaitsWhenTheCopyCannotBeStopped) {
  ASSERT_TRUE(EnsureServerRunning());
  const int pid = ServerPid();
  testing::SetProcessEnder([](const sys::ProcessInfo&) {});
  bool wrote = false;
  auto st = WriteWhileStopped("test change", [&] {
    wrote = true;
    return base::Ok();
  });
  testing::SetProcessEnder(nullptr);
  ASSERT_FALSE(st) << "reported written";
  EXPECT_TRUE(st.error().Is(kDeferred)) << st.error().text();
  EXPECT_EQ(st.error().text(), "test change waits for a restart: the copy could not be stopped");
  EXPECT_FALSE(wrote);
  EXPECT_EQ(PendingCopyChange(), "test change");
  EXPECT_EQ(ServerPid(), pid);
  // The status says why it waits: no session holds it back.
  EXPECT_TRUE(base::Contains(Detect().Message, "изменение настроек ждёт перезапуска Orvid RD: его не удалось остановить"))
      << Detect().Message;
  // The seed the same way: not counted as done.
  testing::SetProcessEnder([](const sys::ProcessInfo&) {});
  SeedResult r = seedPlatformRDID(findExe(), "ov123456");
  testing::SetProcessEnder(nullptr);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(kDeferred)) << r.error->text();
  EXPECT_EQ(readHardSeedMarker(), "");
}

// An engineer's computer: the copy carries sessions out and runs no server.
TEST_F(Copy, ASettingsWriteNeverEndsAnOutboundSessionNorStartsAServer) {
  testing::SetResolver([](const std::string&) -> base::Result<std::vector<std::string>> { return base::Fail("none"); });
  ASSERT_TRUE(ensurePortableExtracted());
  auto write = [] { return base::Ok(); };
  // Nothing runs: written, and nothing started.
  ASSERT_TRUE(WriteWhileStopped("test change", write));
  EXPECT_TRUE(Journal("server").empty());
  // A session is open: it is not stopped, and the change waits.
  const int cpid = OpenOutboundSession("123456789");
  ASSERT_GT(cpid, 0);
  auto st = WriteWhileStopped("test change", write);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kDeferred)) << st.error().text();
  EXPECT_EQ(PendingCopyChangeWhy(), " после подключения к клиенту");
  EXPECT_EQ(ControllingConnectPIDForRemote("123456789"), cpid);
  EXPECT_TRUE(Journal("server").empty()) << "a server was started on the engineer's computer";
  // The server settings a connect writes go the same way.
  EXPECT_FALSE(WriteServerKeyLocal(DefaultServerConfig().Host, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));
  EXPECT_EQ(ControllingConnectPIDForRemote("123456789"), cpid);
  EXPECT_TRUE(Journal("server").empty());
  Control(json{{"close_session", true}});
  for (int i = 0; i < 100 && ControllingConnectPIDForRemote("123456789"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Control(json::object());
  // A server that ran is started again after the write.
  ASSERT_TRUE(EnsureServerRunning());
  ASSERT_TRUE(WriteWhileStopped("test change", write));
  EXPECT_EQ(Journal("server").size(), 2u);
  testing::SetResolver(nullptr);
}

TEST_F(Copy, EarlyExitIsRetriedThenBackedOff) {
  base::FakeClock clock;
  base::SetClockForTesting(&clock);
  ASSERT_TRUE(ensurePortableExtracted());
  // Wide enough that a slow start on a loaded machine still ends early.
  timings().stayUp = std::chrono::seconds(8);
  Control({{"server_exit_after_ms", 200}});
  auto st = EnsureServerRunning();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::StartsWith(st.error().text(), "Orvid RD --server did not stay running"));
  EXPECT_EQ(Journal("server").size(), 2u);  // one retry
  clock.Advance(std::chrono::seconds(9));
  st = EnsureServerRunning();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Orvid RD --server backoff after recent fail (avoid crash storm)");
  EXPECT_EQ(Journal("server").size(), 2u);
  clock.Advance(std::chrono::seconds(2));
  Control(json::object());
  timings().stayUp = std::chrono::milliseconds(1200);
  EXPECT_TRUE(EnsureServerRunning());
  for (int i = 0; i < 100 && Journal("server").size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Journal("server").size(), 3u);
}

// A detection that saw the short-lived server alive must not leave "running"
// cached once the start has failed: the status would read ready for 15 s.
TEST_F(Copy, AServerSeenAliveAndEndedIsNotCachedAsRunning) {
  base::FakeClock clock;  // frozen: a cached answer would outlive the test
  base::SetClockForTesting(&clock);
  ASSERT_TRUE(ensurePortableExtracted());
  timings().stayUp = std::chrono::seconds(8);
  Control({{"server_exit_after_ms", 1500}});
  std::atomic<bool> seen{false}, done{false};
  std::thread watcher([&] {  // keeps caching what it sees until the start gives up
    while (!done) {
      if (auto up = serverProcessRunningUncached(); up && *up) {
        invalidateServerProcCache();
        if (ServerProcessRunning()) seen = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto st = EnsureServerRunning();
  done = true;
  watcher.join();
  ASSERT_FALSE(st);
  ASSERT_TRUE(seen) << "the watcher never saw the server alive";
  EXPECT_FALSE(ServerProcessRunning());
  EXPECT_FALSE(Detect().ServiceOK);
}

TEST_F(Copy, OnlyTheCopysWindowsAreRaised) {
  ASSERT_TRUE(EnsureServerRunning());
  const int pid = ServerPid();
  ASSERT_GT(pid, 0);
  sys::testing::SetTopWindows({
      {1, "123456789 - RustDesk", pid, true, "FLUTTER_RUNNER_WIN32_WINDOW"},
      {2, "123456789 - RustDesk", sys::CurrentPid(), true, "FLUTTER_RUNNER_WIN32_WINDOW"},  // not the copy's
      {3, "987654321 - RustDesk", pid, false, "FLUTTER_RUNNER_WIN32_WINDOW"},               // hidden
  });
  (void)sys::testing::TakeWindowActions();
  const size_t resets = scheduledTopmostResets();
  nudgeIncomingAcceptDialogs();
  auto acts = sys::testing::TakeWindowActions();
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].handle, 1u);
  EXPECT_TRUE(acts[0].raise);
  // The connection manager keeps itself on top: nothing takes that back.
  EXPECT_EQ(scheduledTopmostResets(), resets);
  EXPECT_TRUE(InboundSessionLikelyActive());
  // An unforced restart waits while the prompt is up.
  EXPECT_TRUE(RestartServerProcessSafe(false));
  EXPECT_EQ(ServerPid(), pid);
  sys::testing::SetTopWindows({{2, "RustDesk — как подключиться: нажмите Принять", sys::CurrentPid(), true}});
  EXPECT_FALSE(InboundSessionLikelyActive());
}

TEST_F(Copy, IncomingSessionIsNotStoppedByPasswordSyncOrClickAccept) {
  ASSERT_TRUE(EnsureServerRunning());
  const int pid = ServerPid();
  ASSERT_GT(pid, 0);
  timings().pwAfterStart = std::chrono::milliseconds(300);
  timings().clickHot = timings().clickCold = std::chrono::milliseconds(50);
  sys::testing::SetTopWindows({{1, "123456789 - RustDesk", pid, true, "FLUTTER_RUNNER_WIN32_WINDOW"}});
  PasswordSync s = SyncPermanentPassword(findExe(), "", false);
  ASSERT_TRUE(s.error);
  EXPECT_TRUE(s.error->Is(kDeferred));
  EXPECT_EQ(s.password, "");
  // The settings change waits for the restart the session holds back.
  EXPECT_TRUE(ApplyClickMode());
  EXPECT_EQ(ReadSecurityOptions().approve, "");
  EXPECT_NE(PendingCopyChange(), "");
  // The checklist's access-mode row says it waits, not done.
  EXPECT_EQ(ClickModeWaits(), "ждёт перезапуска Orvid RD после входящей сессии");
  auto running = serverProcessRunningUncached();
  ASSERT_TRUE(running && *running);
  EXPECT_EQ(Journal("server").size(), 1u);  // the same server, never stopped
  EXPECT_EQ(sandboxPasswordValue(), "");

  // With the session over the password is written and the copy restarted.
  sys::testing::SetTopWindows({});
  orvid::testing::WriteAll(*configDir() / "RustDesk.toml", "salt = 'old'\npassword = 'old'\n");
  s = SyncPermanentPassword(findExe(), "  given-pw  ", false);
  ASSERT_FALSE(s.error) << s.error->text();
  EXPECT_EQ(s.password, "given-pw");
  // The restarted copy has saved it in its sealed form: in force all the same.
  const std::string toml = orvid::testing::ReadAll(*configDir() / "RustDesk.toml");
  EXPECT_EQ(toml.find("given-pw"), std::string::npos) << toml;
  EXPECT_TRUE(PasswordInForce("given-pw"));
  EXPECT_FALSE(PasswordInForce("old"));
  ASSERT_TRUE(ApplyClickMode());
  EXPECT_EQ(ReadSecurityOptions().approve, "click");
  EXPECT_EQ(ClickModeWaits(), "");
  EXPECT_EQ(toml.find("salt"), std::string::npos) << toml;
  EXPECT_GE(Journal("server").size(), 2u);

  // Written while a server runs (one that outlived its stop): the file shows
  // the plain text, the server keeps the password it had.
  ASSERT_TRUE(EnsureServerRunning());
  ASSERT_TRUE(writeSandboxPermanentPassword("through-a-running-server"));
  EXPECT_EQ(sandboxPasswordValue(), "through-a-running-server");
  EXPECT_FALSE(PasswordInForce("through-a-running-server"));
}

// The engineer's presets and the client's password: a running copy would
// save its memory over them, and stopping it could close the engineer's own
// window. They are written only while none of it runs.
TEST_F(Copy, ConnectPresetsAndPasswordAreWrittenOnlyWhileNoCopyRuns) {
  testing::SetResolver([](const std::string&) -> base::Result<std::vector<std::string>> { return base::Fail("none"); });
  ASSERT_TRUE(EnsureServerRunning());
  const int pid = ServerPid();
  ASSERT_GT(pid, 0);
  const fs::path cfg = *configDir();
  const std::string before = orvid::testing::ReadAll(cfg / "RustDesk2.toml");
  auto pw = SetDefaultConnectPassword("client-pw");
  ASSERT_FALSE(pw) << "reported written";
  EXPECT_TRUE(pw.error().Is(kDeferred)) << pw.error().text();
  auto preset = ApplyAdminDensePreset();
  ASSERT_FALSE(preset);
  EXPECT_TRUE(preset.error().Is(kDeferred)) << preset.error().text();
  EXPECT_EQ(orvid::testing::ReadAll(cfg / "RustDesk2.toml"), before);
  EXPECT_FALSE(fs::exists(cfg / "RustDesk_local.toml"));
  EXPECT_EQ(ServerPid(), pid);
  EXPECT_EQ(Journal("server").size(), 1u) << "stopped for the write";
  EXPECT_EQ(PendingCopyChange(), "") << "nothing waits: a later connect writes it";

  stopBundleUIProcesses();
  ASSERT_TRUE(SetDefaultConnectPassword("client-pw"));
  ASSERT_TRUE(ApplyAdminDensePreset());
  EXPECT_EQ(parseOptionsSection(orvid::testing::ReadAll(cfg / "RustDesk2.toml"))["default-connect-password"],
            "client-pw");
  EXPECT_EQ(parseOptionsSection(orvid::testing::ReadAll(cfg / "RustDesk2.toml"))["image-quality"], "balanced");
  // One window per session: the program's local option, in its local file.
  EXPECT_EQ(parseOptionsSection(orvid::testing::ReadAll(cfg / "RustDesk_local.toml"))["enable-open-new-connections-in-tabs"],
            "N");
  // Written once: an unchanged preset is not written again, with a copy running or not.
  const auto at = fs::last_write_time(cfg / "RustDesk_local.toml");
  ASSERT_TRUE(EnsureServerRunning());
  EXPECT_TRUE(ApplyAdminDensePreset());
  EXPECT_EQ(fs::last_write_time(cfg / "RustDesk_local.toml"), at);
  testing::SetResolver(nullptr);
}

// The copy of this user in another Windows session runs from the same folder
// and holds the machine-wide pipe: a server started here would close it and
// end itself, and that session's agent would then do the same in turn.
TEST_F(Copy, TheCopyInAnotherSessionOfThisUserIsLeftServing) {
  ASSERT_TRUE(ensurePortableExtracted());
  auto other = sys::Start(rdCmd(bundleExtractedExe(), {"--server"}));
  ASSERT_TRUE(other) << other.error().text();
  const int other_pid = ServerPid();
  ASSERT_EQ(other_pid, other->pid());
  // The list as it shows a process of another session (and no RustDesk
  // but the copy's: scenarios running beside this test may have theirs).
  testing::SetProcessLister([other_pid]() -> base::Result<std::vector<sys::ProcessInfo>> {
    auto all = sys::ListProcesses();
    if (!all) return all;
    *all = bundleProcesses(*all, true);
    for (auto& p : *all) {
      if (p.pid == other_pid) p.session_id = *sys::CurrentSessionID() + 1;
    }
    return all;
  });
  auto ours_only = [] {
    testing::SetProcessLister([]() -> base::Result<std::vector<sys::ProcessInfo>> {
      auto all = sys::ListProcesses();
      if (all) *all = bundleProcesses(*all, true);
      return all;
    });
  };
  for (int i = 0; i < 2; ++i) {
    auto st = EnsureServerRunning();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Contains(st.error().text(), "another RustDesk runs")) << st.error().text();
  }
  EXPECT_EQ(Journal("server").size(), 1u) << "a second server was started beside the other session's";
  auto ended = other->Wait(std::chrono::milliseconds(1500));
  EXPECT_TRUE(ended && !*ended) << "the other session's server was closed";
  EXPECT_TRUE(base::Contains(CopyBlocker(), "в другом сеансе Windows")) << CopyBlocker();
  // Once it has ended, this session's copy starts again.
  ours_only();
  (void)other->Kill();
  (void)other->Wait(std::chrono::seconds(5));
  auto st = EnsureServerRunning();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(CopyBlocker(), "");
  testing::SetProcessLister(nullptr);
}

// A server that ends with -1 lost the pipe (to a process that may not even
// be listed, another user's service): the image is not at fault and is kept,
// however many rounds fail.
TEST_F(Copy, AServerEndedByATakenPipeKeepsTheImage) {
  base::FakeClock clock;
  base::SetClockForTesting(&clock);
  ASSERT_TRUE(ensurePortableExtracted());
  // A live process that is no RustDesk holds the fake's pipe, and no other
  // RustDesk is listed (scenarios running beside this test may have theirs).
  orvid::testing::WriteAll(dir_.path() / "fake-rd-pipe.holder", std::to_string(sys::CurrentPid()) + "\n/else\n");
  testing::SetProcessLister([]() -> base::Result<std::vector<sys::ProcessInfo>> {
    auto all = sys::ListProcesses();
    if (all) *all = bundleProcesses(*all, true);
    return all;
  });
  // Wide enough that a slow start on a loaded machine still ends early.
  timings().stayUp = std::chrono::seconds(8);
  for (int round = 0; round < 3; ++round) {
    auto st = EnsureServerRunning();
    ASSERT_FALSE(st) << round;
    EXPECT_TRUE(base::StartsWith(st.error().text(), "Orvid RD --server did not stay running")) << st.error().text();
    clock.Advance(std::chrono::seconds(11));
  }
  EXPECT_EQ(Journal("server").size(), 6u);
  for (const auto& j : Journal("server")) EXPECT_EQ(j.value("pipe", ""), "busy");
  EXPECT_TRUE(isPortableImage(bundleExtractedExe()));
  EXPECT_EQ(Journal("setup").size(), 1u) << "the image was removed for a fresh unpack";
  testing::SetProcessLister(nullptr);
  fs::remove(dir_.path() / "fake-rd-pipe.holder");
}

// A connect handed on prints its link, the client's password in it: the
// copy's output reaches neither the agent's output nor its error stream.
TEST_F(Copy, TheCopysOutputReachesNoneOfTheAgentsHandles) {
  const fs::path exe = dir_.path() / "printer" / "rustdesk.exe";
  fs::create_directories(exe.parent_path());
  orvid::testing::WriteAll(exe, "#!/bin/sh\necho \"send \\\"rustdesk://connect/1?password=$2\\\"\"\necho err-$2 >&2\n"
                                "touch \"$0.done\"\n");
  fs::permissions(exe, fs::perms::owner_all);
  const fs::path out = dir_.path() / "agent-out.txt";
  fflush(stdout);
  fflush(stderr);
  const int saved_out = dup(1), saved_err = dup(2);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, 1);
  dup2(fd, 2);
  ::close(fd);
  auto st = startRDVisible(exe, {"--connect", "secret-pw"});
  for (int i = 0; i < 100 && !fs::exists(exe.string() + ".done"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_TRUE(fs::exists(exe.string() + ".done"));
  const std::string text = orvid::testing::ReadAll(out);
  EXPECT_EQ(text.find("secret-pw"), std::string::npos) << text;
}

TEST_F(Copy, InboundPipelineBringsTheCopyToReady) {
  // Nothing on disk: the carried setup is written out and extracted.
  fs::remove(bundleSetupPath());
  Timings& t = timings();
  t.pipeBaseSettle = t.pipeReassert = t.pwAfterStart = std::chrono::milliseconds(200);
  t.clickHot = t.clickCold = std::chrono::milliseconds(50);
  SetInboundPlatformIDAllocator([](const std::string&) -> base::Result<std::string> { return std::string("ov123456"); });
  PipelineResult r = EnsurePipelineInboundCtx(base::Context::Background(), "http://127.0.0.1:9", "", "");
  SetInboundPlatformIDAllocator(nullptr);
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.status.Status, "ready") << r.status.Message;
  EXPECT_TRUE(r.status.Ready);
  EXPECT_EQ(r.status.ID, "ov123456");
  EXPECT_EQ(r.status.Message, "Готов (режим «Принять» на клиенте)");
  // The generated password is reported because the copy holds it.
  ASSERT_EQ(r.status.PermanentPassword.size(), 16u);
  EXPECT_TRUE(PasswordInForce(r.status.PermanentPassword));
  EXPECT_EQ(ReadSecurityOptions().approve, "click");
  EXPECT_EQ(accessModeFromToml(), "full");
  EXPECT_TRUE(BundleProfileOK());
}

// The copy met a UUID mismatch while the agent was not running (a cloned
// disk): the file and the marker still hold the platform's ID, only the copy
// itself answers with its own. The agent's first pass asks it before it says
// ready.
TEST_F(Copy, AGhostTakenWhileTheAgentWasDownIsFoundBeforeReadyIsSaid) {
  Timings& t = timings();
  t.pipeBaseSettle = t.pipeReassert = t.pwAfterStart = std::chrono::milliseconds(200);
  t.clickHot = t.clickCold = std::chrono::milliseconds(50);
  SetInboundPlatformIDAllocator([](const std::string&) -> base::Result<std::string> { return std::string("ov123456"); });
  PipelineResult r = EnsurePipelineInboundCtx(base::Context::Background(), "http://127.0.0.1:9", "", "");
  ASSERT_FALSE(r.error) << r.error->text();
  ASSERT_TRUE(r.status.Ready) << r.status.Message;
  // The agent goes; the copy restarts and the rendezvous server hands it a ghost.
  stopBundleUIProcesses();
  Control({{"uuid_mismatch", "ov123456"}});
  ASSERT_TRUE(EnsureServerRunning());
  ASSERT_GT(ServerPid(), 0);
  const std::string ghost = Journal("server").back()["id"];
  ASSERT_EQ(ghost.size(), 10u);
  testing::ResetPackageState();
  SetInboundPlatformIDAllocator([](const std::string&) -> base::Result<std::string> { return std::string("ov123456"); });
  r = EnsurePipelineInboundCtx(base::Context::Background(), "http://127.0.0.1:9", "", "");
  SetInboundPlatformIDAllocator(nullptr);
  EXPECT_FALSE(r.status.Ready) << r.status.Message;
  EXPECT_NE(r.status.Status, "ready");
  ASSERT_TRUE(r.error) << "a ghost reported as " << r.status.Status;
  EXPECT_TRUE(r.error->Is(kIDRejected)) << r.error->text();
  // The seed made again meets the mismatch again: the text names the copy's latest ID.
  const std::string latest = Journal("server").back()["id"];
  EXPECT_EQ(ghostIDText(), ghostIDWords(latest, "ov123456"));
  EXPECT_FALSE(Detect().Ready);
}

// The copy registers under the platform's ID, and only later meets the
// mismatch (a rendezvous server reached late, a PC cloned with the copy's
// files): the ID is asked again once the copy's file changed, and the ghost
// is known from then on, also to the next run.
TEST_F(Copy, ALateGhostIsSeenOnceTheCopysFileChanges) {
  Timings& t = timings();
  t.pipeBaseSettle = t.pipeReassert = t.pwAfterStart = std::chrono::milliseconds(200);
  t.clickHot = t.clickCold = std::chrono::milliseconds(50);
  SetInboundPlatformIDAllocator([](const std::string&) -> base::Result<std::string> { return std::string("ov123456"); });
  PipelineResult r = EnsurePipelineInboundCtx(base::Context::Background(), "http://127.0.0.1:9", "", "");
  ASSERT_FALSE(r.error) << r.error->text();
  ASSERT_TRUE(r.status.Ready) << r.status.Message;
  const std::string pw = r.status.PermanentPassword;
  r = EnsurePipelineInboundCtx(base::Context::Background(), "http://127.0.0.1:9", pw, "");
  ASSERT_TRUE(base::StartsWith(r.status.Message, "Уже готов")) << r.status.Message;
  // Nothing changed: the check asks no process. A read the pipeline started
  // may still be journaling its line: count once the journal is still.
  size_t asked = Journal("get-id").size();
  for (int still = 0, i = 0; still < 10 && i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t now = Journal("get-id").size();
    still = now == asked ? still + 1 : 0;
    asked = now;
  }
  EXPECT_EQ(RecheckLiveID(), LiveCheck::Same);
  EXPECT_EQ(Journal("get-id").size(), asked);

  Control({{"uuid_mismatch", "ov123456"}});
  std::string ghost;
  for (int i = 0; i < 100 && ghost.empty(); ++i) {
    for (const json& e : Journal("event"))
      if (e.value("event", "") == "uuid_mismatch") ghost = e["id"];
    if (ghost.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(ghost.size(), 10u);
  EXPECT_EQ(RecheckLiveID(), LiveCheck::Ghost);
  EXPECT_EQ(ghostIDText(), ghostIDWords(ghost, "ov123456"));
  EXPECT_FALSE(Detect().Ready);
  // Known now: the same file is not asked again.
  const size_t after = Journal("get-id").size();
  EXPECT_EQ(RecheckLiveID(), LiveCheck::Ghost);
  EXPECT_EQ(Journal("get-id").size(), after);
  // The marker keeps the platform's ID and the ghost for the next run.
  EXPECT_EQ(readHardSeedMarker(), "ov123456");
  ResetIDStateForTesting();
  EXPECT_EQ(ghostIDText(), ghostIDWords(ghost, "ov123456"));

  // The next pass does not say ready; it seeds again and meets the mismatch again.
  r = EnsurePipelineInboundCtx(base::Context::Background(), "http://127.0.0.1:9", pw, "");
  SetInboundPlatformIDAllocator(nullptr);
  EXPECT_FALSE(base::StartsWith(r.status.Message, "Уже готов")) << r.status.Message;
  EXPECT_FALSE(r.status.Ready);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(kIDRejected)) << r.error->text();
}

// A copy whose --get-id line never arrives (a capture that comes back
// empty): the recheck reads once, then waits its pause, not a read a heartbeat.
TEST_F(Copy, AFailedLiveReadIsNotRepeatedWithinThePause) {
  base::FakeClock clock;
  base::SetClockForTesting(&clock);
  ASSERT_TRUE(EnsureServerRunning());
  SetInboundPlatformIDAllocator([](const std::string&) -> base::Result<std::string> { return std::string("ov123456"); });
  auto id = EnsurePlatformSeqID("http://127.0.0.1:9", {});
  SetInboundPlatformIDAllocator(nullptr);
  ASSERT_TRUE(id) << id.error().text();
  Control({{"get_id_silent", true}});
  clock.Advance(std::chrono::minutes(6));
  const size_t before = Journal("get-id").size();
  EXPECT_EQ(RecheckLiveID(), LiveCheck::Skipped);
  const size_t one = Journal("get-id").size();
  EXPECT_GT(one, before);
  for (int i = 0; i < 9; ++i) {
    clock.Advance(std::chrono::seconds(30));
    EXPECT_EQ(RecheckLiveID(), LiveCheck::Skipped);
  }
  EXPECT_EQ(Journal("get-id").size(), one) << "read again within the pause";
  clock.Advance(std::chrono::seconds(31));
  Control(json::object());
  EXPECT_EQ(RecheckLiveID(), LiveCheck::Same);
  EXPECT_GT(Journal("get-id").size(), one);
}

// A rendezvous server that holds the platform's ID for another machine
// answers every seed with a new random ID: a few seeds an hour, not one a pass.
TEST_F(Copy, ALastingGhostIsSeededAFewTimesAnHourAndSaid) {
  base::FakeClock clock;
  base::SetClockForTesting(&clock);
  Timings& t = timings();
  t.pipeBaseSettle = t.pipeReassert = t.pwAfterStart = std::chrono::milliseconds(100);
  t.clickHot = t.clickCold = std::chrono::milliseconds(50);
  SetInboundPlatformIDAllocator([](const std::string&) -> base::Result<std::string> { return std::string("ov123456"); });
  ASSERT_TRUE(EnsureServerRunning());
  ASSERT_GT(ServerPid(), 0);
  Control({{"uuid_mismatch", "ov123456"}});
  // An hour of upkeep passes, one every 30 s.
  for (int i = 0; i < 120; ++i) {
    auto st = ensureInboundPlatformIdentity("http://127.0.0.1:9");
    ASSERT_FALSE(st) << "a ghost taken for the platform's ID at pass " << i;
    EXPECT_TRUE(st.error().Is(kIDRejected)) << i << ": " << st.error().text();
    if (RejectedSeeds("ov123456") > 5) break;
    clock.Advance(std::chrono::seconds(30));
  }
  SetInboundPlatformIDAllocator(nullptr);
  const size_t seeds = RejectedSeeds("ov123456");
  EXPECT_GE(seeds, 2u);
  EXPECT_LE(seeds, 5u) << "seeds in an hour";
  EXPECT_FALSE(ghostIDText().empty());
  EXPECT_EQ(readHardSeedMarker(), "ov123456");
  EXPECT_FALSE(Detect().Ready);
}

// Another machine holds the platform's ID on the rendezvous server (Windows
// reinstalled on a device the platform resumes with its old ID, a cloned
// PC). After the second rejected seed the platform is asked again: another
// ID is seeded at once; the same ID stops the seeds, with the reason said,
// until a day later or a repair.
TEST_F(Copy, AnIDHeldByAnotherMachineIsAskedForAgainThenLeftAlone) {
  base::FakeClock clock;
  base::SetClockForTesting(&clock);
  Timings& t = timings();
  t.pipeBaseSettle = t.pipeReassert = t.pwAfterStart = std::chrono::milliseconds(100);
  orvid::testing::WriteAll(dir_.path() / "fake-rd-rendezvous.json",
                           R"({"ov123456": {"uuid": "other-pc", "ip": "203.0.113.9", "pk": "[9,9,9]"}})");
  const std::string api = "http://127.0.0.1:9";
  for (const std::string answer : {"ov654321", "ov123456"}) {
    SCOPED_TRACE(answer);
    stopBundleUIProcesses();
    fs::remove_all(*configDir());
    testing::ResetPackageState();
    ASSERT_TRUE(EnsureServerRunning());
    int asked = 0;
    size_t seeds_when_asked = 0;
    SetInboundPlatformIDAllocator([&](const std::string&) -> base::Result<std::string> {
      if (++asked == 1) return std::string("ov123456");
      seeds_when_asked = RejectedSeeds("ov123456");
      return answer;
    });
    const size_t before = RejectedSeeds("ov123456");
    auto pass = [&] {
      auto st = ensureInboundPlatformIdentity(api);
      clock.Advance(std::chrono::seconds(30));
      return st;
    };
    // Passes every 30 s until the platform is asked again, within the pause after the second rejection.
    base::MonoTime second{};
    for (int i = 0; i < 40 && asked < 2; ++i) {
      (void)pass();
      if (second == base::MonoTime{} && RejectedSeeds("ov123456") == before + 2) second = base::MonoNow();
    }
    ASSERT_EQ(asked, 2);
    EXPECT_EQ(seeds_when_asked, before + 2);
    EXPECT_LE(base::MonoNow() - second, std::chrono::minutes(10));
    if (answer != "ov123456") {
      auto live = GetIDQuick({});
      ASSERT_TRUE(live) << live.error().text();
      EXPECT_EQ(*live, answer);
      EXPECT_EQ(readHardSeedMarker(), answer);
      EXPECT_EQ(ghostIDText(), "");
      EXPECT_TRUE(pass());
      continue;
    }
    // The same answer: said, and no seed for a day, also across a restart.
    const std::string ghost = currentGhost().live;
    ASSERT_FALSE(ghost.empty());
    EXPECT_EQ(ghostIDText(), heldElsewhereWords("ov123456", ghost));
    EXPECT_TRUE(base::Contains(ghostIDText(), "ID ov123456 занят другим компьютером")) << ghostIDText();
    EXPECT_EQ(Detect().Message, ghostIDText());
    EXPECT_FALSE(Detect().Ready);
    ResetIDStateForTesting();
    for (int i = 0; i < 46; ++i) {
      auto st = pass();
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(kIDRejected)) << st.error().text();
      clock.Advance(std::chrono::minutes(30) - std::chrono::seconds(30));
    }
    EXPECT_EQ(RejectedSeeds("ov123456"), before + 2) << "seeded within the day";
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(IDHeldElsewhere());
    // A day on: one seed, the platform asked once more, stopped again.
    clock.Advance(std::chrono::hours(1));
    for (int i = 0; i < 4; ++i) (void)pass();
    EXPECT_EQ(RejectedSeeds("ov123456"), before + 3);
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(IDHeldElsewhere());
    // A repair seeds again at its next pass.
    RetryIDHeldElsewhere();
    EXPECT_FALSE(IDHeldElsewhere());
    (void)pass();
    EXPECT_EQ(RejectedSeeds("ov123456"), before + 4);
  }
  SetInboundPlatformIDAllocator(nullptr);
}

// The copy holds the known password in its sealed form: a new run of the
// agent neither writes it again nor restarts the copy for it.
TEST_F(Copy, ANewRunLeavesTheCopyThatHoldsThePasswordRunning) {
  Timings& t = timings();
  t.pipeBaseSettle = t.pipeReassert = t.pwAfterStart = std::chrono::milliseconds(200);
  t.clickHot = t.clickCold = std::chrono::milliseconds(50);
  SetInboundPlatformIDAllocator([](const std::string&) -> base::Result<std::string> { return std::string("ov123456"); });
  const std::string pw = "Known-pw-2345";
  PipelineResult r = EnsurePipelineInboundCtx(base::Context::Background(), "http://127.0.0.1:9", pw, "");
  ASSERT_FALSE(r.error) << r.error->text();
  ASSERT_EQ(r.status.PermanentPassword, pw);
  const std::string sealed = sandboxPasswordValue();
  ASSERT_TRUE(base::StartsWith(sealed, "00")) << sealed;
  const size_t starts = Journal("server").size();
  testing::ResetPackageState();
  SetInboundPlatformIDAllocator([](const std::string&) -> base::Result<std::string> { return std::string("ov123456"); });
  r = EnsurePipelineInboundCtx(base::Context::Background(), "http://127.0.0.1:9", pw, "");
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.status.PermanentPassword, pw);
  EXPECT_EQ(Journal("server").size(), starts) << "the copy was restarted for the password it holds";
  EXPECT_EQ(sandboxPasswordValue(), sealed);
  // Another password is no match for that seal.
  testing::ResetPackageState();
  EXPECT_FALSE(PasswordInForce("Other-pw-2345"));
  SetInboundPlatformIDAllocator(nullptr);
}

// The copy's folder was cleared (a user, a cleaner): the salt the next
// --get-id makes is no password. The known password is written again, and
// reported only once the copy holds it.
TEST_F(Copy, AKnownPasswordIsWrittenAgainAfterTheFolderWasCleared) {
  Timings& t = timings();
  t.pipeBaseSettle = t.pipeReassert = t.pwAfterStart = std::chrono::milliseconds(200);
  t.clickHot = t.clickCold = std::chrono::milliseconds(50);
  SetInboundPlatformIDAllocator([](const std::string&) -> base::Result<std::string> { return std::string("ov123456"); });
  const std::string pw = "Known-pw-2345";
  PipelineResult r = EnsurePipelineInboundCtx(base::Context::Background(), "http://127.0.0.1:9", pw, "");
  ASSERT_FALSE(r.error) << r.error->text();
  ASSERT_EQ(r.status.PermanentPassword, pw);
  stopBundleUIProcesses();
  fs::remove_all(*configDir());
  r = EnsurePipelineInboundCtx(base::Context::Background(), "http://127.0.0.1:9", pw, "");
  SetInboundPlatformIDAllocator(nullptr);
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_FALSE(sandboxPasswordValue().empty()) << "a salt alone counted as the password";
  EXPECT_TRUE(PasswordInForce(pw));
  EXPECT_EQ(r.status.PermanentPassword, pw);
}

TEST_F(Copy, SameSizeSetupThatIsNotTheCarriedOneIsReplaced) {
  // Same size, other bytes: not reused, but replaced by the carried setup before anything runs.
  orvid::testing::WriteAll(bundleSetupPath(), std::string(payload::Size(), 'X'));
  auto exe = ensureFromBundled(base::Context::Background());
  ASSERT_TRUE(exe) << exe.error().text();
  auto on_disk = sys::ReadFile(bundleSetupPath());
  ASSERT_TRUE(on_disk);
  EXPECT_TRUE(*on_disk == payload::Bytes());
  EXPECT_EQ(Journal("setup").size(), 1u);
}

TEST_F(Copy, AnotherRootsCopyIsNotOurs) {
  ASSERT_TRUE(EnsureServerRunning());
  {
    orvid::testing::ScopedEnv other("LOCALAPPDATA", base::PathU8(dir_.path() / "other"));
    auto running = serverProcessRunningUncached();
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);
  }
  auto running = serverProcessRunningUncached();
  ASSERT_TRUE(running && *running);
}

TEST_F(Copy, ShortLibraryIsNoImage) {
  Control({{"dll", "short"}});
  timings().extractLimit = std::chrono::seconds(2);
  auto st = ensurePortableExtracted();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "portable extract: setup ended without the image under Orvid\\rustdesk");
  EXPECT_TRUE(findExe().empty());
  auto procs = sys::ListProcesses();
  ASSERT_TRUE(procs);
  EXPECT_TRUE(bundleProcesses(*procs, true).empty());  // the setup was ended
}

TEST_F(Copy, TheWindowNeverStopsACopyThatCarriesASession) {
  testing::SetResolver([](const std::string&) -> base::Result<std::vector<std::string>> { return base::Fail("none"); });
  ASSERT_TRUE(EnsureServerRunning());
  const int pid = ServerPid();
  ASSERT_GT(pid, 0);
  auto server_up = [] {
    auto r = serverProcessRunningUncached();
    return r && *r;
  };
  // An engineer is connected into this computer.
  sys::testing::SetTopWindows({{1, "123456789 - RustDesk", pid, true, "FLUTTER_RUNNER_WIN32_WINDOW"}});
  auto st = Launch();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "сначала завершите входящую сессию Orvid RD");
  EXPECT_TRUE(server_up());
  sys::testing::SetTopWindows({});

  // This computer carries an outbound session.
  const int cpid = OpenOutboundSession("123456789");
  ASSERT_GT(cpid, 0);
  EXPECT_EQ(ControllingConnectPIDForRemote("987654321"), 0);
  st = Launch();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "сначала закройте окна удалённых сессий Orvid RD");
  EXPECT_TRUE(server_up());
  EXPECT_EQ(ControllingConnectPIDForRemote("123456789"), cpid);

  // Its window closes: the search says so cleanly.
  Control(json{{"close_session", true}});
  ConnectProbe r;
  for (int i = 0; i < 100; ++i) {
    r = probeControllingConnect("123456789");
    if (r.answer != ConnectProbe::Answer::kFound) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(r.answer, ConnectProbe::Answer::kNone);
  Control(json::object());

  // Nothing in the way: the server gives way to the window.
  ASSERT_TRUE(Launch());
  for (int i = 0; i < 100 && Journal("main").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Journal("main").size(), 1u);
  EXPECT_EQ(Journal("connect").size(), 1u);
  testing::SetResolver(nullptr);
}

// Sessions opened as tabs share one window titled by the selected tab: only
// the title tells which one is open, so a window that shows another session's
// title, or is hidden after its last tab, is no proof this one still is.
TEST_F(Copy, ASessionCountsOnlyWhileAWindowNamesIt) {
  ASSERT_TRUE(EnsureServerRunning());
  const int pid = ServerPid();
  ASSERT_GT(pid, 0);
  const std::string cls = "RustdeskMultiWindow";
  using A = ConnectProbe::Answer;
  struct Step {
    const char* what;
    std::vector<sys::TopWindow> wins;
    A want;
  } steps[] = {
      {"its own window", {{7, "111222333 - Remote Desktop - RustDesk", pid, true, cls}}, A::kFound},
      {"the window now shows another's tab", {{7, "444555666 - Remote Desktop - RustDesk", pid, true, cls}}, A::kNone},
      {"its title with the hostname", {{7, "111222333@pc-1 - Remote Desktop - RustDesk", pid, true, cls}}, A::kFound},
      {"a longer ID that starts with it", {{7, "1112223334 - Remote Desktop - RustDesk", pid, true, cls}}, A::kNone},
      {"hidden after its last tab", {{7, "111222333 - Remote Desktop - RustDesk", pid, false, cls}}, A::kNone},
      {"the same title in another program", {{8, "111222333 - Remote Desktop - RustDesk", sys::CurrentPid(), true, cls}},
       A::kNone},
      {"the window closed", {}, A::kNone},
  };
  for (const auto& s : steps) {
    sys::testing::SetTopWindows(s.wins);
    EXPECT_EQ(probeOutboundSessionWindow("111222333").answer, s.want) << s.what;
  }
  // A raised session window is put back below once it is in front; a window
  // that is topmost by itself is left so.
  for (const bool own : {false, true}) {
    const size_t resets = scheduledTopmostResets();
    sys::testing::SetTopWindows({{7, "111222333 - Remote Desktop - RustDesk", pid, true, cls, own}});
    NudgeOutboundConnect("111222333");
    EXPECT_EQ(scheduledTopmostResets(), resets + (own ? 0 : 1)) << "topmost by itself: " << own;
  }
  sys::testing::SetTopWindows({});
}

// The setup ends by itself once it has started the unpacked program; the
// image counts once its stamp is written, after the last file.
TEST_F(Copy, TheSetupHandsOverWithAnArgumentAndNothingOfItStaysRunning) {
  orvid::testing::ScopedEnv elevated("ORVID_STANDIN_ELEVATED", "1");
  Control({{"data", "slow"}});
  ASSERT_TRUE(ensurePortableExtracted());
  const fs::path dir = bundleExtractedDir();
  EXPECT_TRUE(fs::exists(dir / "meta.toml"));
  EXPECT_EQ(fs::file_size(dir / "data" / "app.so"), 30u * 1024u) << "counted ready while still unpacking";
  auto setup = Journal("setup");
  ASSERT_EQ(setup.size(), 1u);
  EXPECT_EQ(setup[0]["argv"], json::array({kSetupHandOverArg}));
  for (int i = 0; i < 50 && Journal("version").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Journal("main").empty() && Journal("portable-service").empty());
  auto procs = sys::ListProcesses();
  ASSERT_TRUE(procs);
  EXPECT_TRUE(bundleProcesses(*procs, true).empty());
  EXPECT_FALSE(ServerProcessRunning()) << "no stray process counted as the server";
  // An elevated agent never starts the copy bare: its service helper would run as SYSTEM.
  auto st = startRDVisible(bundleExtractedExe(), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kElevatedNoArgsText);
  EXPECT_TRUE(Journal("main").empty());
  // «Открыть RD» is refused the same way, and before the server is stopped.
  ASSERT_TRUE(EnsureServerRunning());
  auto shown = launchVisibleRD(bundleExtractedExe());
  ASSERT_FALSE(shown);
  EXPECT_TRUE(ServerProcessRunning()) << "the server was stopped for a window that is never opened";
  EXPECT_TRUE(Journal("main").empty());
}

// A run of the same build leaves meta.toml in place while it writes the
// files again: the stamp of an earlier run is no end of this one.
TEST_F(Copy, AnEarlierRunsStampIsNoEndOfThisUnpack) {
  ASSERT_TRUE(ensurePortableExtracted());
  const fs::path dir = bundleExtractedDir();
  fs::remove(dir / "rustdesk.exe");
  fs::remove(dir / "data" / "app.so");
  fs::last_write_time(dir / "meta.toml", fs::file_time_type::clock::now() - std::chrono::hours(1));
  Control({{"data", "slow"}});
  ASSERT_TRUE(ensurePortableExtracted());
  EXPECT_EQ(fs::file_size(dir / "data" / "app.so"), 30u * 1024u) << "counted ready while still unpacking";
}

TEST_F(Copy, AnotherRustDeskOnThePipeIsReportedNotChurned) {
  base::FakeClock clock;
  base::SetClockForTesting(&clock);
  ASSERT_TRUE(ensurePortableExtracted());
  // A personal RustDesk of another path runs its server.
  sys::Process personal = StartOtherServer("personal");
  ASSERT_FALSE(HasFailure());

  auto st = EnsureServerRunning();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Contains(st.error().text(), "another RustDesk runs")) << st.error().text();
  EXPECT_EQ(Journal("server").size(), 2u) << "no retry";
  EXPECT_TRUE(base::Contains(CopyBlocker(), "другой RustDesk")) << CopyBlocker();
  EXPECT_EQ(Detect().Message, CopyBlocker());
  // Neither a loop of starts nor a fresh unpack while it runs.
  clock.Advance(std::chrono::minutes(5));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(EnsureServerRunning());
  EXPECT_EQ(Journal("server").size(), 2u);
  EXPECT_TRUE(isPortableImage(bundleExtractedExe()));
  ASSERT_TRUE(personal.Kill());
  (void)personal.Wait(std::chrono::seconds(10));
}

// A standard user cannot read the image of another user's RustDesk or of a
// service running as SYSTEM: it may hold the pipe all the same.
TEST_F(Copy, AnUnreadableRustDeskOnThePipeIsReportedNotChurned) {
  base::FakeClock clock;
  base::SetClockForTesting(&clock);
  ASSERT_TRUE(ensurePortableExtracted());
  sys::Process service = StartOtherServer("service");
  ASSERT_FALSE(HasFailure());
  // The list as a standard user sees it: neither path nor command line of it.
  const std::string root = base::PathU8(BundleRoot());
  testing::SetProcessLister([root]() -> base::Result<std::vector<sys::ProcessInfo>> {
    auto all = sys::ListProcesses();
    if (!all) return all;
    for (auto& p : *all) {
      if (!base::WinHasPrefixFold(p.image_path, root)) {
        p.image_path.clear();
        p.command_line.reset();
      }
    }
    return all;
  });
  for (int i = 0; i < 3; ++i) {
    auto st = EnsureServerRunning();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Contains(st.error().text(), "another RustDesk runs")) << st.error().text();
    clock.Advance(std::chrono::minutes(5));
  }
  EXPECT_EQ(Journal("server").size(), 2u) << "started again while the other held the pipe";
  // In the user's words: which process, not a path nobody could read.
  const std::string blocker = CopyBlocker();
  EXPECT_TRUE(base::Contains(blocker, "другой RustDesk (rustdesk.exe, процесс ")) << blocker;
  EXPECT_TRUE(base::Contains(blocker, " другого пользователя или службы): ")) << blocker;
  EXPECT_TRUE(isPortableImage(bundleExtractedExe())) << "the image was removed for a fresh unpack";
  testing::SetProcessLister(nullptr);
  ASSERT_TRUE(service.Kill());
  (void)service.Wait(std::chrono::seconds(10));
}

// Windows may give the copy the user's own folders whatever its variables say.
TEST_F(Copy, ACopyInTheUsersOwnFoldersIsReportedAndLeftAlone) {
  const fs::path roaming = dir_.path() / "roaming";
  orvid::testing::ScopedEnv env_roaming("APPDATA", base::PathU8(roaming));
  Control({{"known_folders", {{"roaming", base::PathU8(roaming)}, {"local", base::PathU8(local_)}}}});
  auto st = EnsureServerRunning();
  ASSERT_FALSE(st);
  EXPECT_TRUE(fs::exists(local_ / "rustdesk" / "meta.toml")) << "the setup unpacked into the user's folder";
  EXPECT_TRUE(base::Contains(CopyBlocker(), "не использует свою папку")) << CopyBlocker();
  st = EnsureServerRunning();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Orvid RD copy uses the user's own RustDesk folder (not started)");
  EXPECT_TRUE(Journal("server").empty());
  EXPECT_EQ(Journal("setup").size(), 1u);
}

// The agent's own write of the copy's file just before the start is no sign
// that the copy used its own folder.
TEST_F(Copy, TheAgentsOwnWriteDoesNotHideACopyInTheUsersFolders) {
  ASSERT_TRUE(ensurePortableExtracted());
  const fs::path roaming = dir_.path() / "roaming";
  orvid::testing::ScopedEnv env_roaming("APPDATA", base::PathU8(roaming));
  ASSERT_TRUE(writeSandboxPermanentPassword("given-pw"));
  Control({{"known_folders", {{"roaming", base::PathU8(roaming)}, {"local", base::PathU8(local_)}}}});
  auto st = EnsureServerRunning();
  ASSERT_FALSE(st) << "a copy in the user's own folder counted as ours";
  EXPECT_TRUE(base::Contains(CopyBlocker(), "не использует свою папку")) << CopyBlocker();
}

// The copy reads its settings only at start and saves its memory over the
// file: a change reaches it through a stop, the write and a start.
TEST_F(Copy, ASettingsChangeReachesTheServerThroughARestart) {
  timings().clickHot = timings().clickCold = std::chrono::milliseconds(50);
  ASSERT_TRUE(EnsureServerRunning());
  ASSERT_EQ(Journal("server").size(), 1u);
  EXPECT_EQ(Journal("server")[0]["approve_mode"], "");
  ASSERT_TRUE(ApplyClickMode());
  auto servers = Journal("server");
  ASSERT_EQ(servers.size(), 2u) << "restarted to read the change";
  EXPECT_EQ(servers[1]["approve_mode"], "click");
  EXPECT_EQ(ReadSecurityOptions().approve, "click") << "and the file still says so after its save";
  ASSERT_TRUE(ApplyClickMode());
  EXPECT_EQ(Journal("server").size(), 2u) << "nothing to change, nothing restarted";

  // An engineer is connected: the change waits, and the status says so.
  const fs::path rd2 = *configDir() / "RustDesk2.toml";
  std::string text = orvid::testing::ReadAll(rd2);
  orvid::testing::WriteAll(rd2, text.replace(text.find("approve-mode = 'click'"), 22, "approve-mode = 'password'"));
  sys::testing::SetTopWindows({{1, "123456789 - RustDesk", ServerPid(), true, "FLUTTER_RUNNER_WIN32_WINDOW"}});
  ASSERT_TRUE(ApplyClickMode());
  EXPECT_EQ(Journal("server").size(), 2u);
  EXPECT_TRUE(base::Contains(Detect().Message, "ждёт перезапуска")) << Detect().Message;
  sys::testing::SetTopWindows({});
  ASSERT_TRUE(ApplyClickMode());
  EXPECT_EQ(Journal("server").size(), 3u);
  EXPECT_EQ(PendingCopyChange(), "");
}

}  // namespace
}  // namespace orvid::rustdesk
