#include "internal/sys/file_version.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace orvid::sys {

namespace {
std::uint32_t LE32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
}  // namespace

std::string FixedFileInfoVersion(std::string_view bytes) {
  // VS_FIXEDFILEINFO: signature, struct version, file version MS, file version LS.
  static constexpr char kSig[] = {'\xBD', '\x04', '\xEF', '\xFE'};
  for (std::size_t pos = bytes.find(std::string_view(kSig, 4)); pos != std::string_view::npos;
       pos = bytes.find(std::string_view(kSig, 4), pos + 1)) {
    if (pos % 4 != 0 || pos + 16 > bytes.size()) continue;
    const char* p = bytes.data() + pos;
    std::uint32_t ms = LE32(p + 8), ls = LE32(p + 12);
    return fmt::format("{}.{}.{}.{}", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
  }
  return {};
}

}  // namespace orvid::sys
