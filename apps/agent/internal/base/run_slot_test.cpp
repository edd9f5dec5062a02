/*
 * Tests that the slot refuses a second run, stays held past a time limit and is freed when a run
 * throws. Signals hold the runs open, so the order of events does not hang on sleeps.
 */
#include "internal/base/run_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/signal.h"

namespace orvid::base {
namespace {

using namespace std::chrono_literals;

TEST(RunSlot, SecondRunIsRefusedWhileTheFirstRuns) {
  RunSlot slot;
  Signal go;
  std::atomic<int> runs{0};
  ASSERT_TRUE(slot.Start("first", [&](const Context&) {
    ++runs;
    go.Wait(5s);
  }));
  EXPECT_TRUE(slot.Running());
  EXPECT_EQ(slot.Run("second", [&](const Context&) { ++runs; }, 1s, 0s), RunSlot::Outcome::Busy);
  EXPECT_FALSE(slot.Start("third", [&](const Context&) { ++runs; }));
  go.Close();
  EXPECT_TRUE(slot.WaitIdle(5s));
  EXPECT_EQ(slot.Run("fourth", [&](const Context&) { ++runs; }, 5s, 0s), RunSlot::Outcome::Done);
  // Only "first" and "fourth" count: a refused function is never called.
  EXPECT_EQ(runs.load(), 2);
  EXPECT_FALSE(slot.Running()) << "a finished run must free the slot before its caller returns";
}

TEST(RunSlot, ARunPastItsLimitHoldsTheSlotUntilItsTaskEnds) {
  RunSlot slot;
  Signal release_run, released;
  std::atomic<bool> saw_cancel{false};
  auto outcome = slot.Run(
      "stuck",
      [&](const Context& ctx) {
        // Returns when Run cancels at 50 ms; the wait on release_run then outlasts the 50 ms of
        // grace, which makes the outcome TimedOut.
        ctx.DoneSignal().Wait(5s);
        saw_cancel = ctx.Done();
        release_run.Wait(5s);  // ignores cancellation for a while, like a download in flight
      },
      50ms, 50ms, [&] { released.Close(); });
  EXPECT_EQ(outcome, RunSlot::Outcome::TimedOut);
  EXPECT_TRUE(slot.Running());
  EXPECT_EQ(slot.Run("second", [](const Context&) {}, 1s, 0s), RunSlot::Outcome::Busy);
  EXPECT_FALSE(slot.WaitIdle(100ms));
  release_run.Close();
  EXPECT_TRUE(released.Wait(5s));
  EXPECT_TRUE(slot.WaitIdle(5s));
  EXPECT_TRUE(saw_cancel.load());
}

TEST(RunSlot, ARunEndingWithinTheGraceCountsAsDoneAndAnEscapedErrorFreesTheSlot) {
  RunSlot slot;
  // The function ends only because the limit of 30 ms cancels its context, well within the 2 s of
  // grace. A throw also counts as Done, since done closes during unwinding.
  auto outcome = slot.Run("late", [](const Context& ctx) { ctx.DoneSignal().Wait(5s); }, 30ms, 2s);
  EXPECT_EQ(outcome, RunSlot::Outcome::Done);
  EXPECT_EQ(slot.Run("throws", [](const Context&) { throw std::runtime_error("boom"); }, 5s, 0s),
            RunSlot::Outcome::Done);
  EXPECT_FALSE(slot.Running());
}

}  // namespace
}  // namespace orvid::base
