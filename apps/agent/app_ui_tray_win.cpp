// The tray icon and its menu, on a thread of their own with a hidden window
// that receives the icon's messages.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "app.h"
#include "app_ui_window.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/thread_start.h"
#include "internal/base/utf.h"
#include "internal/elevate/elevate.h"
#include "internal/install/install.h"
#include "internal/ui/window_logic.h"
#include "orvid_build_config.h"

namespace orvid::agent {

bool uiLoadAppIcons(int dpi, HICON* big, HICON* small);  // app_ui_icons_win.cpp
int uiSystemDPI();
bool uiInitCommonControls();  // app_ui_window_win.cpp
unsigned uiToolInfoSize();

namespace {

constexpr UINT kMsgIcon = WM_APP + 10, kMsgQuit = WM_APP + 11;
constexpr UINT_PTR kRefreshTimer = 1, kAddRetryTimer = 2;
constexpr UINT kIconID = 1;
constexpr UINT kFirstCommand = 100;

std::atomic<HWND> trayHwnd{nullptr};
std::atomic<bool> trayQuitAsked{false};
App* trayApp = nullptr;  // set before the thread starts

// Tray thread only.
ui::TrayRefresh itemState;
std::wstring shownTip;
UINT taskbarCreated = 0;
bool iconAdded = false;
int iconDPI = 0;   // the DPI the icon in the notification area was loaded at
int dpiSaid = 0;   // the DPI the last WM_DPICHANGED gave the window; 0: none came
int addFailures = 0;  // adds in a row that the shell did not take
HWND menuTip = nullptr;  // the tooltip of the highlighted menu item
std::vector<ui::TrayItem> menuItems;

// The shell as the tray reaches it; tests put a fake in (set before the
// thread starts).
std::function<bool(unsigned)> notifyForTest;
std::function<void(unsigned)> allowForTest;
UINT addRetryMs = 3000;

bool Notify(DWORD op, NOTIFYICONDATAW* nid) {
  if (notifyForTest) return notifyForTest(op);
  return Shell_NotifyIconW(op, nid);
}

// An elevated process gets "TaskbarCreated" from the (unelevated) shell only
// when it lets the message through; without it the icon would never come
// back after Explorer restarts.
void AllowTaskbarCreated(HWND hwnd) {
  if (allowForTest) {
    allowForTest(taskbarCreated);
    return;
  }
  using Fn = BOOL(WINAPI*)(HWND, UINT, DWORD, void*);
  auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "ChangeWindowMessageFilterEx")));
  if (fn && !fn(hwnd, taskbarCreated, 1 /* MSGFLT_ALLOW */, nullptr))
    agentlog::Warn("tray: TaskbarCreated not allowed through ({})", GetLastError());
}

// The tray's hidden window lies on the primary screen, where the taskbar's
// notification area is: the DPI its last WM_DPICHANGED gave, else what
// GetDpiForWindow says, else the system's.
int TrayDPI(HWND hwnd) {
  if (dpiSaid > 0) return dpiSaid;
  using Fn = UINT(WINAPI*)(HWND);
  static const auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (fn && hwnd)
    if (UINT d = fn(hwnd); d >= 96 && d <= 480) return static_cast<int>(d);
  return uiSystemDPI();
}

void SetTip(HWND hwnd, const std::string& tip, DWORD op) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = hwnd;
  nid.uID = kIconID;
  nid.uFlags = NIF_TIP | NIF_MESSAGE;
  nid.uCallbackMessage = kMsgIcon;
  std::wstring w = base::Widen(tip);
  wcsncpy(nid.szTip, w.c_str(), ARRAYSIZE(nid.szTip) - 1);
  HICON big = nullptr, small = nullptr;
  // The notification area is drawn at the DPI of the screen it is on.
  const int dpi = TrayDPI(hwnd);
  if (op == NIM_ADD && uiLoadAppIcons(dpi, &big, &small)) {
    nid.hIcon = small;
    nid.uFlags |= NIF_ICON;
  }
  bool ok;
  if (op == NIM_ADD) {
    // The shell may put the icon in and still report a failure (its answer
    // timed out): an icon that is there is modified, never added again.
    ok = Notify(NIM_MODIFY, &nid) || Notify(NIM_ADD, &nid);
  } else {
    ok = Notify(op, &nid);
  }
  if (ok) shownTip = w;
  if (op == NIM_ADD) {
    iconAdded = ok;
    if (ok) iconDPI = dpi;
    // At logon the shell may not be there yet, and after an Explorer restart
    // not at once: the add is tried again until the shell takes it.
    if (ok) {
      KillTimer(hwnd, kAddRetryTimer);
      if (addFailures > 0) agentlog::Info("tray: icon in place after {} more tries", addFailures);
      addFailures = 0;
    } else {
      if (addFailures++ == 0) agentlog::Warn("tray: icon not added; trying again every {} ms", addRetryMs);
      SetTimer(hwnd, kAddRetryTimer, addRetryMs, nullptr);
    }
  }
}

std::string CurrentTip() {
  std::lock_guard lk(trayApp->mu);
  return trayApp->chatTrayTip;
}

// The refresher: the bind and install items, and the tooltip the chat asks for.
void Refresh(HWND hwnd) {
  install::Status st = install::CurrentStatus(elevate::IsElevated());
  ui::TrayRefresh r = ui::RefreshTrayItems(trayApp->isDeviceBound(), st.FromProgramFiles, st.ServiceOK);
  if (r.bindEnabled != itemState.bindEnabled || r.installLabel != itemState.installLabel)
    agentlog::Info("tray: \"Привязать ПК\" {}, \"{}\" {}", r.bindEnabled ? "enabled" : "greyed", r.installLabel,
                   r.installEnabled ? "enabled" : "greyed");
  itemState = r;
  std::string tip = CurrentTip();
  if (iconAdded && base::Widen(tip) != shownTip) SetTip(hwnd, tip, NIM_MODIFY);
}

void onTrayReady(HWND hwnd) {
  agentlog::Info("tray ready");
  itemState.installLabel = "Установить в Program Files";
  SetTip(hwnd, CurrentTip(), NIM_ADD);
  Refresh(hwnd);
  SetTimer(hwnd, kRefreshTimer, 2000, nullptr);
}

// The highlighted item's tooltip beside the pointer; -1 hides it.
void ShowMenuTip(HWND hwnd, int index) {
  if (!menuTip) {
    if (index < 0 || !uiInitCommonControls()) return;
    menuTip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    if (!menuTip) return;
    TTTOOLINFOW ti{};
    ti.cbSize = uiToolInfoSize();
    ti.uFlags = TTF_TRACK | TTF_ABSOLUTE;
    ti.hwnd = hwnd;
    ti.uId = 1;
    ti.lpszText = const_cast<wchar_t*>(L"");
    SendMessageW(menuTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
  }
  TTTOOLINFOW ti{};
  ti.cbSize = uiToolInfoSize();
  ti.hwnd = hwnd;
  ti.uId = 1;
  if (index < 0 || index >= static_cast<int>(menuItems.size()) || menuItems[index].tooltip.empty()) {
    SendMessageW(menuTip, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&ti));
    return;
  }
  std::wstring text = base::Widen(menuItems[index].tooltip);
  ti.lpszText = text.data();
  SendMessageW(menuTip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
  POINT pt;
  GetCursorPos(&pt);
  SendMessageW(menuTip, TTM_TRACKPOSITION, 0, MAKELPARAM(pt.x + 16, pt.y + 16));
  SendMessageW(menuTip, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&ti));
}

void ShowMenu(HWND hwnd) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  std::vector<ui::TrayItem> items = ui::TrayMenu(build::kPublicHost);
  items[ui::kTrayInstall].label = itemState.installLabel;
  menuItems = items;
  for (size_t i = 0; i < items.size(); ++i) {
    UINT flags = MF_STRING;
    if ((i == ui::kTrayBind && !itemState.bindEnabled) || (i == ui::kTrayInstall && !itemState.installEnabled))
      flags |= MF_GRAYED;
    AppendMenuW(menu, flags, kFirstCommand + i, base::Widen(items[i].label).c_str());
    if (items[i].separatorAfter) AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  }
  POINT pt;
  GetCursorPos(&pt);
  SetForegroundWindow(hwnd);
  UINT cmd = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd, nullptr);
  PostMessageW(hwnd, WM_NULL, 0, 0);
  ShowMenuTip(hwnd, -1);
  DestroyMenu(menu);
  if (cmd >= kFirstCommand && cmd < kFirstCommand + items.size()) trayApp->runTrayItem(static_cast<int>(cmd - kFirstCommand));
}

LRESULT CALLBACK trayWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kMsgIcon) {
    switch (LOWORD(lp)) {
      case WM_LBUTTONUP:
      case WM_LBUTTONDBLCLK:
        trayApp->showStatusWindow();
        break;
      case WM_RBUTTONUP:
      case WM_CONTEXTMENU:
        ShowMenu(hwnd);
        break;
    }
    return 0;
  }
  if (msg == WM_TIMER && wp == kRefreshTimer) {
    Refresh(hwnd);
    return 0;
  }
  if (msg == WM_TIMER && wp == kAddRetryTimer) {
    if (!iconAdded) SetTip(hwnd, CurrentTip(), NIM_ADD);
    else KillTimer(hwnd, kAddRetryTimer);
    return 0;
  }
  if (msg == WM_MENUSELECT) {
    UINT item = LOWORD(wp), flags = HIWORD(wp);
    bool command = !(flags & (MF_POPUP | MF_SEPARATOR)) && flags != 0xFFFF && item >= kFirstCommand;
    ShowMenuTip(hwnd, command ? static_cast<int>(item - kFirstCommand) : -1);
    return 0;
  }
  if (msg == kMsgQuit) {
    KillTimer(hwnd, kRefreshTimer);
    KillTimer(hwnd, kAddRetryTimer);
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = hwnd;
    nid.uID = kIconID;
    Notify(NIM_DELETE, &nid);
    DestroyWindow(hwnd);
    return 0;
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  // The screen's scale changed: the icon is put in again at the new size.
  if (msg == WM_DPICHANGED || msg == WM_DISPLAYCHANGE || (msg == WM_SETTINGCHANGE && wp == SPI_SETNONCLIENTMETRICS)) {
    if (msg == WM_DPICHANGED && HIWORD(wp) >= 96 && HIWORD(wp) <= 480) dpiSaid = HIWORD(wp);
    if (iconAdded && TrayDPI(hwnd) != iconDPI) {
      agentlog::Info("tray: the screen's scale is now {} DPI; the icon put in again at its size", TrayDPI(hwnd));
      SetTip(hwnd, CurrentTip(), NIM_ADD);
    }
    return msg == WM_DPICHANGED ? 0 : DefWindowProcW(hwnd, msg, wp, lp);
  }
  // Explorer restarted: the icon has to be added again.
  if (taskbarCreated && msg == taskbarCreated) {
    SetTip(hwnd, CurrentTip(), NIM_ADD);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void runTrayThread() {
  dpiSaid = 0;
  iconDPI = 0;
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = trayWndProc;
  wc.hInstance = inst;
  wc.lpszClassName = L"OrvidAgentTrayWnd";
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    agentlog::Warn("tray: class registration failed ({})", GetLastError());
    return;
  }
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"Orvid Agent", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, inst,
                              nullptr);
  if (!hwnd) {
    agentlog::Warn("tray: window creation failed ({})", GetLastError());
    return;
  }
  taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  AllowTaskbarCreated(hwnd);
  trayHwnd = hwnd;
  onTrayReady(hwnd);
  if (trayQuitAsked) PostMessageW(hwnd, kMsgQuit, 0, 0);
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  trayHwnd = nullptr;
}

}  // namespace

void App::initTray() {
  trayApp = this;
  trayQuitAsked = false;
  // Only the interactive agent starts the tray; it is also the process that
  // may open the status window, whatever its executable is called.
  uiwin::EnableInteractive();
  std::string why;
  if (!base::StartDetachedThread([] { runTrayThread(); }, &why)) agentlog::Warn("tray: no thread: {}", why);
  auto once = std::make_shared<std::once_flag>();
  std::lock_guard lk(mu);
  trayEnd = [once] {
    std::call_once(*once, [] {
      trayQuitAsked = true;
      if (HWND h = trayHwnd.load()) PostMessageW(h, kMsgQuit, 0, 0);
    });
  };
}

namespace uiwin::testing {
void SetTrayShellForTest(std::function<bool(unsigned)> notify, std::function<void(unsigned)> allow, int retry_ms) {
  notifyForTest = std::move(notify);
  allowForTest = std::move(allow);
  addRetryMs = static_cast<UINT>(retry_ms > 0 ? retry_ms : 3000);
}
void* TrayWindowForTest() { return trayHwnd.load(); }
int TrayIconDPIForTest() { return iconDPI; }
}  // namespace uiwin::testing

void showTrayBalloon(const std::string&, const std::string&) { MessageBeep(MB_ICONASTERISK); }

}  // namespace orvid::agent
