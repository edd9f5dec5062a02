// The tax portal's own browser set-up (compatibility lists off, plain error
// pages, TLS 1.0-1.2, its official zone-map entries and zone actions, Schannel
// TLS 1.0/1.1 machine-wide), and the two registry writers the browser
// settings share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/sys/registry.h"

namespace orvid::resources {

inline constexpr const char kInternetSettingsKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Creates the key when missing and writes the value.
[[nodiscard]] base::Status regSetDWORD(sys::registry::Hive root, const std::string& keyPath, std::string_view name,
                                       std::uint32_t value);
[[nodiscard]] base::Status regSetString(sys::registry::Hive root, const std::string& keyPath, std::string_view name,
                                        std::string_view value);

[[nodiscard]] base::Status ApplyIMNSPortalPrep();
[[nodiscard]] base::Status ensureSchannelForIMNS();
[[nodiscard]] base::Status applyMNSOfficialZoneMap();

}  // namespace orvid::resources
