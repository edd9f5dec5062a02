#include "internal/sys/dpapi.h"

namespace orvid::sys {

// No protection exists here; the marker makes that visible wherever the blob
// ends up instead of passing it off as encrypted.
base::Result<std::string> Protect(std::string_view data, ProtectScope scope) {
  std::string out(kUnprotectedMarker);
  out.append(detail::MarkMachine(data, scope));
  return out;
}

base::Result<std::string> Unprotect(std::string_view blob) {
  if (!blob.starts_with(kUnprotectedMarker)) return base::Fail("unprotect: not a protected blob");
  return detail::CheckMachine(std::string(blob.substr(kUnprotectedMarker.size())));
}

bool ProtectionIsReal() noexcept { return false; }

}  // namespace orvid::sys
