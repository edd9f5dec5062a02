/*
 * Carries out an installation: it puts a checked copy of the running executable into Program
 * Files, registers it, records the result in a marker file and hands over to the installed agent.
 * RunInstall stops the service, replaces the copy, registers and starts everything, and writes the
 * marker last. FinishInstallHandoff then stops the other agents and waits until the user's agent
 * is seen running. The helpers for running tools and checking executables are here too, and
 * machine changes go mostly through seams().
 */
#include "internal/install/setup.h"

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/rfc3339.h"
#include "internal/base/signal.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/install/install.h"
#include "internal/install/seams.h"
#include "internal/agentlog/agentlog.h"
#include "internal/sys/crypto.h"
#include "internal/sys/files.h"
#include "internal/sys/token.h"
#include "internal/winexec/winexec.h"

namespace orvid::install {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Ties the error StartProgramFilesUI returns to the test in IsAlreadyProgramFiles, so callers need
// not compare message texts.
constexpr const char* kAlreadyProgramFilesKind = "already_program_files";

// A damaged marker counts as none; it is logged (once a minute), never
// rewritten here: the next installation writes it whole.
base::Result<Marker> ReadMarkerAt(const fs::path& path) {
  if (path.empty()) return base::Fail("no marker path");
  auto damaged = [&](std::string why) {
    agentlog::DroppedFile(path, why);
    return base::Fail(std::move(why));
  };
  auto data = sys::ReadFileCapped(path);
  if (!data) {
    // An oversized file counts as damage and is logged. Other read errors, a missing file among
    // them, are returned without a log entry.
    if (data.error().Is(base::kTooLarge)) return damaged(agentlog::ReadFailureWhy(data.error()));
    return std::unexpected(data.error());
  }
  if (base::TrimSpace(*data).empty()) return damaged("empty marker");
  // The false argument turns parse exceptions off; bad input comes back as a discarded value.
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return damaged("invalid marker");
  // A key of the wrong type reads like a missing one, so one odd value does not spoil the rest of
  // the marker.
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  // The values are positional, so their order must follow the members of Marker.
  Marker m{str("installed_at"), str("exe_path"), str("version"), flag("autostart"), flag("program_files"),
           flag("service")};
  if (m.ExePath.empty() && m.InstalledAt.empty()) return damaged("marker without content");
  return m;
}

}  // namespace

// A missing or damaged current marker falls back to the legacy one; when both fail, the caller
// sees the legacy file's error.
base::Result<Marker> ReadMarker() {
  if (auto m = ReadMarkerAt(MarkerPath())) return m;
  return ReadMarkerAt(legacyMarkerPath());
}

// An empty version and a false service are left out of the file; ReadMarkerAt gives the same
// values back for absent keys. Program_files is true in each marker written here.
base::Status WriteMarker(const std::string& installed_at, const std::string& exe_path, const std::string& version,
                         bool autostart, bool service) {
  fs::path path = MarkerPath();
  if (auto st = sys::CreateDirs(path.parent_path(), 0755); !st) return st;
  nlohmann::ordered_json j;
  j["installed_at"] = installed_at.empty() ? base::FormatRFC3339UTC(base::Now()) : installed_at;
  j["exe_path"] = exe_path;
  if (!version.empty()) j["version"] = version;
  j["autostart"] = autostart;
  j["program_files"] = true;
  if (service) j["service"] = true;
  // The replace handler turns invalid UTF-8 in a path or version into a replacement character,
  // where the default handler would throw.
  return sys::WriteFileAtomic(path, j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

// Brings the records in line with a new version while keeping the installation time, autostart and
// service flags. A marker read from the legacy place is written to the current one. The shortcuts
// are redone even when no marker could be read.
void RefreshInstalledMetadata(const std::string& version) {
  if (base::TrimSpace(version).empty()) return;
  WriteVersionMarker(version);
  if (auto m = ReadMarker()) {
    (void)WriteMarker(m->InstalledAt, base::PathU8(InstalledExePath()), version, m->Autostart, m->Service);
  }
  if (fs::path exe = InstalledExePath(); !exe.empty()) CreateShortcuts(exe);
}

base::Status runTool(sys::Command cmd) {
  // Messages name the tool without folder or extension: a path ending in schtasks.exe gives
  // "schtasks".
  const std::string program = base::PathU8(base::U8Path(cmd.program).stem());
  winexec::Hide(cmd);
  auto r = seams().runCapture(cmd, std::chrono::minutes(2));
  if (!r) return base::Fail(fmt::format("{}: {} ()", program, r.error().text()));
  if (r->timed_out || r->exit_code != 0) {
    std::string cause = r->timed_out ? "timed out" : fmt::format("exit status {}", r->exit_code);
    // The tool's own output goes into the error, since the exit code alone seldom tells the cause.
    return base::Fail(fmt::format("{}: {} ({})", program, cause, base::TrimSpace(sys::ConsoleOutputToUtf8(r->output))));
  }
  return base::Ok();
}

// Unlike runTool, the caller sets the time limit and the script's output does not reach the error.
base::Status runPS(const std::string& script, std::chrono::milliseconds timeout) {
  sys::Command cmd =
      sys::ToolCommand("powershell", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden", "-Command", script});
  winexec::Hide(cmd);
  auto r = seams().runCapture(cmd, timeout);
  if (!r) return std::unexpected(r.error());
  if (r->timed_out) return base::Fail("powershell timeout");
  if (r->exit_code != 0) return base::Fail(fmt::format("powershell: exit status {}", r->exit_code));
  return base::Ok();
}

// The signature is checked before the version is read. The result keeps the file open, so callers
// should hold it for as long as they rely on the check.
base::Result<sys::VerifiedFile> VerifyAgentExe(const fs::path& exe, const std::string& version) {
  const Seams& s = seams();
  auto v = s.verifySignature(exe);
  if (!v) return base::FailWrap("signature of " + base::PathU8(exe), v.error());
  const std::string want(base::TrimSpace(version));
  if (!want.empty()) {
    const std::string got = s.fileVersion(exe);
    if (got != want)
      return base::Fail(fmt::format("version of {}: {} (expected {})", base::PathU8(exe), got.empty() ? "none" : got, want));
  }
  return v;
}

base::Result<std::string> ReadVerifiedBytes(const sys::VerifiedFile& held) {
  // Reading through the held handle gives the file that was checked, even if its path now leads
  // elsewhere.
  auto bytes = sys::detail::ReadHeld(held.hold);
  if (!bytes) return base::FailWrap("read " + base::PathU8(held.path.filename()), bytes.error());
  // A missing hash is refused like a wrong one, so bytes are never returned unchecked.
  if (held.sha256.empty() || sys::Sha256Hex(*bytes) != held.sha256)
    return base::Fail(base::PathU8(held.path.filename()) + ": the file changed after its check");
  return bytes;
}

// Writes the verified bytes to dest, then checks the signature, version and hash of what landed
// there. When that check fails the copy is removed, so success means dest holds the same content
// as held.
base::Status WriteVerifiedCopy(const sys::VerifiedFile& held, const fs::path& dest, const std::string& version) {
  auto bytes = ReadVerifiedBytes(held);
  if (!bytes) return std::unexpected(bytes.error());
  const Seams& s = seams();
  (void)s.remove(dest);
  if (auto st = sys::WriteFileNew(dest, *bytes, 0755); !st) return st;
  std::string why;
  {
    // Released before the caller renames the copy into place.
    auto again = VerifyAgentExe(dest, version);
    if (!again) {
      why = again.error().text();
    } else if (again->sha256 != held.sha256) {
      why = "the copy differs from the file checked";
    }
  }
  if (why.empty()) return base::Ok();
  (void)s.remove(dest);
  return base::Fail("check of " + base::PathU8(dest.filename()) + ": " + why);
}

base::Result<fs::path> EnsureProgramFilesCopy(const std::string& version) {
  fs::path copy = ProgramFilesExePath();
  if (copy.empty()) return base::Fail("Program Files недоступен");
  if (auto st = sys::CreateDirs(copy.parent_path(), 0755); !st) return std::unexpected(st.error());
  auto exe = RunningExeAbs();
  if (!exe) return std::unexpected(exe.error());
  // Already running from the installed copy: there is nothing to replace, and the file is neither
  // checked nor rewritten.
  if (equalFold(*exe, copy)) return copy;
  const Seams& s = seams();
  // The running file often lies in a folder the user writes, reached
  // through names the user may re-point; the service will run what lands
  // here as LocalSystem. What is written is what the check read, through
  // the handle it holds, and the staged copy is checked again in place.
  auto held = VerifyAgentExe(*exe, version);
  if (!held) return base::FailWrap("проверка файла установки", held.error());
  fs::path staged = WithSuffix(copy, ".install"), old = WithSuffix(copy, ".old");
  if (auto st = WriteVerifiedCopy(*held, staged, version); !st)
    return base::FailWrap("проверка файла установки", st.error());
  // The staged copy has passed its own check, so the source file can be let go before the swap.
  held = {};
  (void)s.remove(old);
  (void)s.rename(copy, old);
  // The live copy has just been moved to ".old", which keeps it for a way back. If the staged file
  // cannot be renamed it is copied instead, and if that fails too the old copy returns to its
  // place.
  if (!s.rename(staged, copy)) {
    if (auto st = s.copy(staged, copy); !st) {
      (void)s.rename(old, copy);
      (void)s.remove(staged);
      return std::unexpected(st.error());
    }
    (void)s.remove(staged);
  }
  return copy;
}

base::Status RunInstall(const std::string& version) {
  const Seams& s = seams();
  // A running service holds its executable open: replacing the copy under it
  // would leave the old binary running as ".old".
  const bool service_was_running = s.serviceRunning();
  if (service_was_running) (void)s.serviceStop();
  if (service_was_running) {
    // Waits up to 10 s (50 times 200 ms), then goes on even if the service still runs.
    for (int i = 0; i < 50 && s.serviceRunning(); ++i) s.sleep(200ms);
  }
  auto copy = EnsureProgramFilesCopy(version);
  if (!copy) {
    // Nothing has been registered yet, so the service that was stopped for the replacement is
    // started again.
    if (service_was_running) (void)s.serviceStart();
    return std::unexpected(copy.error());
  }
  CreateShortcuts(*copy);
  // A failure of the service or of the installed-programs entry ends the installation with an
  // error; the logon task between them is best effort.
  if (auto st = s.serviceInstall(*copy); !st) {
    return base::Fail(base::Error::WithCause("Windows-служба: " + st.error().text(), st.error()));
  }
  (void)RegisterAutostartTask(*copy);
  if (auto st = RegisterARP(*copy, version); !st) {
    return base::Fail(base::Error::WithCause("список программ: " + st.error().text(), st.error()));
  }
  // Reached once the registrations that count have succeeded, so an installation that fails
  // earlier leaves the old files alone.
  CleanupLegacy();
  WriteVersionMarker(version);
  WriteProgramFilesVersionMarker(version);
  (void)s.applyMachinePolicies();
  (void)s.serviceStart();
  InvalidateStatusCache();
  // Waits at most 27 times 300 ms, about 8 s. A service that is still not running does not fail
  // the installation.
  for (int waited = 0; waited < 8000 && !s.serviceRunning(); waited += 300) s.sleep(300ms);
  // The marker records whether the service is installed, not whether it came up in time.
  return WriteMarker(base::FormatRFC3339UTC(base::Now()), base::PathU8(*copy), version, true, s.serviceInstalled());
}

bool IsAlreadyProgramFiles(const base::Error& err) { return err.Is(kAlreadyProgramFilesKind); }

base::Status StartProgramFilesUI(const std::vector<std::string>& args) {
  fs::path copy = ProgramFilesExePath();
  if (copy.empty()) return base::Fail("Program Files путь пуст");
  if (!IsRegularFile(copy)) return base::Fail(fmt::format("нет {}: file not found", base::PathU8(copy)));
  const Seams& s = seams();
  // Elevated, this process may well be an administrator who typed their
  // credentials for the user: the UI is the session user's, started with the
  // shell's token, and this process never stays on as it.
  const bool elevated = s.isElevated() || sys::IsLocalSystem();
  // The "already" answer is given only to an unelevated process, which may carry on as the UI
  // itself; an elevated one goes on and starts a separate process.
  if (auto exe = RunningExeAbs(); !elevated && exe && equalFold(*exe, copy)) {
    return base::FailKind(kAlreadyProgramFilesKind, "already program files");
  }
  sys::Command cmd{.program = base::PathU8(copy), .args = args, .workdir = copy.parent_path()};
  winexec::Hide(cmd);
  if (elevated) return s.startAsShellUser(cmd);
  auto p = s.start(cmd);
  if (!p) return std::unexpected(p.error());
  (void)p->Release();
  return base::Ok();
}

// True means another agent process was seen running; false means this process is the unelevated
// Program Files copy and no other was started. Otherwise the error tells why no agent appeared.
base::Result<bool> FinishInstallHandoff() {
  const Seams& s = seams();
  (void)KillOtherInstances();
  // A new UI could meet the single-instance lock of one still closing, so this waits up to 20 s
  // for its release.
  for (int waited = 0; waited < 20000 && s.instanceRunning(); waited += 250) s.sleep(250ms);
  s.sleep(300ms);
  if (auto st = StartProgramFilesUI({}); !st) {
    if (IsAlreadyProgramFiles(st.error())) return false;
    // No shell to take the user's token from: the running service starts
    // the UI in the console session as its user (first pass 2 s after its
    // start, then every 8 s).
    if (!s.serviceRunning()) return std::unexpected(st.error());
    agentlog::Warn("install hand-over: {} — the service starts the UI", st.error().text());
    // The limit of about 12 s covers the service's first pass at 2 s and the next at 10 s.
    for (int waited = 0; waited <= 12000; waited += 200) {
      if (OurAgentProcessAlive()) return true;
      s.sleep(200ms);
    }
    return base::Fail("окно агента не запустилось после установки (проверьте антивирус / повторно ярлык «Orvid Agent»)");
  }
  // About 4 s of checks follow the first start; if nothing shows up, one more start gets 2 s
  // before the failure is reported.
  for (int waited = 0; waited <= 4000; waited += 200) {
    if (OurAgentProcessAlive()) return true;
    s.sleep(200ms);
  }
  (void)StartProgramFilesUI({});
  s.sleep(2000ms);
  if (OurAgentProcessAlive()) return true;
  return base::Fail("окно агента не запустилось после установки (проверьте антивирус / повторно ярлык «Orvid Agent»)");
}

void CleanupLegacy() {
  fs::path dir = StableInstallDir();
  // With an empty folder the names below would be relative, and files in the current directory
  // would be deleted.
  if (dir.empty()) return;
  for (const char* name : {"orvid-agent.exe", "orvid-agent.exe.old", "orvid-agent.exe.bak", "orvid-agent.exe.new",
                           "orvid-agent.exe.migrate", "orvid-agent.exe.broken", "install.json", "agent.version",
                           "deploy.lock"}) {
    (void)seams().remove(dir / name);
  }
  (void)seams().remove(legacyMarkerPath());
}

}  // namespace orvid::install
