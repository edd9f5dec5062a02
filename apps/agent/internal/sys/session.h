// Starting a program on the interactive desktop of the active console
// session, as its logged-on user (with the user's linked elevated token when
// the user is a split-token administrator). The stand-in starts it as this
// user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "internal/base/error.h"

namespace orvid::sys::session {

// An error ("no console session") when nobody's session is attached.
[[nodiscard]] base::Result<std::uint32_t> ActiveConsoleSessionID();
// command_line: the complete command line (quoted executable first).
[[nodiscard]] base::Status StartInSession(std::uint32_t session, const std::filesystem::path& exe,
                                          const std::string& command_line);

}  // namespace orvid::sys::session
