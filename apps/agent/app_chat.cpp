// The support chat: the device's conversation loaded and cached for the
// status window, messages sent, unread messages counted while the support
// block is closed, and attention drawn through the tray and the window.
#include <algorithm>

#include "app.h"
#include "app_ui_window.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/task.h"
#include "internal/base/try_go.h"

namespace orvid::agent {

namespace {

constexpr const char* kTipIdle = "Orvid Agent — работает в фоне";
constexpr const char* kTipUnread = "Новое сообщение от Orvid — откройте чат";

}  // namespace

void App::chatForgetOtherBindingLocked(const std::string& device_id) {
  if (chatDeviceID == device_id) return;
  // Another account's conversation must never show under this binding.
  chatDeviceID = device_id;
  chatConvID.clear();
  chatOwnerID.clear();
  chatMsgs.clear();
  chatMsgsAt = Time{};
  chatUnread = 0;
  chatTrayTip = kTipIdle;
}

std::optional<std::vector<ChatMessage>> App::chatLoadMessages() {
  std::shared_ptr<platform::Client> c;
  std::string token, device_id;
  {
    std::lock_guard lk(mu);
    c = client;
    token = bindingLocked().deviceToken;
    device_id = cfg.DeviceID;
  }
  if (!c || token.empty() || device_id.empty()) return std::nullopt;
  auto conv = c->AgentChatEnsureConversation(token, device_id);
  if (!conv) return std::nullopt;
  {
    std::lock_guard lk(mu);
    // The binding changed while we asked: the answer is not this binding's.
    if (cfg.DeviceID != device_id) return std::nullopt;
    chatForgetOtherBindingLocked(device_id);
    chatConvID = conv->ConversationID;
    chatOwnerID = conv->ClientUserID;
  }
  std::vector<ChatMessage> out;
  if (conv->ConversationID.empty()) return out;
  auto msgs = c->AgentChatListMessages(token, device_id, conv->ConversationID);
  if (!msgs) return std::nullopt;
  out.reserve(msgs->size());
  for (const auto& m : *msgs) {
    out.push_back(ChatMessage{m.ID, m.SenderID, m.Body,
                              !m.SenderID.empty() && m.SenderID == conv->ClientUserID, m.CreatedAt});
  }
  return out;
}

base::Status App::chatSendMessage(const std::string& text) {
  std::shared_ptr<platform::Client> c;
  std::string token, device_id, conv;
  {
    std::lock_guard lk(mu);
    c = client;
    token = bindingLocked().deviceToken;
    device_id = cfg.DeviceID;
    chatForgetOtherBindingLocked(device_id);
    conv = chatConvID;
  }
  if (!c || token.empty() || device_id.empty()) return base::Fail("не привязано");
  auto r = c->AgentChatPost(token, device_id, conv, text);
  if (!r) return std::unexpected(r.error());
  if (!r->ConversationID.empty()) {
    std::lock_guard lk(mu);
    if (cfg.DeviceID == device_id) chatConvID = r->ConversationID;
  }
  return base::Ok();
}

void App::chatApplyLoadedLocked(std::vector<ChatMessage> loaded, const std::vector<std::string>& known,
                                bool block_open) {
  int fresh = 0;
  for (const auto& m : loaded) {
    if (m.ID.empty() || m.Mine) continue;
    if (std::find(known.begin(), known.end(), m.ID) == known.end()) ++fresh;
  }
  if (fresh > 0) agentlog::Info("chat: {} new support message(s)", fresh);
  chatMsgs = std::move(loaded);
  chatMsgsAt = base::MonoNow();
  if (block_open) {
    chatUnread = 0;
  } else if (fresh > 0) {
    chatUnread += fresh;
  }
}

void App::chatRefresh() {
  std::vector<std::string> known;
  bool open = false;
  std::string device_id;
  {
    std::lock_guard lk(mu);
    chatForgetOtherBindingLocked(cfg.DeviceID);
    for (const auto& m : chatMsgs) known.push_back(m.ID);
    open = cfg.BlockSupportExpanded;
    device_id = cfg.DeviceID;
  }
  auto loaded = chatLoader ? chatLoader() : chatLoadMessages();
  int unread = 0;
  {
    std::lock_guard lk(mu);
    // A cache taken before a re-binding counts nothing against the new one.
    if (loaded && chatDeviceID == device_id && cfg.DeviceID == device_id) {
      chatApplyLoadedLocked(std::move(*loaded), known, open);
    }
    unread = chatUnread;
  }
  if (unread > 0) notifyChatAttention();
  notifyStatusUIForce(false);
}

void App::chatRefreshAsync() {
  // A burst of "chat" events (or poll rounds) is one refresh in flight and
  // one after it, which sees everything the burst announced.
  {
    std::lock_guard lk(mu);
    if (chatRefreshRunning) {
      chatRefreshPending = true;
      return;
    }
    chatRefreshRunning = true;
    chatRefreshPending = false;
  }
  auto st = base::TryGo("chat-refresh", [this] {
    for (;;) {
      try {
        chatRefresh();
      } catch (const std::exception& e) {
        agentlog::Error("chat refresh: {}", e.what());
      }
      std::lock_guard lk(mu);
      if (!chatRefreshPending) {
        chatRefreshRunning = false;
        return;
      }
      chatRefreshPending = false;
    }
  });
  if (!st) {
    {
      std::lock_guard lk(mu);
      chatRefreshRunning = false;
    }
    agentlog::Warn("chat refresh: {}", st.error().text());
  }
}

std::chrono::steady_clock::time_point App::nextChatTick(std::chrono::steady_clock::time_point next,
                                                        std::chrono::steady_clock::time_point now, Duration period) {
  const auto p = std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
  if (p <= std::chrono::steady_clock::duration::zero()) return now;
  next += p;
  if (next <= now) next += ((now - next) / p + 1) * p;  // still on the original grid
  return next;
}

void App::onInboundChatNotify() {
  bool open = false;
  {
    std::lock_guard lk(mu);
    chatForgetOtherBindingLocked(cfg.DeviceID);
    open = cfg.BlockSupportExpanded;
    if (!open) ++chatUnread;
  }
  if (!open) notifyChatAttention();
  chatRefreshAsync();
}

void App::ensureChatPoll() {
  base::Signal stop;
  {
    std::lock_guard lk(mu);
    if (chatPollRunning) return;
    chatPollStop = stop;
    chatPollRunning = true;
  }
  base::Go("chat-poll", [this, stop] {
    const Duration period = scaledInterval(std::chrono::seconds(15));
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
      // Fixed rate: a slow round does not push the later ones back.
      const auto left = std::max(std::chrono::steady_clock::duration::zero(), next - std::chrono::steady_clock::now());
      if (stop.Wait(left)) return;
      next = nextChatTick(next, std::chrono::steady_clock::now(), period);
      bool open = false;
      {
        std::lock_guard lk(mu);
        open = cfg.BlockSupportExpanded;
      }
      // Nobody sees the conversation while the window is hidden: the poll
      // ends, and showing the window starts it again (a support message
      // meanwhile still comes by the WebSocket's notice).
      if (!open || !uiwin::Visible()) {
        // Only this poll's own signal may be taken: a newer poll may run.
        bool mine = false;
        {
          std::lock_guard lk(mu);
          mine = chatPollStop == stop;
        }
        if (mine) stopChatPoll();
        return;
      }
      chatRefreshAsync();
    }
  });
}

App::ChatPollEnd::~ChatPollEnd() { app->stopChatPoll(); }

void App::stopChatPoll() {
  base::Signal stop = base::Signal::None();
  {
    std::lock_guard lk(mu);
    std::swap(stop, chatPollStop);
    chatPollRunning = false;
  }
  if (stop.valid()) stop.Close();
}

void App::clearChatUnread() {
  {
    std::lock_guard lk(mu);
    chatUnread = 0;
  }
  refreshChatTrayTip(false);
}

int App::chatUnreadCount() {
  std::lock_guard lk(mu);
  return chatDeviceID == cfg.DeviceID ? chatUnread : 0;
}

std::vector<ChatMessage> App::chatCached() {
  std::lock_guard lk(mu);
  if (chatDeviceID != cfg.DeviceID) return {};
  return chatMsgs;
}

void App::notifyChatAttention() {
  refreshChatTrayTip(true);
  flashStatusForChat();
}

void App::refreshChatTrayTip(bool allow_notification) {
  const int unread = chatUnreadCount();
  bool balloon = false;
  {
    std::lock_guard lk(mu);
    chatTrayTip = unread < 1 ? kTipIdle : kTipUnread;
    if (allow_notification && unread > 0) {
      const Time now = base::MonoNow();
      if (lastChatBalloon == Time{} || now - lastChatBalloon >= std::chrono::seconds(45)) {
        lastChatBalloon = now;
        balloon = true;
      }
    }
  }
  if (balloon) showTrayBalloon("Orvid", "У вас новое сообщение от Orvid — откройте окно агента");
}

}  // namespace orvid::agent
