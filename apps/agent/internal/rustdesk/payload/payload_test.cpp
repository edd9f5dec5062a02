#include "internal/rustdesk/payload/payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "internal/sys/crypto.h"
#include "internal/sys/files.h"
#include "internal/sys/process.h"
#include "internal/sys/self_image.h"
#include "testing/helpers.h"
#include "testing/log_capture.h"

namespace orvid::rustdesk::payload {
namespace {

constexpr char kFellBack[] = "Orvid RD embedded setup not readable in pieces";

class Payload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Available()) GTEST_SKIP() << "this test program carries no setup";
  }
  orvid::testing::TempDir dir_;
  orvid::testing::LogCapture log_;
};

TEST_F(Payload, WrittenSetupAndItsHashAreExactlyTheCarriedBytes) {
  const std::filesystem::path target = dir_ / "rd" / "setup.exe";
  orvid::testing::WriteAll(dir_ / "rd" / "setup.exe.embed", "left by a broken run");
  ASSERT_TRUE(WriteSetup(target));
  const std::string want = sys::Sha256Hex(Bytes());
  auto on_disk = sys::ReadFile(target);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->size(), Size());
  EXPECT_TRUE(*on_disk == Bytes());
  EXPECT_EQ(Sha256Hex(), want);
  EXPECT_FALSE(sys::Exists(dir_ / "rd" / "setup.exe.embed"));
  EXPECT_EQ(log_.Count(kFellBack), 0);
}

// Whoever may write the folder the agent was started from can rename the
// running file away and put another under its name, equal headers and all,
// with a setup of their own in it: what is written and hashed is still the
// setup of the running image.
TEST_F(Payload, AFileSwappedInUnderTheRunningNameIsNeverTheSetup) {
  auto exe = sys::ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().text();
  auto self = sys::ReadFile(*exe);
  ASSERT_TRUE(self) << self.error().text();
  const std::string_view carried = Bytes();
  const auto found = std::search(self->begin(), self->end(),
                                 std::boyer_moore_horspool_searcher(carried.begin(), carried.end()));
  ASSERT_NE(found, self->end());
  const auto at = static_cast<std::size_t>(found - self->begin());
  std::string forged = *self;
  for (std::size_t i = at; i < at + carried.size(); i += 4096) forged[i] = static_cast<char>(forged[i] ^ 0x5a);
  std::filesystem::path away = *exe;
  away += ".away";
  ASSERT_TRUE(sys::Rename(*exe, away));
  struct PutBack {
    std::filesystem::path exe, away;
    ~PutBack() {
      (void)sys::Remove(exe);
      EXPECT_TRUE(sys::Rename(away, exe));
    }
  } put_back{*exe, away};
  orvid::testing::WriteAll(*exe, forged);

  const std::string want = sys::Sha256Hex(carried);
  ASSERT_NE(sys::Sha256Hex(forged.substr(at, carried.size())), want);
  const std::filesystem::path target = dir_ / "setup.exe";
  ASSERT_TRUE(WriteSetup(target));
  EXPECT_EQ(sys::Sha256FileHex(target).value_or(""), want);
  EXPECT_EQ(Sha256Hex(), want);
  EXPECT_EQ(log_.Count(kFellBack), 0);
}

TEST_F(Payload, FailedFileReadFallsBackToTheLoadedCopy) {
  const std::string want = sys::Sha256Hex(Bytes());
  // Part-way through the write: the pieces already written are followed by
  // the rest, not by the whole block again.
  sys::testing::FailOwnImageReadAfter(300000);
  const std::filesystem::path target = dir_ / "setup.exe";
  ASSERT_TRUE(WriteSetup(target));
  EXPECT_EQ(sys::Sha256FileHex(target).value_or(""), want);
  EXPECT_EQ(sys::FileSize(target).value_or(0), Size());
  // Before the first piece of the hash.
  sys::testing::FailOwnImageReadAfter(0);
  EXPECT_EQ(Sha256Hex(), want);
  EXPECT_EQ(log_.Count(kFellBack), 1);  // once per run

  // A sink's own error is no read failure: it comes back, nothing is retried.
  int calls = 0;
  auto st = Stream([&calls](std::string_view) {
    ++calls;
    return base::Status(base::Fail("disk full"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "disk full");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orvid::rustdesk::payload
