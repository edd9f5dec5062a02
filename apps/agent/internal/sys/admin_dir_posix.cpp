/*
 * Seals a folder tree on POSIX by taking write permission off it, and later checks that the
 * permission is still gone. SealDirReadOnly walks the tree through SealEntry and returns the path
 * with a count of entries; RecheckSealed compares that count before it calls RecheckSealedAcls
 * here.
 */
#include <sys/stat.h>


#include "internal/base/utf.h"
#include "internal/sys/admin_dir.h"
#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"
#include "internal/sys/secure_dir.h"

namespace orvid::sys {
namespace {

// Calls itself for each child, adding to the shared count. The top folder is left out, because
// RecheckSealed counts only what lies below it.
base::Status SealEntry(const std::filesystem::path& p, std::size_t& entries, bool top) {
  struct stat st;
  // lstat describes a link itself, not its target, so the link is refused before any mode is
  // changed through it.
  if (::lstat(p.c_str(), &st) != 0) return base::Fail("seal " + base::PathU8(p) + ": cannot read the entry");
  if (S_ISLNK(st.st_mode))
    return base::Fail(base::Error::Kind(std::string(kNotPlainFile), base::PathU8(p) + ": a link in a sealed folder"));
  if (!top) ++entries;
  // The mask keeps read and execute bits as they were: 0644 becomes 0444 and 0755 becomes 0555.
  if (!S_ISDIR(st.st_mode)) return SetMode(p, static_cast<int>(st.st_mode & 0555));
  // The folder first, so nothing is added to it after it was listed.
  if (auto s = SetMode(p, 0555); !s) return s;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto s = SealEntry(it->path(), entries, false); !s) return s;
  }
  if (ec) return base::Fail("seal " + base::PathU8(p) + ": " + ec.message());
  return base::Ok();
}

}  // namespace

base::Result<SealedDir> SealDirReadOnly(const std::filesystem::path& dir) {
  SealedDir out;
  struct stat st;
  // A missing path or a link passes this test on purpose; SealEntry then reports each with its own
  // error.
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
    return base::Fail(base::Error::Kind(std::string(kNotPlainFile), base::PathU8(dir) + ": not a folder"));
  if (auto s = SealEntry(dir, out.entries, true); !s) return std::unexpected(s.error());
  out.dir = dir;
  return out;
}

namespace detail {
// The stand-in's ACL is the write bits, read by name.
base::Status RecheckSealedAcls(const SealedDir& sealed,
                               const std::function<std::string(const std::filesystem::path&)>& probe) {
  std::error_code ec;
  auto check = [&probe](const std::filesystem::path& p) -> base::Status {
    // A probe's answer replaces the mode check for every entry, and an empty answer means sealed.
    if (probe) {
      if (auto why = probe(p); !why.empty()) return base::Fail(base::PathU8(p) + ": not sealed (" + why + ")");
      return base::Ok();
    }
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return base::Fail(base::PathU8(p) + ": cannot read the entry");
    if (st.st_mode & 0222) return base::Fail(base::PathU8(p) + ": not sealed (someone may write)");
    return base::Ok();
  };
  // The iterator below yields only what is inside the folder, so the folder itself is checked
  // first.
  if (auto s = check(sealed.dir); !s) return s;
  for (auto it = std::filesystem::recursive_directory_iterator(sealed.dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (auto s = check(it->path()); !s) return s;
  }
  if (ec) return base::Fail("list " + base::PathU8(sealed.dir) + ": " + ec.message());
  return base::Ok();
}
}  // namespace detail

}  // namespace orvid::sys
