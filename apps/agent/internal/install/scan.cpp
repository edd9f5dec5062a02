/*
 * Finds the other agent processes by comparing the image path of each listed process with a set of
 * normalised paths of the agent's copies. Both scans skip this process and the watchdog service,
 * first by the service's process ID and then by its command line. They differ on a command line
 * that cannot be read: the liveness check counts such a process, the stopping one spares it.
 */
#include "internal/install/scan.h"

#include <set>

#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/base/winpath.h"
#include "internal/install/paths.h"
#include "internal/install/seams.h"
#include "internal/sys/process.h"
#include "internal/winsvc/winsvc.h"

namespace orvid::install {

namespace fs = std::filesystem;

namespace {

// Both sides of every comparison go through here, so case does not tell two paths apart.
std::string normPath(const fs::path& p) { return base::ToLower(base::WinClean(base::PathU8(p))); }

void Add(std::set<std::string>& set, const fs::path& p, const char* suffix = "") {
  // An unknown location adds no key, and copies sharing one path collapse into one.
  if (!p.empty()) set.insert(normPath(WithSuffix(p, suffix)));
}

}  // namespace

bool IsWatchdogServiceCmdline(const std::string& cmdline) { return winsvc::IsWatchdogServiceCmdline(cmdline); }

bool OurAgentProcessAlive() {
  std::set<std::string> keys;
  if (auto exe = ExePath()) Add(keys, *exe);
  Add(keys, StableExePath());
  Add(keys, ProgramFilesExePath());
  if (keys.empty()) return false;
  auto list = seams().listProcesses();
  // A failed listing reads as "none running"; KillOtherInstances returns the error instead.
  if (!list) return false;
  const int self = sys::CurrentPid();
  const int service = seams().servicePid();
  for (const auto& p : *list) {
    if (p.pid == self || p.image_path.empty() || !keys.contains(normPath(base::U8Path(p.image_path)))) continue;
    // The ID recognises the service even when its command line is unreadable, which the test below
    // would count as an agent.
    if (service != 0 && p.pid == service) continue;
    // Unreadable: it might be a UI agent, and a start must not race it.
    if (!p.command_line || !IsWatchdogServiceCmdline(*p.command_line)) return true;
  }
  return false;
}

base::Result<int> KillOtherInstances() {
  auto exe = ExePath();
  if (!exe) return std::unexpected(exe.error());
  std::set<std::string> keys;
  Add(keys, *exe);
  Add(keys, *exe, ".old");
  for (const fs::path& copy : {StableExePath(), ProgramFilesExePath()}) {
    Add(keys, copy);
    Add(keys, copy, ".old");
    Add(keys, copy, ".new");
  }
  auto list = seams().listProcesses();
  if (!list) return base::FailWrap("process list", list.error());
  const int self = sys::CurrentPid();
  const int service = seams().servicePid();
  int count = 0;
  for (const auto& p : *list) {
    if (p.pid == self || p.image_path.empty() || !keys.contains(normPath(base::U8Path(p.image_path)))) continue;
    if (service != 0 && p.pid == service) continue;
    // Without its command line the process may be the watchdog itself.
    if (!p.command_line || IsWatchdogServiceCmdline(*p.command_line)) continue;
    (void)seams().terminate(p.pid);
    ++count;
  }
  // Windows may finish ending a process after the call returns, so the pause gives the stopped
  // ones time to release their files.
  if (count > 0) seams().sleep(std::chrono::milliseconds(700));
  return count;
}

}  // namespace orvid::install
