/*
 * Puts a new agent executable over the old one and writes the batch script that starts it once the
 * old process has ended. ApplyVerifiedFile turns checked bytes into the write, check and hold
 * steps of a ReplaceEnv and passes them to ApplyReplaceAndRelaunch. That stages the file beside
 * its target as ".new", lets SwapInPlace move it in with the old one kept as ".old", then fills a
 * RelaunchScript and schedules it. A target that would not move goes to the script as new_file, so
 * the swap is finished there after the old process is gone. FileOps and ReplaceEnv carry the
 * outside effects as replaceable functions.
 */
#include "internal/selfupdate/replace.h"

#include <thread>

#include <fmt/format.h>

#include "internal/agentlog/agentlog.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/install/install.h"
#include "internal/install/setup.h"
#include "internal/sys/crypto.h"
#include "internal/sys/admin_dir.h"
#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"
#include "internal/sys/process.h"
#include "internal/sys/session.h"
#include "internal/sys/token.h"
#include "internal/winexec/winexec.h"

namespace orvid::selfupdate {

namespace fs = std::filesystem;

namespace {

// The suffix goes after the whole name, so "agent.exe" becomes "agent.exe.old", not "agent.old".
// Staged file and backup thus lie in the target's own folder, where a rename need not cross
// volumes.
fs::path WithSuffix(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

// A value inside `set "NAME=..."`: only % still means something to cmd there.
std::string CmdSetValue(const fs::path& p) { return base::ReplaceAll(base::PathU8(p), "%", "%%"); }
// In a batch file %% is read back as one %, so "50%" is written as "50%%" and the variable holds
// "50%" again.
std::string CmdSetValue(const std::string& s) { return base::ReplaceAll(s, "%", "%%"); }

}  // namespace

// An existing destination is overwritten. Only the copy decides the result; a failure to set the
// mode is ignored.
base::Status copyFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Fail(fmt::format("copy {} -> {}: {}", base::PathU8(from), base::PathU8(to), ec.message()));
  (void)sys::SetMode(to, 0755);
  return base::Ok();
}

FileOps FileOps::Real() {
  FileOps o;
  o.rename = [](const fs::path& a, const fs::path& b) { return sys::Rename(a, b); };
  o.copy = copyFile;
  o.remove = [](const fs::path& p) {
    // The error code overload keeps a missing or locked file from throwing. Callers remove names
    // that may not exist and get no word of a failure.
    std::error_code ec;
    fs::remove(p, ec);
  };
  o.exists = [](const fs::path& p) { return sys::Exists(p); };
  o.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  o.kill_others = [] { (void)install::KillOtherInstances(); };
  o.rename_held = sys::detail::RenameHeld;
  return o;
}

// There are three outcomes: done; not done with `left` naming the staged file for the script; or
// `failed`, which arises only with a hold and leaves nothing for the script.
SwapOutcome SwapInPlace(const FileOps& ops, const fs::path& target, const fs::path& staged,
                        const std::shared_ptr<void>& held) {
  // A held staged file goes in through its hold: a copy by its name could
  // read another file by then.
  auto put_in = [&]() -> base::Status {
    if (held) return ops.rename_held ? ops.rename_held(held, target) : sys::detail::RenameHeld(held, target);
    // A rename leaves no staged file behind. The copy is the second choice and does, so the staged
    // file is removed after it.
    if (ops.rename(staged, target)) return base::Ok();
    if (auto st = ops.copy(staged, target); !st) return st;
    ops.remove(staged);
    return base::Ok();
  };
  // With no target there is nothing to back up or put back, so one attempt is made without pauses.
  if (!ops.exists(target)) {
    auto st = put_in();
    if (st) return {true, {}, std::nullopt};
    if (held) return {false, {}, st.error()};
    return {false, staged, std::nullopt};
  }
  const fs::path backup = WithSuffix(target, ".old");
  std::optional<base::Error> held_failed;
  // The pauses before attempts two to five are 400, 800, 1200 and 1600 ms, 4 s in all. The first
  // attempt runs at once.
  for (int i = 0; i < 5; ++i) {
    if (i > 0) {
      ops.sleep(std::chrono::milliseconds(400 * i));
      if (ops.kill_others) ops.kill_others();
    }
    // The backup of an earlier update goes first to free the name. Windows lets a running
    // executable be renamed though not overwritten, which is why the target is moved aside instead
    // of being replaced directly.
    ops.remove(backup);
    if (!ops.rename(target, backup)) continue;
    auto st = put_in();
    if (st) return {true, {}, std::nullopt};
    // The error is kept across rounds: if a later round cannot even move the target, the result is
    // still `failed` and not a swap left to the script. The backup then gets its name back before
    // the next round.
    if (held) held_failed = st.error();
    (void)ops.rename(backup, target);
  }
  // Only a target that would not move is left to the script.
  if (held_failed) return {false, {}, held_failed};
  return {false, staged, std::nullopt};
}

// Builds the argument text for cmd's start. Values are trimmed, blank ones dropped, and those with
// a space, tab or quote are wrapped in quotes: {" --a b ", "", "--x"} gives "--a b" --x.
std::string relaunchArgTail(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& raw : args) {
    std::string a(base::TrimSpace(raw));
    if (a.empty()) continue;
    if (a.find_first_of(" \t\"") != std::string::npos) a = "\"" + base::ReplaceAll(a, "\"", "\\\"") + "\"";
    out.push_back(a);
  }
  return base::Join(out, " ");
}

// Builds a PowerShell list for -ArgumentList. Inside single quotes only the quote itself needs
// doubling, so {"--a", "it's"} gives '--a','it''s'. Blank values are dropped as in
// relaunchArgTail, so both are empty for the same input.
std::string relaunchArgPS(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& raw : args) {
    std::string a(base::TrimSpace(raw));
    if (a.empty()) continue;
    out.push_back("'" + base::ReplaceAll(a, "'", "''") + "'");
  }
  return base::Join(out, ",");
}

// The script runs in this order: set variables, wait for the old process, swap if one is left
// over, refresh the extra copy, start the service, then launch and check in rounds. Optional
// stages are left out of the text when their field is empty or false.
std::string RelaunchScriptText(const RelaunchScript& s) {
  const std::string tail = relaunchArgTail(s.args);
  const std::string ps = relaunchArgPS(s.args);
  const bool swap = !s.new_file.empty();
  const bool also = !s.also.empty();
  // The loop over one item only serves to split the path: %%~dpI is its folder, used as working
  // folder, and %%~fI its full path. The empty quotes are the window title; without them start
  // would take the first quoted text as the title.
  const std::string start_line = tail.empty()
                                     ? R"(for %%I in ("%CURRENT%") do start "" /D "%%~dpI" "%%~fI" >> "%LOG%" 2>&1)"
                                     : R"(for %%I in ("%CURRENT%") do start "" /D "%%~dpI" "%%~fI" %ARGS% >> "%LOG%" 2>&1)";
  std::vector<std::string> l;
  l.push_back("@echo off");
  l.push_back("setlocal EnableExtensions");
  // The set lines also make environment variables. PowerShell reads the path as $env:CURRENT, so
  // it never has to be quoted into a -Command text.
  l.push_back("set \"CURRENT=" + CmdSetValue(s.current) + "\"");
  l.push_back("set \"LOG=" + CmdSetValue(s.log) + "\"");
  l.push_back("set \"ALOG=" + CmdSetValue(s.alog) + "\"");
  l.push_back(fmt::format("set \"OLD_PID={}\"", s.old_pid));
  if (s.restart_service) l.push_back("set \"RESTARTSVC=1\"");
  if (!tail.empty()) l.push_back("set \"ARGS=" + CmdSetValue(tail) + "\"");
  if (swap) l.push_back("set \"NEW=" + CmdSetValue(s.new_file) + "\"");
  if (also) l.push_back("set \"ALSO=" + CmdSetValue(s.also) + "\"");
  l.push_back("set \"PS=" + CmdSetValue(s.powershell) + "\"");
  // W reaches 20 after 19 one-second pauses, so with the first 2 s the old process has about 21 s
  // to end. Then taskkill is tried up to 30 times. tasklist's output is searched for the number
  // because its exit code does not tell whether a process matched. K is raised before the if
  // block, since cmd expands %K% when it reads the whole block. The last resort spares command
  // lines with --service, but not those with --service-launch.
  for (const char* line : {
           R"(echo [%date% %time%] relaunch start OLD_PID=%OLD_PID% CURRENT="%CURRENT%" > "%LOG%")",
           R"(echo [%date% %time%] relaunch helper start >> "%ALOG%" 2>NUL)",
           R"(timeout /t 2 /nobreak >NUL)",
           // The old agent ends by itself once its last writes are done;
           // it is forced only when it has not after 20 s.
           R"(set /a W=0)",
           R"(:waitloop)",
           R"(tasklist /FI "PID eq %OLD_PID%" /NH 2>NUL | find " %OLD_PID% " >NUL)",
           R"(if errorlevel 1 goto cleared)",
           R"(set /a W+=1)",
           R"(if %W% LSS 20 (
  timeout /t 1 /nobreak >NUL
  goto waitloop
))",
           R"(echo old agent still running after %W% s, ending it >> "%LOG%")",
           R"(set /a K=0)",
           R"(:killloop)",
           R"(set /a K+=1)",
           R"(taskkill /F /PID %OLD_PID% >> "%LOG%" 2>&1)",
           R"(timeout /t 1 /nobreak >NUL)",
           R"(tasklist /FI "PID eq %OLD_PID%" /NH 2>NUL | find " %OLD_PID% " >NUL)",
           R"(if not errorlevel 1 ()",
           R"(  echo still alive pid attempt %K% >> "%LOG%")",
           R"(  if %K% LSS 30 goto killloop)",
           R"(  echo WARN pid stubborn — fallback kill other UI ^(keep service^) >> "%LOG%")",
           R"(  "%PS%" -NoProfile -WindowStyle Hidden -Command "Get-CimInstance Win32_Process -Filter \"Name='orvid-agent.exe'\" | Where-Object { $_.CommandLine -notmatch '--service(?!-launch)' } | ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction SilentlyContinue }" >> "%LOG%" 2>&1)",
           R"(  timeout /t 2 /nobreak >NUL)",
           R"())",
           R"(:cleared)",
           R"(echo agents cleared >> "%LOG%")",
           R"(timeout /t 1 /nobreak >NUL)",
       }) {
    // The W test is one literal holding four script lines. Splitting it lets each get its own CR
    // LF at the end.
    for (std::string& part : base::Split(line, "\n")) l.push_back(part);
  }
  if (swap) {
    // "if errorlevel" is tested when the line runs, even inside a block, so it sees the result of
    // the second move and falls back to a copy. If NEW is gone the block is skipped and CURRENT
    // stays untouched.
    for (const char* line : {R"(if exist "%NEW%" ()", R"(  del /F /Q "%CURRENT%.old" >NUL 2>&1)",
                             R"(  move /Y "%CURRENT%" "%CURRENT%.old" >NUL 2>&1)",
                             R"(  move /Y "%NEW%" "%CURRENT%" >NUL 2>&1)",
                             R"(  if errorlevel 1 copy /Y "%NEW%" "%CURRENT%" >NUL)",
                             R"(  echo swapped files >> "%LOG%")", R"())"})
      l.push_back(line);
  }
  for (const char* line : {R"(if not exist "%CURRENT%" ()", R"(  echo MISSING CURRENT exe >> "%LOG%")",
                           R"(  echo [%date% %time%] relaunch FAIL missing exe >> "%ALOG%" 2>NUL)",
                           R"(  goto end)", R"())"})
    l.push_back(line);
  // This comes after the swap, so the extra copy gets the new file and not the one just replaced.
  if (also) {
    for (const char* line : {R"(if defined ALSO if exist "%ALSO%" ()", R"(  copy /Y "%CURRENT%" "%ALSO%" >NUL 2>&1)",
                             R"(  echo mirrored stable to ALSO="%ALSO%" >> "%LOG%")", R"())"})
      l.push_back(line);
  }
  // The service start and the unblocking, which removes the mark Windows puts on downloaded files,
  // stand before :launch and so run once, while the rounds below repeat.
  for (const char* line : {R"(if defined RESTARTSVC ()", R"(  sc start OrvidAgent >> "%LOG%" 2>&1)",
                           R"(  echo service start attempted >> "%LOG%")", R"())",
                           R"("%PS%" -NoProfile -WindowStyle Hidden -Command "try { Unblock-File -Path $env:CURRENT -ErrorAction SilentlyContinue } catch {}" >NUL 2>&1)",
                           R"(set /a N=0)", R"(:launch)", R"(set /a N+=1)", R"(echo launch attempt %N% >> "%LOG%")"})
    l.push_back(line);
  const bool self_start = !s.service_launches;
  if (!self_start) {
    // Nothing here is started with the elevated token that runs the script.
  } else if (ps.empty()) {
    // The raw string needs the ~ delimiter because its text contains a closing parenthesis
    // followed by a quote, which would end a plain one.
    l.push_back(R"~("%PS%" -NoProfile -WindowStyle Hidden -Command "Start-Process -FilePath $env:CURRENT -WorkingDirectory (Split-Path -Path $env:CURRENT)" >> "%LOG%" 2>&1)~");
  } else {
    l.push_back(R"("%PS%" -NoProfile -WindowStyle Hidden -Command "Start-Process -FilePath $env:CURRENT -WorkingDirectory (Split-Path -Path $env:CURRENT) -ArgumentList )" +
                ps + R"(" >> "%LOG%" 2>&1)");
  }
  // These lines must directly follow the PowerShell line, as errorlevel is that command's result.
  if (self_start) {
    l.push_back(R"(if errorlevel 1 ()");
    l.push_back(R"(  echo powershell Start-Process failed, cmd start fallback >> "%LOG%")");
    l.push_back("  " + start_line);
    l.push_back(R"())");
  }
  // Only a user-side agent counts as relaunched: the service's own process,
  // just started above, does not.
  for (const char* line : {R"(timeout /t 3 /nobreak >NUL)", R"(call :uicheck)", R"(if not errorlevel 1 goto launched)"})
    l.push_back(line);
  if (self_start) {
    l.push_back(R"(echo no process yet, cmd start retry >> "%LOG%")");
    l.push_back(tail.empty() ? start_line : "  " + start_line);
  } else {
    l.push_back(R"(echo no UI from the service yet >> "%LOG%")");
  }
  // Each round waits 3 s and 2 s with a check after each, and N stops at 12, so giving up takes at
  // least 60 s.
  for (const char* line : {R"(timeout /t 2 /nobreak >NUL)", R"(call :uicheck)", R"(if not errorlevel 1 goto launched)",
                           R"(if %N% LSS 12 goto launch)", R"(echo FAILED to start >> "%LOG%")",
                           R"(echo [%date% %time%] relaunch FAIL start >> "%ALOG%" 2>NUL)", R"(goto end)",
                           R"(:launched)", R"(echo launched ok >> "%LOG%")",
                           R"(echo [%date% %time%] relaunch OK >> "%ALOG%" 2>NUL)", R"(:end)"})
    l.push_back(line);
  // This stands after :end, so it is reached on success and on failure alike, and clears what a
  // copy instead of a move left behind.
  if (swap) l.push_back(R"(del /F /Q "%NEW%" >NUL 2>&1)");
  // Deletion and exit share one line because cmd reads the script from disk as it goes and would
  // find no next line. That exit also keeps the main flow out of :uicheck, which is only called.
  // There, the third token of a line like "PID : 1234" is the service's process, which is left out
  // of the search; the default 0 matches no agent. The exit code is find's: 0 when an agent is
  // running.
  for (const char* line : {
           R"(del /F /Q "%~f0" >NUL 2>&1 & exit /b 0)",
           R"(:uicheck)",
           R"(set "SVCPID=0")",
           R"(for /f "tokens=3" %%P in ('sc queryex OrvidAgent 2^>NUL ^| find "PID"') do set "SVCPID=%%P")",
           R"(tasklist /FI "IMAGENAME eq orvid-agent.exe" /FI "PID ne %SVCPID%" /NH 2>NUL | find "orvid-agent.exe" >NUL)",
           R"(exit /b %errorlevel%)",
       })
    l.push_back(line);
  std::string out;
  for (const std::string& line : l) out += line + "\r\n";
  return out;
}

base::Result<fs::path> RelaunchScriptFolder(bool elevated) {
  // The stable folder and the temp folder are the user's: cmd re-reads the
  // script as it runs, elevated.
  if (elevated) return sys::AdminOnlyDir();
  return sys::KnownFolderPath(sys::KnownFolder::Temp);
}

// For C:\T\a b.cmd the line reads cmd.exe /C ""C:\T\a b.cmd"". cmd strips the outer pair and is
// left with the path in one pair of quotes.
sys::Command RelaunchCommand(const fs::path& script) {
  sys::Command cmd;
  cmd.program = sys::ToolCommand("cmd.exe").program;
  cmd.args = {"/C", base::PathU8(script)};
  // cmd drops the first and last quote of a /C line that holds & ( ) and
  // the like, so the quoted path goes inside one more pair.
  cmd.raw_command_line = "cmd.exe /C \"\"" + base::PathU8(script) + "\"\"";
  // cmd looks for the tools the script names (timeout, tasklist, taskkill,
  // find, sc) in its working folder first: the system folder, never the
  // folder the agent was started from.
  if (auto tool = sys::WindowsToolPath("cmd.exe")) cmd.workdir = tool->parent_path();
  winexec::Hide(cmd);
  return cmd;
}

// A script that runs deletes itself at its end, so it is removed here only when the start fails.
// Success means the helper was started, not that the new agent runs.
base::Status scheduleRelaunchAfterExit(const RelaunchScript& s, const fs::path& folder) {
  auto made = sys::WriteNewFileIn(folder, fmt::format("orvid-agent-relaunch-{}", s.old_pid), ".cmd",
                                  RelaunchScriptText(s), 0700);
  if (!made) return std::unexpected(made.error());
  const fs::path script = *made;
  sys::Command cmd = RelaunchCommand(script);
  if (s.as_shell_user) {
    auto st = sys::session::StartAsShellUser(base::U8Path(cmd.program), cmd.raw_command_line.value_or(""), cmd.workdir, true);
    if (!st) {
      (void)sys::Remove(script);
      return base::FailWrap("start relaunch helper as the desktop's user", st.error());
    }
    agentlog::Info("relaunch helper started unelevated as the desktop's user");
    return base::Ok();
  }
  auto p = sys::Start(cmd);
  if (!p) {
    (void)sys::Remove(script);
    return base::FailWrap("start relaunch helper", p.error());
  }
  (void)p->Release();
  return base::Ok();
}

// The write, check and hold functions and before_relaunch stay empty here. ApplyReplaceAndRelaunch
// skips an empty one or, for write_staged, copies new_exe.
ReplaceEnv ReplaceEnv::Real() {
  ReplaceEnv e;
  e.layout = Layout::Current();
  e.elevated = sys::IsElevated();
  e.ops = FileOps::Real();
  e.schedule = scheduleRelaunchAfterExit;
  e.script_folder = RelaunchScriptFolder;
  // A failed query counts as "no", so the script then starts with this process's own rights.
  e.shell_user_is_us = [] { return sys::session::ShellUserIsThisUser().value_or(false); };
  return e;
}

// Returns once the script is scheduled, without waiting for the new agent. The caller should end
// soon after: the script waits for this process and forces it to end after about 20 s.
base::Result<ReplaceResult> ApplyReplaceAndRelaunch(const fs::path& new_exe, bool pf_installed,
                                                    const std::vector<std::string>& args, const ReplaceEnv& env) {
  const FileOps& ops = env.ops;
  if (!env.layout.running) return base::Fail("executable path: unknown");
  const fs::path running = *env.layout.running;
  const fs::path stable = env.layout.stable;
  if (stable.empty()) return base::Fail("LOCALAPPDATA empty");
  if (auto st = sys::CreateDirs(stable.parent_path(), 0755); !st) return std::unexpected(st.error());
  if (ops.kill_others) ops.kill_others();

  // Empty paths in the plan stand for defaults: no target means the stable path, and no launch
  // path means the target.
  ApplyPlan plan = PlanApply(running, stable, env.layout.program_files, pf_installed, env.elevated);
  fs::path target = plan.TargetPath.empty() ? stable : plan.TargetPath;
  ReplaceResult res;
  res.launch = plan.LaunchPath.empty() ? target : plan.LaunchPath;
  const bool to_stable = samePath(target, stable);
  if (auto st = sys::CreateDirs(target.parent_path(), 0755); !st) return base::FailWrap("target dir", st.error());

  // The new file is staged beside its target and checked there, so nothing
  // in a folder that others may write is swapped in unchecked.
  const fs::path staged = WithSuffix(target, ".new");
  ops.remove(staged);
  // With write_staged set, new_exe is neither read nor removed here; both are then the caller's
  // business.
  if (auto st = env.write_staged ? env.write_staged(staged) : ops.copy(new_exe, staged); !st)
    return base::FailWrap(to_stable ? "stage stable" : "stage target", st.error());
  if (!env.write_staged) ops.remove(new_exe);
  if (env.verify_staged) {
    if (auto st = env.verify_staged(staged); !st) {
      ops.remove(staged);
      return base::FailWrap("verify staged", st.error());
    }
  }
  // From here until it is in place, no one but this hold may write, rename
  // or delete the staged file.
  std::shared_ptr<void> held;
  if (env.hold_staged) {
    // Tried with the swap's pauses: a scanner that opened the new file just
    // written keeps it from being held for a moment. A file that is not the
    // one checked is refused at once.
    auto h = env.hold_staged(staged);
    for (int i = 1; i < 5 && !h && !h.error().Is(kNotTheFileChecked); ++i) {
      ops.sleep(std::chrono::milliseconds(400 * i));
      h = env.hold_staged(staged);
    }
    if (!h) {
      ops.remove(staged);
      return base::FailWrap("hold staged", h.error());
    }
    held = std::move(h->hold);
  }

  // Must be asked before the swap. Afterwards it could not be told whether ".old" is this swap's
  // backup, which the rollback below depends on.
  const bool had_target = ops.exists(target);
  SwapOutcome swap = SwapInPlace(ops, target, staged, held);
  // The hold keeps others from opening the file for change, so it ends before the steps below that
  // check, copy or remove files by name.
  held.reset();
  if (swap.failed) {
    ops.remove(staged);
    return base::FailWrap("swap", *swap.failed);
  }
  // A deferred swap has put nothing in place yet, so there is nothing to check.
  if (swap.done && env.verify_installed) {
    // A second guard: what the name now leads to must still be what was
    // checked, or the old file goes back.
    if (auto st = env.verify_installed(target); !st) {
      ops.remove(target);
      if (had_target) (void)ops.rename(WithSuffix(target, ".old"), target);
      return base::FailWrap("verify installed", st.error());
    }
  }
  res.deferred = !swap.done;
  // The stable copy is refreshed as well when the target lies elsewhere: from the target after a
  // swap, or from the staged file while the swap is still pending. A failure here does not fail
  // the update.
  if (!to_stable) {
    ops.remove(stable);
    if (swap.done) {
      (void)ops.copy(target, stable);
    } else if (ops.exists(staged)) {
      (void)ops.copy(staged, stable);
    }
  } else if (swap.done) {
    // Only after a finished swap; a deferred one still needs the staged file for the script.
    ops.remove(staged);
  }
  if (env.before_relaunch) env.before_relaunch(res);

  RelaunchScript s;
  s.current = res.launch;
  // An elevated run with pf_installed leaves the start to the service. An elevated run without it
  // uses the desktop user's token if that is the same user, and otherwise the script runs elevated
  // and starts the agent itself. An unelevated run sets neither flag.
  s.service_launches = pf_installed && env.elevated;
  s.as_shell_user = env.elevated && !s.service_launches && env.shell_user_is_us && env.shell_user_is_us();
  // A script run unelevated may live in the user's own folder.
  const bool script_elevated = env.elevated && !s.as_shell_user;
  auto folder_r = env.script_folder ? env.script_folder(script_elevated) : RelaunchScriptFolder(script_elevated);
  if (!folder_r) return base::FailWrap("relaunch script folder", folder_r.error());
  const fs::path folder = *folder_r;
  s.log = folder / fmt::format("orvid-agent-relaunch-{}.log", sys::CurrentPid());
  if (auto roaming = sys::KnownFolderPath(sys::KnownFolder::RoamingAppData)) s.alog = *roaming / "Orvid" / "agent.log";
  s.old_pid = sys::CurrentPid();
  s.restart_service = pf_installed;
  s.args = args;
  if (auto ps = sys::WindowsToolPath("powershell")) s.powershell = *ps;
  // This path is what switches on the script's swap stage; after a finished swap it stays empty.
  if (!swap.done) s.new_file = swap.left;
  // The copy the user started lies in their own folder: a script that runs
  // elevated writes nothing there (the name may lead anywhere by then). That
  // copy hands over to the newer stable one at its next start.
  if (!script_elevated) s.also = plan.AlsoPath;
  if (env.schedule) {
    // The new file may already be in place by now. An error here reports the failed relaunch and
    // rolls nothing back.
    if (auto st = env.schedule(s, folder); !st) return std::unexpected(st.error());
  }
  return res;
}

// The environment is taken by value, so the functions set below stay with this call.
base::Result<ReplaceResult> ApplyVerifiedFile(sys::VerifiedFile checked, bool remove_checked,
                                              std::function<base::Status(const fs::path&)> staged_check,
                                              bool pf_installed, const std::vector<std::string>& args,
                                              ReplaceEnv env) {
  auto bytes = install::ReadVerifiedBytes(checked);
  if (!bytes) {
    // The hold is dropped before the removal, since it would keep the file from being deleted.
    checked.hold.reset();
    if (remove_checked) env.ops.remove(checked.path);
    return std::unexpected(bytes.error());
  }
  // The bytes are in hand: the hold goes, so that the download can be removed.
  checked.hold.reset();
  const std::string digest = checked.sha256;
  // std::function copies what it captures; the shared pointer keeps that from duplicating the
  // whole executable.
  auto data = std::make_shared<const std::string>(std::move(*bytes));
  env.write_staged = [data](const fs::path& staged) { return sys::WriteFileNew(staged, *data, 0755); };
  env.verify_staged = std::move(staged_check);
  // The digest is taken from the bytes read through the hold, so the file compared is the very one
  // that is renamed. A mismatch carries its own kind, which ends the caller's retries at once,
  // while a failed open is tried again.
  env.hold_staged = [digest](const fs::path& staged) -> base::Result<sys::detail::HeldFile> {
    auto h = sys::detail::OpenHeld(staged, sys::detail::HoldFor::kRename);
    if (!h) return std::unexpected(h.error());
    if (sys::Sha256Hex(h->bytes) != digest)
      return base::FailKind(std::string(kNotTheFileChecked), base::PathU8(staged.filename()) + ": not the file checked");
    return h;
  };
  // This one reads by name after the hold is gone, so it judges what a start of the installed path
  // would find.
  env.verify_installed = [digest](const fs::path& installed) -> base::Status {
    auto have = sys::Sha256FileHex(installed);
    if (!have) return std::unexpected(have.error());
    if (*have != digest) return base::Fail(base::PathU8(installed.filename()) + ": not the file checked");
    return base::Ok();
  };
  auto r = ApplyReplaceAndRelaunch(checked.path, pf_installed, args, env);
  // Runs whether the update succeeded or not, so a failed one leaves no download behind for a
  // retry.
  if (remove_checked) env.ops.remove(checked.path);
  return r;
}

}  // namespace orvid::selfupdate
