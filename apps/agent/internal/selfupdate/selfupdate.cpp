// Minimal stand-in until the self-update subsystem lands.
#include "internal/selfupdate/selfupdate.h"

namespace orvid::selfupdate {

bool MaybeElevateForStartupUpdate(const std::string&, const std::string&, bool) { return false; }

}  // namespace orvid::selfupdate
