// The removal of the installation, step by step, so that callers report
// truthfully what was removed and what was left behind.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace orvid::install {

struct UninstallStep {
  // "service", "logon_task", "shortcuts", "programs_entry", "agent_processes",
  // "program_files", "stable_files", "user_data"
  std::string name;
  bool ok = false;    // removed, or there was nothing to remove
  std::string error;  // why not, when !ok; a note when ok (e.g. removed after exit)
};

struct UninstallReport {
  std::vector<UninstallStep> steps;
  bool ok() const;
  std::vector<std::string> removed() const;
  std::vector<std::string> failed() const;
  // "name: error; ..." of the failed steps.
  std::string failureText() const;
  // The same for the user: what stayed, why, and what to do.
  std::string userText() const;
};

// Every step runs even when an earlier one failed. Machine-wide steps need
// elevation: without it they are reported failed, not attempted. With wipe
// also the per-user folders of the agent.
UninstallReport RunUninstallReport(bool wipe);
// The same, as an error naming the failed steps.
[[nodiscard]] base::Status RunUninstall(bool wipe);
// The script that removes, once this process has ended, the folders it still
// holds open: rmdir alone, which never enters a link or junction.
std::string RemovalAfterExitScript(const std::vector<std::filesystem::path>& dirs);
// A file is moved into a new folder of its own beside it, whose path is
// returned; a folder is returned as it is.
[[nodiscard]] base::Result<std::filesystem::path> MoveIntoOwnFolder(const std::filesystem::path& p);
// Some machine-wide part of an installation exists (service, Program Files
// folder, installed-programs entry).
bool MachineInstallPresent();

#ifdef ORVID_TEST_BUILD
namespace testing {
// Replaces RunUninstallReport; an empty function restores it.
void SetUninstallForTesting(std::function<UninstallReport(bool)> fn);
}  // namespace testing
#endif

}  // namespace orvid::install
