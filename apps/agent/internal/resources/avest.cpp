/*
 * Detects three Avest components, the crypto provider, the certificate manager and the web plugin,
 * and sums them up in one AvestInfo. For each, findFirstVersioned tries the known paths under the
 * program folders and then searches the vendor folders by name. A registry key serves as further
 * evidence that something is installed, but gives neither file nor version. Apart from constant
 * tables nothing is kept between calls, so OpenAvPCM detects anew before it starts the manager.
 */
#include "internal/resources/avest.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/resources/dir_entries.h"
#include "internal/resources/catalog.h"
#include "internal/sys/env.h"
#include "internal/sys/file_version.h"
#include "internal/sys/registry.h"
#include "internal/sys/shell.h"
#include "internal/sys/syserr.h"

namespace orvid::resources {

namespace fs = std::filesystem;

namespace {

// The paths are relative to a program folder and tried in order. The fragment is matched against
// lower-cased file names in the fallback search, and a version below the minimum marks the
// component as outdated.
struct Component {
  std::vector<std::string> paths;
  const char* fragment;
  const char* minimum;
};

const Component& Provider() {
  static const Component c{{"Avest\\AvCSP\\AvCSP.dll", "Avest\\AvCSPBel\\AvCSP.dll", "Avest\\AvCSPBign\\AvCSP.dll",
                            "Avest Crypto Provider\\AvCSP.dll", "Avest\\AvCSPBel\\AvCSPBel.dll",
                            "Avest\\AvCSPBign\\AvCSPBign.dll"},
                           "avcsp",
                           "6.3.0.813"};
  return c;
}
const Component& Manager() {
  static const Component c{{"Avest\\AvPCM\\AvPCM.exe", "Avest\\AvPCM_nces\\AvPCM.exe", "Avest\\AvPCM_nces\\AvPCM_nces.exe",
                            "Avest\\AvPCM_nces\\AvPCMBel.exe"},
                           "avpcm",
                           "5.0.3"};
  return c;
}
const Component& Plugin() {
  static const Component c{{"Avest\\AvCMXWebP\\AvCMXWebP.dll", "Avest\\AvCMXWebP\\npAvCMXWebP.dll"}, "avcmx", "1.1.10"};
  return c;
}

// Both forms are listed because the lookup forces the 64-bit view, where the keys of 32-bit
// programs appear under WOW6432Node.
const char* const kAvestKeys[] = {
    "SOFTWARE\\Avest",           "SOFTWARE\\WOW6432Node\\Avest",           "SOFTWARE\\Avest\\AvCSP",
    "SOFTWARE\\WOW6432Node\\Avest\\AvCSP",    "SOFTWARE\\Avest\\AvCSPBel",   "SOFTWARE\\WOW6432Node\\Avest\\AvCSPBel",
    "SOFTWARE\\Avest\\AvCSPBign", "SOFTWARE\\WOW6432Node\\Avest\\AvCSPBign", "SOFTWARE\\Avest\\AvPCM",
    "SOFTWARE\\WOW6432Node\\Avest\\AvPCM",    "SOFTWARE\\Avest\\AvPCM_nces", "SOFTWARE\\WOW6432Node\\Avest\\AvPCM_nces",
};

// A Windows path ("C:\Program Files" + "Avest\AvCSP\AvCSP.dll") for the file system.
fs::path Join(const std::string& root, const std::string& rel) {
  fs::path p = base::U8Path(root);
  // Split at the backslash so that the parts also join correctly where that is not a path
  // separator.
  for (const auto& part : base::Split(rel, "\\")) {
    if (!part.empty()) p /= base::U8Path(part);
  }
  return p;
}

bool IsFile(const fs::path& p) {
  // With the error code a path that cannot be queried counts as no file instead of throwing.
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// Walks a tree, entries of each folder by byte order of their names; the first
// matching file is kept, the walk still runs to its end.
void Walk(const fs::path& dir, const std::string& frag, std::string& found) {
  for (const auto& e : SortedDirEntries(dir)) {
    std::error_code sec;
    const bool isDir = e.is_directory(sec);
    if (sec) continue;
    if (isDir) {
      // Links to folders are not entered, since one pointing back up the tree would make the walk
      // endless.
      if (!e.is_symlink(sec)) Walk(e.path(), frag, found);
      continue;
    }
    if (!found.empty()) continue;
    const std::string name = base::ToLower(base::PathU8(e.path().filename()));
    // For the fragment "avcsp", "AvCSPBel.dll" matches in any case of letters, while "avcsp.ini"
    // does not.
    if (base::Contains(name, frag) && (base::EndsWith(name, ".dll") || base::EndsWith(name, ".exe"))) {
      found = base::PathU8(e.path());
    }
  }
}

}  // namespace

// The environment comes first and the fixed paths serve as a fallback. Duplicates are dropped by
// exact text and keep their first place: with ProgramFiles set to "C:\Program Files", the fixed
// entry of that name is not added again.
std::vector<std::string> programRoots() {
  std::vector<std::string> raw;
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
    if (auto v = sys::GetEnv(var); v && !v->empty()) raw.push_back(*v);
  }
  raw.push_back("C:\\Program Files");
  raw.push_back("C:\\Program Files (x86)");
  std::vector<std::string> out;
  for (const auto& r : raw) {
    std::string t(base::TrimSpace(r));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

const std::vector<std::string>& avestVendorFolders() {
  static const std::vector<std::string> v{"Avest", "Avest for NCES", "Авест"};
  return v;
}

// All listed paths are tried under one root before the next root, so the order of the roots
// outweighs that of the paths. The slower walk starts only when no listed path exists under any
// root. The version may be empty although a file was found; two empty strings mean that nothing
// was found.
std::pair<std::string, std::string> findFirstVersioned(const std::vector<std::string>& roots,
                                                       const std::vector<std::string>& rel_paths,
                                                       std::string_view fragment) {
  for (const auto& root : roots) {
    for (const auto& rel : rel_paths) {
      fs::path p = Join(root, rel);
      if (IsFile(p)) {
        std::string path = base::PathU8(p);
        return {path, fileVersionString(path)};
      }
    }
  }
  const std::string frag = base::ToLower(fragment);
  for (const auto& root : roots) {
    for (const auto& vendor : avestVendorFolders()) {
      std::string found;
      Walk(Join(root, vendor), frag, found);
      if (!found.empty()) return {found, fileVersionString(found)};
    }
  }
  return {};
}

std::pair<bool, std::string> avestRegistryHit() {
  // Existence is enough and the first key in table order is reported.
  for (const char* key : kAvestKeys) {
    if (sys::registry::KeyExists({sys::registry::Hive::LocalMachine, key, sys::registry::View::Force64})) {
      return {true, std::string("HKLM\\") + key};
    }
  }
  return {false, ""};
}

std::string fileVersionString(const std::string& path) { return sys::FileVersion(base::U8Path(path)); }

// Splits at dots, commas and blanks, a run of them counting as one, and reads the leading digits
// of each part: "6, 3, 0, 813" gives 6, 3, 0, 813, "5.0.3b" gives 5, 0, 3, and a part without
// leading digits gives 0.
std::vector<long long> versionParts(std::string_view text) {
  std::vector<long long> out;
  std::string_view s = base::TrimSpace(text);
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == '.' || s[i] == ',' || s[i] == ' ')) ++i;
    if (i >= s.size()) break;
    std::size_t j = i;
    while (j < s.size() && s[j] != '.' && s[j] != ',' && s[j] != ' ') ++j;
    long long v = 0;
    for (std::size_t k = i; k < j && s[k] >= '0' && s[k] <= '9'; ++k) {
      // Digits are ignored once the value reaches 100000000000, so it stays below ten times that
      // and cannot overflow.
      if (v < 100000000000LL) v = v * 10 + (s[k] - '0');
    }
    out.push_back(v);
    i = j;
  }
  return out;
}

int CompareVersion(std::string_view a, std::string_view b) {
  auto pa = versionParts(a), pb = versionParts(b);
  const std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Parts compare as numbers and absent ones count as 0: "1.1.9" is below "1.1.10", and "5.0"
    // equals "5.0.0".
    long long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

AvestInfo DetectAvest() {
  AvestInfo a;
  a.CTAURL = "https://" + hosts::CCDownload() + "/programs/avest";
  const auto roots = programRoots();
  std::tie(a.CSPPath, a.CSPVersion) = findFirstVersioned(roots, Provider().paths, Provider().fragment);
  std::tie(a.PCMPath, a.PCMVersion) = findFirstVersioned(roots, Manager().paths, Manager().fragment);
  std::tie(a.PluginPath, a.PluginVer) = findFirstVersioned(roots, Plugin().paths, Plugin().fragment);
  a.HasCSP = !a.CSPPath.empty();
  a.HasPCM = !a.PCMPath.empty();
  a.HasPlugin = !a.PluginPath.empty();
  auto [reg, key] = avestRegistryHit();
  a.FromReg = reg;
  a.OK = a.HasCSP || a.HasPCM || a.HasPlugin || a.FromReg;
  if (!a.OK) {
    a = AvestInfo{};
    a.CTAURL = "https://" + hosts::CCDownload() + "/programs/avest";
    a.Detail = "not found";
    return a;
  }
  // The first non-empty entry wins. When just the registry matched, Path holds a key name such as
  // "HKLM\SOFTWARE\Avest" and not a file, so it must not be opened as one.
  for (const std::string* p : {&a.CSPPath, &a.PCMPath, &a.PluginPath, &key}) {
    if (!p->empty()) {
      a.Path = *p;
      break;
    }
  }
  // Stays empty when no provider file was found, even if the manager or the plugin has a version.
  a.Version = a.CSPVersion;
  auto ver = [](const std::string& v) { return v.empty() ? std::string("?") : v; };
  std::vector<std::string> parts;
  if (a.HasCSP) {
    parts.push_back("CSP " + ver(a.CSPVersion));
  } else if (a.FromReg) {
    parts.push_back("CSP (реестр)");
  }
  if (a.HasPCM) parts.push_back("PCM " + ver(a.PCMVersion));
  if (a.HasPlugin) parts.push_back("plugin " + ver(a.PluginVer));
  a.Detail = base::Join(parts, " · ");
  auto old = [](bool has, const std::string& v, const char* min) {
    return has && !v.empty() && CompareVersion(v, min) < 0;
  };
  a.Outdated = old(a.HasCSP, a.CSPVersion, Provider().minimum) || old(a.HasPCM, a.PCMVersion, Manager().minimum) ||
               old(a.HasPlugin, a.PluginVer, Plugin().minimum);
  if (a.Outdated) a.Detail += " · мануал CSP 6.3.0.813";
  return a;
}

base::Status OpenAvPCM() {
  AvestInfo a = DetectAvest();
  if (a.PCMPath.empty()) return base::Fail("AvPCM не найден — установите комплект Авест");
  return shellExecuteOpen(a.PCMPath);
}

base::Status shellExecuteOpen(const std::string& path) {
  // A C string ends at the first NUL, so the system would see a shortened path and could open
  // something else.
  if (path.find('\0') != std::string::npos) return base::Fail("shellExecuteOpen: path holds a NUL character");
  sys::ShellRequest req;
  req.verb = "open";
  req.file = path;
  // Starts the program in its own folder instead of the agent's current one.
  req.workdir = base::U8Path(path).parent_path();
  req.show = 1;
  const int code = sys::ShellRunCode(req);
  // ShellExecute reports success with a value above 32; values up to 32 are error codes, which are
  // translated for the message.
  if (code > 32) return base::Ok();
  return base::Fail(fmt::format("ShellExecute={} ({})", code, sys::SystemErrorText(sys::ShellCodeLastError(code))));
}

}  // namespace orvid::resources
