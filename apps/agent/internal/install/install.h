// Installation: the per-user stable copy and the start-up hand-off, the
// Program Files installation with its service, logon task, shortcuts and
// installed-programs entry, its removal, and the installation status.
//
// paths.h     locations, version markers, copy and size tests
// scan.h      the other agent processes
// setup.h     Program Files install, hand-over, uninstall, command runners
// register.h  shortcuts, logon task, installed-programs entry
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/install/paths.h"
#include "internal/install/register.h"
#include "internal/install/scan.h"
#include "internal/install/setup.h"
#include "internal/install/uninstall_report.h"

namespace orvid::install {

// The installation state; sent unchanged as the inventory key agent_install.
struct Status {
  bool Portable = false;
  bool Installed = false;
  bool Elevated = false;
  bool AutostartOK = false;
  bool ServiceOK = false;
  bool ServiceRunning = false;
  bool FromProgramFiles = false;
  bool NeedsInstallCTA = false;
  bool InARP = false;
  std::string StablePath;
  std::string RunningPath;
  std::string ModeTitle;
  std::string ModeDetail;
  std::string ModeLevel;
  std::string Message;
};
void to_json(nlohmann::json& j, const Status& s);

// The record, from a cache of 20 s kept per elevation flag.
Status CurrentStatus(bool elevated);
// Forgets the cached record.
void InvalidateStatusCache();
// The Program Files copy exists, or an install marker reads and the stable
// copy exists.
bool IsInstalled();
// Not from the Program Files copy, and not from the stable copy of an
// installed agent.
bool IsPortableLaunch();

// The inputs of the mode table and what it gives.
struct ModeFacts {
  bool fromProgramFiles = false, serviceInstalled = false, serviceRunning = false, installed = false,
       portable = false, programFilesCopy = false;
};
struct Mode {
  std::string title, detail, level;
};
Mode modeFor(const ModeFacts& f);

// Start-up hand-off between this file, the stable copy and the Program Files
// copy: (handled, silent). handled: the caller exits now; silent: without a
// console note. args: the cleaned command line, passed to what is started.
std::pair<bool, bool> PreferStableMigrate(const std::string& version, const std::vector<std::string>& args);
// Replaces a too-small stable copy by its largest good backup; true when done.
bool TryHealCorruptStable();
// A blocking warning box; a blank title is "Orvid Agent".
void UserAlert(const std::string& title, const std::string& text);

#ifdef ORVID_TEST_BUILD
namespace testing {
// The cache's clock (empty: the system's).
void SetStatusClock(std::function<std::chrono::steady_clock::time_point()> now);
}  // namespace testing
#endif

}  // namespace orvid::install
