// Starting a program on the interactive desktop of the active console
// session, as its logged-on user (with the user's linked elevated token when
// the user is a split-token administrator). The stand-in starts it as this
// user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/error.h"

namespace orvid::sys::session {

// An error ("no console session") when nobody's session is attached.
[[nodiscard]] base::Result<std::uint32_t> ActiveConsoleSessionID();
// command_line: the complete command line (quoted executable first).
[[nodiscard]] base::Status StartInSession(std::uint32_t session, const std::filesystem::path& exe,
                                          const std::string& command_line);
// The string SID of the user logged on to the session (from the session's
// user token: LocalSystem only). The stand-in gives this process's user.
[[nodiscard]] base::Result<std::string> SessionUserSid(std::uint32_t session);
// Starts a program with the token of the desktop's shell (the process that
// owns the shell window: the logged-on user, unelevated), for an elevated
// process that must not hand its own token on; the child is not waited for.
// An error when there is no shell window, the shell runs as another user
// than this process, or its token cannot be used.
// hidden: a console program's window is made hidden.
[[nodiscard]] base::Status StartAsShellUser(const std::filesystem::path& exe, const std::string& command_line,
                                            const std::filesystem::path& workdir, bool hidden = false);
// The process that owns the desktop's shell window; the stand-in gives this
// process.
[[nodiscard]] base::Result<int> ShellProcessId();
// The shell runs as this process's own user (an administrator's split token:
// the shell holds the same user's unelevated token); nullopt when the session
// has no shell window at all.
std::optional<bool> ShellUserIsThisUser();
// The user logged on to this process's session (as the session itself
// reports it, not a window's owner) is this process's user; nullopt when that
// cannot be told (no user logged on, the name does not resolve). The
// stand-in says yes.
std::optional<bool> DesktopUserIsThisUser();

#ifdef ORVID_TEST_BUILD
namespace testing {
// Answers SessionUserSid in place of the system (empty: the real answer).
void OverrideSessionUserSid(std::function<base::Result<std::string>(std::uint32_t)> fn);
// Answers DesktopUserIsThisUser in place of the system (empty: the real one).
void OverrideDesktopUser(std::function<std::optional<bool>()> fn);
}  // namespace testing
#endif

}  // namespace orvid::sys::session
