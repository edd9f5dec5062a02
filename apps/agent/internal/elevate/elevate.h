// Elevation: token state, whether machine-wide keys are writable, and a
// relaunch through the elevation prompt that never loops.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace orvid::elevate {

inline constexpr const char* kRelaunchFlag = "--orvid-elevated-relaunch";
inline constexpr const char* kSkipEnv = "ORVID_SKIP_ELEVATE";
inline constexpr const char* kAttemptedEnv = "ORVID_ELEVATION_ATTEMPTED";

bool IsElevated();
bool IsLocalSystem();
bool CanWriteHKLM();
// ORVID_SKIP_ELEVATE is exactly "1" or "true".
bool ShouldSkip();
// ORVID_ELEVATION_ATTEMPTED is exactly "1".
bool AlreadyAttempted();
// Some argument equals the relaunch flag in any case.
bool hasRelaunchArg(const std::vector<std::string>& args);
std::vector<std::string> StripRelaunchArgs(const std::vector<std::string>& args);
// Starts this executable again through the elevation prompt with the
// relaunch flag first, then args.
[[nodiscard]] base::Status RelaunchElevated(const std::vector<std::string>& args);
// True when an elevated copy was started and the caller should exit.
bool EnsureElevated(const std::vector<std::string>& args);
// One command-line text that splits back into args as Windows splits it.
std::string quoteArgs(const std::vector<std::string>& args);

}  // namespace orvid::elevate
