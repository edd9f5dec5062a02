/*
 * Runs real downloads against the loopback fixture servers and checks the file left on disk, the
 * reported progress and the error. Opts gives each test client settings far tighter than the
 * transfer needs, so a success shows that the download's own limits ruled. Entries counts what is
 * in the test's directory, which catches a leftover temporary file as well as one under the final
 * name.
 */
#include "internal/net/download.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/net/fixture_test.h"
#include "testing/helpers.h"

namespace orvid::net {
namespace {

using namespace std::chrono_literals;

DownloadOptions Opts() {
  DownloadOptions d;
  // An engaged but empty config counts as a choice: Client reads the environment's proxy settings
  // only when this optional is unset.
  d.client.proxy = ProxyConfig{};  // tests never use the machine's proxy
  d.client.tls = testfx::TestTls();
  d.client.max_body = 1000;  // the download's own cap and limit replace the client's
  d.client.timeout = 1s;
  return d;
}

size_t Entries(const std::filesystem::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

class DownloadTest : public ::testing::Test {
 protected:
  // The first test to get here starts the servers. A failed ASSERT in SetUp makes GoogleTest skip
  // the test body, so no test runs without them.
  void SetUp() override {
    fx_ = &testfx::Get();
    ASSERT_TRUE(fx_->ok()) << fx_->error;
  }
  const testfx::Servers* fx_ = nullptr;
  orvid::testing::TempDir dir_;
};

TEST_F(DownloadTest, StreamsPastTheClientsOwnBodyCapAndTimeoutWithProgress) {
  std::uint64_t last = 0;
  int calls = 0;
  DownloadOptions d = Opts();
  d.progress = [&](std::uint64_t got) {
    EXPECT_GE(got, last);
    last = got;
    ++calls;
  };
  // 37 pieces 40 ms apart outlast the client's 1 s: only the download's own limit may rule.
  auto r = DownloadToFile(base::Context::Background(), fx_->Http("/redirect?to=/trickle%3Fn%3D600000%26ms%3D40"),
                          dir_ / "setup.exe", d);
  // ASSERT rather than EXPECT, because the lines below dereference r.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size, 600000u);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "setup.exe"), 600000u);
  EXPECT_EQ(last, 600000u);
  EXPECT_GT(calls, 1);
  EXPECT_EQ(Entries(dir_.path()), 1u);
}

TEST_F(DownloadTest, FailuresLeaveNoFileBehind) {
  struct Case {
    const char* what;
    std::string url;
    std::uint64_t cap;
  };
  const Case cases[] = {
      {"cut off", fx_->Http("/trickle?n=100000&cut=50000"), 0},
      {"not found", fx_->Http("/trickle?n=10&status=404"), 0},
      {"over the cap (announced)", fx_->Http("/trickle?n=100000"), 5000},
      {"over the cap (chunked)", fx_->Http("/big?n=100000&chunked=1"), 5000},
  };
  for (const auto& k : cases) {
    DownloadOptions d = Opts();
    // A cap of 0 in the table means the default max_bytes stays.
    if (k.cap) d.max_bytes = k.cap;
    auto r = DownloadToFile(base::Context::Background(), k.url, dir_ / "setup.exe", d);
    EXPECT_FALSE(r) << k.what;
    // The directory is shared by the cases, so a file left by one would also show up in the next
    // count.
    EXPECT_EQ(Entries(dir_.path()), 0u) << k.what;
  }
}

TEST_F(DownloadTest, CancellationStopsTheTransfer) {
  auto ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = DownloadToFile(ctx, fx_->Http("/trickle?n=1000000&ms=50"), dir_ / "setup.exe", Opts());
  // Joined before the first ASSERT: that macro returns on failure, and destroying a joinable
  // std::thread ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCancelled)) << r.error().text();
  // At the first test's 37 pieces per 600000 bytes, this body makes about 62 pieces, some 3 s at
  // 50 ms each. Ending within 2 s therefore means the transfer was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(Entries(dir_.path()), 0u);
}

}  // namespace
}  // namespace orvid::net
