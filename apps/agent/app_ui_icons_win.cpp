// The agent's icon for the status window and the tray, from the executable's
// own icon resource, in the sizes the system uses at a DPI (loaded once for
// each DPI and kept for the process).
#include <windows.h>

#include <map>
#include <mutex>
#include <utility>

namespace orvid::agent {

namespace {

// An icon metric at a DPI; before GetSystemMetricsForDpi (Windows 10 1607)
// the 96 DPI size scaled.
int IconMetric(int metric, int dpi) {
  using Fn = int(WINAPI*)(int, UINT);
  static const auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetSystemMetricsForDpi")));
  if (fn)
    if (int n = fn(metric, static_cast<UINT>(dpi)); n > 0) return n;
  return MulDiv(metric == SM_CXICON ? 32 : 16, dpi, 96);
}

}  // namespace

std::pair<int, int> uiIconSizes(int dpi) { return {IconMetric(SM_CXICON, dpi), IconMetric(SM_CXSMICON, dpi)}; }

int uiSystemDPI() {
  HDC dc = GetDC(nullptr);
  int d = dc ? GetDeviceCaps(dc, LOGPIXELSX) : 0;
  if (dc) ReleaseDC(nullptr, dc);
  return d >= 96 && d <= 480 ? d : 96;
}

bool uiLoadAppIcons(int dpi, HICON* big, HICON* small) {
  static std::mutex mu;
  static std::map<int, std::pair<HICON, HICON>> loaded;
  std::lock_guard lk(mu);
  auto it = loaded.find(dpi);
  if (it == loaded.end()) {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    const auto [bs, ss] = uiIconSizes(dpi);
    auto b = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(1), IMAGE_ICON, bs, bs, 0));
    if (!b) b = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(1), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
    auto s = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(1), IMAGE_ICON, ss, ss, 0));
    if (!s) s = b;
    it = loaded.emplace(dpi, std::pair{b, s}).first;
  }
  *big = it->second.first;
  *small = it->second.second;
  return *big != nullptr;
}

}  // namespace orvid::agent
