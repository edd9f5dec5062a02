// The status window as the rest of the App reaches it: only posted messages
// and the few window calls that are safe from any thread. The window code
// (app_ui_window_win.cpp) owns the window; natively there is none.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "internal/ui/paint.h"

namespace orvid::agent {
class App;

// The painter's input from the App's state (app_ui_model.cpp).
ui::PaintInput uiPaintInput(App* app, int dpi, bool chat_has_text, int scroll_y);

namespace uiwin {

// Windows open only in a process that runs the interactive agent (the tray
// says so when it starts): a test program's Apps come and go, and the window
// thread would outlive them.
void EnableInteractive();

// A window exists and is visible.
bool Visible();
// WM_APP+1: rebuild the model and repaint.
void PostRefresh();
// A refresh of what the window shows (a resource's readiness) has ended: one
// WM_APP+1, however many such ends come before the window handles it.
void PostShownDataRefreshed();
// WM_APP+3: fit the window to its content.
void PostFit();
// Flashes the caption and taskbar button; false when there is no window.
bool Flash();
void Hide();
// Shows the window, creating it the first time; a show asked for before the
// window exists is carried out once it does. True when the window existed.
bool Show(App* app);

namespace testing {
// The window thread's window, waiting up to about 5 s for it; null natively.
void* WindowForTest();
// The App the window and the tray serve goes away.
void DetachForTest();
// Shell_NotifyIconW and ChangeWindowMessageFilterEx as the tray calls them:
// op is NIM_ADD, NIM_MODIFY or NIM_DELETE; true when the shell took it.
void SetTrayShellForTest(std::function<bool(unsigned op)> notify, std::function<void(unsigned msg)> allow,
                         int retry_ms);
// The tray's hidden window, null while it has none.
void* TrayWindowForTest();
// The DPI the tray's icon in place was loaded at (0: none yet).
int TrayIconDPIForTest();
// Windows only, each called while the window thread waits for a message.
// The status window's tooltip control.
void* TooltipForTest();
// The common controls' version the window is told it has loaded; 0: the real one.
void SetCommonControlsVersionForTest(int major);
// The work area of every monitor, in place of the system's; null: the system's.
void SetWorkAreaForTest(std::function<std::optional<ui::Rect>(void* monitor)> fn);
// What a click at the point hits in the last paint ("block:id", "action:id"
// or empty), and where the first rectangle of a block or action id was painted.
std::string HitAtForTest(int x, int y);
std::optional<ui::Rect> RectForTest(const std::string& id);
// The control Tab moved the keyboard to ("block:id", "action:id",
// "button:id"); empty: none, or the chat box.
std::string KeyboardFocusForTest();
// The big and small icon sizes the window and the tray load at a DPI.
std::pair<int, int> IconSizesForTest(int dpi);
}  // namespace testing

}  // namespace uiwin
}  // namespace orvid::agent
