#include "internal/sys/admin_dir.h"

#include <string>

#include "internal/sys/codesign.h"
#include "internal/sys/crypto.h"
#include "internal/sys/files.h"

namespace orvid::sys {

base::Result<std::filesystem::path> WriteNewFileIn(const std::filesystem::path& dir, std::string_view stem,
                                                   std::string_view ext, std::string_view data, int mode) {
  auto rnd = RandomBytes(8);
  if (!rnd) return std::unexpected(rnd.error());
  std::filesystem::path file = dir / (std::string(stem) + "-" + detail::HexLower(*rnd) + std::string(ext));
  if (auto st = WriteFileNew(file, data, mode); !st) return std::unexpected(st.error());
  return file;
}

}  // namespace orvid::sys
