// The unattended password the agent writes into the copy when the platform
// supplies none.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvid::rustdesk {

// 57 characters: no 0, 1, I, O or l.
inline constexpr std::string_view kPasswordAlphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// n characters from the alphabet, drawn from the OS's random source without
// bias (bytes at or above the largest multiple of 57 are drawn again).
[[nodiscard]] base::Result<std::string> genPassword(std::size_t n);

}  // namespace orvid::rustdesk
