#include <sys/stat.h>


#include "internal/base/utf.h"
#include "internal/sys/admin_dir.h"
#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"
#include "internal/sys/secure_dir.h"

namespace orvid::sys {

base::Result<std::filesystem::path> AdminOnlyDir() {
  auto pd = KnownFolderPath(KnownFolder::ProgramData);
  if (!pd) return std::unexpected(pd.error());
  const std::filesystem::path dir = *pd / "Orvid" / "staging";
  for (const auto& p : {dir.parent_path(), dir}) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return base::Fail(base::Error::Kind(std::string(kNotPlainFile), base::PathU8(p) + ": folder is a link"));
  }
  if (auto st = CreateDirs(dir, 0700); !st) return std::unexpected(st.error());
  if (auto st = SetMode(dir, 0700); !st) return std::unexpected(st.error());
  return dir;
}

}  // namespace orvid::sys
