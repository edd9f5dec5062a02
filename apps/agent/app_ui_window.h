// The status window as the rest of the App reaches it: only posted messages
// and the few window calls that are safe from any thread. The window code
// (app_ui_window_win.cpp) owns the window; natively there is none.
#pragma once

namespace orvid::agent {
class App;
namespace uiwin {

// A window exists and is visible.
bool Visible();
// WM_APP+1: rebuild the model and repaint.
void PostRefresh();
// WM_APP+3: fit the window to its content.
void PostFit();
// Flashes the caption and taskbar button; false when there is no window.
bool Flash();
void Hide();
// Shows the window, creating it the first time; a show asked for before the
// window exists is carried out once it does. True when the window existed.
bool Show(App* app);

}  // namespace uiwin
}  // namespace orvid::agent
