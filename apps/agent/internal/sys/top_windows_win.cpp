/*
 * Lists and reorders real top-level windows through Win32. ListTopWindows has EnumWindows call
 * Collect for each window, which appends one entry to the caller's vector. Raise and reset act on
 * the window first and then record the call, which has an effect only in test builds.
 */
#include "internal/sys/top_windows.h"

#include <windows.h>

#include <mutex>
#include <utility>

#include "internal/base/utf.h"

namespace orvid::sys {
namespace {

BOOL CALLBACK Collect(HWND hwnd, LPARAM lp) {
  auto* out = reinterpret_cast<std::vector<TopWindow>*>(lp);
  TopWindow w;
  w.handle = reinterpret_cast<WindowHandle>(hwnd);
  w.visible = IsWindowVisible(hwnd) != FALSE;
  w.topmost = (GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
  // The 64 includes the terminating null, so longer class names are cut to 63 units.
  wchar_t cls[64] = {};
  int cn = GetClassNameW(hwnd, cls, 64);
  if (cn > 0) w.class_name = base::Narrow(std::wstring_view(cls, static_cast<size_t>(cn)));
  wchar_t buf[256] = {};
  int n = GetWindowTextW(hwnd, buf, 256);
  // A length of 0 means no title or a failed read; both leave the title empty and keep the window
  // listed.
  if (n > 0) w.title = base::Narrow(std::wstring_view(buf, static_cast<size_t>(n)));
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  w.pid = static_cast<int>(pid);
  out->push_back(std::move(w));
  // Returning FALSE would stop the enumeration and make EnumWindows report failure.
  return TRUE;
}

#ifdef ORVID_TEST_BUILD
std::mutex g_mu;
std::vector<testing::WindowAction> g_actions;
void Record(WindowHandle w, bool raise) {
  std::lock_guard lk(g_mu);
  g_actions.push_back({w, raise});
}
#else
void Record(WindowHandle, bool) {}
#endif

}  // namespace

base::Result<std::vector<TopWindow>> ListTopWindows() {
  std::vector<TopWindow> out;
  if (!EnumWindows(Collect, reinterpret_cast<LPARAM>(&out))) {
    return base::Fail("enum windows: error " + std::to_string(GetLastError()));
  }
  return out;
}

void RaiseWindowTopmost(WindowHandle w) {
  HWND h = reinterpret_cast<HWND>(w);
  ShowWindow(h, SW_RESTORE);
  // The zeros are ignored because the flags keep the current size and position.
  SetWindowPos(h, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW);
  SetForegroundWindow(h);
  Record(w, true);
}

void ResetWindowTopmost(WindowHandle w) {
  SetWindowPos(reinterpret_cast<HWND>(w), HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
  Record(w, false);
}

#ifdef ORVID_TEST_BUILD
namespace testing {
// Has no effect here: ListTopWindows still reports the real windows.
void SetTopWindows(std::vector<TopWindow>, bool) {}
std::vector<WindowAction> TakeWindowActions() {
  std::lock_guard lk(g_mu);
  return std::exchange(g_actions, {});
}
}  // namespace testing
#endif

}  // namespace orvid::sys
