/*
 * Derives the places of the agent's copies from environment variables, compares paths, and reads
 * and writes the version markers beside the copies. The folder functions ask for the environment
 * on each call, and the file names are built on top of them, so an unknown per-user folder travels
 * on as an empty path. Reading a version starts with the marker text and ends in
 * chooseInstalledVersion, which weighs it against the executable's own version. Marker writes and
 * cleanup drop their errors, while copyFile and the executable lookups return theirs.
 */
#include "internal/install/paths.h"

#include <chrono>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "internal/agentlog/agentlog.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/base/winpath.h"
#include "internal/sys/env.h"
#include "internal/sys/file_version.h"
#include "internal/sys/files.h"
#include "internal/sys/process.h"
#include "internal/semver/semver.h"
#include "orvid_build_config.h"

namespace orvid::install {

namespace fs = std::filesystem;

const std::uint64_t kMinStableSize = build::kStableMinSize;

namespace {

// Unset and blank variables both give an empty path; white space around a value is cut off.
fs::path EnvFolder(const char* name) {
  auto v = sys::GetEnv(name);
  if (!v) return {};
  std::string_view t = base::TrimSpace(*v);
  if (t.empty()) return {};
  return base::U8Path(std::string(t));
}

// For comparison only: lower-casing loses the spelling of the path.
std::string Key(const fs::path& p) { return base::ToLower(base::WinClean(base::PathU8(p))); }

}  // namespace

base::Result<fs::path> ExePath() {
  auto p = sys::ExecutablePath();
  if (!p) return base::FailWrap("executable path", p.error());
  std::error_code ec;
  fs::path resolved = fs::canonical(*p, ec);
  // canonical needs an existing path; when it fails, the unresolved path is still a usable answer.
  if (ec || resolved.empty()) return *p;
  return resolved;
}

base::Result<fs::path> RunningExeAbs() {
  auto p = sys::ExecutablePath();
  if (!p) return base::FailWrap("executable path", p.error());
  std::error_code ec;
  fs::path abs = fs::absolute(*p, ec);
  return ec ? *p : abs;
}

fs::path StableInstallDir() {
  fs::path local = EnvFolder("LOCALAPPDATA");
  // Without the test, an empty folder joined with the name would give a relative path, resolved
  // against the current directory.
  return local.empty() ? fs::path() : local / kFolderName;
}

fs::path StableExePath() {
  fs::path d = StableInstallDir();
  return d.empty() ? d : d / kExeName;
}

fs::path VersionMarkerPath() {
  fs::path d = StableInstallDir();
  return d.empty() ? d : d / kVersionMarkerName;
}

fs::path DeployLockPath() {
  fs::path d = StableInstallDir();
  return d.empty() ? d : d / kDeployLockName;
}

fs::path ProgramFilesDir() {
  fs::path root = EnvFolder("ProgramFiles");
  // Because of this fallback the Program Files paths are never empty, unlike the per-user ones.
  if (root.empty()) root = base::U8Path("C:\\Program Files");
  return root / kFolderName;
}

fs::path ProgramFilesExePath() { return ProgramFilesDir() / kExeName; }
fs::path MarkerPath() { return ProgramFilesDir() / kInstallMarkerName; }

fs::path legacyMarkerPath() {
  fs::path d = StableInstallDir();
  return d.empty() ? d : d / kInstallMarkerName;
}

fs::path InstalledExePath() {
  fs::path pf = ProgramFilesExePath();
  if (IsRegularFile(pf)) return pf;
  // Returned without a check: the file may be missing, and the path is empty when the per-user
  // folder is unknown.
  return StableExePath();
}

fs::path WithSuffix(const fs::path& p, const char* suffix) {
  if (p.empty()) return {};
  // Appended as text, since the path operator / would add a new component. An empty p would
  // otherwise become a bare ".old".
  return base::U8Path(base::PathU8(p) + suffix);
}

bool samePath(const fs::path& a, const fs::path& b) {
  // Two unknown locations do not count as the same place.
  if (a.empty() || b.empty()) return false;
  return Key(a) == Key(b);
}

bool equalFold(const fs::path& a, const fs::path& b) {
  return base::WinEqualFold(base::WinClean(base::PathU8(a)), base::WinClean(base::PathU8(b)));
}

bool IsRegularFile(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

bool exeTooSmallForProduction(const fs::path& path) {
  if (path.empty()) return true;
  auto size = sys::FileSize(path);
  // An unreadable size counts as too small; a file of exactly kMinStableSize passes.
  return !size || *size < kMinStableSize;
}

bool stableBinaryDiffers(const fs::path& a, const fs::path& b) {
  auto sa = sys::FileSize(a);
  auto sb = sys::FileSize(b);
  // Without both sizes nothing can be said, so the answer is "not different".
  if (!sa || !sb) return false;
  // The smaller is taken from the larger because unsigned subtraction would wrap. Sizes 10,000,000
  // and 10,524,288 differ by exactly 524,288 and count as the same build; one more byte makes them
  // different.
  std::uint64_t d = *sa > *sb ? *sa - *sb : *sb - *sa;
  return d > kBuildSizeDifference;
}

bool isBuildArtifactPath(const fs::path& path) {
  if (path.empty()) return false;
  std::string k = Key(path);
  // Matched against the cleaned, lower-case key, so new fragments must be lower case with
  // backslashes. The separators at both ends keep a folder such as "mybuild\bin" from matching.
  for (const char* frag : {"\\build\\bin\\", "\\apps\\agent\\build\\", "\\static\\downloads\\",
                           "\\kestrelworks\\apps\\web\\static\\downloads\\", "\\kestrelworks\\apps\\agent\\build\\"}) {
    if (base::Contains(k, frag)) return true;
  }
  return false;
}

base::Status copyFile(const fs::path& from, const fs::path& to) {
  // The source is opened first, so a missing one leaves an existing destination untouched. A later
  // failure can leave a partial destination behind.
  std::ifstream in(from, std::ios::binary);
  if (!in) return base::Fail("open " + base::PathU8(from) + ": cannot read");
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out) return base::Fail("create " + base::PathU8(to) + ": cannot write");
  out << in.rdbuf();
  if (!in.good() && !in.eof()) return base::Fail("copy " + base::PathU8(from) + ": read failed");
  out.close();
  // close flushes what is still buffered, so a write error may show up only here.
  if (!out) return base::Fail("close " + base::PathU8(to) + ": write failed");
  (void)sys::SetMode(to, 0755);
  return base::Ok();
}

bool DeployLockActive() {
  fs::path lock = DeployLockPath();
  if (lock.empty()) return false;
  std::error_code ec;
  auto mtime = fs::last_write_time(lock, ec);
  if (ec) return false;
  // The file clock may count from another epoch, so the time is converted before it is compared
  // with the system clock.
  auto modified = std::chrono::file_clock::to_sys(mtime);
  // A lock 14 minutes old is active, one of 16 minutes is deleted below. A time in the future
  // gives a negative age and counts as active.
  if (std::chrono::system_clock::now() - modified <= std::chrono::minutes(15)) return true;
  (void)sys::Remove(lock);
  return false;
}

namespace {
void WriteMarkerAt(const fs::path& file, const std::string& version) {
  std::string v(base::TrimSpace(version));
  // A blank version leaves an existing marker as it is.
  if (v.empty() || file.empty()) return;
  // A new file renamed over the old name: a link planted there is replaced,
  // never written through.
  (void)sys::WriteFileAtomic(file, v + "\n", 0644);
}
}  // namespace

void WriteVersionMarker(const std::string& version) {
  fs::path m = VersionMarkerPath();
  // Tested before the folder is created, so a blank version does not leave an empty folder behind.
  if (m.empty() || base::TrimSpace(version).empty()) return;
  if (!sys::CreateDirs(m.parent_path(), 0755)) return;
  WriteMarkerAt(m, version);
}

void WriteProgramFilesVersionMarker(const std::string& version) {
  fs::path dir = ProgramFilesDir();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  WriteMarkerAt(dir / kVersionMarkerName, version);
}

std::string readTrimmedFile(const fs::path& path) {
  if (path.empty()) return {};
  auto data = sys::ReadFileCapped(path);
  if (!data) {
    // A file over the size cap is logged; other read failures, such as a missing marker, stay
    // silent.
    if (data.error().Is(base::kTooLarge)) agentlog::DroppedFile(path, agentlog::ReadFailureWhy(data.error()));
    return {};
  }
  return std::string(base::TrimSpace(*data));
}

std::string ReadVersionMarker() { return readTrimmedFile(VersionMarkerPath()); }

std::string readInstallJSONVersion(const fs::path& path) {
  auto data = sys::ReadFileCapped(path);
  if (!data) {
    if (data.error().Is(base::kTooLarge)) agentlog::DroppedFile(path, agentlog::ReadFailureWhy(data.error()));
    return {};
  }
  if (base::TrimSpace(*data).empty()) {
    agentlog::DroppedFile(path, "empty marker");
    return {};
  }
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next test
  // catches together with valid JSON that is not an object.
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    agentlog::DroppedFile(path, "invalid marker");
    return {};
  }
  auto it = j.find("version");
  // Checked before get, which throws on a value that is not a string.
  if (it == j.end() || !it->is_string()) return {};
  return std::string(base::TrimSpace(it->get<std::string>()));
}

std::string peProductVersion(const fs::path& exe) { return sys::FileVersionString(exe); }

std::string chooseInstalledVersion(const std::string& marker_in, const std::string& file_in) {
  std::string marker(base::TrimSpace(marker_in)), file(base::TrimSpace(file_in));
  if (file.empty()) return marker;
  if (marker.empty()) return file;
  // The lower version wins, so a marker cannot make a copy look newer than its executable: marker
  // 0.8.90 with file 0.8.87 gives 0.8.87. On a tie the marker's text is returned.
  return semver::CompareSemver(file, marker) < 0 ? file : marker;
}

std::string ReadInstalledAgentVersion(const fs::path& exe) {
  if (exe.empty()) return ReadVersionMarker();
  fs::path dir = exe.parent_path();
  std::string marker = readTrimmedFile(dir / kVersionMarkerName);
  // install.json is consulted when agent.version is missing or blank, not when the two disagree.
  if (marker.empty()) marker = readInstallJSONVersion(dir / kInstallMarkerName);
  return chooseInstalledVersion(marker, peProductVersion(exe));
}

void CleanupOld() {
  // Links are resolved here, so the leftovers removed are those beside the real file, not beside a
  // link to it.
  auto exe = ExePath();
  if (!exe) return;
  (void)sys::Remove(WithSuffix(*exe, ".old"));
  (void)sys::Remove(WithSuffix(*exe, ".bak"));
}

}  // namespace orvid::install
