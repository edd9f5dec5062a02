// Putting a new agent executable in place while the old one may still run,
// and the relaunch script that outlives the agent.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/sys/codesign.h"
#include "internal/selfupdate/plan.h"
#include "internal/sys/process.h"

namespace orvid::selfupdate {

// The file operations of the swap; tests inject faults.
struct FileOps {
  std::function<base::Status(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  std::function<base::Status(const std::filesystem::path& from, const std::filesystem::path& to)> copy;
  std::function<void(const std::filesystem::path&)> remove;
  std::function<bool(const std::filesystem::path&)> exists;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void()> kill_others;
  // Moves a held file onto `to` through its hold (sys::detail::RenameHeld).
  std::function<base::Status(const std::shared_ptr<void>& held, const std::filesystem::path& to)> rename_held;
  static FileOps Real();
};

struct SwapOutcome {
  bool done = false;
  std::filesystem::path left;  // the staged file the script must still swap in
  std::optional<base::Error> failed;  // a held staged file that could not be moved in
};
// Up to 5 attempts with growing pauses; the previous target stays as ".old".
// With `held` (the staged file, held for a rename) the staged file goes in
// through that hold, never by its name; when that fails the target is put
// back and the swap fails, rather than being left to the script.
SwapOutcome SwapInPlace(const FileOps& ops, const std::filesystem::path& target,
                        const std::filesystem::path& staged, const std::shared_ptr<void>& held = {});

[[nodiscard]] base::Status copyFile(const std::filesystem::path& from, const std::filesystem::path& to);

std::string relaunchArgTail(const std::vector<std::string>& args);
std::string relaunchArgPS(const std::vector<std::string>& args);

struct RelaunchScript {
  std::filesystem::path current;  // launch path
  std::filesystem::path log;      // script log
  std::filesystem::path alog;     // agent log the script appends to
  int old_pid = 0;
  bool restart_service = false;
  // The restarted service starts the UI in the console session with its
  // user's token; the script, run by an elevated process, starts nothing
  // itself and only waits for that UI.
  bool service_launches = false;
  // The script is started with the desktop shell's token (its user,
  // unelevated): an elevated agent the user started itself hands no
  // elevation on to the new one.
  bool as_shell_user = false;
  std::vector<std::string> args;
  std::filesystem::path new_file;  // left to swap in; empty when none
  std::filesystem::path also;      // extra copy to refresh; empty when none
  // Windows PowerShell by its full path: cmd would search PATH for a bare
  // name, and a folder a user may write can stand first there.
  std::filesystem::path powershell;
};
// The script's text, CR LF line ends.
std::string RelaunchScriptText(const RelaunchScript& s);

// Where the script and its log go: for an elevated process the folder only
// administrators write (sys::AdminOnlyDir), else the user's own temp.
[[nodiscard]] base::Result<std::filesystem::path> RelaunchScriptFolder(bool elevated);

// cmd.exe /C for the script, hidden and detached; started as the shell's
// user when s.as_shell_user.
sys::Command RelaunchCommand(const std::filesystem::path& script);
[[nodiscard]] base::Status scheduleRelaunchAfterExit(const RelaunchScript& s, const std::filesystem::path& folder);

struct ReplaceResult {
  std::filesystem::path launch;
  bool deferred = false;
};

// Everything the apply needs from around it; Real() is the machine.
// The kind of the staged copy's refusal when its bytes are not those checked.
inline constexpr std::string_view kNotTheFileChecked = "not_the_file_checked";

struct ReplaceEnv {
  Layout layout;
  bool elevated = false;
  FileOps ops;
  // Writes the file to stage (empty: a copy of new_exe by its name).
  std::function<base::Status(const std::filesystem::path& staged)> write_staged;
  // Checks a staged file at its final folder before it may be swapped in.
  std::function<base::Status(const std::filesystem::path&)> verify_staged;
  // Then holds it for the swap (sys::detail::HoldFor::kRename) and checks
  // the bytes it holds: the swap moves that file through its hold. Tried
  // again with the swap's pauses, unless it fails with kNotTheFileChecked.
  std::function<base::Result<sys::detail::HeldFile>(const std::filesystem::path& staged)> hold_staged;
  // Checks what the swap put in place; when it fails the old file goes back.
  std::function<base::Status(const std::filesystem::path& installed)> verify_installed;
  // Runs after the swap and before the script starts (markers, metadata).
  std::function<void(const ReplaceResult&)> before_relaunch;
  std::function<base::Status(const RelaunchScript&, const std::filesystem::path& folder)> schedule;
  std::function<base::Result<std::filesystem::path>(bool elevated)> script_folder;
  // The desktop shell runs as this process's own user (a split-token
  // administrator's elevated agent); false for another user's shell or none.
  std::function<bool()> shell_user_is_us;
  static ReplaceEnv Real();
};

[[nodiscard]] base::Result<ReplaceResult> ApplyReplaceAndRelaunch(const std::filesystem::path& new_exe,
                                                                  bool pf_installed,
                                                                  const std::vector<std::string>& args,
                                                                  const ReplaceEnv& env);

// ApplyReplaceAndRelaunch for a file that passed its checks: the staged copy
// is written from the bytes read through the check's hold, never from the
// file's name; staged_check judges it where it lands, then the staged copy
// is held (its bytes must be the checked ones) and moved in through that
// hold; the installed file must have the checked digest, else the old one
// goes back. The checked file is removed afterwards when remove_checked is
// set (a download).
[[nodiscard]] base::Result<ReplaceResult> ApplyVerifiedFile(
    sys::VerifiedFile checked, bool remove_checked,
    std::function<base::Status(const std::filesystem::path&)> staged_check, bool pf_installed,
    const std::vector<std::string>& args, ReplaceEnv env);

}  // namespace orvid::selfupdate
