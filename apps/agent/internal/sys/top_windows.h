// Top-level windows: list with title and owning process, restore and raise.
// The stand-in holds windows that tests put in and records what was done to them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace orvid::sys {

using WindowHandle = std::uintptr_t;

struct TopWindow {
  WindowHandle handle = 0;
  std::string title;  // at most 255 UTF-16 units of it
  int pid = 0;
  bool visible = false;
  std::string class_name;  // at most 63 UTF-16 units of it
  bool topmost = false;    // kept above other windows (its own state)
};

// Every top-level window, in the system's order.
[[nodiscard]] base::Result<std::vector<TopWindow>> ListTopWindows();
// Restores the window, puts it above all others (topmost) and asks for the foreground.
void RaiseWindowTopmost(WindowHandle w);
// Takes back the topmost state, leaving the window where it is.
void ResetWindowTopmost(WindowHandle w);

#ifdef ORVID_TEST_BUILD
namespace testing {
// Stand-in only: the windows ListTopWindows reports; fail makes it fail.
void SetTopWindows(std::vector<TopWindow> windows, bool fail = false);
struct WindowAction {
  WindowHandle handle;
  bool raise;  // false: reset
};
std::vector<WindowAction> TakeWindowActions();
}  // namespace testing
#endif

}  // namespace orvid::sys
