#include "internal/sys/file_version.h"
#include "internal/sys/files.h"

namespace orvid::sys {

base::Result<FixedFileInfo> ReadFixedFileInfo(const std::filesystem::path& exe) {
  auto data = ReadFile(exe);
  if (!data) return std::unexpected(data.error());
  const std::string sig = EncodeFixedFileInfo(FixedFileInfo{kFixedFileInfoSignature}).substr(0, 4);
  // The block is 32-bit aligned inside the resource.
  for (std::size_t at = data->find(sig); at != std::string::npos; at = data->find(sig, at + 1)) {
    if (at % 4 != 0) continue;
    if (auto info = ParseFixedFileInfo(std::string_view(*data).substr(at))) return info;
  }
  return base::Fail("version resource: none in " + exe.string());
}

}  // namespace orvid::sys
