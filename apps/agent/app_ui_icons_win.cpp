// The agent's icon for the status window and the tray, from the executable's
// own icon resource (loaded once per process).
#include <windows.h>

#include <mutex>

namespace orvid::agent {

bool uiLoadAppIcons(HICON* big, HICON* small) {
  static std::once_flag once;
  static HICON b = nullptr, s = nullptr;
  std::call_once(once, [] {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    b = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(1), IMAGE_ICON, 32, 32, 0));
    if (!b) b = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(1), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
    s = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(1), IMAGE_ICON, 16, 16, 0));
    if (!s) s = b;
  });
  *big = b;
  *small = s;
  return b != nullptr;
}

}  // namespace orvid::agent
