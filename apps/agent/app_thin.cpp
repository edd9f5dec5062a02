// The thin (interactive) mode: the start sequence and the wait for the done signal.
#include <filesystem>
#include <thread>

#include "app.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/task.h"
#include "internal/base/utf.h"
#include "internal/base/winpath.h"
#include "internal/elevate/elevate.h"
#include "internal/install/install.h"
#include "internal/platform/client.h"
#include "internal/protocol/flags.h"
#include "internal/protocol/scheme.h"
#include "internal/sys/env.h"
#include "internal/sys/files.h"
#include "internal/winsvc/winsvc.h"

namespace orvid::agent {

namespace fs = std::filesystem;

namespace {

// The error_code overload keeps a missing or unreadable path from throwing; both count as no file.
bool IsFile(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

bool SamePath(const fs::path& a, const fs::path& b) {
  // An empty path means the location is unknown, so two empty paths must not count as the same
  // file.
  if (a.empty() || b.empty()) return false;
  return base::WinEqualFold(base::WinClean(base::PathU8(a)), base::WinClean(base::PathU8(b)));
}

#if defined(ORVID_TEST_BUILD)
// Test builds only: integration tests end the agent by creating the file
// named by ORVID_TEST_QUIT_FILE, as the tray's quit would.
void StartTestQuitWatch(App* app, base::Signal done) {
  auto name = sys::GetEnv("ORVID_TEST_QUIT_FILE");
  if (!name || name->empty()) return;
  fs::path file = base::U8Path(*name);
  base::Go("test-quit-watch", [app, done, file] {
    // Wait doubles as the polling interval and the exit: the task ends by itself when the agent
    // quits some other way.
    while (!done.Wait(std::chrono::milliseconds(200))) {
      if (sys::Exists(file)) {
        agentlog::Info("test quit file found");
        app->QuitApp();
        return;
      }
    }
  });
}
#endif

// Re-registers service, logon task and programs entry for the installed copy.
void RefreshRegistrations() {
  fs::path path = install::InstalledExePath();
  if (path.empty()) return;
  // A per-user stable copy must never become the machine's service or
  // uninstall command; only the Program Files copy is registered.
  if (!SamePath(path, install::ProgramFilesExePath()) || !IsFile(path)) {
    agentlog::Warn("refresh registrations skipped: {} is not the Program Files copy", base::PathU8(path));
    return;
  }
  // The steps are independent: a failed service installation is logged and skips only the service
  // start, while the logon task and programs entry are still refreshed.
  if (auto st = winsvc::Install(path); st) {
    (void)winsvc::Start();
  } else {
    agentlog::Warn("refresh windows service: {}", st.error().text());
  }
  if (auto st = install::RegisterAutostartTask(path); !st) {
    agentlog::Warn("refresh autostart task: {}", st.error().text());
  }
  (void)install::RegisterARP(path, platform::Version());
}

}  // namespace

void App::runThin(const std::vector<std::string>& args) {
  // The local copy shares its state with doneCh. quitInternal swaps doneCh out before closing it,
  // so the wait below must hold a copy of its own.
  base::Signal done;
  {
    std::lock_guard lk(mu);
    doneCh = done;
  }
#if defined(ORVID_TEST_BUILD)
  StartTestQuitWatch(this, done);
#endif
  // doneCh must be set before this call, because the tasks started there, such as
  // watchPendingConnect, take the signal from it and return at once if it is not valid.
  startupThin(args);
  done.Wait();
  agentlog::Info("thin agent exit");
}

void App::startupThin(const std::vector<std::string>& args) {
  agentlog::Init();
  auto exe = install::ExePath();
  agentlog::Info("startupThin version={} exe={}", platform::Version(), exe ? base::PathU8(*exe) : std::string());

  fs::path stable = install::StableExePath();
  if (!stable.empty()) {
    // A file named like the stable copy plus ".corrupt" marks a repaired installation. It is
    // removed here, so the notice appears once and not at each start.
    fs::path corrupt = base::U8Path(base::PathU8(stable) + ".corrupt");
    if (sys::Exists(corrupt)) {
      (void)sys::Remove(corrupt);
      setUserNotice("Восстановлена установка агента — всё в порядке.");
      clearUserNoticeLater(std::chrono::seconds(12));
    }
  }
  install::CleanupOld();
  loadConfig();

  // The flag is cleared under mu, but saving waits until the lock is released, and it happens only
  // when the value really changed.
  bool clear_synced = false;
  if (!rustdesk::SandboxPasswordConfigured()) {
    std::lock_guard lk(mu);
    if (cfg.RDPasswordSynced) {
      cfg.RDPasswordSynced = false;
      clear_synced = true;
    }
  }
  if (clear_synced) {
    if (auto st = saveConfig(); !st) agentlog::Warn("save config: {}", st.error().text());
  }

  base::Go("seed-inventory", [this] { seedStartupInventory(); });

  // The link handler should point at the copy that stays: the stable one if it exists, otherwise
  // the running program, or an empty path if that is unknown too.
  fs::path scheme_exe = IsFile(stable) ? stable : (exe ? *exe : fs::path());
  if (auto st = protocol::RegisterSchemeAt(scheme_exe); !st) {
    agentlog::Warn("register orvid://: {}", st.error().text());
  }

  initTray();
  bool quiet = false;
  {
    std::lock_guard lk(mu);
    // The arguments can only turn quiet start on; a value set earlier is kept.
    if (!quietStart) quietStart = protocol::HasAutostartFlag(args);
    quiet = quietStart;
    updateArgs = args;
  }
  handleProtocolArgs(args);

  {
    // A copy stays in stopAcceptNudge, so code outside this function can reach the signal that the
    // watch was given.
    base::Signal nudge;
    {
      std::lock_guard lk(mu);
      stopAcceptNudge = nudge;
    }
    rustdesk::StartAcceptDialogWatch(nudge);
  }

  base::Go("pending-connect", [this] { watchPendingConnect(); });
  base::Go("update-coordinator", [this] { runBackgroundUpdateCoordinator(); });

  if (protocol::HasApplyUpdateFlag(args)) {
    base::Go("apply-update-check", [this] {
      // The delays in these tasks run on their own threads, so the start sequence itself does not
      // wait for them.
      std::this_thread::sleep_for(std::chrono::milliseconds(900));
      (void)CheckForUpdate(true);
    });
  }
  // Both conditions are needed: registering a machine-wide service takes administrator rights, and
  // only an installed copy has something to register.
  if (install::IsInstalled() && elevate::IsElevated()) {
    base::Go("refresh-registrations", [] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      RefreshRegistrations();
    });
  }
  base::Go("device-session", [this] { bootstrapDeviceSession(); });
  if (!quiet) {
    base::Go("status-window", [this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      showStatusWindow();
    });
  }
}

}  // namespace orvid::agent
