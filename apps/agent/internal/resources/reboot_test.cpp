#include "internal/resources/reboot.h"

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/utf.h"
#include "internal/sys/files.h"
#include "internal/resources/protocols.h"
#include "internal/resources/stamps.h"
#include "internal/sys/registry.h"
#include "internal/resources/test_env.h"
#include "testing/helpers.h"
#include "testing/log_capture.h"

namespace orvid::resources {
namespace {

using namespace std::chrono_literals;

constexpr const char kForced[] = " «Сейчас» — через 30 с программы закроются без сохранения.";

class Reboot : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetRebootState();
    testing::SetBootTime(base::Now() - 1h);
    testing::SetShutdownRunner([this](const std::vector<std::string>& args) -> base::Result<int> {
      calls.push_back(args);
      return exitCode;
    });
  }
  void TearDown() override {
    testing::SetShutdownRunner(nullptr);
    testing::SetBootTime(std::nullopt);
    testing::ResetRebootState();
  }
  void Stamp(const std::string& text) { orvid::testing::WriteAll(*cryptoRebootStampPath(), text); }
  testenv::World w;
  std::vector<std::vector<std::string>> calls;
  int exitCode = 0;
};

TEST_F(Reboot, StampAgainstTheLastStart) {
  EXPECT_FALSE(NeedsRebootPrompt());
  EXPECT_EQ(RebootPromptText(), "");
  NoteCryptoRebootNeeded();
  EXPECT_TRUE(NeedsRebootPrompt());
  EXPECT_EQ(RebootPromptText(), "После Авест нужна перезагрузка. Сейчас или позже?" + std::string(kForced));
  // Windows started after the change: the stamp is out of date and goes.
  testing::SetBootTime(base::Now() + 1min);
  EXPECT_FALSE(CryptoNeedsReboot());
  EXPECT_FALSE(std::filesystem::exists(*cryptoRebootStampPath()));
  for (const char* junk : {"0", "abc"}) {
    Stamp(junk);
    EXPECT_FALSE(CryptoNeedsReboot()) << junk;
    EXPECT_TRUE(std::filesystem::exists(*cryptoRebootStampPath())) << junk;
  }
  orvid::testing::ScopedEnv none("ProgramData", "");
  EXPECT_FALSE(cryptoRebootStampPath());
  NoteCryptoRebootNeeded();
  EXPECT_FALSE(CryptoNeedsReboot());
}

// A stamp far larger than its few digits is not read whole at every look:
// it counts as none, with one line a minute.
TEST_F(Reboot, OversizedStampsCountAsNone) {
  orvid::testing::LogCapture log;
  testing::SetBootTime(base::Now() - 1h);
  const std::string pad(sys::kSmallFileCap, ' ');
  NoteCryptoRebootNeeded();
  ASSERT_TRUE(CryptoNeedsReboot());
  const auto crypto = *cryptoRebootStampPath();
  Stamp(orvid::testing::ReadAll(crypto) + pad);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(NeedsRebootPrompt());
  EXPECT_EQ(log.Count("damaged file " + base::PathU8(crypto) + ": larger than"), 1) << log.Text();

  ASSERT_TRUE(writeStamp("pending.apply", "mns\n" + pad));
  EXPECT_FALSE(readStamp("pending.apply"));
  EXPECT_EQ(readPendingApplyResourceID(), "");
  ASSERT_TRUE(writeStamp("pending.apply", "mns\n"));
  EXPECT_EQ(readPendingApplyResourceID(), "mns");
  EXPECT_EQ(log.Count("damaged file " + base::PathU8(*stampPath("pending.apply")) + ": larger than"), 1)
      << log.Text();
}

TEST_F(Reboot, NowSchedulesAfterShutdownAgreesAndLaterCancelsOnlyOurOwn) {
  const std::string comment = "Orvid Agent: перезагрузка для завершения настройки Авест/TLS";
  for (auto [in, out] : std::vector<std::pair<int, std::string>>{{-5, "0"}, {601, "600"}, {30, "30"}}) {
    calls.clear();
    NoteCryptoRebootNeeded();
    ASSERT_TRUE(RequestSystemReboot(in));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"/r", "/t", out, "/c", comment}));
    EXPECT_FALSE(CryptoNeedsReboot());
  }
  // Later: our restart is cancelled.
  calls.clear();
  DismissRebootPrompt();
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"/a"}}));
  // Nothing of ours is pending: someone else's restart is left alone.
  calls.clear();
  NoteCryptoRebootNeeded();
  DismissRebootPrompt();
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(NeedsRebootPrompt());
}

TEST_F(Reboot, ARefusedRestartKeepsTheQuestion) {
  NoteCryptoRebootNeeded();
  exitCode = 1190;
  auto st = RequestSystemReboot(30);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "shutdown /r: код 1190");
  EXPECT_TRUE(NeedsRebootPrompt());
  EXPECT_FALSE(RebootScheduledByUs());
  calls.clear();
  DismissRebootPrompt();
  EXPECT_TRUE(calls.empty());  // nothing of ours to cancel
  testing::SetShutdownRunner([](const std::vector<std::string>&) -> base::Result<int> {
    return base::Fail("file not found");
  });
  NoteCryptoRebootNeeded();
  EXPECT_FALSE(RequestSystemReboot(30));
  EXPECT_TRUE(NeedsRebootPrompt());
}

// The Schannel stamp is the service's: a standard user's "later" cannot
// remove it, and must hold all the same.
TEST_F(Reboot, LaterHoldsWhileTheServiceStampStays) {
  base::FakeClock clock(base::Now());
  base::SetClockForTesting(&clock);
  for (const char* p : {"TLS 1.0", "TLS 1.1", "TLS 1.2"}) {
    const sys::registry::Key k{sys::registry::Hive::LocalMachine,
                               std::string("SYSTEM\\CurrentControlSet\\Control\\SecurityProviders\\SCHANNEL\\Protocols\\") +
                                   p + "\\Client"};
    ASSERT_TRUE(sys::registry::SetDWord(k, "Enabled", 1));
    ASSERT_TRUE(sys::registry::SetDWord(k, "DisabledByDefault", 0));
  }
  ASSERT_TRUE(noteSchannelEnabledStamp());
  const auto stamp = *stampPath(kStampSchannelEnabledAt);
  const std::string written = orvid::testing::ReadAll(stamp);
  ASSERT_TRUE(NeedsRebootPrompt());
  clock.Advance(std::chrono::seconds(1));
  DismissRebootQuestion();
  orvid::testing::WriteAll(stamp, written);  // the removal was refused
  EXPECT_FALSE(NeedsRebootPrompt());
  EXPECT_EQ(RebootPromptText(), "");
  EXPECT_TRUE(SchannelNeedsReboot());  // the tax portal's own gate still knows
  EXPECT_TRUE(calls.empty());
  // A later change asks again.
  clock.Advance(1min);
  ASSERT_TRUE(noteSchannelEnabledStamp());
  EXPECT_TRUE(NeedsRebootPrompt());
  EXPECT_EQ(RebootPromptText(), "После настроек TLS нужна перезагрузка. Сейчас или позже?" + std::string(kForced));
  base::SetClockForTesting(nullptr);
}

// Once its time has passed our restart happened or was cancelled by hand
// (shutdown /a): "later" then has nothing of ours to cancel.
TEST_F(Reboot, OurRestartIsOursOnlyUntilItsTime) {
  base::FakeClock clock(base::Now());
  base::SetClockForTesting(&clock);
  ASSERT_TRUE(RequestSystemReboot(30));
  EXPECT_TRUE(RebootScheduledByUs());
  clock.Advance(std::chrono::seconds(40));
  EXPECT_FALSE(RebootScheduledByUs());
  calls.clear();
  DismissRebootPrompt();
  EXPECT_TRUE(calls.empty());
  base::SetClockForTesting(nullptr);
}

}  // namespace
}  // namespace orvid::resources
