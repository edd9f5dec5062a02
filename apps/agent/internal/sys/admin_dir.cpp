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
  // ProgramData itself is Windows' own; the stand-in's may need making.
  if (!Exists(*pd)) (void)CreateDirs(*pd, 0755);
  return detail::AdminOnlyDirIn(*pd / "Orvid");
}

base::Result<std::filesystem::path> detail::AdminOnlyDirIn(const std::filesystem::path& parent) {
  const std::filesystem::path dir = parent / "staging";
  // Users may list the machine folder but add nothing to it, so once it is
  // locked nobody can put their own entry, folder or junction under a name
  // of ours, and names below lead where they led when checked.
  if (auto st = LockDownMachineFolder(parent); !st) return std::unexpected(st.error());
  auto st = LockDownAdminFolder(dir);
  if (st) return dir;
  if (!st.error().Is(kNotPlainFile)) return std::unexpected(st.error());
  // Someone else's entry under the name from before the folder was locked,
  // held open so that it cannot be set aside: a folder of a name nobody
  // could know, made here with its security from the start.
  auto rnd = RandomBytes(8);
  if (!rnd) return std::unexpected(rnd.error());
  const std::filesystem::path fresh = parent / ("staging-" + detail::HexLower(*rnd));
  if (auto again = LockDownAdminFolder(fresh); !again)
    return base::Fail(base::Error::WithCause(st.error().text() + "; a folder of its own: " + again.error().text(),
                                             again.error()));
  return fresh;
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
