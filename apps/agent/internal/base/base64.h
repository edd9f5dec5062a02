// Base64 (RFC 4648) in the standard and URL alphabets, padded or raw.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvid::base {

enum class Base64Encoding { kStd, kStdRaw, kURL, kURLRaw };
inline constexpr Base64Encoding Base64Std = Base64Encoding::kStd;
inline constexpr Base64Encoding Base64StdRaw = Base64Encoding::kStdRaw;
inline constexpr Base64Encoding Base64URL = Base64Encoding::kURL;
inline constexpr Base64Encoding Base64URLRaw = Base64Encoding::kURLRaw;

std::string EncodeBase64(std::string_view data, Base64Encoding enc = Base64Std);
// Strict: padding must match the encoding, no white space, no stray bits.
// The error names the offending byte offset.
Result<std::string> DecodeBase64(std::string_view text, Base64Encoding enc = Base64Std);
// URL alphabet, padding optional (as tokens arrive from various peers).
Result<std::string> DecodeBase64URLAnyPadding(std::string_view text);

}  // namespace orvid::base
