// Where a new version goes, whether an update is due, the Program Files sync
// cooldown and the elevated relaunch of a start-up that must write Program Files.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/selfupdate/selfupdate.h"

namespace orvid::selfupdate {

struct ApplyPlan {
  std::filesystem::path TargetPath;
  std::filesystem::path LaunchPath;
  std::filesystem::path AlsoPath;
};

// Where the copies of the agent are; Current() reads the real machine, tests
// fill it by hand.
struct Layout {
  std::optional<std::filesystem::path> running;  // nullopt: the own path is unknown
  std::filesystem::path stable;                  // empty: LOCALAPPDATA unset
  std::filesystem::path program_files;           // empty: unknown
  // The installed version of the copy at a path; empty when unreadable.
  std::function<std::string(const std::filesystem::path&)> installed_version;
  static Layout Current();
};

bool samePath(const std::filesystem::path& a, const std::filesystem::path& b);

ApplyPlan PlanApply(const std::filesystem::path& running, const std::filesystem::path& stable,
                    const std::filesystem::path& program_files, bool pf_installed, bool elevated);
bool NeedsElevationForUpdate(bool pf_installed);
bool NeedsElevationForUpdate(const Layout& l, bool pf_installed);
bool programFilesHandoffNeeded(const std::filesystem::path& running, const std::filesystem::path& pf,
                               bool pf_present, const std::string& version);
bool programFilesHandoffNeeded(const Layout& l, const std::filesystem::path& running,
                               const std::filesystem::path& pf, bool pf_present, const std::string& version);

struct CheckResult {
  Manifest manifest;
  bool update = false;
};
// The manifest through http (see FetchManifest) against the running version.
[[nodiscard]] base::Result<CheckResult> Check(const net::Client& http, const std::string& api_base,
                                              const std::string& version);
bool programFilesBehind(const std::string& running_version, const std::string& manifest_version);
bool programFilesBehind(const Layout& l, const std::string& running_version, const std::string& manifest_version,
                        base::WallTime now);
std::string ProgramFilesInstallVersion();
std::string ProgramFilesInstallVersion(const Layout& l);

// The cooldown file pf_sync_cooldown.txt in the stable folder.
std::filesystem::path pfSyncCooldownPath();
bool pfSyncCooldownActive(const std::filesystem::path& file, const std::string& version, base::WallTime now);
void markPFSyncAttempt(const std::filesystem::path& file, const std::string& version, base::WallTime now);
void MarkPFSyncAttempt(const std::string& version);
void ClearPFSyncCooldown();

// A copy of the running executable for the Program Files sync, made only
// once it passed the agent's signature and version check (install::
// VerifyAgentExe with version) and read while that check holds it; written
// new as "orvid-agent-sync-<pid>-<random>.exe" in the administrators' folder
// when elevated, else in the user's temp.
[[nodiscard]] base::Result<std::filesystem::path> StageExeCopy(const std::string& source, const std::string& version);

// The check of a staged file where it will run: a downloaded release
// (newer) against its checksum and versions (VerifyRelease); a sync copy of
// the running agent against the pinned signer and exactly the running version
// (and sha256 when given).
std::function<base::Status(const std::filesystem::path&)> StagedFileCheck(bool newer, std::string sha256,
                                                                          std::string new_version,
                                                                          std::string running_version);

// An elevation that the user refused (or that could not start) for a version:
// the agent does not raise the prompt again for it on its own initiative.
// Kept in the stable folder, so a restart at the next logon remembers it.
void RememberElevationRefused(const std::string& version);
bool ElevationRefused(const std::string& version);

// The arguments of an elevated relaunch that applies an update.
std::vector<std::string> ApplyUpdateRelaunchArgs(const std::vector<std::string>& own_args);

// own_args: the process's arguments without the program name.
bool MaybeElevateForStartupUpdate(const std::string& api_base, const std::string& version, bool allowed,
                                  const std::vector<std::string>& own_args);

}  // namespace orvid::selfupdate
