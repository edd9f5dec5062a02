// Secrets at rest. On Windows this is DPAPI (CryptProtectData, no UI). The
// stand-in never pretends: its blobs are marked as unprotected.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvid::sys {

enum class ProtectScope { Machine, CurrentUser };

// The stand-in's blobs start with this text.
inline constexpr std::string_view kUnprotectedMarker = "ORVID-UNPROTECTED:";

[[nodiscard]] base::Result<std::string> Protect(std::string_view data, ProtectScope scope);
// A blob that was not made by Protect is an error.
[[nodiscard]] base::Result<std::string> Unprotect(std::string_view blob);
// False for the stand-in.
bool ProtectionIsReal() noexcept;

}  // namespace orvid::sys
