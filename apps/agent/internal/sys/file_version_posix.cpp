/*
 * Loads the whole file and has its bytes searched; a read error becomes an empty string.
 */
#include "internal/sys/file_version.h"

#include "internal/sys/files.h"

namespace orvid::sys {

std::string FileVersion(const std::filesystem::path& path) {
  auto data = ReadFile(path);
  if (!data) return {};
  return FixedFileInfoVersion(*data);
}

}  // namespace orvid::sys
