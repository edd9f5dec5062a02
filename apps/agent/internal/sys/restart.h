// Registration with the system's application-restart facility, so Windows
// starts the agent again after an update reboot or a hang.
#pragma once

#include "internal/base/error.h"

namespace orvid::sys {

// No command line and no flags; the caller ignores the result.
base::Status RegisterApplicationRestart();

}  // namespace orvid::sys
