#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.
#include <winver.h>

#include <string>

#include "internal/base/utf.h"
#include "internal/sys/file_version.h"

namespace orvid::sys {

base::Result<FixedFileInfo> ReadFixedFileInfo(const std::filesystem::path& exe) {
  const std::wstring w = exe.wstring();
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(w.c_str(), &ignored);
  if (size == 0) return base::Fail(detail::LastError("GetFileVersionInfoSize"));
  std::string buf(size, '\0');
  if (!GetFileVersionInfoW(w.c_str(), 0, size, buf.data())) return base::Fail(detail::LastError("GetFileVersionInfo"));
  void* block = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(buf.data(), L"\\", &block, &len) || block == nullptr) {
    return base::Fail("version resource: no fixed file information");
  }
  if (len < kFixedFileInfoSize) return base::Fail("version resource: fixed part too short");
  return ParseFixedFileInfo(std::string_view(static_cast<const char*>(block), kFixedFileInfoSize));
}

}  // namespace orvid::sys
