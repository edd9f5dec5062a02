#include "internal/sys/restart.h"

namespace orvid::sys {

// The stand-in has no restart manager; registration is accepted and forgotten.
base::Status RegisterApplicationRestart() { return base::Ok(); }

}  // namespace orvid::sys
