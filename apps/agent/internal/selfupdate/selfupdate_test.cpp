/*
 * Checks version comparison, rollout delays, manifest decoding and the transport rule with plain
 * calls, then fetches manifests from a simulated platform. The first groups need no server: even
 * their FetchManifest calls fail before a request is sent. The last test counts the simulator's
 * connections to show that the heartbeat and the update checks share one client connection, and
 * then makes the manifest too large.
 */
#include "internal/selfupdate/selfupdate.h"

#include <set>

#include <gtest/gtest.h>

#include "internal/platform/client.h"
#include "internal/platform/sim_support.h"
#include "internal/selfupdate/plan.h"

namespace orvid::selfupdate {
namespace {

TEST(Versions, CompareAndNeedsUpdate) {
  // The rows cover numeric rather than textual order (10 is above 9), a missing third part, an
  // ignored fourth part and digits behind a letter, as in "x2". The twenty-digit part does not fit
  // 64 bits and reads as 0, so "0" and then "1" match the other side.
  struct Case {
    const char* a;
    const char* b;
    int cmp;
  } cases[] = {
      {"v1.2", "1.2.0", 0},      {"1.10.0", "1.9.9", 1}, {"1.2.3-rc1", "1.2.3", 0}, {"beta", "0.0.0", 0},
      {" 0.8.87 ", "0.8.88", -1}, {"1.2.3.9", "1.2.3", 0}, {"V1.0", "1.0.0", 0},      {"1.x2.3", "1.2.3", 0},
      {"99999999999999999999.1", "0.1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(CompareSemver(c.a, c.b), c.cmp);
    // Swapping the arguments must flip the sign, so each row checks both directions.
    EXPECT_EQ(CompareSemver(c.b, c.a), -c.cmp);
  }
  EXPECT_EQ(splitVer("v2.5"), (std::array<std::int64_t, 3>{2, 5, 0}));
  EXPECT_TRUE(NeedsUpdate("0.8.87", "0.8.88"));
  EXPECT_FALSE(NeedsUpdate("0.8.87", "Unknown"));
  EXPECT_FALSE(NeedsUpdate("", "0.9.0"));
  EXPECT_FALSE(NeedsUpdate("0.8.87", ""));
  EXPECT_FALSE(NeedsUpdate("0.8.87", "0.8.87"));
  EXPECT_FALSE(NeedsUpdate("0.8.88", "0.8.87"));
}

TEST(Rollout, DelayIsStableAndInsideTheWindow) {
  using std::chrono::seconds;
  EXPECT_EQ(RolloutDelay("", std::chrono::hours(1)), seconds(0));
  EXPECT_EQ(RolloutDelay("dev", seconds(0)), seconds(0));
  // 900 ms is a positive window but holds no whole second, so it takes the second zero exit, not
  // the first.
  EXPECT_EQ(RolloutDelay("dev", std::chrono::milliseconds(900)), seconds(0));
  // Fifty ids over 3600 possible seconds rarely collide, so asking for more than 40 distinct
  // delays leaves ample slack while still catching a delay that ignores the id.
  std::set<std::int64_t> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = "device-" + std::to_string(i);
    auto d = RolloutDelay(id, std::chrono::hours(1));
    EXPECT_GE(d.count(), 0);
    EXPECT_LT(d.count(), 3600);
    EXPECT_EQ(d, RolloutDelay(id, std::chrono::hours(1)));
    seen.insert(d.count());
  }
  EXPECT_GT(seen.size(), 40u);  // spread, not one value for everyone
  // sha256("abc") begins ba7816bf8f01cfea: that number mod 3600.
  EXPECT_EQ(RolloutDelay("abc", std::chrono::hours(1)), seconds(0xba7816bf8f01cfeaULL % 3600));
}

TEST(Rollout, WindowClamp) {
  using std::chrono::seconds;
  // Values sit on both sides of each limit: 59 and 60 around the lower one, 86400 and 86401 around
  // the upper one.
  std::pair<std::int64_t, seconds> cases[] = {{-5, seconds(3600)},  {0, seconds(3600)},     {59, seconds(3600)},
                                              {60, seconds(60)},    {7200, seconds(7200)},  {86400, seconds(86400)},
                                              {86401, seconds(86400)}};
  for (auto [in, want] : cases) EXPECT_EQ(ParseRolloutWindowSec(in), want) << in;
}

TEST(Manifest, AddressesAndDefaults) {
  EXPECT_EQ(TrimBase(" http://h:1/// "), "http://h:1");
  // Only the version is needed here; both addresses come from the defaults, and the unknown key
  // "extra" is ignored whatever its type.
  auto m = ParseManifest(R"({"version":"0.9.0","sha256":"AB","rollout_window_sec":7200,"extra":[1]})", "http://h:1");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->FileURL, "http://h:1/downloads/orvid-agent.exe");
  EXPECT_EQ(m->DownloadURL, "http://h:1/api/public/agent-download");
  EXPECT_EQ(m->BinaryURL(), m->FileURL);
  EXPECT_EQ(m->RolloutWindowSec, 7200);

  // An absolute address is left alone, while "/d" gets the base in front.
  m = ParseManifest(R"({"version":"1","file_url":"https://cdn.example/a.exe","download_url":"/d"})", "http://h");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->BinaryURL(), "https://cdn.example/a.exe");
  EXPECT_EQ(m->DownloadURL, "http://h/d");

  // Blanks count as present when defaults are filled in but as blank in BinaryURL, so the field
  // keeps its three spaces and the download address is used.
  m = ParseManifest(R"({"version":"1","file_url":"   "})", "http://h");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->FileURL, "   ");
  EXPECT_EQ(m->BinaryURL(), "http://h/api/public/agent-download");
}

TEST(Manifest, BadDocumentsFail) {
  struct Case {
    const char* body;
    // A substring is enough, because the wording of the "parse" row comes from the JSON library.
    const char* err;  // substring
  } cases[] = {
      {R"({"file_url":"/x"})", "empty version in manifest"},
      {R"({"version":""})", "empty version in manifest"},
      {"not json", "parse"},
      {"[1,2]", "cannot unmarshal array"},
      {R"({"version":1})", "cannot unmarshal number"},
      {R"({"version":"1","rollout_window_sec":"60"})", "rollout_window_sec"},
  };
  for (const Case& c : cases) {
    auto m = ParseManifest(c.body, "http://h");
    ASSERT_FALSE(m) << c.body;
    EXPECT_NE(m.error().text().find(c.err), std::string::npos) << c.body << " -> " << m.error().text();
  }
  // The base trims to nothing, so the call fails before the default-constructed client is used.
  auto e = FetchManifest(net::Client(), " / ");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "empty api base");
}

TEST(Manifest, OnlyHttpsOutsideLoopback) {
  // The bracketed row needs a host parsed without its brackets and port, and the upper-case row a
  // scheme parsed to lower case, since CheckTransport compares with "::1" and "https" exactly.
  for (const char* ok : {"https://platform.example/x", "http://127.0.0.1:18480/x", "http://localhost/x",
                         "http://[::1]:8/x", "HTTPS://Platform.Example/"})
    EXPECT_TRUE(CheckTransport(ok)) << ok;
  // A private network address is not loopback, and loopback does not excuse a scheme other than
  // http. The last two have no scheme at all.
  for (const char* bad : {"http://platform.example/x", "http://10.0.0.1/x", "ftp://127.0.0.1/x", "file:///c:/x.exe",
                          "http://127.0.0.1.evil.example/x", "//host/x", ""})
    EXPECT_FALSE(CheckTransport(bad)) << bad;
  auto m = FetchManifest(net::Client(), "http://platform.example");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().text().find("only https"), std::string::npos);
}

using ManifestFetch = platform::testing::SimTest;

// An idle agent's update checks ride the heartbeat's kept-alive connection.
TEST_F(ManifestFetch, ChecksReuseThePlatformClientsConnection) {
  auto b = sim.AddBinding();
  const platform::Client c = platform::NewClient(sim.url());
  // Taken before the client's first request, so the connection the heartbeat opens is counted and
  // the expected difference is 1, not 0.
  const int before = sim.Connections();
  auto hb = c.Heartbeat(b["device_token"], b["device_id"], "pc", nlohmann::json::object(), false, "", "", "", "", "");
  ASSERT_TRUE(hb) << hb.error().text();
  for (int i = 0; i < 2; ++i) {
    auto r = Check(c.HTTP, sim.url(), "0.0.1");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->update);
    EXPECT_EQ(r->manifest.FileURL, sim.url() + "/downloads/orvid-agent.exe");
  }
  EXPECT_EQ(sim.Connections() - before, 1);

  // The shared client takes 8 MiB answers; a manifest stays under 1 MiB.
  sim.Call("POST", "/_sim/manifest", {{"notes", std::string((1u << 20) + 1, 'n')}});
  // The notes alone are one byte over the cap, so the body must exceed it whatever the other
  // fields take.
  auto big = FetchManifest(c.HTTP, sim.url());
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().text().find("response body exceeds 1 MiB limit"), std::string::npos) << big.error().text();
  // The kind is checked beside the text, since callers can test it without matching words.
  EXPECT_TRUE(big.error().Is(net::kBodyTooLarge));
}

}  // namespace
}  // namespace orvid::selfupdate
