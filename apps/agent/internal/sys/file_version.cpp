#include "internal/sys/file_version.h"

#include <fmt/format.h>

#include "internal/sys/files.h"

namespace orvid::sys {

namespace {
std::uint32_t U32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
}  // namespace

base::Result<FixedFileInfo> ParseFixedFileInfo(std::string_view b) {
  if (b.size() < kFixedFileInfoSize) return base::Fail("version resource: fixed part too short");
  std::uint32_t f[13];
  for (int i = 0; i < 13; ++i) f[i] = U32(b, static_cast<std::size_t>(i) * 4);
  if (f[0] != kFixedFileInfoSignature) return base::Fail("version resource: bad signature");
  return FixedFileInfo{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12]};
}

std::string EncodeFixedFileInfo(const FixedFileInfo& i) {
  std::string out;
  for (std::uint32_t v : {i.signature, i.struc_version, i.file_version_ms, i.file_version_ls, i.product_version_ms,
                          i.product_version_ls, i.flags_mask, i.flags, i.os, i.file_type, i.file_subtype, i.date_ms,
                          i.date_ls}) {
    Put32(out, v);
  }
  return out;
}

std::string FileVersionString(const std::filesystem::path& exe) {
  auto info = ReadFixedFileInfo(exe);
  if (!info) return {};
  return fmt::format("{}.{}.{}", info->file_version_ms >> 16, info->file_version_ms & 0xFFFF,
                     info->file_version_ls >> 16);
}

namespace {
std::string Dotted4(const FixedFileInfo& i) {
  return fmt::format("{}.{}.{}.{}", i.file_version_ms >> 16, i.file_version_ms & 0xFFFF, i.file_version_ls >> 16,
                     i.file_version_ls & 0xFFFF);
}
}  // namespace

std::string FileVersion(const std::filesystem::path& exe) {
#if defined(_WIN32)
  auto info = ReadFixedFileInfo(exe);
  return info ? Dotted4(*info) : std::string();
#else
  // The stand-in: the first aligned record in the file's bytes.
  auto data = ReadFile(exe);
  return data ? FixedFileInfoVersion(*data) : std::string();
#endif
}

// Only the signature and the two file-version words are needed here, so a
// record cut short after them still gives its version.
// The record is the value of a VS_VERSIONINFO block: the block's value length
// (52) and its key "VS_VERSION_INFO" come right before it, so the same four
// bytes anywhere else in the program (its code or data) are not taken for it.
std::string FixedFileInfoVersion(std::string_view bytes) {
  const std::string sig = EncodeFixedFileInfo(FixedFileInfo{kFixedFileInfoSignature}).substr(0, 4);
  static const std::string key("V\0S\0_\0V\0E\0R\0S\0I\0O\0N\0_\0I\0N\0F\0O\0\0\0", 32);
  for (std::size_t at = bytes.find(sig); at != std::string_view::npos; at = bytes.find(sig, at + 1)) {
    if (at % 4 != 0 || at + 16 > bytes.size() || at < 40) continue;
    if (bytes.substr(at - 34, 32) != key || bytes.substr(at - 38, 2) != std::string_view("\x34\0", 2)) continue;
    std::string block(bytes.substr(at, 16));
    block.resize(kFixedFileInfoSize, '\0');
    if (auto info = ParseFixedFileInfo(block)) return Dotted4(*info);
  }
  return {};
}

}  // namespace orvid::sys
