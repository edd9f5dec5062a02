// Window watchers: the copy's incoming prompt is brought forward, an outbound
// session window is raised once, and a visible prompt or session keeps the
// agent from restarting the copy. Windows are told apart by class and by the
// fixed English titles RustDesk gives them; no title carries an accept word.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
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

void watchWindowEvents(const base::Signal& stop, std::string_view window_class, std::chrono::nanoseconds safety,
                       std::chrono::nanoseconds fallback, const std::function<void()>& look);

namespace {

// The connection manager (a separate "--cm" process) and the main window
// share the runner's class; session windows have their own.
constexpr std::string_view kMainClass = "FLUTTER_RUNNER_WIN32_WINDOW";
constexpr std::string_view kSessionClass = "RustdeskMultiWindow";
constexpr std::string_view kMainTitle = "RustDesk";
constexpr std::string_view kAppSuffix = " - RustDesk";
constexpr std::string_view kRemoteSuffix = " - Remote Desktop - RustDesk";
// Titles of the runner's class that name no peer.
constexpr std::string_view kFixedTitles[] = {"RustDesk", "RustDesk - Connection Manager", "RustDesk - Install"};
// Kinds of session window; their peer part is followed by one of these.
constexpr std::string_view kSessionKinds[] = {" - Remote Desktop", " - File Transfer", " - View Camera",
                                              " - Port Forward"};

constexpr std::chrono::seconds kAcceptSafetyLook{30};

std::string Norm(std::string_view t) { return base::ToLower(base::TrimSpace(t)); }


// One task resets every raised window's topmost state when its time comes.
class ResetScheduler {
 public:
  void Add(sys::WindowHandle w, std::chrono::nanoseconds after) {
    std::unique_lock lk(mu_);
    due_.insert({std::chrono::steady_clock::now() + after, w});
    ++added_;
    if (!running_) {
      running_ = true;
      base::Go("rd-window-reset", [this] { Run(); });
    }
    cv_.notify_one();
  }
  size_t Added() {
    std::lock_guard lk(mu_);
    return added_;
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
  size_t added_ = 0;  // ever scheduled
};

ResetScheduler& Resets() {
  static auto* s = new ResetScheduler();  // lives to the end of the process
  return *s;
}

// Visible titled windows that pass want and whose process belongs to the
// copy; a browser tab with the same words is no prompt of ours. The window
// list is cheap and the process list is not: the processes are listed only
// when some window could be one of ours.
template <typename Want>
std::vector<sys::TopWindow> CopyWindows(Want want) {
  auto wins = sys::ListTopWindows();
  if (!wins) return {};
  std::vector<sys::TopWindow> out;
  for (auto& w : *wins) {
    if (w.visible && !w.title.empty() && want(w)) out.push_back(std::move(w));
  }
  if (out.empty()) return out;
  auto procs = sys::ListProcesses();
  if (!procs) return {};
  std::set<int> ours;
  for (const auto& p : bundleProcesses(*procs, false)) ours.insert(p.pid);
  std::erase_if(out, [&](const sys::TopWindow& w) { return !ours.contains(w.pid); });
  return out;
}

// Raises the window; a topmost state the agent gave it is taken back after
// reset_after, one the program set itself never is.
void Raise(const sys::TopWindow& w, std::chrono::nanoseconds reset_after) {
  sys::RaiseWindowTopmost(w.handle);
  if (!w.topmost) Resets().Add(w.handle, reset_after);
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
  const std::string_view t = base::TrimSpace(title);
  for (auto f : kFixedTitles) {
    if (t == f) return false;
  }
  if (!t.ends_with(kAppSuffix)) return false;
  const std::string_view peer = base::TrimSpace(t.substr(0, t.size() - kAppSuffix.size()));
  if (peer.empty()) return false;
  for (auto k : kSessionKinds) {
    if (peer.ends_with(k)) return false;
  }
  return true;
}

// The prompt and an accepted session are one window with one title.
bool looksLikeActiveInboundSession(std::string_view title) { return looksLikeIncomingAccept(title); }

bool looksLikeOutboundConnect(std::string_view title, std::string_view remote_id) {
  const std::string_view t = base::TrimSpace(title);
  const std::string id = Norm(remote_id);
  if (id.empty() || !t.ends_with(kRemoteSuffix)) return false;
  // "<ID>" at first, "<ID>@<hostname>" once a session stored the hostname.
  const std::string peer = Norm(t.substr(0, t.size() - kRemoteSuffix.size()));
  return peer == id || (peer.starts_with(id) && peer[id.size()] == '@');
}

bool isIncomingPromptWindow(const sys::TopWindow& w) {
  return w.class_name == kMainClass && looksLikeIncomingAccept(w.title);
}

bool isOutboundSessionWindow(const sys::TopWindow& w, std::string_view remote_id) {
  return w.class_name == kSessionClass && looksLikeOutboundConnect(w.title, remote_id);
}

bool isMainWindow(const sys::TopWindow& w) {
  return w.class_name == kMainClass && base::TrimSpace(w.title) == kMainTitle;
}

MainWindowOwner mainWindowOwner() {
  auto wins = sys::ListTopWindows();
  auto procs = sys::ListProcesses();
  if (!wins || !procs) return MainWindowOwner::kUnknown;
  std::set<int> ours;
  for (const auto& p : bundleProcesses(*procs, false)) ours.insert(p.pid);
  MainWindowOwner r = MainWindowOwner::kNone;
  // Hidden ones count: a cold-started session keeps its main window hidden,
  // and the hand-over finds it all the same.
  for (const auto& w : *wins) {
    if (!isMainWindow(w)) continue;
    if (!ours.contains(w.pid)) return MainWindowOwner::kOther;
    r = MainWindowOwner::kCopy;
  }
  return r;
}

ConnectProbe probeOutboundSessionWindow(std::string_view remote_id) {
  if (BundleRoot().empty()) return {ConnectProbe::Answer::kNone, 0};
  auto wins = sys::ListTopWindows();
  if (!wins) return {};
  auto procs = sys::ListProcesses();
  if (!procs) return {};
  std::set<int> ours;
  for (const auto& p : bundleProcesses(*procs, false)) ours.insert(p.pid);
  // Only a visible window whose title names the session counts. The copy
  // opens each session in a window of its own; where tabs still share one,
  // the window that showed this session and now shows another's is no proof
  // that this one is open, and a window may outlive its last tab hidden.
  for (const auto& w : *wins) {
    if (w.visible && ours.contains(w.pid) && isOutboundSessionWindow(w, remote_id)) {
      return {ConnectProbe::Answer::kFound, w.pid};
    }
  }
  return {ConnectProbe::Answer::kNone, 0};
}

void nudgeIncomingAcceptDialogs() {
  // Each prompt is raised once when it appears: after Accept the manager
  // minimises itself, and raising it again would restore it over the work.
  static std::mutex mu;
  static std::set<std::pair<sys::WindowHandle, std::string>> raised;
  std::set<std::pair<sys::WindowHandle, std::string>> now;
  std::vector<sys::TopWindow> fresh;
  for (auto& w : CopyWindows(isIncomingPromptWindow)) {
    now.insert({w.handle, w.title});
    fresh.push_back(std::move(w));
  }
  std::lock_guard lk(mu);
  for (const auto& w : fresh) {
    if (raised.contains({w.handle, w.title})) continue;
    // The connection manager keeps itself on top; it is only brought forward.
    sys::RaiseWindowTopmost(w.handle);
    agentlog::Info("nudge Accept dialog foreground: {}", base::Quote(w.title));
  }
  raised = std::move(now);
}

// Woken by the copy's windows being shown or retitled (accept_focus_win.cpp),
// with a long safety timer for an event that went unseen.
void StartAcceptDialogWatch(base::Signal stop) {
  base::Go("rd-accept-watch", [stop] {
    watchWindowEvents(stop, kMainClass, kAcceptSafetyLook, timings().acceptTick, nudgeIncomingAcceptDialogs);
  });
}

bool nudgeOutboundOnce(const std::string& remote_id) {
  for (const auto& w : CopyWindows([&](const sys::TopWindow& w) { return isOutboundSessionWindow(w, remote_id); })) {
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

size_t scheduledTopmostResets() { return Resets().Added(); }

bool inboundSessionLikelyActiveUnlocked() { return !CopyWindows(isIncomingPromptWindow).empty(); }

}  // namespace orvid::rustdesk
