// The agent's per-user folder "Orvid" in the roaming application-data folder,
// home of the hand-over file and the user-quit marker.
#pragma once

#include <filesystem>

#include "internal/base/error.h"

namespace orvid::protocol {

// Creates the folder (mode 0755) when missing.
[[nodiscard]] base::Result<std::filesystem::path> roamingOrvidDir();

#ifdef ORVID_TEST_BUILD
namespace testing {
// Uses this folder instead of <roaming>\Orvid; an empty path restores it.
void SetRoamingDirForTesting(const std::filesystem::path& dir);
}  // namespace testing
#endif

}  // namespace orvid::protocol
