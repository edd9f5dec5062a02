// Files in a folder that a less trusted user controls (LocalSystem working in
// the console user's roaming folder, the service reading a list file that a
// user's policy names). Every folder on the path is opened from the one
// before it and never through a reparse point (junction, symbolic link,
// mount point): one met anywhere refuses the call (kNotPlainFile). Entries
// are then reached relative to the held folder, never by a name that could
// lead elsewhere meanwhile, and never through a link in the entry's place.
// The stand-in walks the same way with O_NOFOLLOW (a symbolic link stands
// for a reparse point).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvid::sys {

class HeldDir {
 public:
  // Opens dir (an absolute path), walking it from its root; refuses it
  // (kNotPlainFile) when any folder on the way is a reparse point, when the
  // path reached is not dir (its final path as the system names it), and,
  // with owner_sid given, when dir's owner is neither that user nor SYSTEM
  // nor Administrators. kNotFound when a folder on the way is missing.
  [[nodiscard]] static base::Result<HeldDir> Open(const std::filesystem::path& dir, std::string_view owner_sid = {});

  const std::filesystem::path& path() const { return path_; }

  // The entry's content, at most max_bytes (kTooLarge beyond); a link, a
  // folder or a file with other hard links is refused (kNotPlainFile).
  [[nodiscard]] base::Result<std::string> Read(std::string_view name, std::uintmax_t max_bytes) const;
  // Creates the file or rewrites it in place, flushed; what stands in its
  // place and is no plain file of one link is never written through
  // (kNotPlainFile). mode: as WriteFileInPlace.
  [[nodiscard]] base::Status Write(std::string_view name, std::string_view data, int mode = 0600) const;
  // Write to ".<name>.tmp-<16 random hex>" and Rename over name: readers see
  // the old or the new content; a link under name is replaced, never
  // written through.
  [[nodiscard]] base::Status WriteAtomic(std::string_view name, std::string_view data, int mode = 0600) const;
  // The entry itself (a link is removed, what it leads to is left alone);
  // a missing entry is success.
  [[nodiscard]] base::Status Remove(std::string_view name) const;
  // Renames a plain file within the folder, replacing the target entry
  // (a link there is replaced, never followed).
  [[nodiscard]] base::Status Rename(std::string_view from, std::string_view to) const;
  struct Entry {
    std::string name;
    bool dir = false;
    bool link = false;  // a reparse point
  };
  // The folder's entries ("." and ".." left out).
  [[nodiscard]] base::Result<std::vector<Entry>> List() const;
  // The last write time of a plain file (a link: kNotPlainFile).
  [[nodiscard]] base::Result<std::chrono::system_clock::time_point> ModTime(std::string_view name) const;

 private:
  std::shared_ptr<void> handle_;
  std::filesystem::path path_;
};

// Reads a file whose path a less trusted user may have shaped: every folder
// on the way and the file itself are reached without following a reparse
// point (kNotPlainFile). At most max_bytes (kTooLarge beyond).
[[nodiscard]] base::Result<std::string> ReadFileNoFollow(const std::filesystem::path& path, std::uintmax_t max_bytes);

#ifdef ORVID_TEST_BUILD
namespace testing {
// Until cleared, the entry at path reads as a reparse point to the Win32
// walk (Wine makes none): Windows' answer for a planted junction or link.
void MarkReparsePoint(const std::filesystem::path& path);
void ClearReparsePoints();
}  // namespace testing
#endif

}  // namespace orvid::sys
