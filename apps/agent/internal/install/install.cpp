// Minimal stand-in until the installation and self-update subsystem lands.
#include "internal/install/install.h"

#include <chrono>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/base/winpath.h"
#include "internal/sys/env.h"
#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"
#include "internal/sys/messagebox.h"
#include "internal/sys/process.h"

namespace orvid::install {

namespace fs = std::filesystem;

// Works out where the agent's executables live, tells which copy is running, and finds other agent
// processes. The path helpers give the stable copy under LOCALAPPDATA, the Program Files copy and
// the running file, with an empty path meaning that a location is unavailable. Folded path
// comparison against these locations yields the install and portable answers, which CurrentStatus
// gathers into the record serialized here. The same locations, with their suffixed siblings, form
// the image list that KillOtherInstances and OurAgentProcessAlive match against the process list.
void to_json(nlohmann::json& j, const Status& s) {
  j = nlohmann::json::object();
  j["portable"] = s.Portable;
  j["installed"] = s.Installed;
  j["elevated"] = s.Elevated;
  j["autostart_ok"] = s.AutostartOK;
  j["service_ok"] = s.ServiceOK;
  j["service_running"] = s.ServiceRunning;
  j["from_program_files"] = s.FromProgramFiles;
  j["needs_install_cta"] = s.NeedsInstallCTA;
  j["in_programs_list"] = s.InARP;
  // Empty strings leave their key out of the object, so a reader must take a missing key as empty;
  // the flags above are written even when false.
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  text("stable_path", s.StablePath);
  text("running_path", s.RunningPath);
  text("mode_title", s.ModeTitle);
  text("mode_detail", s.ModeDetail);
  text("mode_level", s.ModeLevel);
  text("message", s.Message);
}

std::pair<bool, bool> PreferStableMigrate(const std::string&, const std::vector<std::string>&) {
  // No stable copy management yet: the caller always continues the start itself.
  return {false, false};
}

base::Status RunInstall(const std::string&) {
  return base::Fail("установка в Program Files пока недоступна в этой сборке");
}

base::Result<bool> FinishInstallHandoff() { return false; }

base::Status RunUninstall(bool) { return base::Ok(); }

base::Status RegisterAutostartTask(const fs::path&) {
  return base::Fail("autostart task: not available in this build");
}

base::Status RegisterARP(const fs::path&, const std::string&) {
  return base::Fail("ARP registry: not available in this build");
}

fs::path StableExePath() {
  auto local = sys::GetEnv("LOCALAPPDATA");
  // Without this check a blank variable would give a relative path, resolved against the current
  // directory.
  if (!local || base::TrimSpace(*local).empty()) return {};
  return base::U8Path(std::string(base::TrimSpace(*local))) / kFolderName / kExeName;
}

fs::path ProgramFilesExePath() {
  auto pf = sys::KnownFolderPath(sys::KnownFolder::ProgramFiles);
  if (!pf || pf->empty()) return {};
  return *pf / kFolderName / kExeName;
}

// Only a failed query for the executable's path is an error. When the path cannot be
// canonicalized, the unresolved one is returned instead.
base::Result<fs::path> ExePath() {
  auto p = sys::ExecutablePath();
  if (!p) return base::FailWrap("executable path", p.error());
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(*p, ec);
  if (ec || resolved.empty()) return *p;
  return resolved;
}

namespace {

// An empty path matches nothing, not even another empty one, so two unavailable locations never
// count as the same file.
bool SamePath(const fs::path& a, const fs::path& b) {
  if (a.empty() || b.empty()) return false;
  return base::WinEqualFold(base::WinClean(base::PathU8(a)), base::WinClean(base::PathU8(b)));
}

bool IsFile(const fs::path& p) {
  // The error_code overload turns a failed file query into false instead of an exception.
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

// Appends to the whole name, so "orvid-agent.exe" becomes "orvid-agent.exe.old" and keeps its
// ".exe". An empty path stays empty rather than becoming a bare ".old".
fs::path WithSuffix(const fs::path& p, const char* suffix) {
  if (p.empty()) return {};
  return base::U8Path(base::PathU8(p) + suffix);
}

// Images that count as this agent: the running executable and its ".old"
// sibling, the stable and Program Files copies with their ".old"/".new".
std::vector<fs::path> AgentImages() {
  std::vector<fs::path> out;
  // The running file may also be the stable or Program Files copy and then appears twice; the list
  // is only searched, so duplicates do no harm.
  if (auto exe = ExePath()) {
    out.push_back(*exe);
    out.push_back(WithSuffix(*exe, ".old"));
  }
  for (const fs::path& p : {StableExePath(), ProgramFilesExePath()}) {
    if (p.empty()) continue;
    out.push_back(p);
    out.push_back(WithSuffix(p, ".old"));
    out.push_back(WithSuffix(p, ".new"));
  }
  return out;
}

bool IsAgentImage(const std::vector<fs::path>& images, const std::string& image) {
  if (image.empty()) return false;
  fs::path ip = base::U8Path(image);
  for (const auto& p : images) {
    if (SamePath(p, ip)) return true;
  }
  return false;
}

// "--service" is also the start of "--service-launch", hence the second test: "--service" gives
// true, "--autostart --service-launch" gives false, and so does a line holding both. Case is
// ignored.
bool IsServiceCommandLine(const std::string& cl) {
  std::string lower = base::ToLower(cl);
  return base::Contains(lower, "--service") && !base::Contains(lower, "--service-launch");
}

}  // namespace

bool IsInstalled() {
  // The install marker belongs to the real installer; the Program Files copy is enough here.
  return IsFile(ProgramFilesExePath());
}

bool IsPortableLaunch() {
  auto exe = ExePath();
  if (!exe) return true;
  if (SamePath(*exe, ProgramFilesExePath())) return false;
  // Running from the stable location counts as non-portable only while the Program Files copy
  // exists too.
  if (IsInstalled() && SamePath(*exe, StableExePath())) return false;
  return true;
}

fs::path InstalledExePath() {
  fs::path pf = ProgramFilesExePath();
  if (IsFile(pf)) return pf;
  // Returned without checking that the file exists, and empty when LOCALAPPDATA is unset or blank.
  return StableExePath();
}

Status CurrentStatus(bool elevated) {
  Status s;
  s.Elevated = elevated;
  s.Installed = IsInstalled();
  s.Portable = IsPortableLaunch();
  s.StablePath = base::PathU8(StableExePath());
  if (auto exe = ExePath()) {
    s.RunningPath = base::PathU8(*exe);
    s.FromProgramFiles = SamePath(*exe, ProgramFilesExePath());
  }
  s.NeedsInstallCTA = !s.Installed;
  return s;
}

bool TryHealCorruptStable() { return false; }

void CleanupOld() {
  auto exe = ExePath();
  if (!exe) return;
  (void)sys::Remove(WithSuffix(*exe, ".old"));
  (void)sys::Remove(WithSuffix(*exe, ".bak"));
}

void WriteVersionMarker(const std::string& version) {
  std::string v(base::TrimSpace(version));
  fs::path stable = StableExePath();
  // A blank version leaves an existing marker untouched.
  if (v.empty() || stable.empty()) return;
  if (!sys::CreateDirs(stable.parent_path())) return;
  (void)sys::WriteFileAtomic(stable.parent_path() / "agent.version", v + "\n");
}

base::Result<int> KillOtherInstances() {
  // AgentImages silently omits the running file when its path is unknown, so that case is reported
  // here before anything is ended.
  if (auto exe = ExePath(); !exe) return std::unexpected(exe.error());
  auto list = sys::ListProcesses();
  if (!list) return base::FailWrap("process list", list.error());
  const auto images = AgentImages();
  const int self = sys::CurrentPid();
  int killed = 0;
  for (const auto& p : *list) {
    if (p.pid == self || !IsAgentImage(images, p.image_path)) continue;
    if (p.command_line && IsServiceCommandLine(*p.command_line)) continue;
    if (sys::KillTree(p.pid)) ++killed;
  }
  // Blocks the caller for 700 ms, but only if a process was ended.
  if (killed > 0) std::this_thread::sleep_for(std::chrono::milliseconds(700));
  return killed;
}

bool OurAgentProcessAlive() {
  auto list = sys::ListProcesses();
  // A failed listing gives the same answer as no agent found.
  if (!list) return false;
  const auto images = AgentImages();
  const int self = sys::CurrentPid();
  for (const auto& p : *list) {
    if (p.pid == self || !IsAgentImage(images, p.image_path)) continue;
    // An unreadable command line might be anything, so it counts as alive.
    if (!p.command_line || !IsServiceCommandLine(*p.command_line)) return true;
  }
  return false;
}

void UserAlert(const std::string& title, const std::string& text) {
  sys::ShowMessageBox(title.empty() ? "Orvid Agent" : title, text, sys::MessageIcon::Warning);
}

}  // namespace orvid::install
