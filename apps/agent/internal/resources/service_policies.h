// The machine-wide settings the watchdog service applies for the per-user
// agent, which may not write them itself.
#pragma once

#include "internal/base/error.h"

namespace orvid::resources {

// Applies every machine-wide browser and protocol setting once.
[[nodiscard]] base::Status ServiceApplyMachinePolicies();
// Applies them when the per-user agent has asked for it (stamp files) or a
// setting has drifted; nothing otherwise.
[[nodiscard]] base::Status ServiceApplyPendingIfNeeded();

}  // namespace orvid::resources
