/*
 * Tests the swap of a new agent executable over the old one, the cmd script that relaunches the
 * agent, and the apply step that joins them. The swap logic runs mainly on an in-memory file map,
 * and the script is compared as text without being run. The apply tests work on real files under a
 * temp folder, with recorders in place of pauses, kills and the script's start. An apply goes from
 * download to staged ".new" copy, check, hold, swap, markers and script, so a failure at one step
 * is proved by the old file staying and the later steps not being recorded.
 */
#include "internal/selfupdate/replace.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/sys/admin_dir.h"
#include "internal/sys/codesign.h"
#include "internal/sys/crypto.h"
#include "internal/base/utf.h"
#include "internal/sys/files.h"
#include "internal/sys/process.h"
#include "testing/helpers.h"

namespace orvid::selfupdate {
namespace {

namespace fs = std::filesystem;

// Files as a map; a locked path cannot be renamed, overwritten or deleted,
// as Windows treats a running executable's file (it may still be renamed
// when rename_locked is set, which Windows allows for running images).
struct MemFS {
  // Keys are path strings exactly as passed in, with no normalising, so a test must use the same
  // spelling as the code under test. Reading through operator[] adds an empty entry for a missing
  // path; use count() where absence matters.
  std::map<std::string, std::string> files;
  std::set<std::string> locked;
  bool rename_locked = false;
  // Counts down only when a copy is attempted, and is checked before the source's existence or the
  // locks. With 2, the first two copies report a fault and the third is judged by the map.
  int fail_copies = 0;  // the next n copies fail
  std::vector<std::string> log;
  std::vector<int> sleeps;
  int kills = 0;

  // The returned functions capture this, so the MemFS must outlive the FileOps and stay where it
  // is. Sleeps are recorded in milliseconds instead of waited for, which lets a test assert the
  // exact pauses. rename_held is not set here; a test that passes a hold supplies its own.
  FileOps Ops() {
    FileOps o;
    o.exists = [this](const fs::path& p) { return files.count(p.string()) > 0; };
    o.remove = [this](const fs::path& p) {
      log.push_back("rm " + p.string());
      // A locked file stays without any error, so the caller can learn that the removal failed
      // only from what it tries next.
      if (!locked.count(p.string())) files.erase(p.string());
    };
    o.rename = [this](const fs::path& a, const fs::path& b) -> base::Status {
      log.push_back("mv " + a.string() + " " + b.string());
      if (!files.count(a.string())) return base::Fail("missing");
      if ((locked.count(a.string()) && !rename_locked) || locked.count(b.string())) return base::Fail("locked");
      // An unlocked destination is overwritten, as a replacing rename does.
      files[b.string()] = files[a.string()];
      files.erase(a.string());
      // The lock belongs to the file, not to its name. After a locked "t" moves to "t.old", the
      // backup is the locked one and "t" is free to take the new file.
      if (locked.erase(a.string())) locked.insert(b.string());
      return base::Ok();
    };
    o.copy = [this](const fs::path& a, const fs::path& b) -> base::Status {
      log.push_back("cp " + a.string() + " " + b.string());
      if (fail_copies > 0) {
        --fail_copies;
        return base::Fail("copy fault");
      }
      if (!files.count(a.string())) return base::Fail("missing");
      if (locked.count(b.string())) return base::Fail("locked");
      files[b.string()] = files[a.string()];
      return base::Ok();
    };
    o.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(static_cast<int>(d.count())); };
    o.kill_others = [this] { ++kills; };
    return o;
  }
};

TEST(Swap, MissingTargetTakesTheStagedFile) {
  MemFS m;
  m.files["t.new"] = "NEW";
  auto r = SwapInPlace(m.Ops(), "t", "t.new");
  EXPECT_TRUE(r.done);
  EXPECT_EQ(m.files, (std::map<std::string, std::string>{{"t", "NEW"}}));
}

// The rename route: "t" is locked but may be renamed, so OLD moves to "t.old" in place of OLDER
// and NEW takes the free name. It works on the first try, hence no pauses.
TEST(Swap, RunningTargetMovesAsideToBackup) {
  MemFS m;
  m.files = {{"t", "OLD"}, {"t.new", "NEW"}, {"t.old", "OLDER"}};
  m.locked = {"t"};
  m.rename_locked = true;
  auto r = SwapInPlace(m.Ops(), "t", "t.new");
  EXPECT_TRUE(r.done);
  EXPECT_EQ(m.files, (std::map<std::string, std::string>{{"t", "NEW"}, {"t.old", "OLD"}}));
  EXPECT_TRUE(m.sleeps.empty());
}

// With the target neither renameable nor writable, every try fails. The pause grows by 400 ms each
// time: 400, 800, 1200, 1600, which is 4 seconds over five tries, with none after the last. The
// four kills match the four pauses. The staged file survives and is returned in left, so that the
// script can move it once the agent has exited.
TEST(Swap, LockedTargetIsLeftToTheScriptAfterFiveTries) {
  MemFS m;
  m.files = {{"t", "OLD"}, {"t.new", "NEW"}};
  m.locked = {"t"};
  auto r = SwapInPlace(m.Ops(), "t", "t.new");
  EXPECT_FALSE(r.done);
  EXPECT_EQ(r.left, fs::path("t.new"));
  EXPECT_EQ(m.sleeps, (std::vector<int>{400, 800, 1200, 1600}));
  EXPECT_EQ(m.kills, 4);
  EXPECT_EQ(m.files, (std::map<std::string, std::string>{{"t", "OLD"}, {"t.new", "NEW"}}));
}

// The staged file's lock makes each rename of it fail, so the swap falls back to copying. Tries
// one and two meet the copy fault and pause 400 and 800 ms; the third copies NEW. "t.old" must
// still be OLD at the end, which holds only if the target is put back after each failed try and
// moved aside again on the next.
TEST(Swap, FailedCopyAfterRenameRestoresTheTarget) {
  MemFS m;
  m.files = {{"t", "OLD"}, {"t.new", "NEW"}};
  m.locked = {"t.new"};  // cannot be renamed, and the first copies fail too
  m.fail_copies = 2;
  auto r = SwapInPlace(m.Ops(), "t", "t.new");
  EXPECT_TRUE(r.done);  // the third attempt's copy works
  EXPECT_EQ(m.files["t"], "NEW");
  EXPECT_EQ(m.files["t.old"], "OLD");
  EXPECT_EQ(m.sleeps, (std::vector<int>{400, 800}));

  MemFS g;
  g.files = {{"t", "OLD"}, {"t.new", "NEW"}};
  g.locked = {"t.new"};
  // More faults than five tries can use up, so no copy succeeds and the final state shows whether
  // the last try also put the target back.
  g.fail_copies = 100;
  r = SwapInPlace(g.Ops(), "t", "t.new");
  EXPECT_FALSE(r.done);
  EXPECT_EQ(g.files["t"], "OLD");  // never left without a target
}

// A held staged file that cannot be moved in through its hold: the target
// goes back and the swap fails; nothing is left to the script, which could
// only move it by its name.
TEST(Swap, HeldStagedFileThatWillNotMoveInFailsTheSwap) {
  for (bool had_target : {true, false}) {
    SCOPED_TRACE(had_target);
    MemFS m;
    m.files = {{"t.new", "NEW"}};
    if (had_target) m.files["t"] = "OLD";
    FileOps ops = m.Ops();
    int tries = 0;
    // Refuses each move and counts it. The error text must come back unchanged in r.failed, with
    // no prefix from the swap.
    ops.rename_held = [&](const std::shared_ptr<void>&, const fs::path&) {
      ++tries;
      return base::Fail("rename the held file: refused");
    };
    // A non-null hold is what selects the move through rename_held. The int is only a placeholder
    // that the stub ignores.
    auto r = SwapInPlace(ops, "t", "t.new", std::make_shared<int>(0));
    EXPECT_FALSE(r.done);
    EXPECT_TRUE(r.left.empty());
    ASSERT_TRUE(r.failed);
    EXPECT_EQ(r.failed->text(), "rename the held file: refused");
    // With a target in place the refused move goes through the usual five tries; with no target
    // there is a single attempt and the failure is final.
    EXPECT_EQ(tries, had_target ? 5 : 1);
    // Guarded because m.files["t"] would create the entry when there was no target, and the count
    // below would then see 1 instead of 0.
    if (had_target) {
      EXPECT_EQ(m.files["t"], "OLD");
    }
    EXPECT_EQ(m.files.count("t"), had_target ? 1u : 0u);
    // The log would show any fallback that reached the staged file by name. Removing it by name is
    // allowed, so "rm" steps are not checked.
    for (const std::string& step : m.log) EXPECT_FALSE(step.starts_with("mv t.new") || step.starts_with("cp t.new")) << step;
  }
}

// The stand-in moves the file its descriptor holds, from wherever it is now;
// one that lost every name is an error, never the file now under that name.
TEST(Swap, HeldFileMovesThroughItsHold) {
  const fs::path dir = fs::temp_directory_path() / "orvid-held-rename";
  // Clears what an aborted earlier run may have left, since the folder name is fixed.
  fs::remove_all(dir);
  fs::create_directories(dir);
  ASSERT_TRUE(sys::WriteFileAtomic(dir / "a", "HELD"));
  auto h = sys::detail::OpenHeld(dir / "a", sys::detail::HoldFor::kRename);
  ASSERT_TRUE(h) << h.error().text();
  ASSERT_TRUE(sys::detail::RenameHeld(h->hold, dir / "b"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(*sys::ReadFile(dir / "b"), "HELD");
  // The hold follows the file and not the path, so it still reads the same bytes after the rename.
  EXPECT_EQ(*sys::detail::ReadHeld(h->hold), "HELD");
#ifndef _WIN32
  // Removing "b" takes away the file's last name while the open descriptor keeps its contents
  // alive. Another file then takes the name "b", and a move that trusted the remembered name would
  // carry OTHER to "c".
  fs::remove(dir / "b");
  ASSERT_TRUE(sys::WriteFileAtomic(dir / "b", "OTHER"));
  auto st = sys::detail::RenameHeld(h->hold, dir / "c");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "rename the held file: it has no name any more");
  EXPECT_FALSE(fs::exists(dir / "c"));
#endif
  // Released before the folder is removed, because on Windows an open handle can keep its file
  // from being deleted.
  h->hold.reset();
  fs::remove_all(dir);
}

// Both renderings trim each argument and drop the blank ones. The cmd form joins with spaces and
// quotes only where a space, tab or quote calls for it: " a "b" " becomes "a \"b\"", while plain
// stays bare. The PowerShell form puts every argument in single quotes, joins with commas and
// doubles an inner single quote, so it's gives 'it''s'.
TEST(Script, ArgumentRenderings) {
  EXPECT_EQ(relaunchArgTail({"--autostart"}), "--autostart");
  EXPECT_EQ(relaunchArgPS({"--autostart"}), "'--autostart'");
  EXPECT_EQ(relaunchArgTail({" a \"b\" ", "", "  ", "x\ty", "plain"}), R"("a \"b\"" "x	y" plain)");
  EXPECT_EQ(relaunchArgPS({"a \"b\"", " ", "it's"}), R"('a "b"','it''s')");
  EXPECT_EQ(relaunchArgTail({}), "");
  EXPECT_EQ(relaunchArgPS({" "}), "");
}

// Turns the script's CRLF endings into LF so that it can be compared with a raw string. Taking out
// every CRLF pair first exposes any LF without its CR. That check is an EXPECT because ASSERT
// returns without a value and would not compile in a function that returns a string.
std::string Lines(const std::string& crlf) {
  EXPECT_EQ(base::ReplaceAll(crlf, "\r\n", "").find('\n'), std::string::npos) << "bare LF";
  return base::ReplaceAll(crlf, "\r\n", "\n");
}

// The exact script for Plain(). It polls for the old PID up to 20 times with one second between,
// then tries taskkill up to 30 times, then ends the other UI processes. The PID is searched with a
// space on both sides, so 4242 does not match 14242. The pattern --service(?!-launch) spares a
// process started with --service but not one with --service-launch. The final del shares its line
// with exit because cmd reads a batch file as it runs, and nothing can be read after the deletion.
constexpr const char* kGoldenPlain = R"GOLD(@echo off
setlocal EnableExtensions
set "CURRENT=C:\Users\u\AppData\Local\Orvid\orvid-agent.exe"
set "LOG=C:\Users\u\Temp\orvid-agent-relaunch-4242.log"
set "ALOG=C:\Users\u\AppData\Roaming\Orvid\agent.log"
set "OLD_PID=4242"
set "ARGS=--autostart"
set "PS=C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe"
echo [%date% %time%] relaunch start OLD_PID=%OLD_PID% CURRENT="%CURRENT%" > "%LOG%"
echo [%date% %time%] relaunch helper start >> "%ALOG%" 2>NUL
timeout /t 2 /nobreak >NUL
set /a W=0
:waitloop
tasklist /FI "PID eq %OLD_PID%" /NH 2>NUL | find " %OLD_PID% " >NUL
if errorlevel 1 goto cleared
set /a W+=1
if %W% LSS 20 (
  timeout /t 1 /nobreak >NUL
  goto waitloop
)
echo old agent still running after %W% s, ending it >> "%LOG%"
set /a K=0
:killloop
set /a K+=1
taskkill /F /PID %OLD_PID% >> "%LOG%" 2>&1
timeout /t 1 /nobreak >NUL
tasklist /FI "PID eq %OLD_PID%" /NH 2>NUL | find " %OLD_PID% " >NUL
if not errorlevel 1 (
  echo still alive pid attempt %K% >> "%LOG%"
  if %K% LSS 30 goto killloop
  echo WARN pid stubborn — fallback kill other UI ^(keep service^) >> "%LOG%"
  "%PS%" -NoProfile -WindowStyle Hidden -Command "Get-CimInstance Win32_Process -Filter \"Name='orvid-agent.exe'\" | Where-Object { $_.CommandLine -notmatch '--service(?!-launch)' } | ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction SilentlyContinue }" >> "%LOG%" 2>&1
  timeout /t 2 /nobreak >NUL
)
:cleared
echo agents cleared >> "%LOG%"
timeout /t 1 /nobreak >NUL
if not exist "%CURRENT%" (
  echo MISSING CURRENT exe >> "%LOG%"
  echo [%date% %time%] relaunch FAIL missing exe >> "%ALOG%" 2>NUL
  goto end
)
if defined RESTARTSVC (
  sc start OrvidAgent >> "%LOG%" 2>&1
  echo service start attempted >> "%LOG%"
)
"%PS%" -NoProfile -WindowStyle Hidden -Command "try { Unblock-File -Path $env:CURRENT -ErrorAction SilentlyContinue } catch {}" >NUL 2>&1
set /a N=0
:launch
set /a N+=1
echo launch attempt %N% >> "%LOG%"
"%PS%" -NoProfile -WindowStyle Hidden -Command "Start-Process -FilePath $env:CURRENT -WorkingDirectory (Split-Path -Path $env:CURRENT) -ArgumentList '--autostart'" >> "%LOG%" 2>&1
if errorlevel 1 (
  echo powershell Start-Process failed, cmd start fallback >> "%LOG%"
  for %%I in ("%CURRENT%") do start "" /D "%%~dpI" "%%~fI" %ARGS% >> "%LOG%" 2>&1
)
timeout /t 3 /nobreak >NUL
call :uicheck
if not errorlevel 1 goto launched
echo no process yet, cmd start retry >> "%LOG%"
  for %%I in ("%CURRENT%") do start "" /D "%%~dpI" "%%~fI" %ARGS% >> "%LOG%" 2>&1
timeout /t 2 /nobreak >NUL
call :uicheck
if not errorlevel 1 goto launched
if %N% LSS 12 goto launch
echo FAILED to start >> "%LOG%"
echo [%date% %time%] relaunch FAIL start >> "%ALOG%" 2>NUL
goto end
:launched
echo launched ok >> "%LOG%"
echo [%date% %time%] relaunch OK >> "%ALOG%" 2>NUL
:end
del /F /Q "%~f0" >NUL 2>&1 & exit /b 0
:uicheck
set "SVCPID=0"
for /f "tokens=3" %%P in ('sc queryex OrvidAgent 2^>NUL ^| find "PID"') do set "SVCPID=%%P"
tasklist /FI "IMAGENAME eq orvid-agent.exe" /FI "PID ne %SVCPID%" /NH 2>NUL | find "orvid-agent.exe" >NUL
exit /b %errorlevel%
)GOLD";

// The baseline input for the script tests, which change single fields of it. new_file, also and
// the two service flags keep their defaults, so the golden text has no NEW, ALSO or RESTARTSVC
// assignment. The "if defined RESTARTSVC" block is still written and is skipped at run time when
// the variable is unset.
RelaunchScript Plain() {
  RelaunchScript s;
  s.current = R"(C:\Users\u\AppData\Local\Orvid\orvid-agent.exe)";
  s.log = R"(C:\Users\u\Temp\orvid-agent-relaunch-4242.log)";
  s.alog = R"(C:\Users\u\AppData\Roaming\Orvid\agent.log)";
  s.old_pid = 4242;
  s.args = {"--autostart"};
  s.powershell = R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)";
  return s;
}

// Any change to the script's wording must be made in the golden text too. Its launch part allows
// 12 rounds, each with a PowerShell start, cmd's start as fallback, and one more cmd start if no
// process shows up. The uicheck routine leaves out the service's own PID, because the service runs
// under the same image name and would otherwise pass for the UI.
TEST(Script, GoldenPlainUpdate) { EXPECT_EQ(Lines(RelaunchScriptText(Plain())), kGoldenPlain); }

// Run by an elevated agent of an installed machine: the restarted service
// starts the UI as the console's user; the script starts nothing itself.
TEST(Script, ElevatedInstalledLeavesTheLaunchToTheService) {
  RelaunchScript s = Plain();
  s.restart_service = true;
  s.service_launches = true;
  const std::string text = RelaunchScriptText(s);
  EXPECT_EQ(text.find("Start-Process -FilePath"), std::string::npos);
  EXPECT_EQ(text.find("start \"\" /D"), std::string::npos);
  EXPECT_NE(text.find("sc start OrvidAgent"), std::string::npos);
  // Only the starting is handed over: the script still looks for the UI process and logs the
  // outcome.
  EXPECT_NE(text.find("call :uicheck"), std::string::npos);
  EXPECT_NE(text.find("relaunch OK"), std::string::npos);
}

// Builds the expected text by editing the plain golden, so each replacement below shows what one
// option changes. This covers a swap left to the script, a service restart, an extra copy to
// refresh and an empty argument list.
TEST(Script, GoldenDeferredSwapServiceAndExtraCopy) {
  RelaunchScript s = Plain();
  s.current = R"(C:\Program Files\Orvid\orvid-agent.exe)";
  s.restart_service = true;
  s.new_file = R"(C:\Program Files\Orvid\orvid-agent.exe.new)";
  s.also = R"(D:\Tools & Co\orvid-agent (1) 100%.exe)";
  s.args = {};
  std::string got = Lines(RelaunchScriptText(s));
  std::string want = kGoldenPlain;
  // Replaces the first match only, so a pattern needs enough context to hit the right place. A
  // failed ASSERT leaves just this lambda; the later edits and the final comparison still run.
  auto swap = [&](const std::string& from, const std::string& to) {
    size_t at = want.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    want.replace(at, from.size(), to);
  };
  swap("set \"CURRENT=C:\\Users\\u\\AppData\\Local\\Orvid\\orvid-agent.exe\"\n",
       "set \"CURRENT=C:\\Program Files\\Orvid\\orvid-agent.exe\"\n");
  // With no arguments the ARGS line disappears. In a batch file a literal percent sign must be
  // doubled, so 100%.exe is written as 100%%.exe; the ampersand needs no escape inside the quoted
  // set.
  swap("set \"ARGS=--autostart\"\n",
       "set \"RESTARTSVC=1\"\n"
       "set \"NEW=C:\\Program Files\\Orvid\\orvid-agent.exe.new\"\n"
       "set \"ALSO=D:\\Tools & Co\\orvid-agent (1) 100%%.exe\"\n");
  // The swap stands after the wait for the old agent, when its file is no longer in use, and
  // before the check for a missing executable, which then judges the result. "if errorlevel 1" is
  // evaluated when reached, so inside the block it sees the result of the second move;
  // %errorlevel% would have been expanded before the block ran.
  swap("timeout /t 1 /nobreak >NUL\nif not exist",
       "timeout /t 1 /nobreak >NUL\n"
       "if exist \"%NEW%\" (\n"
       "  del /F /Q \"%CURRENT%.old\" >NUL 2>&1\n"
       "  move /Y \"%CURRENT%\" \"%CURRENT%.old\" >NUL 2>&1\n"
       "  move /Y \"%NEW%\" \"%CURRENT%\" >NUL 2>&1\n"
       "  if errorlevel 1 copy /Y \"%NEW%\" \"%CURRENT%\" >NUL\n"
       "  echo swapped files >> \"%LOG%\"\n"
       ")\n"
       "if not exist");
  // The mirror comes after the missing-file check, so there is a CURRENT to copy from. "if exist"
  // means an extra copy that the user has deleted is not created again.
  swap("  goto end\n)\n",
       "  goto end\n)\n"
       "if defined ALSO if exist \"%ALSO%\" (\n"
       "  copy /Y \"%CURRENT%\" \"%ALSO%\" >NUL 2>&1\n"
       "  echo mirrored stable to ALSO=\"%ALSO%\" >> \"%LOG%\"\n"
       ")\n");
  swap(" -ArgumentList '--autostart'\"", "\"");
  // The same "for" line occurs twice in the golden text. The closing parenthesis here picks the
  // one in the fallback block, and the word "retry" in the next edit picks the other.
  swap("  for %%I in (\"%CURRENT%\") do start \"\" /D \"%%~dpI\" \"%%~fI\" %ARGS% >> \"%LOG%\" 2>&1\n)",
       "  for %%I in (\"%CURRENT%\") do start \"\" /D \"%%~dpI\" \"%%~fI\" >> \"%LOG%\" 2>&1\n)");
  swap("retry >> \"%LOG%\"\n  for %%I in (\"%CURRENT%\") do start \"\" /D \"%%~dpI\" \"%%~fI\" %ARGS% >> \"%LOG%\" 2>&1\n",
       "retry >> \"%LOG%\"\nfor %%I in (\"%CURRENT%\") do start \"\" /D \"%%~dpI\" \"%%~fI\" >> \"%LOG%\" 2>&1\n");
  // Removes the staged file on every way out, including when it was copied instead of moved.
  swap(":end\n", ":end\ndel /F /Q \"%NEW%\" >NUL 2>&1\n");
  EXPECT_EQ(got, want);
}

// Runs the whole apply on real files in a folder of its own. Only the pauses, the killing of other
// agents, the staged file's check and the script's start are replaced, and tests override single
// hooks in env_ for the case at hand.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the test, so tests of this fixture running side by side do not share files.
    root_ = fs::temp_directory_path() /
            ("orvid-apply-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    for (const char* d : {"local/Orvid", "pf/Orvid", "tmp", "dl", "programdata"}) fs::create_directories(root_ / d);
    // Optional because the path it needs is known only once root_ is set.
    programData_.emplace("ProgramData", (root_ / "programdata").string());
    env_.layout.stable = root_ / "local/Orvid/orvid-agent.exe";
    env_.layout.program_files = root_ / "pf/Orvid/orvid-agent.exe";
    // By default the agent runs from the stable copy, so there is no extra copy to refresh.
    env_.layout.running = env_.layout.stable;
    env_.ops = FileOps::Real();
    env_.ops.sleep = [](std::chrono::milliseconds) {};
    env_.ops.kill_others = [] {};
    env_.verify_staged = [this](const fs::path& p) {
      verified_.push_back(p);
      return base::Ok();
    };
    env_.before_relaunch = [this](const ReplaceResult&) { order_.push_back("markers"); };
    env_.schedule = [this](const RelaunchScript& s, const fs::path& folder) {
      order_.push_back("script");
      script_ = s;
      folder_ = folder;
      return base::Ok();
    };
    Put(env_.layout.stable, "OLD");
    Put(newExe(), "NEW");
  }
  void TearDown() override { fs::remove_all(root_); }
  // The ASSERT returns from Put, not from the calling test, which goes on after a failed write.
  static void Put(const fs::path& p, const std::string& s) { ASSERT_TRUE(sys::WriteFileAtomic(p, s)); }
  static std::string Get(const fs::path& p) {
    auto r = sys::ReadFile(p);
    // A missing file becomes an ordinary value, so one EXPECT_EQ covers both wrong content and
    // absence.
    return r ? *r : "<missing>";
  }
  fs::path newExe() const { return root_ / "tmp/orvid-agent-update-1.exe"; }

  fs::path root_;
  std::optional<orvid::testing::ScopedEnv> programData_;
  ReplaceEnv env_;
  std::vector<fs::path> verified_;
  // The record of which late steps ran and in what order. Clear it before a second apply in the
  // same test; script_ and folder_ keep the values of the last scheduled script, so they cannot
  // show that a later apply scheduled none.
  std::vector<std::string> order_;
  RelaunchScript script_;
  fs::path folder_;
};

// The staged copy sits beside its target as "orvid-agent.exe.new" and is checked once, under that
// name. Since the swap succeeds here, new_file is empty and the script only relaunches. The
// markers must come before the script, which ends the old agent if it lingers.
TEST_F(ApplyTest, FromStableSwapsInPlaceAndWritesBeforeTheScript) {
  auto r = ApplyReplaceAndRelaunch(newExe(), false, {"--autostart"}, env_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->launch, env_.layout.stable);
  EXPECT_FALSE(r->deferred);
  EXPECT_EQ(Get(env_.layout.stable), "NEW");
  EXPECT_FALSE(fs::exists(newExe()));
  EXPECT_FALSE(fs::exists(root_ / "local/Orvid/orvid-agent.exe.new"));
  EXPECT_EQ(verified_, (std::vector<fs::path>{root_ / "local/Orvid/orvid-agent.exe.new"}));
  EXPECT_EQ(order_, (std::vector<std::string>{"markers", "script"}));
  EXPECT_TRUE(script_.new_file.empty());
  EXPECT_TRUE(script_.also.empty());
  EXPECT_FALSE(script_.restart_service);
  EXPECT_FALSE(script_.service_launches);
  EXPECT_EQ(script_.args, (std::vector<std::string>{"--autostart"}));
}

// No file exists at the running path: that it differs from the stable path is enough to make it
// the extra copy. The stable copy is still the one replaced.
TEST_F(ApplyTest, PortableCopyBecomesTheExtraCopy) {
  env_.layout.running = root_ / "dl/orvid-agent (1).exe";
  auto r = ApplyReplaceAndRelaunch(newExe(), false, {"--autostart"}, env_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(script_.also, root_ / "dl/orvid-agent (1).exe");
  EXPECT_EQ(Get(env_.layout.stable), "NEW");
}

// The second argument says the machine is installed, which together with elevation makes the
// Program Files copy the target. The stable copy is then refreshed as a mirror, without a staged
// file or a check of its own, so verified_ holds a single path.
TEST_F(ApplyTest, ElevatedInstalledStagesInsideProgramFiles) {
  Put(env_.layout.program_files, "PFOLD");
  env_.elevated = true;
  auto r = ApplyReplaceAndRelaunch(newExe(), true, {"--autostart"}, env_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->launch, env_.layout.program_files);
  EXPECT_EQ(verified_, (std::vector<fs::path>{root_ / "pf/Orvid/orvid-agent.exe.new"}));
  EXPECT_EQ(Get(env_.layout.program_files), "NEW");
  EXPECT_EQ(Get(root_ / "pf/Orvid/orvid-agent.exe.old"), "PFOLD");
  EXPECT_EQ(Get(env_.layout.stable), "NEW");  // the mirror
  EXPECT_FALSE(fs::exists(root_ / "local/Orvid/orvid-agent.exe.new"));
  EXPECT_TRUE(script_.restart_service);
  EXPECT_TRUE(script_.service_launches);
  auto admin = sys::AdminOnlyDir();
  ASSERT_TRUE(admin) << admin.error().text();
  EXPECT_EQ(folder_, *admin);  // not the user's temp
}

// Elevated but not installed: the target is the stable copy in the user's
// own folder, and still the script that runs elevated is not put there.
TEST_F(ApplyTest, ElevatedScriptNeverLandsInTheUsersFolders) {
  env_.elevated = true;
  auto r = ApplyReplaceAndRelaunch(newExe(), false, {"--autostart"}, env_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->launch, env_.layout.stable);
  auto admin = sys::AdminOnlyDir();
  ASSERT_TRUE(admin) << admin.error().text();
  EXPECT_EQ(folder_, *admin);
  EXPECT_EQ(script_.log.parent_path(), *admin);
}

// An administrator's own agent, started elevated: the new one is started with
// the desktop's unelevated token, so the script may sit in the user's temp.
// Another user's shell (credentials typed over the shoulder) or none leaves
// the elevated start; an installed machine's service starts the UI itself.
TEST_F(ApplyTest, ElevatedPortableRelaunchGoesThroughTheShellsToken) {
  env_.elevated = true;
  env_.layout.running = root_ / "dl/orvid-agent.exe";
  struct Case {
    bool installed, shell_is_us, as_shell;
  } cases[] = {{false, true, true}, {false, false, false}, {true, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "installed=" << c.installed << " shell_is_us=" << c.shell_is_us);
    if (c.installed) Put(env_.layout.program_files, "PFOLD");
    // Each apply consumes the download, so every round needs a new one.
    Put(newExe(), "NEW");
    env_.shell_user_is_us = [&] { return c.shell_is_us; };
    auto r = ApplyReplaceAndRelaunch(newExe(), c.installed, {"--autostart"}, env_);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(script_.as_shell_user, c.as_shell);
    auto admin = sys::AdminOnlyDir();
    ASSERT_TRUE(admin) << admin.error().text();
    // The copy started from the user's folder is refreshed only by a script
    // that runs as the user.
    EXPECT_EQ(script_.also.empty(), !c.as_shell);
    if (c.as_shell) {
      auto user = RelaunchScriptFolder(false);
      ASSERT_TRUE(user) << user.error().text();
      EXPECT_EQ(folder_, *user);
    } else {
      EXPECT_EQ(folder_, *admin);
    }
  }
}

// The script runs elevated; cmd would look a bare tool name up on PATH,
// where a folder the user writes may stand first.
TEST_F(ApplyTest, ScriptStartsPowerShellByTheSystemFoldersPath) {
  fs::path planted = root_ / "dl";
  Put(planted / "powershell", "#!/bin/sh\n");
  fs::permissions(planted / "powershell", fs::perms::owner_all);
  // May be null when PATH is unset. The new value is built from it before the variable is changed.
  const char* old = std::getenv("PATH");
  orvid::testing::ScopedEnv path("PATH", planted.string() + ":" + (old ? old : ""));
  auto want = sys::WindowsToolPath("powershell");
  ASSERT_TRUE(want) << want.error().text();
  auto r = ApplyReplaceAndRelaunch(newExe(), false, {"--autostart"}, env_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(script_.powershell, *want);
  EXPECT_TRUE(script_.powershell.is_absolute());
  const std::string text = RelaunchScriptText(script_);
  EXPECT_NE(text.find("set \"PS=" + base::PathU8(*want) + "\"\r\n"), std::string::npos) << text;
  // Trimmed first because commands inside blocks are indented.
  for (const std::string& line : base::Split(text, "\r\n"))
    EXPECT_FALSE(base::TrimSpace(line).starts_with("powershell")) << line;
}

// The release path holds one file from its check to the swap: a file put
// under the download's name after the check, or under the staged copy's name
// after its own check, changes nothing that is installed.
TEST_F(ApplyTest, WhatIsInstalledIsTheFileThatWasChecked) {
  auto held = sys::detail::OpenHeld(newExe());
  ASSERT_TRUE(held) << held.error().text();
  sys::VerifiedFile checked;
  checked.path = newExe();
  checked.sha256 = sys::Sha256Hex(held->bytes);
  checked.hold = held->hold;
  // Leaves checked as the only owner of the hold, so the apply can really release the file by
  // dropping it.
  held->hold.reset();
  // Windows refuses both while the file is held; elsewhere they go through.
  std::error_code ec;
  // Both results are ignored because they differ by platform; what counts is that the bytes
  // checked are the ones installed.
  fs::rename(newExe(), root_ / "tmp/away.exe", ec);
  (void)sys::WriteFileAtomic(newExe(), "EVIL");
  int checks = 0;
  // The apply takes the hold: the download can go once its bytes are read.
  auto r = ApplyVerifiedFile(std::move(checked), true, [&](const fs::path&) { ++checks; return base::Ok(); }, false,
                             {"--autostart"}, env_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(Get(env_.layout.stable), "NEW");
  EXPECT_EQ(order_, (std::vector<std::string>{"markers", "script"}));

  // Swapped after the staged copy's check: the old file stays and nothing starts.
  Put(env_.layout.stable, "OLD");
  Put(newExe(), "NEW");
  order_.clear();
  held = sys::detail::OpenHeld(newExe());
  ASSERT_TRUE(held) << held.error().text();
  // checked was moved from above, so its path, hash and hold are all set again before reuse.
  checked.path = newExe();
  checked.sha256 = sys::Sha256Hex(held->bytes);
  checked.hold = held->hold;
  held->hold.reset();
  r = ApplyVerifiedFile(std::move(checked), true,
                        [&](const fs::path& staged) {
                          // Overwrites the staged copy from inside its own check and then reports
                          // success. The check alone would let EVIL through; the comparison made
                          // when the copy is held for the swap catches it.
                          EXPECT_TRUE(sys::WriteFileAtomic(staged, "EVIL"));
                          return base::Ok();
                        },
                        false, {"--autostart"}, env_);
  ASSERT_FALSE(r);
  // Refused when the staged copy is held for the swap, before anything moves.
  EXPECT_EQ(r.error().text(), "hold staged: orvid-agent.exe.new: not the file checked");
  EXPECT_EQ(Get(env_.layout.stable), "OLD");
  EXPECT_TRUE(order_.empty());
  EXPECT_FALSE(fs::exists(newExe())) << "the download goes either way";
}

// The swap moves the staged copy it holds since its check, not what its name
// leads to: a swap of the staged file by its name between the check and the
// swap (refused by Windows while it is held, done natively) changes nothing
// that is installed.
TEST_F(ApplyTest, TheSwapMovesTheHeldStagedCopyNotItsName) {
  auto held = sys::detail::OpenHeld(newExe());
  ASSERT_TRUE(held) << held.error().text();
  sys::VerifiedFile checked;
  checked.path = newExe();
  checked.sha256 = sys::Sha256Hex(held->bytes);
  checked.hold = std::move(held->hold);
  const fs::path staged = root_ / "local/Orvid/orvid-agent.exe.new";
  bool swapped = false;
  std::error_code moved;
  base::Status replaced;
  // Keeps the real function, which the replacement below still calls to do the move.
  auto rename = env_.ops.rename;
  // The swap's first step, after the staged copy's check.
  env_.ops.rename = [&](const fs::path& from, const fs::path& to) {
    // Acts once, on the move of the stable file to its backup. By then the staged copy has been
    // checked and is held, so this is the gap between check and move-in.
    if (!swapped && from == env_.layout.stable) {
      swapped = true;
      fs::rename(staged, root_ / "tmp/moved.exe", moved);
      replaced = sys::WriteFileAtomic(staged, "EVIL");
    }
    return rename(from, to);
  };
  int through_hold = 0;
  auto rename_held = env_.ops.rename_held;
  env_.ops.rename_held = [&](const std::shared_ptr<void>& h, const fs::path& to) {
    ++through_hold;
    return rename_held(h, to);
  };
  auto r = ApplyVerifiedFile(std::move(checked), true, [](const fs::path&) { return base::Ok(); }, false,
                             {"--autostart"}, env_);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(swapped);
  EXPECT_EQ(through_hold, 1);
  EXPECT_EQ(Get(env_.layout.stable), "NEW");
  EXPECT_EQ(Get(root_ / "local/Orvid/orvid-agent.exe.old"), "OLD");
  // Where the replacement succeeded, EVIL stood under this name, so the apply must also have
  // cleared the name and not just moved the held file.
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(order_, (std::vector<std::string>{"markers", "script"}));
#ifdef _WIN32
  EXPECT_TRUE(moved) << "Windows lets no one else rename the held file";
  EXPECT_FALSE(replaced) << "nor put another file under its name";
#else
  EXPECT_FALSE(moved) << moved.message();
  EXPECT_TRUE(replaced);
#endif
}

// Another program may keep the new staged copy open for a moment (a scanner
// reading the file just written): its hold for the swap is tried again with
// the swap's pauses. A staged copy that is not the file checked is refused at once.
TEST_F(ApplyTest, TheStagedCopysHoldIsTriedAgainWithTheSwapsPauses) {
  std::vector<int> sleeps;
  env_.ops.sleep = [&](std::chrono::milliseconds d) { sleeps.push_back(static_cast<int>(d.count())); };
  int tries = 0;
  int busy = 2;  // the tries that meet a sharing violation
  base::Error fault("open: the process cannot access the file because it is being used by another process");
  // Captures tries, busy and fault by reference, so the loop below changes its behaviour by
  // assigning to them. With busy at 2, calls one and two fail and the third opens the file, which
  // gives the pauses 400 and 800.
  env_.hold_staged = [&](const fs::path& staged) -> base::Result<sys::detail::HeldFile> {
    if (++tries <= busy) return std::unexpected(fault);
    return sys::detail::OpenHeld(staged, sys::detail::HoldFor::kRename);
  };
  auto r = ApplyReplaceAndRelaunch(newExe(), false, {"--autostart"}, env_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(sleeps, (std::vector<int>{400, 800}));
  EXPECT_EQ(Get(env_.layout.stable), "NEW");

  struct Case {
    const char* name;
    base::Error fault;
    int tries;
    std::vector<int> sleeps;
  };
  // A busy file uses up all five tries and their four pauses. An error of the kind
  // kNotTheFileChecked ends it after one try with no pause, since waiting would not turn the file
  // back into the checked one.
  const Case cases[] = {
      {"held by another program throughout", fault, 5, {400, 800, 1200, 1600}},
      {"not the file checked", base::Error::Kind(std::string(kNotTheFileChecked), "orvid-agent.exe.new: not the file checked"),
       1, {}},
  };
  for (const auto& c : cases) {
    Put(env_.layout.stable, "OLD");
    Put(newExe(), "NEW");
    order_.clear();
    sleeps.clear();
    tries = 0;
    // Above the five tries an apply makes, so the hold never succeeds in these cases.
    busy = 99;
    fault = c.fault;
    r = ApplyReplaceAndRelaunch(newExe(), false, {"--autostart"}, env_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), "hold staged: " + c.fault.text()) << c.name;
    EXPECT_EQ(tries, c.tries) << c.name;
    EXPECT_EQ(sleeps, c.sleeps) << c.name;
    EXPECT_EQ(Get(env_.layout.stable), "OLD") << c.name;
    EXPECT_TRUE(order_.empty()) << c.name;
  }
}

// The check's error comes back behind the name of the step that failed. The rejected staged copy
// is deleted, so it cannot be picked up later, and neither markers nor script follow.
TEST_F(ApplyTest, StagedFileThatFailsItsCheckIsNeverSwappedIn) {
  env_.verify_staged = [](const fs::path&) { return base::Fail("sha256 mismatch: got a want b"); };
  auto r = ApplyReplaceAndRelaunch(newExe(), false, {"--autostart"}, env_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "verify staged: sha256 mismatch: got a want b");
  EXPECT_EQ(Get(env_.layout.stable), "OLD");
  EXPECT_FALSE(fs::exists(root_ / "local/Orvid/orvid-agent.exe.new"));
  EXPECT_TRUE(order_.empty());
}

TEST_F(ApplyTest, Errors) {
  // A copy, so clearing its stable path leaves env_ usable for the cases below. This first case
  // must also leave the download in place, because the last one needs it to get as far as
  // scheduling.
  ReplaceEnv e = env_;
  e.layout.stable.clear();
  auto r = ApplyReplaceAndRelaunch(newExe(), false, {}, e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "LOCALAPPDATA empty");

  r = ApplyReplaceAndRelaunch(root_ / "tmp/none.exe", false, {}, env_);
  ASSERT_FALSE(r);
  // Only the step's prefix is compared; the rest describes the failure to read the missing file.
  EXPECT_TRUE(r.error().text().starts_with("stage stable: ")) << r.error().text();

  env_.schedule = [](const RelaunchScript&, const fs::path&) { return base::Fail("start relaunch helper: nope"); };
  r = ApplyReplaceAndRelaunch(newExe(), false, {}, env_);
  ASSERT_FALSE(r);
  // A scheduling error is passed on as it is, without a step prefix.
  EXPECT_EQ(r.error().text(), "start relaunch helper: nope");
}

}  // namespace
}  // namespace orvid::selfupdate
