// The Windows service "OrvidAgent" and the console session it looks after.
//
// Minimal stand-in until the service and its watchdog land: Run, Install and
// Start report that the service is not available; the console user lookup is
// real. Replace this package's service sources when that subsystem is built.
#pragma once

#include <filesystem>
#include <string>

#include "internal/base/error.h"

namespace orvid::winsvc {

inline constexpr const char* kServiceName = "OrvidAgent";

// Runs the service until the service manager stops it.
[[nodiscard]] base::Status Run();
[[nodiscard]] base::Status Install(const std::filesystem::path& exe);
[[nodiscard]] base::Status Start();

// The user name of the active console session; empty when nobody is logged on
// or it cannot be read.
std::string ConsoleSessionUserName();

}  // namespace orvid::winsvc
