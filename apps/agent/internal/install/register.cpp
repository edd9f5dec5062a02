/*
 * Registers an installed agent with Windows and takes the registrations away again, through
 * PowerShell scripts for the shortcuts, schtasks for the logon task and direct registry writes for
 * the installed-programs entry. Text bound for another syntax is converted first: psQuote for
 * scripts, xmlEscape and then utf16LEBOM for the task definition. Shortcut failures are dropped,
 * while registering the task or the programs entry returns a status. The task definition passes
 * through a short-lived file in the admin-only folder, so that folder must be available before
 * schtasks runs.
 */
#include "internal/install/register.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/install/paths.h"
#include "internal/install/seams.h"
#include "internal/install/setup.h"
#include "internal/sys/admin_dir.h"
#include "internal/sys/env.h"
#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"
#include "internal/sys/process.h"
#include "internal/sys/registry.h"
#include "orvid_build_config.h"

namespace orvid::install {

namespace fs = std::filesystem;
namespace reg = sys::registry;

std::string xmlEscape(std::string_view text) { return base::XMLEscape(text); }

// Each UTF-16 unit goes out low byte first: "A" becomes FF FE 41 00, and U+1F600, the pair D83D
// DE00, becomes FF FE 3D D8 00 DE. BuildTaskXML declares UTF-16 in its first line, so its text
// must pass through here before it is written to a file.
std::string utf16LEBOM(std::string_view utf8) {
  std::u16string u = base::ToUtf16(utf8);
  std::string out = "\xFF\xFE";
  out.reserve(2 + u.size() * 2);
  for (char16_t c : u) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// PowerShell expands neither $ nor backticks inside single quotes, so these characters in a path
// stay as they are. The text it's becomes 'it''s'.
std::string psQuote(std::string_view text) { return "'" + base::ReplaceAll(text, "'", "''") + "'"; }

// The program carries no icon data of its own yet; the shortcuts then take
// the executable's icon.
std::string_view IconData() { return {}; }

namespace {

// The variable comes before the known folder because the shortcut scripts build their path from
// $env:APPDATA too. A blank variable counts as unset, and the result is empty when neither source
// answers.
fs::path Roaming() {
  auto v = sys::GetEnv("APPDATA");
  if (v && !base::TrimSpace(*v).empty()) return base::U8Path(std::string(base::TrimSpace(*v)));
  auto k = sys::KnownFolderPath(sys::KnownFolder::RoamingAppData);
  return k ? *k : fs::path();
}

}  // namespace

// An unknown desktop gives an empty path, not the bare shortcut name, which would be taken
// relative to the current directory.
fs::path DesktopShortcutPath() {
  auto d = sys::KnownFolderPath(sys::KnownFolder::Desktop);
  return d && !d->empty() ? *d / kShortcutName : fs::path();
}

fs::path StartMenuShortcutPath() {
  fs::path r = Roaming();
  return r.empty() ? r : r / "Microsoft" / "Windows" / "Start Menu" / "Programs" / kShortcutName;
}

void CreateShortcuts(const fs::path& exe) {
  fs::path icon = exe.parent_path() / kIconName;
  if (std::string_view data = IconData(); !data.empty()) (void)sys::WriteFileInPlace(icon, data, 0644);
  // An icon file already beside exe is used even when nothing was written just now.
  fs::path icon_source = IsRegularFile(icon) ? icon : exe;
  // Doubled braces are literal ones for fmt; the two {} take the quoted exe and icon paths in that
  // order. 'Stop' ends the script at the first error, so a failure on the desktop, which comes
  // first, leaves the Start-menu shortcut untouched. The shortcut's file name is spelled out here
  // and in removeShortcuts and has to match kShortcutName.
  std::string script = fmt::format(
      "$ErrorActionPreference = 'Stop'\n"
      "$exe = {}\n"
      "$icon = {}\n"
      "$ws = New-Object -ComObject WScript.Shell\n"
      "$desktop = [Environment]::GetFolderPath('Desktop')\n"
      "$programs = Join-Path $env:APPDATA 'Microsoft\\Windows\\Start Menu\\Programs'\n"
      "if (-not (Test-Path -LiteralPath $programs)) {{ New-Item -ItemType Directory -Force -Path $programs | Out-Null }}\n"
      "foreach ($dir in @($desktop, $programs)) {{\n"
      "  $lnk = $ws.CreateShortcut((Join-Path $dir 'Orvid Agent.lnk'))\n"
      "  $lnk.TargetPath = $exe\n"
      "  $lnk.WorkingDirectory = Split-Path -Parent $exe\n"
      "  $lnk.Description = 'Orvid Agent'\n"
      "  $lnk.IconLocation = $icon + ',0'\n"
      "  $lnk.Save()\n"
      "}}\n",
      psQuote(base::PathU8(exe)), psQuote(base::PathU8(icon_source)));
  (void)runPS(script, std::chrono::seconds(60));
}

void removeShortcuts() {
  // This text does not go through fmt, so its braces are single. Testing each path first keeps a
  // missing shortcut from being an error.
  const std::string script =
      "$desktop = [Environment]::GetFolderPath('Desktop')\n"
      "$programs = Join-Path $env:APPDATA 'Microsoft\\Windows\\Start Menu\\Programs'\n"
      "foreach ($dir in @($desktop, $programs)) {\n"
      "  $p = Join-Path $dir 'Orvid Agent.lnk'\n"
      "  if (Test-Path -LiteralPath $p) { Remove-Item -LiteralPath $p -Force }\n"
      "}\n";
  (void)runPS(script, std::chrono::seconds(30));
  (void)sys::Remove(ProgramFilesDir() / kIconName);
}

// The Command element holds a bare path, so spaces in it need no quotes, unlike the /TR form in
// RegisterAutostartTask. PT0S lifts the time limit; without it Task Scheduler would end a
// long-running agent after its default of three days. IgnoreNew keeps a second trigger from
// starting another instance while the task still runs.
std::string BuildTaskXML(const fs::path& exe) {
  const std::string cmd = xmlEscape(base::PathU8(exe));
  const std::string dir = xmlEscape(base::PathU8(exe.parent_path()));
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
         "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
         "  <Triggers>\n"
         "    <LogonTrigger>\n"
         "      <Enabled>true</Enabled>\n"
         "    </LogonTrigger>\n"
         "  </Triggers>\n"
         "  <Principals>\n"
         "    <Principal id=\"Author\">\n"
         "      <LogonType>InteractiveToken</LogonType>\n"
         "      <RunLevel>HighestAvailable</RunLevel>\n"
         "    </Principal>\n"
         "  </Principals>\n"
         "  <Settings>\n"
         "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
         "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
         "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
         "    <AllowHardTerminate>true</AllowHardTerminate>\n"
         "    <StartWhenAvailable>true</StartWhenAvailable>\n"
         "    <Enabled>true</Enabled>\n"
         "    <Hidden>false</Hidden>\n"
         "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
         "  </Settings>\n"
         "  <Actions Context=\"Author\">\n"
         "    <Exec>\n"
         "      <Command>" + cmd + "</Command>\n"
         "      <Arguments>--autostart</Arguments>\n"
         "      <WorkingDirectory>" + dir + "</WorkingDirectory>\n"
         "    </Exec>\n"
         "  </Actions>\n"
         "</Task>\n";
}

namespace {

// schtasks.exe from the system folder, never one beside the exe.
base::Status Schtasks(std::vector<std::string> args) { return runTool(sys::ToolCommand("schtasks", std::move(args))); }

// A registration ended half-way (the agent killed while schtasks ran) leaves
// its definition behind; the next one takes it away. A definition this young
// may still be read by a registration running now.
void SweepLeftDefinitions(const fs::path& dir) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  // A folder that cannot be opened or read further sets ec and ends the loop quietly; the sweep
  // never fails a registration.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = base::PathU8(it->path().filename());
    // The prefix and extension are the ones RegisterAutostartTask passes to WriteNewFileIn, so
    // they must change together. Links are left alone.
    if (!name.starts_with("orvid-agent-task") || !name.ends_with(".xml") || it->is_symlink(ec)) continue;
    std::error_code tec;
    const auto at = fs::last_write_time(it->path(), tec);
    // A definition 3 s old stays and one 11 s old goes; one whose time cannot be read stays as
    // well.
    if (!tec && now - at > std::chrono::seconds(10)) (void)sys::Remove(it->path());
  }
}

}  // namespace

base::Status RegisterAutostartTask(const fs::path& exe) {
  // /F replaces a task that is there: never deleted first, so there is no
  // moment without it (another start registers it at the same time) and a
  // failed create leaves the old one. schtasks reads the definition with our
  // rights: it is written new, in a folder only administrators write, and
  // deleted after.
  auto dir = seams().adminDir();
  // Without the folder or the file the function ends here, and the command-line form is not tried
  // either.
  if (!dir) return base::FailWrap("task definition", dir.error());
  SweepLeftDefinitions(*dir);
  auto file = sys::WriteNewFileIn(*dir, "orvid-agent-task", ".xml", utf16LEBOM(BuildTaskXML(exe)), 0600);
  if (!file) return base::FailWrap("task definition", file.error());
  auto st = Schtasks({"/Create", "/TN", kTaskName, "/XML", base::PathU8(*file), "/F"});
  if (!st) {
    // This form sets just the program, the logon trigger and the run level; the battery,
    // time-limit and instance settings of the definition are not carried over. The inner quotes
    // keep a path with spaces in one piece before --autostart.
    st = Schtasks({"/Create", "/TN", kTaskName, "/TR", "\"" + base::PathU8(exe) + "\" --autostart", "/SC", "ONLOGON",
                   "/RL", "HIGHEST", "/F"});
  }
  (void)sys::Remove(*file);
  return st;
}

// Any schtasks failure, a timeout included, reads as "no task".
bool AutostartTaskExists() { return Schtasks({"/Query", "/TN", kTaskName}).has_value(); }

void deleteAutostartTask() { (void)Schtasks({"/Delete", "/TN", kTaskName, "/F"}); }

std::string ARPPublisher() { return std::string("Orvid (") + build::kPublicHost + ")"; }

// Creating the key is the one step whose failure is reported, since it needs administrator rights;
// the values after it are written best effort. EstimatedSize is counted in KB, so 80000 shows as
// roughly 80 MB.
base::Status RegisterARP(const fs::path& exe, const std::string& version) {
  const reg::Key key{reg::Hive::LocalMachine, kARPKey};
  if (auto st = reg::CreateKey(key); !st) {
    return base::Fail(base::Error::WithCause("ARP registry: " + st.error().text() + " (нужен admin)", st.error()));
  }
  const std::string path = base::PathU8(exe);
  // The quotes keep a path such as C:\Program Files\... from being split at its space.
  const std::string uninstall = "\"" + path + "\" --uninstall";
  (void)reg::SetString(key, "DisplayName", "Orvid Agent");
  (void)reg::SetString(key, "DisplayVersion", version);
  (void)reg::SetString(key, "Publisher", ARPPublisher());
  (void)reg::SetString(key, "InstallLocation", base::PathU8(exe.parent_path()));
  (void)reg::SetString(key, "DisplayIcon", path);
  (void)reg::SetString(key, "UninstallString", uninstall);
  (void)reg::SetString(key, "QuietUninstallString", uninstall);
  (void)reg::SetDWord(key, "NoModify", 1);
  (void)reg::SetDWord(key, "NoRepair", 1);
  (void)reg::SetDWord(key, "EstimatedSize", 80000);
  return base::Ok();
}

bool ARPRegistered() { return reg::KeyExists({reg::Hive::LocalMachine, kARPKey}); }

void UnregisterARP() { (void)reg::DeleteTree({reg::Hive::LocalMachine, kARPKey}); }

}  // namespace orvid::install
