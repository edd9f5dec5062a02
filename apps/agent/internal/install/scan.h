// The other agent processes on this machine: is a per-user agent already
// running, and stopping every other one before files are replaced.
//
// A process counts as ours when its image is one of the agent's copies; the
// watchdog service (same executable, "--service") is never counted or stopped.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace orvid::install {

// Another process runs the running executable, the stable copy or the
// Program Files copy and is not the watchdog service.
bool OurAgentProcessAlive();
// Stops every other process of the running executable (and its ".old"), the
// stable and Program Files copies (and their ".old", ".new"), sparing the
// watchdog; waits 700 ms when it stopped any. A process that cannot be told
// apart from the watchdog (command line unreadable) is left alone.
// Returns how many it tried to stop.
[[nodiscard]] base::Result<int> KillOtherInstances();
// Lower-cased, contains "--service" and not "--service-launch".
bool IsWatchdogServiceCmdline(const std::string& cmdline);

}  // namespace orvid::install
