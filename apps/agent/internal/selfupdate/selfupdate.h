// Self-update: manifest, rollout, download, verification and file swap.
//
// Minimal stand-in until the self-update subsystem lands: no update is ever
// offered. Replace this package when that subsystem is built.
#pragma once

#include <string>

namespace orvid::selfupdate {

// True when an elevated copy was started to apply an update (the caller exits).
bool MaybeElevateForStartupUpdate(const std::string& api_base, const std::string& version, bool allowed);

}  // namespace orvid::selfupdate
