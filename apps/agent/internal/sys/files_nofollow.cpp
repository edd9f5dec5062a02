#include "internal/sys/files_nofollow.h"

#include "internal/base/utf.h"

namespace orvid::sys {

namespace detail {
// One entry's name: no separator, not "." or "..".
base::Status CheckEntryName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return base::Fail("not a name of an entry: " + std::string(name));
  return base::Ok();
}
}  // namespace detail

base::Result<std::string> ReadFileNoFollow(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  auto dir = HeldDir::Open(path.parent_path());
  if (!dir) return std::unexpected(dir.error());
  return dir->Read(base::PathU8(path.filename()), max_bytes);
}

}  // namespace orvid::sys
