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

#ifdef ORVID_TEST_BUILD
namespace testing {
// Makes this process one computer of several: machine-scope blobs made while
// a name is set open only under the same name, as a blob sealed with another
// computer's key does not open here (which Wine does not show). Empty: off.
void SetMachineForTesting(std::string name);
}  // namespace testing
#endif

namespace detail {
// The test computer's mark on machine-scope data, and its check on the way
// out; pass-through outside test builds.
#ifdef ORVID_TEST_BUILD
std::string MarkMachine(std::string_view data, ProtectScope scope);
base::Result<std::string> CheckMachine(std::string data);
#else
inline std::string MarkMachine(std::string_view data, ProtectScope) { return std::string(data); }
inline base::Result<std::string> CheckMachine(std::string data) { return data; }
#endif
}  // namespace detail

}  // namespace orvid::sys
