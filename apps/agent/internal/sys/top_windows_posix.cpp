/*
 * Simulates the window list in memory: tests supply the windows or a failure, and in test builds
 * raise and reset calls are recorded, all under one mutex.
 */
#include "internal/sys/top_windows.h"

#include <mutex>
#include <utility>

namespace orvid::sys {
namespace {
std::mutex g_windows_mu;
std::vector<TopWindow> g_windows;
bool g_fail = false;
#ifdef ORVID_TEST_BUILD
std::vector<testing::WindowAction> g_actions;
#endif
}  // namespace

base::Result<std::vector<TopWindow>> ListTopWindows() {
  std::lock_guard lk(g_windows_mu);
  // The failure flag wins over any windows that were set, and stays until the next SetTopWindows
  // call.
  if (g_fail) return base::Fail("enum windows: no window station");
  return g_windows;
}

void RaiseWindowTopmost(WindowHandle w) {
#ifdef ORVID_TEST_BUILD
  std::lock_guard lk(g_windows_mu);
  g_actions.push_back({w, true});
#endif
}

void ResetWindowTopmost(WindowHandle w) {
#ifdef ORVID_TEST_BUILD
  std::lock_guard lk(g_windows_mu);
  g_actions.push_back({w, false});
#endif
}

#ifdef ORVID_TEST_BUILD
namespace testing {
void SetTopWindows(std::vector<TopWindow> windows, bool fail) {
  std::lock_guard lk(g_windows_mu);
  g_windows = std::move(windows);
  g_fail = fail;
}
std::vector<WindowAction> TakeWindowActions() {
  std::lock_guard lk(g_windows_mu);
  // Empties the record as it returns it, so each action is reported once.
  return std::exchange(g_actions, {});
}
}  // namespace testing
#endif

}  // namespace orvid::sys
