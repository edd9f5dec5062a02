// The remote-desktop setup that the agent's executable carries as data.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "internal/base/error.h"

namespace orvid::rustdesk::payload {

// The carried bytes (empty when the build carries none).
std::string_view Bytes();
// At least 1,000,000 bytes are carried; a smaller block counts as none.
bool Available();
std::size_t Size();
// Writes the setup to target through target + ".embed" and a rename; when
// the rename fails, writes the target directly.
[[nodiscard]] base::Status WriteSetup(const std::filesystem::path& target);
// Tests write a given block instead of the carried one.
[[nodiscard]] base::Status WriteSetupFrom(std::string_view bytes, const std::filesystem::path& target);

}  // namespace orvid::rustdesk::payload
