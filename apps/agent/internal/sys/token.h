// The process token. The stand-in reads ORVID_STANDIN_ELEVATED=1 and
// ORVID_STANDIN_LOCALSYSTEM=1.
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"

namespace orvid::sys {

// TokenElevation says elevated; false when the token cannot be read.
bool IsElevated() noexcept;
// The token user is the LocalSystem SID; false on any error.
bool IsLocalSystem() noexcept;
[[nodiscard]] base::Result<std::string> CurrentUserName();

#ifdef ORVID_TEST_BUILD
namespace testing {
// Overrides what IsElevated / IsLocalSystem report (nullopt: the real answer).
void OverrideToken(std::optional<bool> elevated, std::optional<bool> local_system);
}  // namespace testing
#endif

}  // namespace orvid::sys
