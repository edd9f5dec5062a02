// A folder's entries in byte order of their names, so that walks that keep
// the first match give the same answer on every machine.
#pragma once

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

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

}  // namespace orvid::resources
