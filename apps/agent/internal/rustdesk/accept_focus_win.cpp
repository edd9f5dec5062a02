// The accept watch's wake-ups on Windows: out-of-context window events (a
// window shown, a title changed) of the copy's window class, delivered to the
// watch's own thread; nothing runs between them but a long safety timer.
#include <windows.h>

#include <chrono>
#include <functional>
#include <string>

#include "internal/base/signal.h"
#include "internal/base/utf.h"

namespace orvid::rustdesk {
namespace {

thread_local const std::wstring* tlClass = nullptr;
thread_local bool tlSeen = false;

void CALLBACK OnWindowEvent(HWINEVENTHOOK, DWORD, HWND h, LONG obj, LONG child, DWORD, DWORD) {
  if (!h || obj != OBJID_WINDOW || child != CHILDID_SELF || !tlClass) return;
  if (GetAncestor(h, GA_ROOT) != h) return;
  wchar_t cls[128] = L"";
  if (GetClassNameW(h, cls, 128) <= 0 || *tlClass != cls) return;
  tlSeen = true;
}

}  // namespace

// Runs look at start, on each event of a top window of window_class, and when
// safety passes without one, until stop closes. Without the hooks it looks
// every fallback instead.
void watchWindowEvents(const base::Signal& stop, std::string_view window_class, std::chrono::nanoseconds safety,
                       std::chrono::nanoseconds fallback, const std::function<void()>& look) {
  const std::wstring cls = base::Widen(window_class);
  tlClass = &cls;
  HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const uint64_t on_close = quit ? stop.OnClose([quit] { SetEvent(quit); }) : 0;
  constexpr DWORD flags = WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS;
  HWINEVENTHOOK shown = SetWinEventHook(EVENT_OBJECT_SHOW, EVENT_OBJECT_SHOW, nullptr, OnWindowEvent, 0, 0, flags);
  HWINEVENTHOOK named =
      SetWinEventHook(EVENT_OBJECT_NAMECHANGE, EVENT_OBJECT_NAMECHANGE, nullptr, OnWindowEvent, 0, 0, flags);
  const bool hooked = quit && shown && named;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(hooked ? safety : fallback).count();
  look();
  while (!stop.Closed()) {
    if (!hooked) {
      if (stop.Wait(fallback)) break;
      look();
      continue;
    }
    DWORD r = MsgWaitForMultipleObjectsEx(1, &quit, static_cast<DWORD>(wait), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (r == WAIT_OBJECT_0 || r == WAIT_FAILED) break;
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    if (r == WAIT_TIMEOUT || tlSeen) {
      tlSeen = false;
      look();
    }
  }
  if (shown) UnhookWinEvent(shown);
  if (named) UnhookWinEvent(named);
  if (on_close) stop.RemoveOnClose(on_close);
  if (quit) CloseHandle(quit);
  tlClass = nullptr;
}

}  // namespace orvid::rustdesk
