// Minimal stand-in until the desktop interface (status window and tray)
// lands: no window and no tray icon; quitting works as designed. Replace this
// file with app_ui_*.cpp when that subsystem is built.
#include <mutex>

#include "app.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/protocol/user_quit.h"
#include "internal/sys/process.h"

namespace orvid::agent {

void EnableProcessDPI() {}

bool pingRunningStatusWindow() { return false; }

void showTrayBalloon(const std::string&, const std::string&) {}

void App::initTray() {
  // The tray loop's end function runs once, as the real tray's does.
  auto once = std::make_shared<std::once_flag>();
  std::lock_guard lk(mu);
  trayEnd = [once] { std::call_once(*once, [] {}); };
}

void App::showStatusWindow() {}

void App::notifyStatusUIForce(bool) {}

void App::hideStatusWindow() {}

void App::flashStatusForChat() {
  {
    std::lock_guard lk(mu);
    Time now = base::Now();
    if (lastChatFlash != Time{} && now - lastChatFlash < std::chrono::seconds(20)) return;
    lastChatFlash = now;
  }
  base::Go("status-window", [this] { showStatusWindow(); });
}

void App::openBrowser(const std::string& raw) {
  std::string url(base::TrimSpace(raw));
  if (url.empty()) return;
  sys::Command cmd;
  cmd.program = "rundll32";
  cmd.args = {"url.dll,FileProtocolHandler", url};
  if (auto p = sys::Start(cmd)) (void)p->Release();
}

void App::QuitApp() {
  protocol::MarkUserQuit();
  quitInternal();
}

void App::quitForUpdate() {
  protocol::ClearUserQuit();
  quitInternal();
}

void App::quitInternal() {
  shutdown();
  stopBundleUIProcesses();
  base::Signal done = base::Signal::None();
  {
    std::lock_guard lk(mu);
    std::swap(done, doneCh);
  }
  hideStatusWindow();
  if (done.valid()) done.Close();
}

}  // namespace orvid::agent
