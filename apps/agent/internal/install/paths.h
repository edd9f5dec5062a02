// Where the agent's copies live and what they hold: the per-user stable copy
// (%LOCALAPPDATA%\Orvid\orvid-agent.exe), the Program Files copy
// (%ProgramFiles%\Orvid\orvid-agent.exe), their sibling files and their
// version markers.
//
// Sibling files take a suffix behind the copy's full name (WithSuffix):
// ".migrate" a stable copy being staged, ".install" a Program Files copy being
// staged, ".new" a downloaded update, ".old" the copy replaced last, ".broken"
// a stable copy that did not stay up, ".corrupt" one set aside by the repair,
// ".bak" a backup of older versions.
//
// A location built on an unknown folder is empty; callers do nothing then.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "internal/base/error.h"

namespace orvid::install {

inline constexpr const char* kExeName = "orvid-agent.exe";
inline constexpr const char* kFolderName = "Orvid";
inline constexpr const char* kVersionMarkerName = "agent.version";
inline constexpr const char* kInstallMarkerName = "install.json";
inline constexpr const char* kDeployLockName = "deploy.lock";

// An agent executable smaller than this is taken for damaged. The real value
// (10,000,000 bytes: the exe carries the remote-desktop payload) is a build
// setting; test builds, whose payload is a small fake, use a smaller one.
extern const std::uint64_t kMinStableSize;
// Two executables whose sizes differ by more than this are different builds.
inline constexpr std::uint64_t kBuildSizeDifference = 524'288;

// The running executable, symbolic links resolved.
[[nodiscard]] base::Result<std::filesystem::path> ExePath();
// The running executable as the process reports it, made absolute, links kept.
[[nodiscard]] base::Result<std::filesystem::path> RunningExeAbs();

// %LOCALAPPDATA%\Orvid; empty when LOCALAPPDATA is unset or blank.
std::filesystem::path StableInstallDir();
// <stable folder>\orvid-agent.exe.
std::filesystem::path StableExePath();
// <stable folder>\agent.version.
std::filesystem::path VersionMarkerPath();
// <stable folder>\deploy.lock.
std::filesystem::path DeployLockPath();
// %ProgramFiles%\Orvid ("C:\Program Files" when ProgramFiles is unset).
std::filesystem::path ProgramFilesDir();
// <Program Files folder>\orvid-agent.exe (whether or not it exists).
std::filesystem::path ProgramFilesExePath();
// <Program Files folder>\install.json.
std::filesystem::path MarkerPath();
// <stable folder>\install.json, left by older versions (read only).
std::filesystem::path legacyMarkerPath();
// The Program Files copy when it exists, else the stable copy.
std::filesystem::path InstalledExePath();

// p with suffix appended to its full name ("x.exe" -> "x.exe.old"); empty for empty p.
std::filesystem::path WithSuffix(const std::filesystem::path& p, const char* suffix);

// Both non-empty and equal once cleaned and lower-cased.
bool samePath(const std::filesystem::path& a, const std::filesystem::path& b);
// Cleaned, '/' as '\', compared with Unicode case folding (empty paths are
// equal only to each other).
bool equalFold(const std::filesystem::path& a, const std::filesystem::path& b);
// Missing, or smaller than kMinStableSize.
bool exeTooSmallForProduction(const std::filesystem::path& path);
// Both exist and their sizes differ by more than kBuildSizeDifference.
bool stableBinaryDiffers(const std::filesystem::path& a, const std::filesystem::path& b);
// Lies in a build or download tree of the development machine.
bool isBuildArtifactPath(const std::filesystem::path& path);
bool IsRegularFile(const std::filesystem::path& path);

// Opens the source, creates or truncates the destination (mode 0755), copies
// every byte; the copy's error, else the close error.
[[nodiscard]] base::Status copyFile(const std::filesystem::path& from, const std::filesystem::path& to);

// The deploy lock (written only by outside deployment scripts) is active while
// it is at most 15 minutes old; testing an older one deletes it.
bool DeployLockActive();

// agent.version: the trimmed version and a line feed (0644); nothing for a
// blank version.
void WriteVersionMarker(const std::string& version);
// agent.version beside the Program Files copy, only when that folder exists.
void WriteProgramFilesVersionMarker(const std::string& version);
// The stable marker, trimmed; "" when missing or unreadable.
std::string ReadVersionMarker();
// The version of the copy at exe: the lower of its marker (agent.version,
// else install.json's "version", beside it) and its file version resource;
// the marker's when equal or the file version is unreadable. An empty exe
// reads the stable marker.
std::string ReadInstalledAgentVersion(const std::filesystem::path& exe);
// The copy's file version "major.minor.build", or "".
std::string peProductVersion(const std::filesystem::path& exe);
std::string chooseInstalledVersion(const std::string& marker, const std::string& file);
// "version" of an install.json, trimmed; "" when missing, empty or invalid.
std::string readInstallJSONVersion(const std::filesystem::path& path);
// The whole file trimmed of white space; "" when unreadable.
std::string readTrimmedFile(const std::filesystem::path& path);

// Deletes <running exe>.old and <running exe>.bak, errors ignored.
void CleanupOld();

}  // namespace orvid::install
