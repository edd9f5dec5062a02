/*
 * Converts OEM code page bytes to UTF-8 by way of UTF-16; when Windows reports no converted
 * length, the input bytes come back unchanged.
 */
#include <windows.h>

#include "internal/base/utf.h"
#include "internal/sys/codepage.h"

namespace orvid::sys {

unsigned OEMCodePage() { return GetOEMCP(); }

std::string OEMToUTF8(std::string_view oem) {
  if (oem.empty()) return {};
  const int n = MultiByteToWideChar(CP_OEMCP, 0, oem.data(), static_cast<int>(oem.size()), nullptr, 0);
  if (n <= 0) return std::string(oem);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, oem.data(), static_cast<int>(oem.size()), w.data(), n);
  return base::Narrow(w);
}

}  // namespace orvid::sys
