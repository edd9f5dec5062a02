/*
 * Answers uninstall requests without removing anything: unless a replacement function is set,
 * RunUninstallReport returns a report in which every step has failed with the same reason. The
 * report's methods then sort those steps by their ok flag.
 */
#include "internal/install/uninstall_report.h"

#include <mutex>

namespace orvid::install {

namespace {
std::mutex g_mu;
std::function<UninstallReport(bool)> g_override;
}  // namespace

bool UninstallReport::ok() const {
  // No steps means nothing was confirmed, so an empty report is not ok.
  if (steps.empty()) return false;
  for (const auto& s : steps) {
    if (!s.ok) return false;
  }
  return true;
}

std::vector<std::string> UninstallReport::removed() const {
  std::vector<std::string> out;
  for (const auto& s : steps) {
    if (s.ok) out.push_back(s.name);
  }
  return out;
}

std::vector<std::string> UninstallReport::failed() const {
  std::vector<std::string> out;
  for (const auto& s : steps) {
    if (!s.ok) out.push_back(s.name);
  }
  return out;
}

UninstallReport RunUninstallReport(bool wipe) {
  {
    std::lock_guard lk(g_mu);
    // Runs with g_mu held, so the replacement must not call back into this function.
    if (g_override) return g_override(wipe);
  }
  UninstallReport r;
  std::vector<std::string> names = {"service", "logon_task", "shortcuts", "programs_entry", "program_files"};
  // The user_data step is listed only when wiping was asked for.
  if (wipe) names.push_back("user_data");
  for (auto& n : names) r.steps.push_back({n, false, "not available in this build"});
  return r;
}

#ifdef ORVID_TEST_BUILD
namespace testing {
void SetUninstallForTesting(std::function<UninstallReport(bool)> fn) {
  std::lock_guard lk(g_mu);
  g_override = std::move(fn);
}
}  // namespace testing
#endif

}  // namespace orvid::install
