// Window watchers: the copy's incoming Accept prompt is brought forward, an
// outbound session window is raised once, and a visible prompt or session
// keeps the agent from restarting the copy.
#include <condition_variable>
#include <set>
#include <thread>

#include "internal/agentlog/agentlog.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/rustdesk/internal.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/sys/process.h"
#include "internal/sys/top_windows.h"

namespace orvid::rustdesk {
namespace {

constexpr std::string_view kAcceptWords[] = {"accept", "принять", "входящ", "incoming",
                                             "connect request", "запрос на подключ", "подключ"};
constexpr std::string_view kSessionWords[] = {"transfer", "file", "session", "сеанс"};

std::string Norm(std::string_view t) { return base::ToLower(base::TrimSpace(t)); }

bool OwnOrOutbound(const std::string& t) {
  return base::Contains(t, "remote desktop") || base::Contains(t, "orvid agent");
}
bool CopyMarker(const std::string& t) { return base::Contains(t, "rustdesk") || base::Contains(t, "orvid rd"); }


// One task resets every raised window's topmost state when its time comes.
class ResetScheduler {
 public:
  void Add(sys::WindowHandle w, std::chrono::nanoseconds after) {
    std::unique_lock lk(mu_);
    due_.insert({std::chrono::steady_clock::now() + after, w});
    if (!running_) {
      running_ = true;
      base::Go("rd-window-reset", [this] { Run(); });
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    while (!due_.empty()) {
      const auto when = due_.begin()->first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      const sys::WindowHandle w = due_.begin()->second;
      due_.erase(due_.begin());
      lk.unlock();
      sys::ResetWindowTopmost(w);
      lk.lock();
    }
    running_ = false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multiset<std::pair<std::chrono::steady_clock::time_point, sys::WindowHandle>> due_;
  bool running_ = false;
};

ResetScheduler& Resets() {
  static auto* s = new ResetScheduler();  // lives to the end of the process
  return *s;
}

// Visible titled windows whose process belongs to the copy; a browser tab
// with the same words is no prompt of ours.
std::vector<sys::TopWindow> CopyWindows() {
  auto wins = sys::ListTopWindows();
  if (!wins) return {};
  auto procs = sys::ListProcesses();
  if (!procs) return {};
  std::set<int> ours;
  for (const auto& p : bundleProcesses(*procs, false)) ours.insert(p.pid);
  std::vector<sys::TopWindow> out;
  for (auto& w : *wins) {
    if (!w.visible || w.title.empty() || !ours.contains(w.pid)) continue;
    out.push_back(std::move(w));
  }
  return out;
}

void Raise(const sys::TopWindow& w, std::chrono::nanoseconds reset_after) {
  sys::RaiseWindowTopmost(w.handle);
  Resets().Add(w.handle, reset_after);
}

}  // namespace

bool looksLikeDigits(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  return t.size() >= 6 && AllDigits(t);
}

bool looksLikePlatformPeerID(std::string_view s) {
  std::string t = Norm(s);
  return t.size() >= 6 && t.starts_with("ov") && AllDigits(std::string_view(t).substr(2));
}

bool looksLikePeerID(std::string_view s) { return looksLikeDigits(s) || looksLikePlatformPeerID(s); }

bool looksLikeIncomingAccept(std::string_view title) {
  const std::string t = Norm(title);
  if (t.empty() || OwnOrOutbound(t) || !CopyMarker(t)) return false;
  for (auto w : kAcceptWords)
    if (base::Contains(t, w)) return true;
  return false;
}

bool looksLikeActiveInboundSession(std::string_view title) {
  if (looksLikeIncomingAccept(title)) return true;
  const std::string t = Norm(title);
  if (OwnOrOutbound(t) || !CopyMarker(t)) return false;
  auto parts = base::SplitN(t, " - ", 2);
  if (parts.size() == 2 && looksLikePeerID(parts[0]) && CopyMarker(parts[1])) return true;
  for (auto w : kSessionWords)
    if (base::Contains(t, w)) return true;
  return false;
}

bool looksLikeOutboundConnect(std::string_view title, std::string_view remote_id) {
  const std::string t = Norm(title), id = Norm(remote_id);
  if (t.empty() || id.empty()) return false;
  if (base::Contains(t, "orvid agent") || !base::Contains(t, "remote desktop") || !CopyMarker(t)) return false;
  auto parts = base::SplitN(t, " - ", 2);
  return parts.size() == 2 && base::TrimSpace(parts[0]) == id;
}

void nudgeIncomingAcceptDialogs() {
  for (const auto& w : CopyWindows()) {
    if (!looksLikeIncomingAccept(w.title)) continue;
    Raise(w, std::chrono::seconds(8));
    agentlog::Info("nudge Accept dialog foreground: {}", base::Quote(w.title));
  }
}

void StartAcceptDialogWatch(base::Signal stop) {
  base::Go("rd-accept-watch", [stop] {
    while (!stop.Wait(timings().acceptTick)) nudgeIncomingAcceptDialogs();
  });
}

bool nudgeOutboundOnce(const std::string& remote_id) {
  for (const auto& w : CopyWindows()) {
    if (!looksLikeOutboundConnect(w.title, remote_id)) continue;
    Raise(w, std::chrono::seconds(3));
    agentlog::Info("nudge outbound connect foreground: {}", base::Quote(w.title));
    return true;
  }
  return false;
}

void NudgeOutboundConnect(const std::string& raw) {
  const std::string id(base::TrimSpace(raw));
  if (id.empty()) return;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < timings().outboundLimit) {
    if (nudgeOutboundOnce(id)) return;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  agentlog::Info("nudge outbound: window not found for id={} within 20s", id);
}

bool inboundSessionLikelyActiveUnlocked() {
  for (const auto& w : CopyWindows()) {
    if (looksLikeActiveInboundSession(w.title)) return true;
  }
  return false;
}

}  // namespace orvid::rustdesk
