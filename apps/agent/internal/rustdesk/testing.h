// Seams of the remote-desktop package for tests.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/sys/process.h"

namespace orvid::rustdesk::testing {

// Replaces name resolution (empty function: the system's resolver).
void SetResolver(std::function<base::Result<std::vector<std::string>>(const std::string&)> fn);
// Empties every package cache and back-off (settings, addresses, detection,
// process test, start failures, ID fetch record, version cache).
void ResetPackageState();
// Replaces the visible start of the copy for the connect launch (empty: the real one).
void SetConnectStarter(
    std::function<base::Status(const std::filesystem::path& exe, const std::vector<std::string>& args)> fn);

// Replaces the process list of the other-RustDesk test (empty: the system's),
// and how a process of the copy is ended (empty: killed through its image).
void SetProcessLister(std::function<base::Result<std::vector<sys::ProcessInfo>>()> fn);
void SetProcessEnder(std::function<void(const sys::ProcessInfo&)> fn);

// The state after rejects seeds of want the copy answered with live (the
// pause of the last one starting now).
void HoldSeedForTesting(const std::string& live, const std::string& want, int rejects);

}  // namespace orvid::rustdesk::testing
