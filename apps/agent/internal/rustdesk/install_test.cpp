// The silent install against the simulator's downloads: only a setup signed
// by the pinned publisher is put in place, every other one is refused and
// nothing of it stays; a hostile portable zip is refused as a whole.
#include <gtest/gtest.h>

#include <thread>

#include "internal/agentlog/agentlog.h"
#include "internal/base/base64.h"
#include "internal/base/utf.h"
#include "internal/platform/sim_support.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/rustdesk/testing.h"
#include "internal/sys/crypto.h"
#include "internal/sys/files.h"
#include "testing/helpers.h"
#include "testing/zip_builder.h"

#include <zlib.h>

namespace orvid::rustdesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using orvid::testing::StoredZip;

// Gives each test its own local data and log folders and a simulator as the platform, so an
// install starts from an empty disk and can be judged by the files and log lines it leaves.
class Install : public platform::testing::SimTest {
 protected:
  Install()
      : env_local_("LOCALAPPDATA", base::PathU8(dir_.path() / "local")),
        env_payload_("ORVID_TEST_RD_PAYLOAD", "off"),
        env_log_("ORVID_AGENTLOG_DIR", base::PathU8(dir_.path() / "logs")) {}
  // The timings are saved before they are shortened, so TearDown can restore them. With a 10 ms
  // unit, the two retries of a download wait 10 ms and 40 ms.
  void SetUp() override {
    SimTest::SetUp();
    agentlog::testing::ResetForTesting();
    testing::ResetPackageState();
    saved_ = timings();
    timings().downloadRetryUnit = std::chrono::milliseconds(10);
    timings().extractLimit = std::chrono::seconds(2);
    sim.Call("POST", "/_sim/files/reset", json::object());
  }
  void TearDown() override {
    timings() = saved_;
    testing::ResetPackageState();
    agentlog::testing::ResetForTesting();
  }
  // Returns the full path of a signed or unsigned sample program on the host, which the simulator
  // then serves as the download.
  static std::string Fixture(const std::string& name) {
    return std::string(ORVID_CODESIGN_FIXTURES_HOST) + "/" + name + ".exe";
  }
  // Puts the path in itself, so a test gives only the content and the way the transfer misbehaves.
  void Serve(json spec) {
    spec["path"] = "/downloads/rustdesk-windows.exe";
    sim.Call("POST", "/_sim/files", spec);
  }
  std::string Log() {
    std::string p = agentlog::Path();
    return p.empty() ? std::string() : orvid::testing::ReadAll(base::U8Path(p));
  }
  // Counts in the whole log so far. Tests that run several installs must therefore compare with an
  // earlier count.
  size_t Count(const std::string& needle) {
    const std::string log = Log();
    size_t n = 0;
    for (size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
    return n;
  }
  // What a refused run may leave in the root: nothing but the folders.
  std::vector<std::string> LooseFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing root gives an empty list instead of an exception. Only regular
    // files directly in the root are listed, so a leftover folder would not show up here.
    for (auto& e : fs::directory_iterator(BundleRoot(), ec)) {
      if (e.is_regular_file()) out.push_back(base::PathU8(e.path().filename()));
    }
    return out;
  }

  // Must stay above the environment members: members are built in order of declaration, and theirs
  // read dir_.path().
  orvid::testing::TempDir dir_;
  orvid::testing::ScopedEnv env_local_, env_payload_, env_log_;
  Timings saved_;
};

#ifdef ORVID_CODESIGN_FIXTURES_HOST
// Runs seven refused samples, one truncated transfer and one accepted setup through the same
// install, and tells them apart by their log lines.
TEST_F(Install, OnlyThePinnedPublishersSetupIsPutInPlace) {
  for (const char* bad : {"unsigned", "selfsigned", "foreign", "nousage", "code", "resource", "certtable"}) {
    SCOPED_TRACE(bad);
    testing::ResetPackageState();
    sim.Call("POST", "/_sim/files/reset", json::object());
    Serve({{"file", Fixture(bad)}});
    // The log is not cleared between the samples, so the expected count is this one plus exactly
    // one new refusal.
    const size_t before = Count("setup download failed: setup refused: code signature of");
    auto r = silentInstall(base::Context::Background(), sim.url());
    ASSERT_FALSE(r);
    // The first address served the file; the others are not reachable in tests.
    EXPECT_EQ(Count("setup download failed: setup refused: code signature of"), before + 1);
    EXPECT_EQ(LooseFiles(), std::vector<std::string>{});
  }
  // A body cut short never reaches the check, and leaves nothing behind.
  sim.Call("POST", "/_sim/files/reset", json::object());
  // The transfer ends after 4000 bytes, so the failure has to come from the download and its
  // retries, not from the signature.
  Serve({{"file", Fixture("good")}, {"cut", 4000}});
  auto cut = silentInstall(base::Context::Background(), sim.url());
  ASSERT_FALSE(cut);
  EXPECT_EQ(LooseFiles(), std::vector<std::string>{});
  EXPECT_GE(sim.Call("GET", "/_sim/files")["fetched"].size(), 3u);  // three attempts at the address

  // The signed one is checked and put in place byte for byte (it is no real setup, so
  // its extraction then fails).
  sim.Call("POST", "/_sim/files/reset", json::object());
  Serve({{"file", Fixture("good")}});
  // The seven refusals above are already in the log; an unchanged count shows that both checks, of
  // the download and of the placed file, passed.
  const size_t refused = Count("Orvid RD download refused");
  auto good = silentInstall(base::Context::Background(), sim.url());
  ASSERT_FALSE(good);
  EXPECT_EQ(Count("Orvid RD download refused"), refused);
  EXPECT_EQ(Count("Orvid RD setup downloaded → "), 1u);
  EXPECT_EQ(Count("download ok, extract: "), 1u);
  // A failed extraction does not remove the placed setup, which is why it can still be compared
  // with the sample.
  auto placed = sys::ReadFile(bundleSetupPath());
  auto want = sys::ReadFile(base::U8Path(Fixture("good")));
  ASSERT_TRUE(placed && want);
  EXPECT_EQ(sys::Sha256Hex(*placed), sys::Sha256Hex(*want));
}
#endif

// Two harmless-looking entries come before the one that climbs out of the folder, so the test also
// shows that nothing of them is kept.
TEST_F(Install, HostileZipIsRefusedAsAWhole) {
  const std::string zip = StoredZip({{"rustdesk.exe", "MZ-not-run"},
                                     {"librustdesk.dll", std::string(2000, 'D')},
                                     {"../escaped.txt", "out"}});
  sim.Call("POST", "/_sim/files", {{"path", "/downloads/rd-portable.zip"}, {"data_b64", base::EncodeBase64(zip)}});
  // The carried setup is switched off in this fixture, which is what makes the zip address count.
  // The setup address serves nothing, so the fallback cannot turn the run into a success.
  sim.Call("POST", "/_sim/rustdesk/config", {{"portable_zip_url", "/downloads/rd-portable.zip"},
                                             {"download_url", "/downloads/none.exe"}});
  auto r = silentInstall(base::Context::Background(), sim.url());
  ASSERT_FALSE(r);
  EXPECT_NE(Log().find("portable zip failed"), std::string::npos);
  EXPECT_NE(Log().find("escaped.txt"), std::string::npos);  // the refusal names the entry
  EXPECT_FALSE(sys::Exists(bundleExtractedExe()));
  // The archive is unpacked in a folder under AppData/Local, so "../escaped.txt" would land in
  // AppData/Local. The level above is checked as well.
  EXPECT_FALSE(sys::Exists(BundleRoot() / "AppData" / "Local" / "escaped.txt"));
  EXPECT_FALSE(sys::Exists(BundleRoot() / "AppData" / "escaped.txt"));
  EXPECT_EQ(LooseFiles(), std::vector<std::string>{});
}

TEST_F(Install, UnsignedProgramInAZipIsNotUnpacked) {
  // The program needs the leading "MZ" to be picked for the signature check; the library, filled
  // with "D", is skipped by it.
  const std::string zip = StoredZip({{"rustdesk.exe", "MZ-unsigned"}, {"librustdesk.dll", std::string(2000, 'D')}});
  sim.Call("POST", "/_sim/files", {{"path", "/downloads/rd-portable.zip"}, {"data_b64", base::EncodeBase64(zip)}});
  sim.Call("POST", "/_sim/rustdesk/config", {{"portable_zip_url", "/downloads/rd-portable.zip"},
                                             {"download_url", "/downloads/none.exe"}});
  auto r = silentInstall(base::Context::Background(), sim.url());
  ASSERT_FALSE(r);
  // Shows that the run got as far as the signature check and was not turned away earlier for
  // lacking a portable image.
  EXPECT_NE(Log().find("zip refused"), std::string::npos);
  EXPECT_FALSE(sys::Exists(bundleExtractedExe()));
}

// The cancel must break a read that is already waiting for data, not merely prevent the next
// attempt.
TEST_F(Install, DownloadCancelledMidTransferLeavesNothing) {
  // The body stalls after its first bytes, as a dying link would.
  Serve({{"data_b64", base::EncodeBase64(std::string(200000, 'M'))}, {"cut", 50000}, {"hold", 30}});
  auto ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    // Waits up to 100 × 50 ms = 5 s for the request to reach the simulator. The further 300 ms let
    // the first bytes arrive, so the cancel falls inside the transfer.
    for (int i = 0; i < 100 && sim.Call("GET", "/_sim/files")["fetched"].empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = silentInstall(ctx, sim.url());
  // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCancelled)) << r.error().text();
  // Cancelling takes about 5.3 s at worst, so 10 s leaves room and is still far below the 300 s
  // limit of a download.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "the stalled read outlived the cancel";
  EXPECT_EQ(sim.Call("GET", "/_sim/files")["fetched"].size(), 1u);  // no retry after the cancel
  EXPECT_EQ(LooseFiles(), std::vector<std::string>{});
  EXPECT_EQ(Count("Orvid RD download cancelled: " + sim.url() + "/downloads/rustdesk-windows.exe (partial file removed)"),
            1u)
      << Log();
  EXPECT_FALSE(sys::Exists(bundleSetupPath()));
}

// With no image and no carried setup, the run gets as far as the check before the first address
// and stops there, so the simulator sees no file request.
TEST_F(Install, CancelledRunStartsNoDownload) {
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  auto r = silentInstall(ctx, sim.url());
  ASSERT_FALSE(r);
  EXPECT_EQ(sim.Call("GET", "/_sim/files")["fetched"].size(), 0u);
}

}  // namespace
}  // namespace orvid::rustdesk
