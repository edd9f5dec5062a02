// Agent version texts ("0.8.87", "v1.2", "1.2.3-beta"): up to three numeric
// parts, an optional leading "v"; only the first run of digits of a part
// counts, a missing or digit-less part is 0, parts past the third are ignored.
// Shared by the start-up hand-off and the self-update, which both decide
// which of two copies is newer.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace orvid::semver {

std::array<std::int64_t, 3> splitVer(std::string_view v);
// -1, 0 or 1 as a is lower than, equal to or higher than b.
int CompareSemver(std::string_view a, std::string_view b);
// Both non-empty, latest (trimmed) is not "unknown" in any case, and current
// compares lower than latest.
bool NeedsUpdate(std::string_view current, std::string_view latest);

}  // namespace orvid::semver
