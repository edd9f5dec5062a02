/*
 * Holds what both platforms share for work in a held folder: the entry name check, the write that
 * replaces by rename, and a one-call read. The platform's own Write, Rename and Remove do the
 * actual work. The marked paths are shared state under a mutex.
 */
#include "internal/sys/files_nofollow.h"

#include <mutex>
#include <set>

#include "internal/base/utf.h"
#include "internal/sys/codesign.h"
#include "internal/sys/crypto.h"

namespace orvid::sys {

namespace {
std::mutex g_marks_mu;
std::set<std::filesystem::path> g_marks;  // guarded by g_marks_mu
}  // namespace

namespace detail {
bool MarkedReparsePoint(const std::filesystem::path& path) {
  std::lock_guard lk(g_marks_mu);
  // Marks are stored normalized too, so "a/./b" finds a mark set on "a/b".
  return !g_marks.empty() && g_marks.count(path.lexically_normal()) != 0;
}

// One entry's name: no separator, not "." or "..".
base::Status CheckEntryName(std::string_view name) {
  // Both separators are refused on every platform; on Windows a colon would also name a drive or
  // an alternate stream.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return base::Fail("not a name of an entry: " + std::string(name));
  return base::Ok();
}
}  // namespace detail

base::Status HeldDir::WriteAtomic(std::string_view name, std::string_view data, int mode) const {
  if (auto st = detail::CheckEntryName(name); !st) return st;
  auto rnd = RandomBytes(8);
  if (!rnd) return std::unexpected(rnd.error());
  const std::string tmp = "." + std::string(name) + ".tmp-" + detail::HexLower(*rnd);
  // The target stays untouched until the rename, so a failure here costs only the temporary file.
  if (auto st = Write(tmp, data, mode); !st) {
    (void)Remove(tmp);
    return st;
  }
  if (auto st = Rename(tmp, name); !st) {
    (void)Remove(tmp);
    return st;
  }
  return base::Ok();
}

base::Result<std::string> ReadFileNoFollow(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  // The held folder lives until the read is done; Open refuses a relative parent.
  auto dir = HeldDir::Open(path.parent_path());
  if (!dir) return std::unexpected(dir.error());
  return dir->Read(base::PathU8(path.filename()), max_bytes);
}

#ifdef ORVID_TEST_BUILD
namespace testing {
void MarkReparsePoint(const std::filesystem::path& path) {
  std::lock_guard lk(g_marks_mu);
  g_marks.insert(path.lexically_normal());
}
void ClearReparsePoints() {
  std::lock_guard lk(g_marks_mu);
  g_marks.clear();
}
}  // namespace testing
#endif

}  // namespace orvid::sys
