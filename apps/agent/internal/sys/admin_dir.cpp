#include "internal/sys/admin_dir.h"

#include <string>

#include "internal/sys/codesign.h"
#include "internal/sys/crypto.h"
#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"
#include "internal/sys/secure_dir.h"

namespace orvid::sys {

base::Result<std::filesystem::path> AdminOnlyDir() {
  auto pd = KnownFolderPath(KnownFolder::ProgramData);
  if (!pd) return std::unexpected(pd.error());
  const std::filesystem::path parent = *pd / "Orvid", dir = parent / "staging";
  // ProgramData itself is Windows' own; the stand-in's may need making.
  if (!Exists(*pd)) (void)CreateDirs(*pd, 0755);
  // Users may add files to the shared folder but neither folders nor
  // deletions there, so once both are locked nobody can put their own
  // folder or a junction in place of ours, and names below lead where
  // they led when checked.
  if (auto st = LockDownSharedFolder(parent); !st) return std::unexpected(st.error());
  if (auto st = LockDownAdminFolder(dir); !st) return std::unexpected(st.error());
  return dir;
}

base::Result<std::filesystem::path> WriteNewFileIn(const std::filesystem::path& dir, std::string_view stem,
                                                   std::string_view ext, std::string_view data, int mode) {
  auto rnd = RandomBytes(8);
  if (!rnd) return std::unexpected(rnd.error());
  std::filesystem::path file = dir / (std::string(stem) + "-" + detail::HexLower(*rnd) + std::string(ext));
  if (auto st = WriteFileNew(file, data, mode); !st) return std::unexpected(st.error());
  return file;
}

}  // namespace orvid::sys
