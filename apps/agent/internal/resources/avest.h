// Detection of the Avest crypto software: the provider (AvCSP), the
// certificate manager (AvPCM) and the browser plug-in (AvCMXWebP), found by
// fixed paths, a walk of the vendor folders and the vendor's registry keys.
// Detection only looks; it writes nothing and keeps no state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace orvid::resources {

struct AvestInfo {
  bool OK = false;       // any component file or any vendor registry key found
  std::string Detail;    // one line for the user
  std::string CTAURL;    // where to get Avest; always filled
  std::string Version;   // = CSPVersion
  bool Outdated = false; // a found component's known version is below its minimum
  std::string Path;      // first of CSPPath, PCMPath, PluginPath, "HKLM\<key>"
  std::string CSPPath;
  std::string CSPVersion;
  bool HasCSP = false;
  std::string PCMPath;
  std::string PCMVersion;
  bool HasPCM = false;
  std::string PluginPath;
  std::string PluginVer;
  bool HasPlugin = false;
  bool FromReg = false;  // a vendor registry key exists (whether or not files were found)
};

// Search roots: ProgramFiles, ProgramFiles(x86), LOCALAPPDATA (when set), then
// "C:\Program Files" and "C:\Program Files (x86)"; trimmed, blanks and exact
// repeats dropped, first occurrence kept.
std::vector<std::string> programRoots();

// The vendor folders walked under each root.
const std::vector<std::string>& avestVendorFolders();

// (path, version) of one component: fixed paths root-major first, then the
// walk of the vendor folders; both empty when nothing was found.
std::pair<std::string, std::string> findFirstVersioned(const std::vector<std::string>& roots,
                                                       const std::vector<std::string>& rel_paths,
                                                       std::string_view fragment);
// (found, "HKLM\<key>") for the first of the vendor's keys that opens.
std::pair<bool, std::string> avestRegistryHit();
// "a.b.c.d" from the file's version resource; empty without one.
std::string fileVersionString(const std::string& path);
std::vector<long long> versionParts(std::string_view text);
// -1, 0 or 1, part by part, a missing part counting as 0.
int CompareVersion(std::string_view a, std::string_view b);

AvestInfo DetectAvest();

// Opens AvPCM for the user (detects afresh).
[[nodiscard]] base::Status OpenAvPCM();
// The shell's "open" of a file, its folder as working folder.
[[nodiscard]] base::Status shellExecuteOpen(const std::string& path);

}  // namespace orvid::resources
