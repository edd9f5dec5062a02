// The native build has no windows: the window is never there, so refresh,
// flash and hide requests find nothing, as on Windows before the first show.
#include <memory>
#include <mutex>

#include "app.h"
#include "app_ui_window.h"

namespace orvid::agent {

namespace uiwin {
bool Visible() { return false; }
void PostRefresh() {}
void PostShownDataRefreshed() {}
void PostFit() {}
bool Flash() { return false; }
void Hide() {}
bool Show(App*) { return false; }
void EnableInteractive() {}
namespace testing {
void* WindowForTest() { return nullptr; }
void DetachForTest() {}
void SetTrayShellForTest(std::function<bool(unsigned)>, std::function<void(unsigned)>, int) {}
void* TrayWindowForTest() { return nullptr; }
}  // namespace testing
}  // namespace uiwin

void App::showStatusWindow() {
  (void)uiwin::Show(this);
  uiRunBackground("sos-check", [this] { SOSCheckMaybe(); });
}

void EnableProcessDPI() {}

bool pingRunningStatusWindow() { return false; }

// Nobody can be asked here, and removal needs a yes.
bool trayConfirmFullUninstall() { return false; }

void showTrayBalloon(const std::string&, const std::string&) {}

void App::initTray() {
  // The tray loop's end function runs once, as the real tray's does.
  auto once = std::make_shared<std::once_flag>();
  std::lock_guard lk(mu);
  trayEnd = [once] { std::call_once(*once, [] {}); };
}

}  // namespace orvid::agent
