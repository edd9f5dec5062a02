#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <atomic>

#include "internal/sys/inet_notify.h"

namespace orvid::sys {
namespace {

std::atomic<int> g_notices{0};

using SetOptionFn = BOOL(WINAPI*)(void*, DWORD, void*, DWORD);

SetOptionFn SetOption() {
  // Resolved from the system folder only, once.
  static SetOptionFn fn = [] {
    HMODULE m = LoadLibraryExW(L"wininet.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return m == nullptr ? nullptr : reinterpret_cast<SetOptionFn>(reinterpret_cast<void*>(GetProcAddress(m, "InternetSetOptionW")));
  }();
  return fn;
}

}  // namespace

void NotifyInternetSettingsChanged() noexcept {
  g_notices.fetch_add(1);
  SetOptionFn fn = SetOption();
  if (fn == nullptr) return;
  constexpr DWORD kSettingsChanged = 39, kRefresh = 37;
  fn(nullptr, kSettingsChanged, nullptr, 0);
  fn(nullptr, kRefresh, nullptr, 0);
}

#ifdef ORVID_TEST_BUILD
namespace testing {
int InternetSettingsNotices() { return g_notices.load(); }
}  // namespace testing
#endif

}  // namespace orvid::sys
