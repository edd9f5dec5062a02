/*
 * Reduces a version text to three integers and orders two versions by the first part that differs.
 * NeedsUpdate adds the cases where no comparison should count, then relies on CompareSemver, which
 * splits both sides with splitVer.
 */
#include "internal/semver/semver.h"

#include <cctype>
#include <charconv>

#include "internal/base/text.h"

namespace orvid::semver {

std::array<std::int64_t, 3> splitVer(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  std::array<std::int64_t, 3> out{0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    std::size_t b = 0;
    while (b < part.size() && !std::isdigit(static_cast<unsigned char>(part[b]))) ++b;
    std::size_t e = b;
    while (e < part.size() && std::isdigit(static_cast<unsigned char>(part[e]))) ++e;
    std::int64_t n = 0;
    auto r = std::from_chars(part.data() + b, part.data() + e, n);
    // A part without digits, or one too large for 64 bits, becomes 0 instead of an error: "1.x.3"
    // gives 1, 0, 3.
    out[static_cast<std::size_t>(i)] = (e > b && r.ec == std::errc()) ? n : 0;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

int CompareSemver(std::string_view a, std::string_view b) {
  auto x = splitVer(a), y = splitVer(b);
  for (std::size_t i = 0; i < 3; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

bool NeedsUpdate(std::string_view current, std::string_view latest) {
  // Without this check an empty current version would read as 0.0.0 and seem older than nearly any
  // release.
  if (base::TrimSpace(current).empty() || base::TrimSpace(latest).empty()) return false;
  if (base::EqualFold(base::TrimSpace(latest), "unknown")) return false;
  return CompareSemver(current, latest) == -1;
}

}  // namespace orvid::semver
