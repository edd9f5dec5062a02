#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app_test_fixture.h"
#include "internal/base/clock.h"

namespace orvid::agent::testing {
namespace {

using namespace std::chrono_literals;

ChatMessage Msg(std::string id, bool mine) { return ChatMessage{std::move(id), mine ? "me" : "support", "hi", mine, ""}; }

class ChatTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    base::SetClockForTesting(&clock_);
    app_->cfg.DeviceID = "dev-1";
    app_->cfg.DeviceToken = "tok-1";
    app_->chatForgetOtherBindingLocked("dev-1");
  }
  void TearDown() override {
    app_->stopChatPoll();
    base::SetClockForTesting(nullptr);
    AppTest::TearDown();
  }
  std::vector<std::string> Known() {
    std::vector<std::string> ids;
    for (const auto& m : app_->chatMsgs) ids.push_back(m.ID);
    return ids;
  }
  base::FakeClock clock_;
};

TEST_F(ChatTest, UnreadCountsNewSupportMessagesOnlyWhileClosed) {
  // First load with an empty cache: every support message with an ID counts.
  app_->chatApplyLoadedLocked({Msg("a", false), Msg("b", false), Msg("c", true), Msg("", false)}, Known(), false);
  EXPECT_EQ(app_->chatUnread, 2);
  EXPECT_EQ(app_->chatCached().size(), 4u);
  // Known messages, our own and ID-less ones never count again.
  app_->chatApplyLoadedLocked({Msg("a", false), Msg("b", false), Msg("c", true), Msg("d", false), Msg("e", true)},
                              Known(), false);
  EXPECT_EQ(app_->chatUnread, 3);
  // With the block open a refresh clears the count whatever it finds.
  app_->chatApplyLoadedLocked({Msg("a", false), Msg("f", false)}, Known(), true);
  EXPECT_EQ(app_->chatUnread, 0);
  EXPECT_EQ(app_->chatCached().size(), 2u);
}

TEST_F(ChatTest, ReBindingForgetsTheOtherAccountsConversation) {
  app_->chatApplyLoadedLocked({Msg("a", false)}, Known(), false);
  app_->chatConvID = "conv-1";
  app_->cfg.DeviceID = "dev-2";  // bound to another account, not loaded yet
  EXPECT_TRUE(app_->chatCached().empty());
  EXPECT_EQ(app_->chatUnreadCount(), 0);
  app_->chatForgetOtherBindingLocked("dev-2");
  EXPECT_TRUE(app_->chatMsgs.empty());
  EXPECT_TRUE(app_->chatConvID.empty());
  EXPECT_EQ(app_->chatUnread, 0);
  // The same binding keeps its cache.
  app_->chatApplyLoadedLocked({Msg("b", false)}, Known(), false);
  app_->chatForgetOtherBindingLocked("dev-2");
  EXPECT_EQ(app_->chatCached().size(), 1u);
}

TEST_F(ChatTest, TrayTipAndNotificationThrottle) {
  app_->chatUnread = 1;
  app_->refreshChatTrayTip(false);
  EXPECT_EQ(app_->chatTrayTip, "Новое сообщение от Orvid — откройте чат");
  EXPECT_EQ(app_->lastChatBalloon, Time{});  // not allowed: no notification
  app_->refreshChatTrayTip(true);
  const Time first = app_->lastChatBalloon;
  EXPECT_EQ(first, base::MonoNow());
  clock_.Advance(44s);
  app_->refreshChatTrayTip(true);
  EXPECT_EQ(app_->lastChatBalloon, first);
  clock_.Advance(1s);
  app_->refreshChatTrayTip(true);
  EXPECT_EQ(app_->lastChatBalloon, base::MonoNow());
  app_->clearChatUnread();
  EXPECT_EQ(app_->chatTrayTip, "Orvid Agent — работает в фоне");
  EXPECT_EQ(app_->chatUnreadCount(), 0);
}

TEST_F(ChatTest, InboundNotifyCountsAtOnceOnlyWhileClosed) {
  app_->onInboundChatNotify();
  EXPECT_EQ(app_->chatUnreadCount(), 1);
  app_->cfg.BlockSupportExpanded = true;
  app_->onInboundChatNotify();
  EXPECT_EQ(app_->chatUnreadCount(), 1);
  WaitTasks();
}

TEST_F(ChatTest, SendWhileUnboundFails) {
  auto st = app_->chatSendMessage("hello");  // no client
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "не привязано");
  app_->client = std::make_shared<platform::Client>(platform::NewClient("http://127.0.0.1:9"));
  app_->cfg.DeviceToken.clear();
  st = app_->chatSendMessage("hello");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "не привязано");
  EXPECT_FALSE(app_->chatLoadMessages().has_value());
}

TEST_F(ChatTest, PollEndsWhenTheBlockIsClosedAndRestarts) {
  // one round is 150 ms: long enough for the checks before it, on a loaded machine too
  orvid::testing::ScopedEnv scale("ORVID_TEST_TIME_SCALE", "0.01");
  app_->cfg.BlockSupportExpanded = false;
  app_->ensureChatPoll();
  EXPECT_TRUE(app_->chatPollRunning);
  base::Signal first = app_->chatPollStop;
  app_->ensureChatPoll();  // already running: the same poll
  EXPECT_EQ(app_->chatPollStop, first);
  for (int i = 0; i < 600 && [&] { std::lock_guard lk(app_->mu); return app_->chatPollRunning; }(); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(app_->chatPollRunning);
  EXPECT_TRUE(first.Closed());
  app_->ensureChatPoll();
  EXPECT_TRUE(app_->chatPollRunning);
  app_->stopChatPoll();
  EXPECT_FALSE(app_->chatPollRunning);
  EXPECT_FALSE(app_->chatPollStop.valid());
}

TEST_F(ChatTest, EventBurstIsOneRefreshInFlightAndOneAfter) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> loads{0};
  app_->chatLoader = [&]() -> std::optional<std::vector<ChatMessage>> {
    ++loads;
    std::unique_lock lk(m);
    cv.wait_for(lk, 5s, [&] { return release; });
    return std::vector<ChatMessage>{};
  };
  const int tasks = base::RunningTasks();
  for (int i = 0; i < 500; ++i) app_->onInboundChatNotify();
  EXPECT_LE(base::RunningTasks(), tasks + 3);  // one refresh, not 500 (the notice may start one task of its own)
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  WaitTasks();
  EXPECT_EQ(loads.load(), 2);
  // Done with the burst: the next event refreshes again.
  app_->chatRefreshAsync();
  WaitTasks();
  EXPECT_EQ(loads.load(), 3);
  app_->chatLoader = nullptr;
}

TEST(ChatPollTick, MissedRoundsAreDroppedNotCaughtUp) {
  using sc = std::chrono::steady_clock;
  const sc::time_point t0{};
  const auto p = 15s;
  struct Case {
    sc::duration ran_at;  // after t0, for a round due at t0
    sc::duration next;    // the next round, after t0
  } cases[] = {
      {0s, 15s},             // on time
      {14s, 15s},            // a slow round: the next stays on time
      {15s, 30s},            // exactly one period late
      {16s, 30s},            // one round missed
      {8h + 3s, 8h + 15s},   // a night asleep: one round, not 1,920
  };
  for (const auto& c : cases) {
    EXPECT_EQ(App::nextChatTick(t0, t0 + c.ran_at, p) - t0, c.next)
        << std::chrono::duration_cast<std::chrono::seconds>(c.ran_at).count();
  }
}

}  // namespace
}  // namespace orvid::agent::testing
