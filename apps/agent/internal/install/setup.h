// The machine installation under Program Files, the hand-over to the
// installed copy, its removal, and the hidden command runners they use.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/sys/codesign.h"
#include "internal/sys/process.h"

namespace orvid::install {

// install.json in the Program Files folder.
struct Marker {
  std::string InstalledAt;  // installed_at, RFC 3339 UTC
  std::string ExePath;      // exe_path
  std::string Version;      // version, left out when empty
  bool Autostart = false;   // autostart, always written
  bool ProgramFiles = false;  // program_files, left out when false
  bool Service = false;       // service, left out when false
};
// The first of the install marker and the legacy marker that reads, parses
// and has exe_path or installed_at.
[[nodiscard]] base::Result<Marker> ReadMarker();
// An empty installed_at becomes now; program_files is always true.
[[nodiscard]] base::Status WriteMarker(const std::string& installed_at, const std::string& exe_path,
                                       const std::string& version, bool autostart, bool service);
// After an update: version markers, the install marker's version, shortcuts.
void RefreshInstalledMetadata(const std::string& version);

// An agent executable that may enter Program Files or be run by the service:
// the pinned publisher's signature, and (when version is not blank) exactly
// that file version. The result keeps the file open without write or delete
// sharing: copy it while the result lives.
[[nodiscard]] base::Result<sys::VerifiedFile> VerifyAgentExe(const std::filesystem::path& exe,
                                                           const std::string& version);
// The bytes that passed VerifyAgentExe, read again through the handle that
// has held the file since (never its name, which may lead elsewhere by now);
// refused when they are not the bytes checked.
[[nodiscard]] base::Result<std::string> ReadVerifiedBytes(const sys::VerifiedFile& held);
// Writes dest anew with those bytes and checks the copy where it landed (the
// same signature, version and bytes); dest is removed when it fails.
[[nodiscard]] base::Status WriteVerifiedCopy(const sys::VerifiedFile& held, const std::filesystem::path& dest,
                                             const std::string& version);
// Copies the running executable, once VerifyAgentExe passed for version, to
// the Program Files copy (staged as ".install" beside it, the old copy kept
// as ".old"); its path.
[[nodiscard]] base::Result<std::filesystem::path> EnsureProgramFilesCopy(const std::string& version);
// The whole installation (needs elevation).
[[nodiscard]] base::Status RunInstall(const std::string& version);
// Starts the Program Files copy with args; ErrAlreadyProgramFiles when this
// process is that copy.
[[nodiscard]] base::Status StartProgramFilesUI(const std::vector<std::string>& args);
bool IsAlreadyProgramFiles(const base::Error& err);
// Stops the other agents, waits for the instance lock, starts the installed
// copy and waits for it: true when it runs (the caller exits).
[[nodiscard]] base::Result<bool> FinishInstallHandoff();
// Deletes the agent's own files from the stable folder.
void CleanupLegacy();

// A Windows tool's command (sys::ToolCommand: its full path under the system
// folder) started hidden, waited for; "%s: %v (%s)" with the tool's name, the
// cause and the trimmed output on failure.
[[nodiscard]] base::Status runTool(sys::Command cmd);
// PowerShell with the script, hidden; "powershell timeout" when it overruns.
[[nodiscard]] base::Status runPS(const std::string& script, std::chrono::milliseconds timeout);

}  // namespace orvid::install
