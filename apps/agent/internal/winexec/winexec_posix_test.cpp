/*
 * Starts a real shell through the detached launch and watches for the file it writes at its end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/sys/files.h"
#include "internal/winexec/winexec.h"
#include "testing/helpers.h"

namespace orvid::winexec {
namespace {

using namespace std::chrono_literals;

TEST(StartDetachedHidden, ReturnsAtOnceAndTheChildRunsOn) {
  orvid::testing::TempDir dir;
  auto done = dir / "done";
  auto start = std::chrono::steady_clock::now();
  // sh takes the first argument after the script as $0, so the path needs no quoting inside the
  // script.
  ASSERT_TRUE(StartDetachedHidden("/bin/sh", {"-c", "sleep 1; echo finished > \"$0\"", done.string()}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_FALSE(sys::Exists(done));
  for (int i = 0; i < 200 && !sys::Exists(done); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(sys::Exists(done));
}

}  // namespace
}  // namespace orvid::winexec
