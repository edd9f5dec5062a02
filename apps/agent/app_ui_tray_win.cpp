// The tray icon and its menu, on a thread of their own with a hidden window
// that receives the icon's messages.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <mutex>

#include "app.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/thread_start.h"
#include "internal/base/utf.h"
#include "internal/elevate/elevate.h"
#include "internal/install/install.h"
#include "internal/ui/window_logic.h"
#include "orvid_build_config.h"

namespace orvid::agent {

bool uiLoadAppIcons(HICON* big, HICON* small);

namespace {

constexpr UINT kMsgIcon = WM_APP + 10, kMsgQuit = WM_APP + 11;
constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT kIconID = 1;
constexpr UINT kFirstCommand = 100;

std::atomic<HWND> trayHwnd{nullptr};
std::atomic<bool> trayQuitAsked{false};
App* trayApp = nullptr;  // set before the thread starts

// Tray thread only.
ui::TrayRefresh itemState;
std::wstring shownTip;
UINT taskbarCreated = 0;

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
  if (op == NIM_ADD && uiLoadAppIcons(&big, &small)) {
    nid.hIcon = small;
    nid.uFlags |= NIF_ICON;
  }
  if (Shell_NotifyIconW(op, &nid)) shownTip = w;
  else if (op == NIM_ADD) agentlog::Warn("tray: icon not added");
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
  if (base::Widen(tip) != shownTip) SetTip(hwnd, tip, NIM_MODIFY);
}

void onTrayReady(HWND hwnd) {
  agentlog::Info("tray ready");
  itemState.installLabel = "Установить в Program Files";
  SetTip(hwnd, CurrentTip(), NIM_ADD);
  Refresh(hwnd);
  SetTimer(hwnd, kRefreshTimer, 2000, nullptr);
}

void ShowMenu(HWND hwnd) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  std::vector<ui::TrayItem> items = ui::TrayMenu(build::kPublicHost);
  items[ui::kTrayInstall].label = itemState.installLabel;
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
  UINT cmd = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, pt.x, pt.y, 0, hwnd, nullptr);
  PostMessageW(hwnd, WM_NULL, 0, 0);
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
  if (msg == kMsgQuit) {
    KillTimer(hwnd, kRefreshTimer);
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = hwnd;
    nid.uID = kIconID;
    Shell_NotifyIconW(NIM_DELETE, &nid);
    DestroyWindow(hwnd);
    return 0;
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  // Explorer restarted: the icon has to be added again.
  if (taskbarCreated && msg == taskbarCreated) {
    SetTip(hwnd, CurrentTip(), NIM_ADD);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void runTrayThread() {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = trayWndProc;
  wc.hInstance = inst;
  wc.lpszClassName = L"OrvidAgentTrayWnd";
  if (!RegisterClassExW(&wc)) {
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

void showTrayBalloon(const std::string&, const std::string&) { MessageBeep(MB_ICONASTERISK); }

}  // namespace orvid::agent
