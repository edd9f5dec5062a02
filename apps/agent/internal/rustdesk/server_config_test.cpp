// Server settings from the platform simulator, their cache, and the copy's
// RustDesk2.toml written from them.
#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/utf.h"
#include "internal/platform/client.h"
#include "internal/platform/sim_support.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/rustdesk/testing.h"
#include "internal/sys/files.h"
#include "testing/helpers.h"

namespace orvid::rustdesk {
namespace {

using nlohmann::json;
const std::string kSimKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

class Settings : public platform::testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    base::SetClockForTesting(&clock_);
    testing::ResetPackageState();
  }
  void TearDown() override {
    testing::ResetPackageState();
    base::SetClockForTesting(nullptr);
  }
  size_t Fetches() { return sim.Requests("/api/public/rustdesk-config").size(); }
  base::FakeClock clock_;
  // The hosts counted as ours are kept beside the copy: in a folder of the
  // test's own, never the machine's.
  orvid::testing::TempDir local_;
  orvid::testing::ScopedEnv localEnv_{"LOCALAPPDATA", base::PathU8(local_.path())};
};

TEST_F(Settings, FetchedCachedAndFilled) {
  sim.Call("POST", "/_sim/rustdesk/config", {{"host", "rd.partner.example"}, {"relay", nullptr}, {"key", ""}});
  ServerConfig c = FetchServerConfig(sim.url() + "///");
  EXPECT_EQ(c.Host, "rd.partner.example");
  EXPECT_EQ(c.Relay, DefaultServerConfig().Relay);  // the default relay, not the host's
  EXPECT_EQ(c.Key, DefaultServerConfig().Key);
  EXPECT_EQ(c.DownloadURL, "/downloads/rustdesk.exe");
  auto reqs = sim.Requests("/api/public/rustdesk-config");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(IsOurRendezvousHost("rd.partner.example"));  // the platform's host is accepted
  clock_.Advance(std::chrono::seconds(599));
  (void)FetchServerConfig(sim.url());
  EXPECT_EQ(Fetches(), 1u);
  clock_.Advance(std::chrono::seconds(2));
  (void)FetchServerConfig(sim.url());
  EXPECT_EQ(Fetches(), 2u);
}

// The fetch rides the platform calls' kept-alive connection: one of its own
// would be idle (and gone) by the next fetch, and a new one opened each time.
TEST_F(Settings, FetchedOverThePlatformCallsConnection) {
  auto b = sim.AddBinding();
  const platform::Client pc = platform::NewClient(sim.url());
  ASSERT_TRUE(pc.ListPendingJobs(b["device_token"], b["device_id"]));
  (void)FetchServerConfig(sim.url());
  json call, fetch;
  for (const auto& r : sim.Requests()) {
    const std::string path = r.value("path", "");
    if (path.starts_with("/api/agent/")) call = r;
    if (path == "/api/public/rustdesk-config") fetch = r;
  }
  ASSERT_TRUE(call.is_object() && fetch.is_object());
  EXPECT_EQ(fetch["conn"], call["conn"]);
}

TEST_F(Settings, BadAnswersFallBackToTheLastGoodSettings) {
  sim.Call("POST", "/_sim/rustdesk/config", {{"host", "rd.partner.example"}, {"key", "PARTNERKEY" + kSimKey}});
  const ServerConfig good = FetchServerConfig(sim.url());
  struct Case {
    const char* name;
    json script;
  };
  const Case cases[] = {
      {"404", {{"status", 404}, {"body", std::string(5000, 'e')}}},
      {"not JSON", {{"status", 200}, {"body", "<html>"}}},
  };
  for (const auto& c : cases) {
    clock_.Advance(std::chrono::seconds(601));
    json s = c.script;
    s["path"] = "/api/public/rustdesk-config";
    sim.Script(s);
    const size_t before = Fetches();
    EXPECT_EQ(FetchServerConfig(sim.url()), good) << c.name;
    EXPECT_EQ(Fetches(), before + 1) << c.name;
    // The fallback is kept for 120 s.
    clock_.Advance(std::chrono::seconds(119));
    EXPECT_EQ(FetchServerConfig(sim.url()), good) << c.name;
    EXPECT_EQ(Fetches(), before + 1) << c.name;
  }
  // Without any good answer: the built-in defaults.
  testing::ResetPackageState();
  sim.Script({{"path", "/api/public/rustdesk-config"}, {"status", 500}, {"body", "down"}});
  EXPECT_EQ(FetchServerConfig(sim.url()), DefaultServerConfig());
}

TEST_F(Settings, HostileHostIsRefused) {
  sim.Call("POST", "/_sim/rustdesk/config", {{"host", "evil.example'\nkey = 'x"}, {"relay", "r\"elay:1"}});
  ServerConfig c = FetchServerConfig(sim.url());
  EXPECT_EQ(c.Host, DefaultServerConfig().Host);
  EXPECT_EQ(c.Relay, DefaultServerConfig().Relay);
  EXPECT_EQ(c.Key, kSimKey);
}

TEST_F(Settings, WrittenIntoTheCopyKeepingForeignKeys) {
  orvid::testing::TempDir dir;
  orvid::testing::ScopedEnv env("LOCALAPPDATA", base::PathU8(dir.path()));
  auto cfg = configDir();
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(sys::CreateDirs(*cfg));
  // Hostile: CRLF, a duplicate key, a broken quote, no final line feed.
  const std::string hostile =
      "rendezvous_server = 'rs.public.example'\r\nkey = 'a'\r\nkey = 'b'\r\nuser-thing = 'broken\r\n"
      "[options]\r\ncustom-rendezvous-server = 'rs.public.example'\r\nallow-x = 'Y'";
  orvid::testing::WriteAll(*cfg / "RustDesk2.toml", hostile);
  ASSERT_TRUE(ReassertOurServer(sim.url()));
  const std::string text = orvid::testing::ReadAll(*cfg / "RustDesk2.toml");
  EXPECT_EQ(parseHostFromTOML(text), "127.0.0.1");
  EXPECT_EQ(parseKeyFromTOML(text), kSimKey);
  // Not TOML: the copy would read none of it, so it is written afresh.
  EXPECT_TRUE(tomlParses(text)) << text;
  EXPECT_FALSE(base::Contains(text, "user-thing"));
  EXPECT_EQ(parseOptionsSection(text)["relay-server"], "127.0.0.1:21117");
  EXPECT_EQ(base::Split(text, "key = ").size(), 3u);  // one top-level, one in [options]
  auto chk = ServiceConfigCheck("127.0.0.1", kSimKey);
  EXPECT_TRUE(chk.readable && chk.match);
  EXPECT_TRUE(BundleProfileOK());

  // A readable file keeps what the agent does not name.
  orvid::testing::WriteAll(*cfg / "RustDesk2.toml", "user-thing = \"x\" # mine\r\n[options]\r\nallow-x = 'Y'\r\n");
  ASSERT_TRUE(ReassertOurServer(sim.url()));
  const std::string kept = orvid::testing::ReadAll(*cfg / "RustDesk2.toml");
  EXPECT_TRUE(base::Contains(kept, "user-thing = \"x\" # mine\r\n")) << kept;
  EXPECT_TRUE(base::Contains(kept, "allow-x = 'Y'")) << kept;
  EXPECT_EQ(parseHostFromTOML(kept), "127.0.0.1");
  EXPECT_TRUE(tomlParses(kept));

  // A missing file is written fresh.
  ASSERT_TRUE(sys::Remove(*cfg / "RustDesk2.toml"));
  ASSERT_TRUE(WriteServerKeyLocal("", kSimKey));
  EXPECT_EQ(orvid::testing::ReadAll(*cfg / "RustDesk2.toml"),
            "rendezvous_server = '127.0.0.1'\nrelay-server = '127.0.0.1:21117'\nkey = '" + kSimKey +
                "'\n\n[options]\ncustom-rendezvous-server = '127.0.0.1'\nkey = '" + kSimKey +
                "'\nrelay-server = '127.0.0.1:21117'");
}

TEST_F(Settings, HostsCountedAsOursOutliveARestart) {
  orvid::testing::TempDir dir;
  orvid::testing::ScopedEnv env("LOCALAPPDATA", base::PathU8(dir.path()));
  ASSERT_TRUE(ensureBundleDirs());
  EXPECT_FALSE(IsOurRendezvousHost("10.9.8.7"));
  addAcceptedHost("10.9.8.7:21116");
  resetServerConfigCacheForTesting();  // all a restart forgets
  EXPECT_TRUE(IsOurRendezvousHost("10.9.8.7"));
  EXPECT_FALSE(IsOurRendezvousHost("10.9.8.8"));
  // The API base handed in from the configuration is trimmed like every other
  // address, the trailing "/" too.
  SetInboundAPIBase("  http://127.0.0.1:9/ \n");
  EXPECT_EQ(InboundAPIBase(), "http://127.0.0.1:9");
  SetInboundAPIBase("");
}

}  // namespace
}  // namespace orvid::rustdesk
