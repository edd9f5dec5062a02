// The process token. The stand-in reads ORVID_STANDIN_ELEVATED=1 and
// ORVID_STANDIN_LOCALSYSTEM=1.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/base/error.h"

namespace orvid::sys {

// TokenElevation says elevated; false when the token cannot be read.
bool IsElevated() noexcept;
// The token user is the LocalSystem SID; false on any error.
bool IsLocalSystem() noexcept;
[[nodiscard]] base::Result<std::string> CurrentUserName();
// The string SID ("S-1-5-21-…") of the user whose token the process runs
// with; an error when its token cannot be read. The stand-in reads the
// process's real user ID from /proc and gives "S-1-22-1-<uid>".
[[nodiscard]] base::Result<std::string> ProcessUserSid(int pid);

#ifdef ORVID_TEST_BUILD
namespace testing {
// Overrides what IsElevated / IsLocalSystem report (nullopt: the real answer).
void OverrideToken(std::optional<bool> elevated, std::optional<bool> local_system);
// Answers ProcessUserSid in place of the system (empty: the real answer).
void OverrideProcessUserSid(std::function<base::Result<std::string>(int pid)> fn);
}  // namespace testing
#endif

}  // namespace orvid::sys
