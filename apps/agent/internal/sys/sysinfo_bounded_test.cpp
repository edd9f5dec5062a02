#include "internal/sys/sysinfo_bounded.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/base/signal.h"

namespace orvid::sys {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A query that hangs ends its caller at the deadline, and while it still
// hangs no second task is started for it; an answer in time is returned.
TEST(QueryBounded, HangingQueryEndsTheWaitAndIsNotStartedTwice) {
  base::Signal release;
  auto started = std::make_shared<std::atomic<int>>(0);
  // Owns what it uses: it outlives a failed assertion of this test.
  auto hang = [release, started]() -> base::Result<int> {
    ++*started;
    release.Wait(30s);
    return 1;
  };
  const auto t0 = Clock::now();
  auto first = QueryBounded<int>("Z:", t0 + 100ms, hang);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(base::kTimeout)) << first.error().text();
  EXPECT_LT(Clock::now() - t0, 5s);
  auto again = QueryBounded<int>("Z:", Clock::now() + 5s, hang);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::kTimeout));
  EXPECT_LT(Clock::now() - t0, 5s) << "the second call waited for the hanging one";
  EXPECT_EQ(started->load(), 1);

  // Another key answers meanwhile.
  auto other = QueryBounded<int>("Y:", Clock::now() + 10s, [] { return base::Result<int>(7); });
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(*other, 7);

  // Once the hanging one ends, the key is queried again.
  release.Close();
  ASSERT_TRUE(base::WaitTasks(0, 10s));
  auto later = QueryBounded<int>("Z:", Clock::now() + 10s, [] { return base::Result<int>(2); });
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_EQ(*later, 2);
}

}  // namespace
}  // namespace orvid::sys
