// The fixed part of an executable's version resource (VS_FIXEDFILEINFO).
//
// Windows reads it through the version API (GetFileVersionInfo and the root
// block "\"); the stand-in finds the block by its signature in the file's
// bytes, so a test fixture of a few bytes stands for a versioned executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvid::sys {

inline constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
inline constexpr std::size_t kFixedFileInfoSize = 52;

// The thirteen fields in file order.
struct FixedFileInfo {
  std::uint32_t signature = 0;
  std::uint32_t struc_version = 0;
  std::uint32_t file_version_ms = 0;
  std::uint32_t file_version_ls = 0;
  std::uint32_t product_version_ms = 0;
  std::uint32_t product_version_ls = 0;
  std::uint32_t flags_mask = 0;
  std::uint32_t flags = 0;
  std::uint32_t os = 0;
  std::uint32_t file_type = 0;
  std::uint32_t file_subtype = 0;
  std::uint32_t date_ms = 0;
  std::uint32_t date_ls = 0;
};

// An error when the file has no version resource or its fixed part is
// missing or shorter than 52 bytes.
[[nodiscard]] base::Result<FixedFileInfo> ReadFixedFileInfo(const std::filesystem::path& exe);

// "major.minor.build" of the file version (not the product version), or ""
// on any failure.
std::string FileVersionString(const std::filesystem::path& exe);

// "a.b.c.d" of the file version, or "" on any failure.
std::string FileVersion(const std::filesystem::path& exe);

// "a.b.c.d" of the first aligned fixed block found in bytes, or "" (for
// tests and fakes that write such a block).
std::string FixedFileInfoVersion(std::string_view bytes);

// The 52 bytes of a fixed block at the start of bytes (little-endian);
// an error when it is shorter or the signature is wrong.
[[nodiscard]] base::Result<FixedFileInfo> ParseFixedFileInfo(std::string_view bytes);
// The 52-byte little-endian form of info (for fixtures).
std::string EncodeFixedFileInfo(const FixedFileInfo& info);

}  // namespace orvid::sys
