/*
 * Asks the system's version API for the file's resource block and formats the fixed record inside
 * it; a failure at any step gives an empty string.
 */
#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <winver.h>

#include "internal/sys/file_version.h"

#include <vector>

#include <fmt/format.h>

namespace orvid::sys {

std::string FileVersion(const std::filesystem::path& path) {
  const std::wstring w = path.wstring();
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(w.c_str(), &handle);
  if (size == 0) return {};
  std::vector<unsigned char> buf(size);
  if (!GetFileVersionInfoW(w.c_str(), 0, size, buf.data())) return {};
  // Will point into buf, not to a copy, so buf must stay alive until the text is built.
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(buf.data(), L"\\", reinterpret_cast<void**>(&info), &len) || info == nullptr ||
      len < sizeof(VS_FIXEDFILEINFO)) {
    return {};
  }
  return fmt::format("{}.{}.{}.{}", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                     HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
}

}  // namespace orvid::sys
