// Installation: the per-user stable copy, the Program Files copy and the
// agent processes that run from them.
//
// Minimal stand-in until the installation and self-update subsystem lands:
// the path helpers, markers and process checks are real; installing,
// uninstalling and the stable-copy hand-off do nothing yet. Replace this
// package's sources when that subsystem is built.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace orvid::install {

inline constexpr const char* kExeName = "orvid-agent.exe";
inline constexpr const char* kFolderName = "Orvid";
// A stable copy below this size is taken for damaged.
inline constexpr std::uint64_t kMinStableSize = 10'000'000;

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

// Start-up hand-off to the stable or Program Files copy: (handled, silent).
std::pair<bool, bool> PreferStableMigrate(const std::string& version, const std::vector<std::string>& args);
[[nodiscard]] base::Status RunInstall(const std::string& version);
// (handed off, error).
[[nodiscard]] base::Result<bool> FinishInstallHandoff();
[[nodiscard]] base::Status RunUninstall(bool wipe);
[[nodiscard]] base::Status RegisterAutostartTask(const std::filesystem::path& exe);
[[nodiscard]] base::Status RegisterARP(const std::filesystem::path& exe, const std::string& version);

bool IsInstalled();
bool IsPortableLaunch();
// The Program Files copy when it exists, else the stable copy.
std::filesystem::path InstalledExePath();
Status CurrentStatus(bool elevated);

// %LOCALAPPDATA%\Orvid\orvid-agent.exe; empty when LOCALAPPDATA is unset.
std::filesystem::path StableExePath();
// The Program Files copy's path (whether or not it exists); empty when unknown.
std::filesystem::path ProgramFilesExePath();
// The running executable, symbolic links resolved.
[[nodiscard]] base::Result<std::filesystem::path> ExePath();
bool TryHealCorruptStable();
void CleanupOld();
void WriteVersionMarker(const std::string& version);
// (count, error).
[[nodiscard]] base::Result<int> KillOtherInstances();
bool OurAgentProcessAlive();
void UserAlert(const std::string& title, const std::string& text);

}  // namespace orvid::install
