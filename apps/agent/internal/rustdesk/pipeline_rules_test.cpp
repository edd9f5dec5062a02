// Rules of the setup without a copy: the inbound pipeline's last word, the
// download addresses and the click-Accept file edit.
#include <gtest/gtest.h>

#include "internal/base/utf.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/rustdesk/testing.h"
#include "orvid_build_config.h"
#include "testing/helpers.h"

namespace orvid::rustdesk {
namespace {

class PipelineRules : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetPackageState(); }
  void TearDown() override { testing::ResetPackageState(); }
};

TEST_F(PipelineRules, InboundFinalWord) {
  const std::string ours = DefaultServerConfig().Host;
  struct Case {
    const char* name;
    std::string id, host;
    bool service_ok, verified;
    ConfigCheck final_check;
    bool profile_ok;
    std::string word, message;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"no id", "", ours, true, true, {.match = true, .readable = true}, true, "installed",
       "Orvid RD запущен, ждём platform ID (allocate-rd-id)", false},
      {"all in order", "ov123456", ours, true, true, {.match = true, .readable = true}, true, "ready", "Готов (режим «Принять» на клиенте)",
       true},
      {"other key in file", "ov123456", ours, true, false, {.match = false, .readable = true}, true, "key_mismatch",
       "ID есть; ключ в Orvid RD ≠ API — агент перезапишет конфиг", false},
      {"foreign host", "ov123456", "rs-ny.public.example", true, true, {.match = true, .readable = true}, false, "configured",
       "ID есть; нет host+key в Orvid RD — агент донастроит", false},
      {"unverified, server up", "ov123456", ours, true, false, {.match = false, .readable = false}, true, "configured",
       "ID получен; проверяем Orvid RD", false},
      {"server down", "ov123456", ours, false, true, {.match = true, .readable = true}, true, "configured",
       "ID есть; Orvid RD --server не запущен — агент поднимет", false},
  };
  for (const auto& c : cases) {
    Status st;
    st.Installed = true;
    st.ID = c.id;
    st.Host = c.host;
    st.ServiceOK = c.service_ok;
    st.Ready = true;  // whatever came before, the last word decides
    Status out = inboundFinalWord(st, c.verified, c.final_check, c.profile_ok);
    EXPECT_EQ(out.Status, c.word) << c.name;
    EXPECT_EQ(out.Message, c.message) << c.name;
    EXPECT_EQ(out.Ready, c.ready) << c.name;
    EXPECT_EQ(out.ServiceKeyVerified, c.ready) << c.name;
  }
}

TEST_F(PipelineRules, DownloadAddresses) {
  const std::string pub = build::kPublicBaseURL;
  EXPECT_EQ(absDownloadURL(" https://api.example// ", " /d/x.exe "), "https://api.example/d/x.exe");
  EXPECT_EQ(absDownloadURL("", "/d/x.exe"), pub + "/d/x.exe");
  EXPECT_EQ(absDownloadURL("https://api.example", "https://cdn.example/x.exe"), "https://cdn.example/x.exe");
  EXPECT_EQ(absDownloadURL("https://api.example", "  "), "");
  // A configured address equal to the standard one is tried once.
  auto c = setupDownloadCandidates("https://api.example/", "/downloads/rustdesk-windows.exe");
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c[0], "https://api.example/downloads/rustdesk-windows.exe");
  EXPECT_EQ(c[1], pub + "/downloads/rustdesk-windows.exe");
  for (const auto& u : c) EXPECT_EQ(std::count(c.begin(), c.end(), u), 1) << u;
#if defined(ORVID_TEST_BUILD)
  // Test builds stay on loopback: no public release address.
  EXPECT_EQ(c.size(), 2u);
#endif
}

// A sync that failed leaves known only a password the copy holds: one the
// copy kept another over is never stored or reported.
TEST_F(PipelineRules, OnlyAPasswordInForceIsKeptAfterAFailedSync) {
  orvid::testing::TempDir dir;
  orvid::testing::ScopedEnv local("LOCALAPPDATA", base::PathU8(dir.path()));
  ASSERT_TRUE(ensureBundleDirs());
  struct Case {
    const char* what;
    std::string in_file;  // written by the agent before (empty: nothing)
    PasswordSync sync;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"done", "given-pw", {"given-pw", std::nullopt}, "given-pw"},
      {"written, the server did not come back", "given-pw",
       {"given-pw", base::Error("Orvid RD --server did not start after password write")}, "given-pw"},
      {"the copy kept another", "other-pw",
       {"given-pw", base::Error("permanent password not in force in the copy (the copy kept another one)")}, ""},
      {"nothing written", "", {"", base::Error("write sandbox permanent password: denied")}, ""},
  };
  for (const auto& c : cases) {
    forgetWrittenPasswordForTesting();
    (void)std::filesystem::remove(*configDir() / "RustDesk.toml");
    if (!c.in_file.empty()) ASSERT_TRUE(writeSandboxPermanentPassword(c.in_file));
    EXPECT_EQ(passwordHeldAfterSync(c.sync), c.want) << c.what;
  }
}

TEST_F(PipelineRules, ClickAcceptEdit) {
  const ServerConfig d = DefaultServerConfig();
  const std::string key68(68, 'K'), key39(39, 'k');
  // Our host keeps the relay that was written for it, and a plausible key stays.
  auto ours = clickAcceptText("[options]\ncustom-rendezvous-server = '" + d.Host +
                              "'\nrelay-server = 'relay.partner.example:21117'\nkey = '" + key68 + "'\n");
  ASSERT_TRUE(ours) << ours.error().text();
  auto o = parseOptionsSection(*ours);
  EXPECT_EQ(o["relay-server"], "relay.partner.example:21117");
  EXPECT_EQ(o["key"], key68);
  EXPECT_EQ(o["custom-rendezvous-server"], d.Host);
  for (const auto& [k, v] : clickAcceptOptions()) EXPECT_EQ(o[k], v) << k;
  EXPECT_EQ(clickAcceptOptions().size(), 16u);
  // A foreign host and a short key are replaced by the defaults.
  auto foreign = clickAcceptText("rendezvous_server = 'rs-ny.public.example'\nkey = '" + key39 + "'\n");
  ASSERT_TRUE(foreign) << foreign.error().text();
  o = parseOptionsSection(*foreign);
  EXPECT_EQ(o["custom-rendezvous-server"], d.Host);
  EXPECT_EQ(o["relay-server"], d.Relay);
  EXPECT_EQ(o["key"], d.Key);
  EXPECT_EQ(o["approve-mode"], "click");
  EXPECT_EQ(o["access-mode"], "full");
}

}  // namespace
}  // namespace orvid::rustdesk
