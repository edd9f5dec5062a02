/*
 * Tests signals together with the contexts and background tasks built around them. Most cases
 * start threads or tasks, hold them with a signal and check what is seen before and after it
 * closes. The waits have generous time limits, so a lost wake-up shows as a failed check instead
 * of a hang. The task tests read counts for the whole process, so they compare with a number taken
 * at their start.
 */
#include "internal/base/signal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/task.h"

using namespace std::chrono_literals;
using orvid::base::Context;
using orvid::base::Signal;

TEST(Signal, CloseOnceWakesAllWaitersAndRunsCallbacksOnce) {
  Signal s;
  std::atomic<int> calls{0};
  s.OnClose([&] { calls++; });
  std::atomic<int> woke{0};
  std::thread a([&] { if (s.Wait(5s)) woke++; });
  std::thread b([&] { if (s.Wait(5s)) woke++; });
  // Gives both threads time to block in Wait, so that Close has sleepers to wake; the test also
  // passes if they arrive late.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.Close());
  a.join();
  b.join();
  EXPECT_EQ(woke, 2);
  EXPECT_EQ(calls, 1);
  // A callback added after closing runs at once.
  s.OnClose([&] { calls++; });
  EXPECT_EQ(calls, 2);
}

TEST(Signal, WaitAnyReturnsTheClosedOneOrTimesOut) {
  Signal a, b;
  // The empty signal never fires, but it still takes an index in the list.
  std::vector<Signal> both{a, b, Signal::None()};
  EXPECT_FALSE(orvid::base::WaitAny(both, 20ms).has_value());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    b.Close();
  });
  auto got = orvid::base::WaitAny(both, 5s);
  t.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 1u);
}

TEST(Context, DeadlineAndParentCancellation) {
  auto parent = Context::Background().WithCancel();
  auto child = parent.WithTimeout(1h);
  EXPECT_FALSE(child.Done());
  parent.Cancel();
  EXPECT_TRUE(child.DoneSignal().Wait(1s));
  EXPECT_TRUE(child.Err().Is(orvid::base::kCancelled));

  auto timed = Context::Background().WithTimeout(30ms);
  // The context's own limit of 30 ms ends the 5 s sleep early, hence false.
  EXPECT_FALSE(timed.Sleep(5s));
  EXPECT_TRUE(timed.Done());
  EXPECT_TRUE(timed.Err().Is(orvid::base::kTimeout));
  EXPECT_EQ(timed.Err().text(), "context deadline exceeded");

  Signal stop;
  auto stoppable = Context::Background().WithStop(stop);
  stop.Close();
  EXPECT_TRUE(stoppable.Done());
}

TEST(Task, EscapedExceptionIsReportedAndProcessLives) {
  std::atomic<bool> reported{false};
  std::string seen;
  Signal done;
  orvid::base::SetTaskFailureHandler([&](const std::string& name, const std::string& what) {
    seen = name + ":" + what;
    reported = true;
    // Closed last, so that seen is fully written before the test thread, woken by done, reads it.
    done.Close();
  });
  orvid::base::Go("boom", [] { throw std::runtime_error("bad"); });
  ASSERT_TRUE(done.Wait(5s));
  EXPECT_EQ(seen, "boom:bad");
  // The handler refers to locals of this test, so it must be removed before they go out of scope.
  orvid::base::SetTaskFailureHandler(nullptr);
}

TEST(Task, RunningTasksAreCountedAndNamedUntilTheyEnd) {
  // Counted from a quiet process: a task of an earlier test ending meanwhile
  // would pass for one of these.
  ASSERT_TRUE(orvid::base::WaitTasks(0, 5s)) << "tasks of earlier tests still run";
  const int before = orvid::base::RunningTasks();
  Signal release;
  orvid::base::Go("held-task", [release] { release.Wait(); });
  orvid::base::Go("held-task", [release] { release.Wait(); });
  // Checked with no wait, so Go has to count a task before it returns, not when the task first
  // runs.
  EXPECT_EQ(orvid::base::RunningTasks(), before + 2);
  auto names = orvid::base::RunningTaskNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "held-task"), 2);
  EXPECT_FALSE(orvid::base::WaitTasks(before, 50ms)) << "the held tasks still run";
  release.Close();
  EXPECT_TRUE(orvid::base::WaitTasks(before, 5s));
  EXPECT_EQ(orvid::base::RunningTasks(), before);
  names = orvid::base::RunningTaskNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "held-task"), 0);
}

// Many short tasks, each handing its result to a waiter the moment it ends:
// the pattern of the dial race, where a lost hand-over hangs the waiter.
TEST(Task, ShortTasksAlwaysReachTheirWaiter) {
  const int before = orvid::base::RunningTasks();
  struct Round {
    std::mutex mu;
    std::condition_variable cv;
    int handed = 0;
  };
  for (int i = 0; i < 600; ++i) {
    // Shared, so that a task still running after a failed round touches live state.
    auto r = std::make_shared<Round>();
    auto hand = [r] {
      {
        std::lock_guard lk(r->mu);
        ++r->handed;
      }
      r->cv.notify_all();
    };
    orvid::base::Go("hand-over", hand);
    orvid::base::Go("hand-over", hand);
    std::unique_lock lk(r->mu);
    // The count is tested under the lock, so a hand-over that came before this wait is still seen.
    ASSERT_TRUE(r->cv.wait_for(lk, 10s, [&] { return r->handed == 2; }))
        << "round " << i << ": " << r->handed << " of 2";
    lk.unlock();
    // Lets both tasks end before the next round, so rounds do not overlap.
    ASSERT_TRUE(orvid::base::WaitTasks(before, 10s)) << "round " << i;
  }
}

TEST(Context, WithStopTakesItsCallbackOffWhenTheContextGoes) {
  Signal stop;
  for (int i = 0; i < 1000; ++i) {
    Context c = Context::Background().WithTimeout(1h).WithStop(stop);
    EXPECT_FALSE(c.Done());
  }
  // Each context in the loop was destroyed while stop was open, so a callback left behind would
  // show here as up to 1000 pending.
  EXPECT_EQ(stop.PendingCallbacks(), 0u);
  // A context alive when the stop closes still ends with it.
  Context live = Context::Background().WithStop(stop);
  Context child = live.WithCancel();
  // The child adds no callback of its own to stop; it ends through its parent, so one close must
  // reach both.
  EXPECT_EQ(stop.PendingCallbacks(), 1u);
  stop.Close();
  EXPECT_TRUE(live.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(live.Err().Is(orvid::base::kCancelled));
}
