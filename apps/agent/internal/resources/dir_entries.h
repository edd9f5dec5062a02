// A folder's entries in byte order of their names, so that walks that keep
// the first match give the same answer on every machine.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"

namespace orvid::resources {

// Empty when the folder cannot be read; stops at the first unreadable entry.
inline std::vector<std::filesystem::directory_entry> SortedDirEntries(const std::filesystem::path& dir) {
  std::vector<std::filesystem::directory_entry> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return entries;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return base::PathU8(a.path().filename()) < base::PathU8(b.path().filename());
  });
  return entries;
}

// A file's modification time; ok is false when it cannot be read.
inline base::WallTime EntryModTime(const std::filesystem::directory_entry& e, bool& ok) {
  std::error_code ec;
  auto ft = e.last_write_time(ec);
  ok = !ec;
  if (ec) return {};
  return std::chrono::time_point_cast<base::WallTime::duration>(std::chrono::file_clock::to_sys(ft));
}

// Every file with an extension in a revocation-list folder and its folders
// down to four levels below (links to folders are not followed), in name
// order: fn(entry, lower-case name, lower-case extension with its dot, the
// folder it is in).
template <class Fn>
void WalkListFolder(const std::filesystem::path& dir, Fn&& fn, int depth = 0) {
  for (const auto& e : SortedDirEntries(dir)) {
    std::error_code sec;
    const bool isDir = e.is_directory(sec);
    if (sec) continue;
    if (isDir) {
      // A folder four levels below is read; five levels below is not.
      if (depth + 1 <= 4 && !e.is_symlink(sec)) WalkListFolder(e.path(), fn, depth + 1);
      continue;
    }
    const std::string name = base::ToLower(base::PathU8(e.path().filename()));
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    fn(e, name, name.substr(dot), dir);
  }
}

}  // namespace orvid::resources
