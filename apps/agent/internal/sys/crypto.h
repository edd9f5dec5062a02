// SHA-256 and cryptographic random bytes (BCrypt on Windows, OpenSSL natively).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvid::sys {

// The 32-byte digest.
std::string Sha256(std::string_view data);
// Lower-case hex, 64 characters.
std::string Sha256Hex(std::string_view data);
[[nodiscard]] base::Result<std::string> RandomBytes(std::size_t n);
// How a password appears in logs: "len=N fp=XXXXXXXX" (length in bytes, first
// eight hex digits of its SHA-256).
std::string PasswordForLog(std::string_view password);

}  // namespace orvid::sys
