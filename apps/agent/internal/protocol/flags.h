// Command-line flags: tests, strippers and the quiet-relaunch list. Every test
// but the uninstall test trims the entry and ignores case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvid::protocol {

using ArgList = std::vector<std::string>;

inline constexpr std::string_view kServiceFlag = "--service";
inline constexpr std::string_view kInstallFlag = "--install";
inline constexpr std::string_view kServiceLaunchFlag = "--service-launch";
inline constexpr std::string_view kAutostartFlag = "--autostart";
inline constexpr std::string_view kSilentFlag = "--silent";
inline constexpr std::string_view kApplyUpdateFlag = "--orvid-apply-update";

bool hasExactFlag(const ArgList& list, std::string_view flag);
bool HasServiceFlag(const ArgList& list);
bool HasInstallFlag(const ArgList& list);
bool HasServiceLaunchFlag(const ArgList& list);
// --autostart or --silent.
bool HasAutostartFlag(const ArgList& list);
bool HasApplyUpdateFlag(const ArgList& list);
// "--uninstall", "/uninstall" or "-uninstall", exact bytes.
bool hasUninstallFlag(const ArgList& list);

// Without --service, --service-launch and --install; other entries keep their
// order and text.
ArgList StripServiceFlags(const ArgList& list);
ArgList StripApplyUpdateFlag(const ArgList& list);

// "--autostart" followed by the list without blank entries and without
// --autostart / --silent.
ArgList WithQuietRelaunchFlags(const ArgList& list);

// A show link, or an orvid: text that is not an obsolete claim link.
bool HasProtocolArgs(const ArgList& list);

}  // namespace orvid::protocol
