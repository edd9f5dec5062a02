#include "internal/resources/launch.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/text.h"
#include "internal/net/http.h"
#include "internal/resources/browser_test_env.h"
#include "internal/resources/edge_test_support.h"
#include "internal/resources/logs.h"
#include "internal/resources/sos.h"
#include "internal/resources/test_env.h"
#include "internal/sys/env.h"
#include "testing/helpers.h"

namespace orvid::resources {
namespace {

namespace fs = std::filesystem;

// A machine where eschf is ready: Avest complete, the browser in Program
// Files (the fake), machine rights for the policies, the sites unreachable.
class LaunchReady : public ::testing::Test {
 protected:
  void SetUp() override {
    browsertest::World::SetUser(true);
    testing::SetDetectors([this] { return avest; }, nullptr);
    testing::SetSOSTransport([this](const net::Request& r) -> base::Result<net::Response> {
      std::lock_guard lk(mu);
      probes.push_back(r.method);
      return base::Fail("refused");
    });
    testing::ResetSOS();
    const fs::path app = env.pf() / "Microsoft" / "Edge" / "Application";
    fs::create_directories(app);
    fs::copy_file(base::U8Path(edgetest::FakeEdge::exe()), app / "msedge.exe", fs::copy_options::overwrite_existing);
  }
  void TearDown() override {
    testing::ResetSOS();
    testing::SetSOSTransport(nullptr);
  }
  static AvestInfo Full() {
    AvestInfo a;
    a.OK = a.HasCSP = a.HasPCM = a.HasPlugin = true;
    a.CTAURL = "https://cc.example/avest";
    return a;
  }
  testenv::World env;
  browsertest::World browser;
  orvid::testing::ScopedEnv path{"PATH", base::PathU8(env.root() / "nowhere")};
  edgetest::FakeEdge fake{env.root()};
  AvestInfo avest = Full();
  std::mutex mu;
  std::vector<std::string> probes;
};

TEST_F(LaunchReady, OpensThePortalInTheResourcesOwnProfile) {
  auto o = Launch("eschf");
  ASSERT_FALSE(o.err) << o.err->text() << "\n" << ReadResourceLog("eschf", 0)->text;
  EXPECT_TRUE(o.opened);
  EXPECT_EQ(o.status, "ok");
  auto starts = fake.Starts();
  ASSERT_EQ(starts.size(), 1u);
  const auto dir = ProfileDir(Get("eschf")->ProfileName);
  ASSERT_TRUE(dir);
  EXPECT_EQ(starts[0].args, edgeArgs(base::PathU8(*dir), Get("eschf")->URL));
  const std::string log = ReadResourceLog("eschf", 0)->text;
  EXPECT_NE(log.find(" BEGIN resource=eschf"), std::string::npos);
  EXPECT_TRUE(log.ends_with("opened OK (window verified)\n")) << log;
}

TEST_F(LaunchReady, MissingAvestPointsToItsOwnAddress) {
  avest = AvestInfo{};
  avest.CTAURL = "https://cc.example/avest-own";
  auto o = Launch("fszn");
  ASSERT_TRUE(o.err);
  EXPECT_TRUE(o.err->text().starts_with(Get("fszn")->Title + ": не найден Авест (AvCSP/плагин) — установите криптоПО с "))
      << o.err->text();
  EXPECT_EQ(o.help, "https://cc.example/avest-own");
  avest.CTAURL.clear();
  InvalidateAvestCache();
  EXPECT_EQ(Launch("fszn").help, ccSoftwareURL());
  EXPECT_TRUE(fake.Starts().empty());
}

// Opening the VAT portal starts a list check that may download, whatever the
// automatic-update setting (off by default) says.
TEST_F(LaunchReady, StartsAListCheckThatMayDownload) {
  env.Put(base::U8Path(sys::GetEnv("ProgramData").value_or(base::PathU8(env.pd()))), "Avest/crl/ruc3.crl", "old");
  std::string mnsRA;
  for (const auto& fam : sosCandidateFamilies())
    if (fam.front().file == "mns-ra.crl") mnsRA = fam.front().url;
  testing::SetSOSTransport([&](const net::Request& r) -> base::Result<net::Response> {
    std::lock_guard lk(mu);
    probes.push_back(r.method + (r.headers.Has("Range") ? " range " : " ") + r.url);
    if (r.url != mnsRA) return base::Fail("refused");
    net::Response resp;
    resp.status = 200;
    resp.headers.Set("Last-Modified", "Wed, 09 Dec 2026 10:00:00 GMT");
    return resp;
  });
  auto o = Launch("eschf");
  ASSERT_FALSE(o.err) << o.err->text();
  testing::ResetSOS();  // waits for the check
  std::lock_guard lk(mu);
  EXPECT_NE(std::find(probes.begin(), probes.end(), "GET " + mnsRA), probes.end())
      << base::Join(probes, "\n");
}

}  // namespace
}  // namespace orvid::resources
