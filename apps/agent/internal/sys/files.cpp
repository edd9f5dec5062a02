#include "internal/sys/files.h"

#include "internal/base/utf.h"

namespace orvid::sys {

base::Result<std::string> ReadFile(const std::filesystem::path& path) {
  return detail::ReadFileUpTo(path, UINTMAX_MAX);
}

base::Result<std::string> ReadFileHead(const std::filesystem::path& path, std::uintmax_t n) {
  return detail::ReadFileUpTo(path, n);
}

base::Result<std::string> ReadFileCapped(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  auto r = detail::ReadFileUpTo(path, max_bytes == UINTMAX_MAX ? max_bytes : max_bytes + 1);
  if (r && r->size() > max_bytes)
    return base::FailKind(std::string(base::kTooLarge), "read " + base::PathU8(path) + ": larger than " +
                                                            std::to_string(max_bytes) + " bytes");
  return r;
}

}  // namespace orvid::sys
