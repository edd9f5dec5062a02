// The wall clock set back (a time sync, a user fixing the time, a restored
// VM) must not stop any interval of the App: each one still runs after its
// own length, measured on the monotonic clock.
#include "app_jobs_test_fixture.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/ui/window_logic.h"

namespace orvid::agent::testing {
namespace {

using namespace std::chrono_literals;

class ClockBackTest : public JobsTest {
 protected:
  // The wall clock goes back an hour; the monotonic one moves on by d.
  void BackAnHourThenWait(Duration d) {
    clock_.SetWall(clock_.Now() - 1h);
    clock_.Advance(d);
  }
};

TEST_F(ClockBackTest, EveryIntervalStillRunsAfterTheWallClockWentBack) {
  // The log upload throttle (120 s).
  app_->pushLogToServer(true);
  const Time pushed = app_->lastLogPush;
  BackAnHourThenWait(121s);
  app_->pushLogToServer(false);
  EXPECT_GT(app_->lastLogPush, pushed) << "log upload throttle";

  // The chat notification (45 s).
  app_->chatForgetOtherBindingLocked("dev-1");
  app_->chatUnread = 1;
  app_->refreshChatTrayTip(true);
  const Time balloon = app_->lastChatBalloon;
  BackAnHourThenWait(45s);
  app_->refreshChatTrayTip(true);
  EXPECT_GT(app_->lastChatBalloon, balloon) << "chat notification";

  // The heavy inventory keys (75 s).
  {
    std::lock_guard lk(app_->mu);
    app_->lastHBHeavyHash = "d1";
    app_->lastHBHeavyAt = base::MonoNow();
  }
  BackAnHourThenWait(75s);
  {
    std::lock_guard lk(app_->mu);
    EXPECT_TRUE(app_->heavyKeysDueLocked(false, "d1", 2, base::MonoNow())) << "heavy keys";
  }

  // A job pending for more than 180 s is admitted again.
  app_->jobRunner.SeedForTesting("stale", true, base::MonoNow(), false);
  BackAnHourThenWait(181s);
  app_->admitJobs({Job("stale")}, App::JobSource::kPull);
  WaitTasks();
  EXPECT_NE(Log().find("pullJobs: stale pending>"), std::string::npos) << "stale pending rule";

  // The status window's refresh throttle and the chat flash.
  Time last{}, flash{};
  bool trailing = false;
  (void)ui::DecideRefresh(base::MonoNow(), last, trailing, false, "ready");
  EXPECT_TRUE(ui::ChatFlashDue(base::MonoNow(), flash));
  BackAnHourThenWait(21s);
  EXPECT_TRUE(ui::ChatFlashDue(base::MonoNow(), flash)) << "chat flash";
  const auto d = ui::DecideRefresh(base::MonoNow(), last, trailing, false, "ready");
  EXPECT_TRUE(d.post) << "window refresh";

  // The remote-desktop detection cache (20 s).
  rustdesk::Status marked;
  marked.Status = "cached-before-the-clock-went-back";
  rustdesk::SetDetectCache(marked);
  EXPECT_EQ(rustdesk::DetectCached().Status, marked.Status);
  BackAnHourThenWait(21s);
  EXPECT_NE(rustdesk::DetectCached().Status, marked.Status) << "detection cache";
  rustdesk::InvalidateDetectCache();
}

}  // namespace
}  // namespace orvid::agent::testing
