// The three places besides the service where an installation registers the
// agent with Windows: shortcuts (desktop and Start menu), the logon task
// "OrvidAgent", and the installed-programs entry
// HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\OrvidAgent.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvid::install {

inline constexpr const char* kTaskName = "OrvidAgent";
inline constexpr const char* kShortcutName = "Orvid Agent.lnk";
inline constexpr const char* kIconName = "orvid-agent.ico";
inline constexpr const char* kARPKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OrvidAgent";

// Writes the icon beside exe and creates or replaces both shortcuts through
// PowerShell; failures are silent.
void CreateShortcuts(const std::filesystem::path& exe);
// Deletes both shortcuts and the icon beside the Program Files copy.
void removeShortcuts();
// The two shortcut files (desktop, Start-menu programs); empty when unknown.
std::filesystem::path DesktopShortcutPath();
std::filesystem::path StartMenuShortcutPath();

// Replaces the logon task: from the task definition, else the schtasks
// command-line form with highest rights. The error of the last schtasks run.
[[nodiscard]] base::Status RegisterAutostartTask(const std::filesystem::path& exe);
bool AutostartTaskExists();
void deleteAutostartTask();
// The task definition's text (before encoding) for exe.
std::string BuildTaskXML(const std::filesystem::path& exe);

[[nodiscard]] base::Status RegisterARP(const std::filesystem::path& exe, const std::string& version);
bool ARPRegistered();
void UnregisterARP();
// "Orvid (" + the public web domain + ")".
std::string ARPPublisher();

// & < > " as entities, in one pass.
std::string xmlEscape(std::string_view text);
// FF FE, then the text as UTF-16 little-endian (surrogate pairs beyond the BMP).
std::string utf16LEBOM(std::string_view utf8);
// In single quotes, inner single quotes doubled.
std::string psQuote(std::string_view text);

// The application icon the program carries (empty when it carries none).
std::string_view IconData();

}  // namespace orvid::install
