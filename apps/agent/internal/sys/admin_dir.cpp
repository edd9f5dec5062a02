#include "internal/sys/admin_dir.h"

#include <mutex>
#include <string>
#include <system_error>

#include "internal/base/utf.h"

#include "internal/sys/codesign.h"
#include "internal/sys/crypto.h"
#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"
#include "internal/sys/secure_dir.h"

namespace orvid::sys {

namespace detail {
// The ACL of every entry the seal holds, read again (platform part); probe,
// when set, answers in place of the system's read.
base::Status RecheckSealedAcls(const SealedDir& sealed, const std::function<std::string(const std::filesystem::path&)>& probe);
}  // namespace detail

namespace {
std::mutex probeMu;
std::function<std::string(const std::filesystem::path&)> aclProbe;

std::function<std::string(const std::filesystem::path&)> Probe() {
  std::lock_guard lk(probeMu);
  return aclProbe;
}
}  // namespace

base::Status RecheckSealed(const SealedDir& sealed) {
  std::size_t entries = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(sealed.dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ++entries;
    if (it->is_symlink(ec))
      return base::Fail(base::Error::Kind(std::string(kNotPlainFile),
                                          base::PathU8(it->path()) + ": a link in a sealed folder"));
  }
  if (ec) return base::Fail("list " + base::PathU8(sealed.dir) + ": " + ec.message());
  if (entries != sealed.entries)
    return base::Fail(base::PathU8(sealed.dir) + ": changed since the seal (" + std::to_string(sealed.entries) +
                      " entries, now " + std::to_string(entries) + ")");
  return detail::RecheckSealedAcls(sealed, Probe());
}

#ifdef ORVID_TEST_BUILD
namespace testing {
void SetSealedAclProbe(std::function<std::string(const std::filesystem::path&)> fn) {
  std::lock_guard lk(probeMu);
  aclProbe = std::move(fn);
}
}  // namespace testing
#endif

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
