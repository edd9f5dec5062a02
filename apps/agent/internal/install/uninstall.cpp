/*
 * Removes the agent from the machine and records every stage as a named step, from which the texts
 * for the user and the log are built. RunUninstallReport works in a fixed order, the service first
 * and the user's data last, because later stages depend on what earlier ones stopped or removed.
 * Most steps are judged by looking again for what should be gone, not by what the removal call
 * returned. Paths this process itself keeps in use are collected in AfterExit, whose script
 * deletes them once the process has ended; if that script cannot be started, the steps that
 * counted on it are turned into failures.
 */
#include "internal/install/uninstall_report.h"

#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "internal/agentlog/agentlog.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/base/winpath.h"
#include "internal/install/install.h"
#include "internal/install/seams.h"
#include "internal/sys/admin_dir.h"
#include "internal/sys/codesign.h"
#include "internal/sys/crypto.h"
#include "internal/sys/env.h"
#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"
#include "internal/sys/process.h"
#include "internal/sys/token.h"
#include "internal/winexec/winexec.h"

namespace orvid::install {

namespace fs = std::filesystem;

// A report without steps is not a success: nothing was checked.
bool UninstallReport::ok() const {
  if (steps.empty()) return false;
  for (const auto& s : steps) {
    if (!s.ok) return false;
  }
  return true;
}

// Also names what was absent from the start and what waits for the script after exit, since both
// are recorded as ok.
std::vector<std::string> UninstallReport::removed() const {
  std::vector<std::string> out;
  for (const auto& s : steps) {
    if (s.ok) out.push_back(s.name);
  }
  return out;
}

std::vector<std::string> UninstallReport::failed() const {
  std::vector<std::string> out;
  for (const auto& s : steps) {
    if (!s.ok) out.push_back(s.name);
  }
  return out;
}

namespace {
// userText compares a step's error with this whole text to find the steps that lacked rights, so
// such steps must use this constant unchanged.
constexpr const char* kNeedAdmin = "нужны права администратора";
}  // namespace

// Sorts the failed steps into lacking rights, other failures and data kept on purpose, one
// sentence for each group present. Call it when ok() is false: the opening sentence says the
// removal is incomplete whatever the steps hold. A step with no entry in kWords appears under its
// own name.
std::string UninstallReport::userText() const {
  static const std::map<std::string, std::string, std::less<>> kWords = {
      {"service", "служба"},
      {"logon_task", "задача запуска при входе"},
      {"shortcuts", "ярлыки"},
      {"programs_entry", "запись в списке установленных программ"},
      {"agent_processes", "другие запущенные копии агента"},
      {"program_files", "папка в Program Files"},
      {"stable_files", "файлы агента в профиле"},
      {"user_data", "данные агента"},
  };
  std::vector<std::string> admin, other;
  bool kept = false;
  for (const auto& s : steps) {
    if (s.ok) continue;
    auto w = kWords.find(s.name);
    const std::string name = w != kWords.end() ? w->second : s.name;
    // The "kept:" prefix is written by the user_data step of RunUninstallReport; change both
    // together.
    if (s.name == "user_data" && s.error.starts_with("kept:")) {
      kept = true;
    } else if (s.error == kNeedAdmin) {
      admin.push_back(name);
    } else {
      std::string_view why = s.error;
      // Drops the six characters of "left: ", so "left: C:\a.lnk" is shown as "C:\a.lnk" in
      // brackets after the name.
      if (why.starts_with("left: ")) why.remove_prefix(6);
      other.push_back(why.empty() ? name : name + " (" + std::string(why) + ")");
    }
  }
  std::string t = "Orvid Agent удалён не полностью.";
  if (!admin.empty()) t += " Без прав администратора не удалены: " + base::Join(admin, ", ") + ".";
  if (!other.empty()) t += " Не удалось удалить: " + base::Join(other, "; ") + ".";
  if (kept) {
    t += " Данные агента (привязка к платформе и Orvid RD) сохранены: пока служба остаётся, она снова запускает агент.";
  }
  if (!admin.empty()) t += " Чтобы удалить агент полностью, запустите удаление от имени администратора.";
  return t;
}

// The untranslated form, for example "service: still registered; shortcuts: left: C:\a.lnk".
std::string UninstallReport::failureText() const {
  std::vector<std::string> why;
  for (const auto& s : steps) {
    if (!s.ok) why.push_back(s.name + ": " + s.error);
  }
  return base::Join(why, "; ");
}

namespace {

// An empty path counts as absent, which lets callers pass the result of an unset variable straight
// in.
bool Exists(const fs::path& p) { return !p.empty() && sys::Exists(p); }

// Compares cleaned path text without regard to case and does not touch the disk, so it still works
// for a path whose file has been moved. An empty side gives false: an unknown executable or log
// lies under nothing.
bool Under(const fs::path& path, const fs::path& dir) {
  if (path.empty() || dir.empty()) return false;
  return base::WinHasPrefixFold(base::WinClean(base::PathU8(path)), base::WinClean(base::PathU8(dir)));
}

// Paths this process still holds open (its own executable, its log), removed
// by a hidden script once the process has ended.
class AfterExit {
 public:
  // A file (the running executable) is first moved into a folder of its
  // own, made new here: the script then removes folders only.
  void Add(const fs::path& p) {
    // The move happens here, not in Schedule; a folder comes back unchanged and is listed as it
    // is.
    auto dir = MoveIntoOwnFolder(p);
    if (dir) {
      paths_.push_back(*dir);
    } else {
      agentlog::Warn("uninstall: {}", dir.error().text());
      failed_ = true;
    }
  }
  // A failed move also makes this false, so that the caller goes on to Schedule and gets the
  // error.
  bool empty() const { return paths_.empty() && !failed_; }
  // cmd re-reads a batch file while it runs: an elevated one lives where
  // only administrators write, under a new name.
  base::Status Schedule(bool admin) {
    // One failed move stops the whole batch: no script is written, even for the paths that were
    // added well.
    if (failed_) return base::Fail("the running file could not be moved aside");
    if (paths_.empty()) return base::Ok();
    auto dir = admin ? seams().adminDir() : sys::KnownFolderPath(sys::KnownFolder::Temp);
    if (!dir) return std::unexpected(dir.error());
    auto script = sys::WriteNewFileIn(*dir, fmt::format("orvid-remove-{}", sys::CurrentPid()), ".cmd",
                                      RemovalAfterExitScript(paths_), 0600);
    if (!script) return std::unexpected(script.error());
    // The script deletes itself at its end, so one that never started has to be removed here.
    if (auto st = winexec::StartHiddenBatch(base::PathU8(*script)); !st) {
      (void)sys::Remove(*script);
      return st;
    }
    return base::Ok();
  }

 private:
  std::vector<fs::path> paths_;
  bool failed_ = false;
};

// Gives an empty path when the variable is unset or blank, so the folder name alone never becomes
// a relative path to delete.
fs::path EnvOrvid(const char* var) {
  auto v = sys::GetEnv(var);
  if (!v || base::TrimSpace(*v).empty()) return {};
  return base::U8Path(std::string(base::TrimSpace(*v))) / kFolderName;
}

}  // namespace

#ifdef ORVID_TEST_BUILD
namespace {
std::mutex g_override_mu;
std::function<UninstallReport(bool)> g_override;
}  // namespace
namespace testing {
// An empty function brings the real uninstall back. The replacement runs with g_override_mu held,
// so it must not call this or RunUninstallReport.
void SetUninstallForTesting(std::function<UninstallReport(bool)> fn) {
  std::lock_guard lk(g_override_mu);
  g_override = std::move(fn);
}
}  // namespace testing
#endif

// Builds a batch file that tries to remove the folders, looks whether any is left and retries
// after a one-second pause. It gives up when n reaches 60, that is after 60 tries and 59 pauses,
// and deletes itself either way.
std::string RemovalAfterExitScript(const std::vector<fs::path>& dirs) {
  // rmdir /S removes a junction or link it meets (the named folder itself
  // included) and never enters it; del on a name that has become a junction
  // would empty the folder it leads to. So folders only, and rmdir alone.
  std::string text = "@echo off\r\nset n=0\r\n:again\r\n";
  // The tests are gathered apart so that every folder is tried before the first test can jump to
  // the wait. For A and B a round is: rmdir A, rmdir B, if exist A, if exist B.
  std::string test;
  for (const auto& p : dirs) {
    const std::string q = "\"" + base::PathU8(p) + "\"";
    text += "rmdir /S /Q " + q + " 2>nul\r\n";
    test += "if exist " + q + " goto wait\r\n";
  }
  text += test + "goto done\r\n:wait\r\nset /a n+=1\r\nif %n% GEQ 60 goto done\r\ntimeout /T 1 /NOBREAK >nul\r\n"
          "goto again\r\n:done\r\ndel \"%~f0\"\r\n";
  return text;
}

// Windows lets a running executable be renamed but not deleted, so a file is moved into a new
// folder that can be removed later. A folder, or a path whose status cannot be read, is returned
// as given. symlink_status does not follow links, so a link to a folder is not taken for a folder.
base::Result<fs::path> MoveIntoOwnFolder(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec || fs::is_directory(st)) return p;
  auto rnd = sys::RandomBytes(8);
  if (!rnd) return std::unexpected(rnd.error());
  // Made beside the file, so the move is a rename within the same parent folder.
  const fs::path dir = p.parent_path() / ("orvid-remove-" + sys::detail::HexLower(*rnd));
  // create_directory returns false without an error when the name is taken; that is refused too,
  // so the folder is sure to be new.
  if (!fs::create_directory(dir, ec)) return base::Fail("create " + base::PathU8(dir) + ": " + (ec ? ec.message() : "exists"));
  if (auto mv = seams().rename(p, dir / p.filename()); !mv) {
    (void)sys::Remove(dir);
    return base::FailWrap("move " + base::PathU8(p.filename()) + " aside", mv.error());
  }
  return dir;
}

// Any one trace is enough, so a half-removed installation still counts as present.
bool MachineInstallPresent() {
  return seams().serviceInstalled() || sys::Exists(ProgramFilesDir()) || ARPRegistered();
}

// With wipe the user's data is removed as well; without it the report has no user_data step at
// all.
UninstallReport RunUninstallReport(bool wipe) {
#ifdef ORVID_TEST_BUILD
  {
    std::lock_guard lk(g_override_mu);
    if (g_override) return g_override(wipe);
  }
#endif
  const Seams& s = seams();
  UninstallReport r;
  auto step = [&r](const std::string& name, bool ok, std::string err) {
    r.steps.push_back({name, ok, std::move(err)});
    if (!ok) agentlog::Warn("uninstall {}: {}", name, r.steps.back().error);
  };
  // A status cached before the removal could otherwise be served for up to 20 more seconds.
  InvalidateStatusCache();
  const bool admin = s.isElevated() || sys::IsLocalSystem();
  fs::path exe;
  // If the lookup fails exe stays empty, and a folder that cannot be deleted is then reported as a
  // failure instead of being left to the script.
  if (auto e = ExePath()) exe = *e;
  fs::path log;
  if (std::string lp = agentlog::Path(); !lp.empty()) log = base::U8Path(lp);
  AfterExit after;

  // The service first: while it runs it brings the UI agent back.
  if (!s.serviceInstalled()) {
    step("service", true, "");
  } else if (!admin) {
    step("service", false, kNeedAdmin);
  } else {
    (void)s.serviceStop();
    // With the service stopped nothing brings an agent back: none may be
    // left to register the service, the task or the programs entry again
    // while they are removed.
    (void)KillOtherInstances();
    auto st = s.serviceUninstall();
    // Asking again decides the outcome; the status of the call supplies just the reason when the
    // service is still there.
    const bool gone = !s.serviceInstalled();
    step("service", gone, gone ? "" : (st ? "still registered" : st.error().text()));
  }

  // Tried without administrator rights too; the check after it decides, and the rights merely
  // choose the error text.
  deleteAutostartTask();
  if (!AutostartTaskExists()) {
    step("logon_task", true, "");
  } else {
    step("logon_task", false, admin ? "schtasks could not delete the task" : kNeedAdmin);
  }

  removeShortcuts();
  {
    std::vector<std::string> left;
    for (const fs::path& p : {DesktopShortcutPath(), StartMenuShortcutPath()}) {
      if (Exists(p)) left.push_back(base::PathU8(p));
    }
    step("shortcuts", left.empty(), left.empty() ? "" : "left: " + base::Join(left, ", "));
  }

  if (!ARPRegistered()) {
    step("programs_entry", true, "");
  } else if (!admin) {
    step("programs_entry", false, kNeedAdmin);
  } else {
    UnregisterARP();
    step("programs_entry", !ARPRegistered(), ARPRegistered() ? "registry key could not be deleted" : "");
  }

  (void)KillOtherInstances();
  // Checked before the folders are deleted, because a running copy keeps its executable from being
  // deleted.
  step("agent_processes", !OurAgentProcessAlive(), OurAgentProcessAlive() ? "another agent process still runs" : "");

  const fs::path pf = ProgramFilesDir();
  if (!Exists(pf)) {
    step("program_files", true, "");
  } else if (!admin) {
    step("program_files", false, kNeedAdmin);
  } else {
    // Deletes what it can now. If this process runs from the folder its own executable stays
    // behind, and the rest is left to the script.
    auto st = s.removeAll(pf);
    if (!Exists(pf)) {
      step("program_files", true, "");
    } else if (Under(exe, pf)) {
      after.Add(pf);
      // Counted as ok for now. This exact text marks the step for the loop at the end, which finds
      // it by comparing the whole string.
      step("program_files", true, "removed after this process exits");
    } else {
      step("program_files", false, st ? "folder still present" : st.error().text());
    }
  }

  CleanupLegacy();
  const fs::path stable = StableExePath();
  if (!Exists(stable)) {
    step("stable_files", true, "");
  } else if (samePath(exe, stable)) {
    // This is a file, so Add moves it into a folder of its own at once.
    after.Add(stable);
    step("stable_files", true, "removed after this process exits");
  } else {
    step("stable_files", false, "could not delete " + base::PathU8(stable));
  }

  // The user's data (binding, remote-desktop copy) goes only with the
  // machine installation: while the service or the task stays, it brings
  // the agent back, and it must come back bound.
  std::vector<std::string> machine_left;
  // Failures of the shortcuts, the other processes or the stable files do not keep the data.
  for (const auto& st_step : r.steps) {
    if (!st_step.ok && (st_step.name == "service" || st_step.name == "logon_task" ||
                        st_step.name == "programs_entry" || st_step.name == "program_files"))
      machine_left.push_back(st_step.name);
  }
  if (wipe && !machine_left.empty()) {
    step("user_data", false, "kept: the machine installation is not removed (" + base::Join(machine_left, ", ") + ")");
  } else if (wipe) {
    // Unset variables give empty paths, and folders named twice are gone by the second pass; the
    // Exists test skips both.
    std::vector<fs::path> dirs = {StableInstallDir(), EnvOrvid("LOCALAPPDATA"), EnvOrvid("APPDATA")};
    if (auto t = sys::KnownFolderPath(sys::KnownFolder::Temp); t && !t->empty()) dirs.push_back(*t / kFolderName);
    std::vector<std::string> left;
    for (const auto& d : dirs) {
      if (!Exists(d)) continue;
      (void)s.removeAll(d);
      if (!Exists(d)) continue;
      // Our own log and executable stay open until the process ends.
      if (Under(log, d) || Under(exe, d)) {
        // exe still holds the path read at the start, so this branch is also taken when the file
        // was moved aside above.
        after.Add(d);
      } else {
        left.push_back(base::PathU8(d));
      }
    }
    step("user_data", left.empty(), left.empty() ? "" : "left: " + base::Join(left, ", "));
  }

  if (!after.empty()) {
    // Comes last so that one script covers every path collected. If it cannot start, the steps
    // marked as waiting for it become failures, and ok() turns false.
    if (auto st = after.Schedule(admin); !st) {
      for (auto& st_step : r.steps) {
        if (st_step.ok && st_step.error == "removed after this process exits") {
          st_step.ok = false;
          st_step.error = "could not schedule removal after exit: " + st.error().text();
        }
      }
    }
  }
  return r;
}

// Reduces the report to one status; removal still waiting for this process to exit counts as
// success.
base::Status RunUninstall(bool wipe) {
  UninstallReport r = RunUninstallReport(wipe);
  if (r.ok()) return base::Ok();
  return base::Fail("uninstall incomplete: " + r.failureText());
}

}  // namespace orvid::install
