// The remote-desktop setup that the agent's executable carries as data.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvid::rustdesk::payload {

// The carried bytes (empty when the build carries none). They lie in the
// loaded image, where every page read stays in the working set: the copy and
// its hash go through Stream instead. Never taken from the executable's file
// by its name: whoever may write the folder it was started from can put
// another file there while it runs.
std::string_view Bytes();
// At least 1,000,000 bytes are carried; a smaller block counts as none.
bool Available();
std::size_t Size();
// The carried bytes handed to sink in order, in pieces (sys::ReadOwnImage);
// when that read fails, the rest comes from the loaded image at once (with
// one warning per run). An error from sink stops and is returned.
[[nodiscard]] base::Status Stream(const std::function<base::Status(std::string_view)>& sink);
// SHA-256 of the carried bytes in lower-case hex (empty when the hash failed).
std::string Sha256Hex();
// Writes the setup to target through target + ".embed" and a rename; when
// the rename fails, writes the target directly.
[[nodiscard]] base::Status WriteSetup(const std::filesystem::path& target);
// Tests write a given block instead of the carried one.
[[nodiscard]] base::Status WriteSetupFrom(std::string_view bytes, const std::filesystem::path& target);

}  // namespace orvid::rustdesk::payload
