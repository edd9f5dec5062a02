// The Windows service "OrvidAgent": the same executable started with
// --service as LocalSystem. It keeps the per-user agent running in the active
// console session and applies the machine-wide settings the per-user agent
// may not write. Here: its registration, the thin service-manager operations
// the installation uses, and the service's own run.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/signal.h"
#include "internal/sys/eventlog.h"
#include "internal/sys/process.h"

namespace orvid::winsvc {

inline constexpr const char* kServiceName = "OrvidAgent";
inline constexpr const char* kDisplayName = "Orvid Agent";
inline constexpr const char* kDescription =
    "Orvid remote support agent watchdog — keeps the elevated tray agent running after logon.";
inline constexpr const char* kEventMessageFile = "%SystemRoot%\\System32\\EventCreate.exe";

// Creates the service for exe or refreshes an existing one.
[[nodiscard]] base::Status Install(const std::filesystem::path& exe);
// Stops it (waiting up to 15 s), deletes it and its event source.
[[nodiscard]] base::Status Uninstall();
[[nodiscard]] base::Status Start();
// A service that is not installed is no error.
[[nodiscard]] base::Status Stop();
bool IsInstalled();
bool IsRunning();
// The running service's process ID; 0 when none or unknown.
int ServicePID();
// The machine-wide work the service does on its rounds besides the UI
// launch: the browser policies once at the start, and whatever waits for a
// later apply. Wired where the program is put together; empty: none.
struct WatchdogHooks {
  std::function<base::Status()> applyPolicies, applyPending;
};
// Runs the service when the service manager started this process.
[[nodiscard]] base::Status Run(WatchdogHooks hooks = {});

// Lower-cased, contains "--service" and not "--service-launch".
bool IsWatchdogServiceCmdline(const std::string& cmdline);
// The service's command line for exe: on creation quoted only when needed,
// on update always quoted.
std::string ServiceCommandLine(const std::filesystem::path& exe, bool always_quote);

// Starts the UI agent (--autostart --service-launch) in the console session
// unless one already runs there from one of the agent's copies.
[[nodiscard]] base::Status LaunchUIIfNeeded(const std::filesystem::path& exe);
// Another process than this one runs exe (or a per-user stable copy) in the
// console session, as the user logged on there, and is not the watchdog.
bool uiAgentAlive(const std::filesystem::path& exe);
// The launch command line: quoted exe, then each argument (quoted with \"
// escapes when it has a blank, tab or quote).
std::string LaunchCommandLine(const std::filesystem::path& exe, const std::vector<std::string>& args);

// The service body, testable without a service manager.
class agentService {
 public:
  explicit agentService(std::filesystem::path exe) : exePath(std::move(exe)) {}
  // The watchdog loop: policies, UI launch every tick until stop closes.
  void watchdog(base::Signal stop, sys::eventlog::Log* log);

  std::filesystem::path exePath;
  // The rounds' machine-wide work (empty: none; Run sets its hooks here) and,
  // for tests, the launch (empty: the real one).
  std::function<base::Status()> applyPolicies, applyPending;
  std::function<base::Status(const std::filesystem::path&)> launchUI;
  std::chrono::milliseconds firstDelay{2000}, tick{8000};

 private:
  // Writes warning 2 only when the launch failure changes, so an empty
  // console does not log every tick.
  std::string lastLaunchError_;
};

// The user name of the active console session; empty when nobody is logged on
// or it cannot be read.
std::string ConsoleSessionUserName();

#ifdef ORVID_TEST_BUILD
namespace testing {
// Lists processes for uiAgentAlive in place of the system (empty: the real list).
void SetProcessListForTesting(std::function<base::Result<std::vector<sys::ProcessInfo>>()> fn);
}  // namespace testing
#endif

}  // namespace orvid::winsvc
