/*
 * Holds the first run open while requests pile up, then releases it and counts the runs.
 */
#include "internal/base/coalesce.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/task.h"

namespace orvid::base {
namespace {

using namespace std::chrono_literals;

TEST(Coalescer, AFloodIsOneRunInFlightAndOneQueued) {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> calls{0};
  // The callback refers to the test's locals, so the runs must end before the test returns. The 10
  // s limit keeps a failure from hanging.
  Coalescer c("coalesce-test", [&] {
    ++calls;
    std::unique_lock lk(m);
    cv.wait_for(lk, 10s, [&] { return open; });
  });
  EXPECT_TRUE(c.Request());  // starts
  EXPECT_TRUE(c.Request());  // queued behind it
  // The first run is still blocked, so the queued place stays taken and each request merges.
  for (int i = 0; i < 10000; ++i) EXPECT_FALSE(c.Request());
  EXPECT_EQ(c.merged(), 10000);
  {
    std::lock_guard lk(m);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitTasks(0, 10s));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(c.runs(), 2);
  // Idle again: the next request runs once more.
  EXPECT_TRUE(c.Request());
  ASSERT_TRUE(WaitTasks(0, 10s));
  EXPECT_EQ(calls.load(), 3);
}

}  // namespace
}  // namespace orvid::base
