// The orvid: URI scheme for the current user (HKCU\Software\Classes\orvid).
#pragma once

#include <filesystem>
#include <string_view>

#include "internal/base/error.h"

namespace orvid::protocol {

inline constexpr std::string_view kSchemeKey = "Software\\Classes\\orvid";

// Points the scheme at the executable. Reports only failures of the scheme
// key itself and of its open command; the rest is best effort.
[[nodiscard]] base::Status RegisterSchemeAt(const std::filesystem::path& exe);

}  // namespace orvid::protocol
