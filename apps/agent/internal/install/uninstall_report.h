// The removal with a per-step outcome, so that a remote uninstall can tell
// what was removed and what was left behind.
//
// Minimal stand-in until the installation subsystem lands: no step can be
// carried out by this build, and each says so. Replace the body of
// RunUninstallReport when that subsystem is built.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvid::install {

struct UninstallStep {
  std::string name;   // "service", "logon_task", "shortcuts", "programs_entry", "program_files", "user_data"
  bool ok = false;    // removed, or there was nothing to remove
  std::string error;  // why not, when !ok
};

struct UninstallReport {
  std::vector<UninstallStep> steps;
  bool ok() const;
  std::vector<std::string> removed() const;
  std::vector<std::string> failed() const;
};

// The steps of RunUninstall in order; with wipe also the per-user data.
UninstallReport RunUninstallReport(bool wipe);

#ifdef ORVID_TEST_BUILD
namespace testing {
// Replaces RunUninstallReport; an empty function restores it.
void SetUninstallForTesting(std::function<UninstallReport(bool)> fn);
}  // namespace testing
#endif

}  // namespace orvid::install
