// A small ZIP reader over zlib: the central directory, stored and deflated
// entries, CRC checks, and extraction that never writes outside its folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvid::zip {

struct Limits {
  std::uint64_t max_archive = 512ull << 20;  // bytes of the archive itself
  std::uint64_t max_total = 1024ull << 20;   // sum of the unpacked sizes
  std::uint64_t max_entry = 512ull << 20;    // one unpacked entry
  std::uint32_t max_entries = 20000;
};

struct Entry {
  std::string name;  // UTF-8 (decoded as the entry says, else from the OEM code page), '/'-separated
  std::uint64_t size = 0;
  std::uint64_t compressed = 0;
  std::uint16_t method = 0;  // 0 stored, 8 deflate
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
  std::uint64_t local_offset = 0;
  bool dir = false;
};

// A relative name that stays inside the folder it is unpacked into on every
// system: no absolute or drive forms, no ':' (drive-relative names, streams),
// no ".." or dot-only components, no control characters, no device names.
bool SafeEntryName(std::string_view name);

class Archive {
 public:
  // The whole archive in memory (the downloads this is for are tens of MiB).
  [[nodiscard]] static base::Result<Archive> Open(std::string data, const Limits& limits = {});
  [[nodiscard]] static base::Result<Archive> OpenFile(const std::filesystem::path& file, const Limits& limits = {});

  const std::vector<Entry>& entries() const { return entries_; }
  // The entry's bytes, CRC-checked; never more than its declared size.
  [[nodiscard]] base::Result<std::string> Read(const Entry& e) const;

 private:
  std::string data_;
  std::vector<Entry> entries_;
  Limits limits_;
};

// Unpacks every entry under dest (created when missing) and returns the files
// written. Refuses the whole archive, before writing anything, when one name is
// unsafe or would land outside dest.
[[nodiscard]] base::Result<std::vector<std::filesystem::path>> ExtractAll(const Archive& a,
                                                                          const std::filesystem::path& dest);

}  // namespace orvid::zip
