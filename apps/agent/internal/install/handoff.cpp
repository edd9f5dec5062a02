// The start-up hand-off between the file the user started, the per-user
// stable copy and the Program Files copy, and the stable copy's repair.
#include <algorithm>

#include "internal/agentlog/agentlog.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/install/install.h"
#include "internal/install/seams.h"
#include "internal/protocol/pending.h"
#include "internal/semver/semver.h"
#include "internal/sys/files.h"
#include "internal/sys/token.h"
#include "internal/winexec/winexec.h"
#include "orvid_build_config.h"

namespace orvid::install {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void UserAlert(const std::string& title, const std::string& text) {
  seams().alert(base::TrimSpace(title).empty() ? "Orvid Agent" : title, text);
}

namespace {

constexpr auto kConfirmWait = 2s;

std::string SiteHost() { return build::kPublicHost; }

std::string AlertA1() {
  return "Установка агента повреждена (dev-сборка в %LOCALAPPDATA%\\Orvid).\n\nСкачайте orvid-agent.exe с " + SiteHost() +
         "/downloads или пересоберите через DEPLOY.bat.";
}
std::string AlertA2() {
  return "Установка агента повреждена (слишком маленький exe в %LOCALAPPDATA%\\Orvid).\n\nЗакройте все orvid-agent в "
         "диспетчере задач и запустите свежий orvid-agent.exe из кабинета\nили пересоберите через DEPLOY.bat (он "
         "обновит stable автоматически).";
}
std::string AlertA3() {
  return "Не удалось запустить установленную копию в %LOCALAPPDATA%\\Orvid.\n\nЗапускаем этот файл напрямую. Если "
         "снова пропадёт после сна — скачайте свежий orvid-agent.exe с " + SiteHost() + ".";
}
std::string AlertA4() {
  return "Установленный агент в Program Files не запустился.\n\nЗапускаем портативную копию. Если проблема "
         "повторится — «Установить» из трея или скачайте свежий exe с " + SiteHost() + ".";
}

std::string AlertOtherUser() {
  return "Агент запущен с правами администратора другой учётной записи, а не пользователя этого рабочего стола, "
         "и работать так не будет.\n\nЗапустите orvid-agent.exe обычным двойным щелчком, без «Запуск от имени "
         "администратора». Чтобы установить агент на компьютер, нажмите «Установить» в его окне.";
}

sys::Command HiddenStart(const fs::path& exe, const std::vector<std::string>& args) {
  sys::Command cmd{.program = base::PathU8(exe), .args = args, .workdir = exe.parent_path()};
  winexec::Hide(cmd);
  return cmd;
}

bool Privileged() { return seams().isElevated() || sys::IsLocalSystem(); }

// Elevated, whose desktop this is is the session's own user's word, never a
// window's owner: with no shell window (ended by the user, a kiosk's own
// shell, explorer restarting) a window tells nothing. What cannot be told is
// another user's desktop.
bool DesktopIsOurs() { return seams().desktopUserIsUs().value_or(false); }

// An elevated agent that is not installed must not hand its token to a copy
// in the user's own folder, which any unelevated process of the user can
// replace: the copy gets the shell's token (an administrator's own split
// token), and without one nothing is started. On another user's desktop the
// start ends before this (OnAnotherUsersDesktop).
enum class StableStart { kOwnToken, kShellToken, kNone };
StableStart HowToStartStable() {
  if (!Privileged()) return StableStart::kOwnToken;
  return DesktopIsOurs() ? StableStart::kShellToken : StableStart::kNone;
}

// Elevated with the credentials of an administrator typed for the desktop's
// user: as the agent on that desktop it would run, with the administrator's
// rights, what that user can write (the file it was started from, the copy
// it would make in its own profile). Installing for the machine has a mode
// of its own, which starts the window with the desktop user's token.
bool OnAnotherUsersDesktop() { return Privileged() && !DesktopIsOurs(); }

// Started with the shell's token and an agent of ours seen after the wait.
bool startAsShellAndConfirm(const fs::path& exe, const std::vector<std::string>& args) {
  const Seams& s = seams();
  if (auto st = s.startAsShellUser(HiddenStart(exe, args)); !st) {
    agentlog::Warn("stable copy: start with the shell's token: {}", st.error().text());
    return false;
  }
  s.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kConfirmWait));
  return OurAgentProcessAlive();
}

// Started and still running after the wait.
bool startAndConfirmAlive(const fs::path& exe, const std::vector<std::string>& args) {
  if (exe.empty()) return false;
  switch (HowToStartStable()) {
    case StableStart::kNone: return false;
    case StableStart::kShellToken: return startAsShellAndConfirm(exe, args);
    case StableStart::kOwnToken: break;
  }
  auto p = seams().start(HiddenStart(exe, args));
  if (!p) return false;
  auto ended = p->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kConfirmWait));
  if (ended && *ended) return false;
  (void)p->Release();
  return true;
}

void forwardPending(const std::vector<std::string>& args) {
  if (args.empty()) {
    (void)protocol::WritePending({"orvid://show"});
  } else {
    (void)protocol::WritePending(args);
  }
}

fs::path findGoodStableBackup(const fs::path& stable) {
  std::vector<fs::path> candidates = {WithSuffix(stable, ".old"), WithSuffix(stable, ".broken"),
                                      WithSuffix(stable, ".migrate")};
  std::vector<fs::path> listed;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(stable.parent_path(), ec)) {
    std::error_code ec2;
    if (e.is_directory(ec2)) continue;
    std::string lower = base::ToLower(base::PathU8(e.path().filename()));
    if (lower.starts_with("orvid-agent") && lower.ends_with(".exe")) listed.push_back(e.path());
  }
  std::sort(listed.begin(), listed.end(),
            [](const fs::path& a, const fs::path& b) { return base::PathU8(a.filename()) < base::PathU8(b.filename()); });
  candidates.insert(candidates.end(), listed.begin(), listed.end());
  fs::path best;
  std::uint64_t best_size = 0;
  for (const auto& c : candidates) {
    if (equalFold(c, stable)) continue;
    auto size = sys::FileSize(c);
    if (!size || *size < kMinStableSize) continue;
    if (best.empty() || *size > best_size) {
      best = c;
      best_size = *size;
    }
  }
  return best;
}

// The running file into the stable copy. Elevated, the file may lie in the
// desktop user's folder, whose owner can rename the running image away and
// put their own in its place: only the bytes that pass the check, read
// through the handle that held them, are copied.
base::Status copyRunningExe(const fs::path& exe, const fs::path& dest, const std::string& version) {
  const Seams& s = seams();
  if (!s.isElevated() && !sys::IsLocalSystem()) return s.copy(exe, dest);
  auto held = VerifyAgentExe(exe, version);
  if (!held) {
    agentlog::Warn("stable copy: {}", held.error().text());
    return std::unexpected(held.error());
  }
  return WriteVerifiedCopy(*held, dest, version);
}

base::Status installStableFrom(const fs::path& source, const fs::path& stable, const std::string& version) {
  const Seams& s = seams();
  if (auto st = sys::CreateDirs(stable.parent_path(), 0755); !st) return st;
  fs::path migrate = WithSuffix(stable, ".migrate"), old = WithSuffix(stable, ".old");
  (void)s.remove(migrate);
  if (auto st = copyRunningExe(source, migrate, version); !st) return st;
  (void)s.remove(old);
  (void)s.rename(stable, old);
  if (!s.rename(migrate, stable)) {
    if (auto st = s.copy(migrate, stable); !st) {
      (void)s.rename(old, stable);
      (void)s.remove(migrate);
      return st;
    }
    (void)s.remove(migrate);
  }
  WriteVersionMarker(version);
  return base::Ok();
}

// Returns (handled, silent) when the instance lock is taken by another agent
// that is alive; otherwise clears stale agents and lets the caller start.
bool ForwardIfRunning(const std::vector<std::string>& args) {
  const Seams& s = seams();
  if (!s.instanceRunning()) return false;
  if (OurAgentProcessAlive()) {
    forwardPending(args);
    return true;
  }
  (void)KillOtherInstances();
  s.sleep(400ms);
  return false;
}

bool programFilesHandoffNeeded(const fs::path& exe, const fs::path& pf, const std::string& version) {
  if (samePath(exe, pf)) return false;
  if (base::TrimSpace(version).empty()) return true;
  std::string theirs = ReadInstalledAgentVersion(pf);
  if (theirs.empty()) return true;
  return semver::CompareSemver(version, theirs) <= 0;
}

std::pair<bool, bool> HandOffToProgramFiles(const fs::path& exe, const std::string& version,
                                            const std::vector<std::string>& args) {
  const fs::path pf = ProgramFilesExePath();
  if (!programFilesHandoffNeeded(exe, pf, version) || seams().isElevated()) {
    WriteVersionMarker(version);
    return {false, false};
  }
  if (DeployLockActive() || isBuildArtifactPath(exe)) return {true, true};
  if (ForwardIfRunning(args)) return {true, true};
  if (startAndConfirmAlive(pf, args)) return {true, true};
  UserAlert("Orvid Agent", AlertA4());
  return {false, false};
}

}  // namespace

bool TryHealCorruptStable() {
  fs::path stable = StableExePath();
  if (stable.empty() || !exeTooSmallForProduction(stable)) return false;
  fs::path backup = findGoodStableBackup(stable);
  if (backup.empty()) return false;
  const Seams& s = seams();
  fs::path corrupt = WithSuffix(stable, ".corrupt");
  (void)s.rename(stable, corrupt);
  if (s.copy(backup, stable)) return true;
  (void)s.rename(corrupt, stable);
  return false;
}

std::pair<bool, bool> PreferStableMigrate(const std::string& version, const std::vector<std::string>& args) {
  if (OnAnotherUsersDesktop()) {
    agentlog::Warn("start-up: elevated as another user than the desktop's; this process does not stay the agent");
    UserAlert("Orvid Agent", AlertOtherUser());
    return {true, true};
  }
  auto exe_r = ExePath();
  if (!exe_r || exe_r->empty()) return {false, false};
  const fs::path exe = *exe_r;
  if (IsRegularFile(ProgramFilesExePath())) return HandOffToProgramFiles(exe, version, args);

  const fs::path stable = StableExePath();
  if (stable.empty()) return {false, false};
  const bool locked = DeployLockActive();
  const Seams& s = seams();

  if (samePath(exe, stable)) {
    const bool small = exeTooSmallForProduction(stable);
    if (locked) {
      if (small) return {true, true};
      WriteVersionMarker(version);
      return {false, false};
    }
    if (!small) {
      WriteVersionMarker(version);
      return {false, false};
    }
    if (!TryHealCorruptStable()) {
      UserAlert("Orvid Agent", AlertA1());
      return {true, false};
    }
    const StableStart how = HowToStartStable();
    if (how == StableStart::kShellToken && s.startAsShellUser(HiddenStart(stable, args))) return {true, false};
    if (how == StableStart::kOwnToken) {
      if (auto p = s.start(HiddenStart(stable, args))) {
        (void)p->Release();
        return {true, false};
      }
    }
    WriteVersionMarker(version);
    return {false, false};
  }

  const std::string marker = ReadVersionMarker();
  const bool existed = IsRegularFile(stable);
  bool refresh = !existed || marker.empty() || semver::NeedsUpdate(marker, version);
  if (!refresh) {
    if (exeTooSmallForProduction(stable) && TryHealCorruptStable()) {
      refresh = false;
    } else {
      refresh = semver::CompareSemver(version, marker) >= 0 && stableBinaryDiffers(exe, stable);
    }
  }
  if (refresh) {
    const fs::path migrate = WithSuffix(stable, ".migrate"), old = WithSuffix(stable, ".old");
    bool go_on = true;  // continue at the start step without a refresh
    if (!sys::CreateDirs(stable.parent_path(), 0755)) {
      if (!existed) return {false, false};
      go_on = false;
    }
    if (go_on) {
      (void)s.remove(migrate);
      if (!copyRunningExe(exe, migrate, version)) {
        if (!existed) return {false, false};
        go_on = false;
      }
    }
    if (go_on) {
      (void)s.remove(old);
      (void)s.rename(stable, old);
      if (s.rename(migrate, stable)) {
        WriteVersionMarker(version);
      } else if (!s.copy(migrate, stable)) {
        (void)s.rename(old, stable);
        (void)s.remove(migrate);
        if (!existed) return {false, false};
      } else {
        (void)s.remove(migrate);
        WriteVersionMarker(version);
      }
    }
  }

  if (isBuildArtifactPath(exe) || locked) return {true, true};
  if (exeTooSmallForProduction(stable) && !TryHealCorruptStable()) {
    UserAlert("Orvid Agent", AlertA2());
    return {true, false};
  }
  if (ForwardIfRunning(args)) return {true, true};
  const StableStart how = HowToStartStable();
  // The desktop changed hands since the first look: no start, no stay.
  if (how == StableStart::kNone) return {true, true};
  if (how == StableStart::kShellToken) {
    // Not started at all (no shell token to be had): this process stays the
    // agent and the copy is not taken for broken.
    if (auto st = s.startAsShellUser(HiddenStart(stable, args)); !st) {
      agentlog::Warn("stable copy: start with the shell's token: {}", st.error().text());
      return {false, false};
    }
    s.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kConfirmWait));
    if (OurAgentProcessAlive()) return {true, false};
  } else if (startAndConfirmAlive(stable, args)) {
    return {true, false};
  }
  (void)s.rename(stable, WithSuffix(stable, ".broken"));
  if (installStableFrom(exe, stable, version) && startAndConfirmAlive(stable, args)) return {true, false};
  UserAlert("Orvid Agent", AlertA3());
  return {false, false};
}

}  // namespace orvid::install
