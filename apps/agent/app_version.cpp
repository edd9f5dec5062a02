/*
 * Hands out the version string set in the build configuration header.
 */
#include "orvid_build_config.h"

namespace orvid::agent {
const char* BuildVersion() { return orvid::build::kVersion; }
}  // namespace orvid::agent
