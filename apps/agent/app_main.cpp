// The entry point's decisions: service, installer, user-quit marker, hand-offs,
// uninstaller, single instance and the second-instance hand-over.
#include <thread>

#include <fmt/format.h>

#include "app.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/elevate/elevate.h"
#include "internal/install/install.h"
#include "internal/platform/client.h"
#include "internal/protocol/connect.h"
#include "internal/protocol/flags.h"
#include "internal/protocol/pending.h"
#include "internal/protocol/user_quit.h"
#include "internal/resources/kit.h"
#include "internal/selfupdate/plan.h"
#include "internal/singleinstance/singleinstance.h"
#include "internal/sys/admin_dir.h"
#include "internal/sys/env.h"
#include "internal/sys/files.h"
#include "internal/sys/restart.h"
#include "internal/winsvc/winsvc.h"
#include "orvid_build_config.h"

namespace orvid::agent {

namespace {

constexpr int kLockTries = 15;
constexpr auto kLockRetryWait = std::chrono::milliseconds(200);

std::string Site() { return orvid::build::kPublicHost; }

bool QuietFlags(const std::vector<std::string>& raw) {
  return protocol::HasAutostartFlag(raw) || protocol::HasServiceLaunchFlag(raw);
}

// The tasks that end with the quit get this long to finish, so that the
// process ends with none of them half-way through a socket call or a write.
constexpr auto kExitTaskWait = std::chrono::seconds(3);

void AwaitBackgroundTasks(Duration limit) {
  if (base::WaitTasks(0, limit)) return;
  auto left = base::RunningTaskNames();
  if (!left.empty()) agentlog::Info("exit with {} background tasks running: {}", left.size(), FormatList(left));
}

// Steps after the lock is held: log, startup update elevation, damaged stable
// copy, then the App and the thin mode.
void RunAgent(const std::vector<std::string>& raw, const std::vector<std::string>& cleaned) {
  const std::string version = platform::Version();
  registerAppRestart();
  agentlog::Init();
  agentlog::Info("main thin version={} args={} service_launch={}", version,
                 FormatList(protocol::RedactForLog(cleaned)), protocol::HasServiceLaunchFlag(raw));
  install::WriteVersionMarker(version);

  const bool allowed = QuietFlags(raw) || protocol::HasApplyUpdateFlag(raw);
  if (selfupdate::MaybeElevateForStartupUpdate(LoadStoredAPIURL(), version, allowed, cleaned)) return;

  auto stable = install::StableExePath();
  if (!stable.empty() && sys::Exists(stable)) {
    auto size = sys::FileSize(stable);
    if (size && *size < install::kMinStableSize && !install::TryHealCorruptStable()) {
      install::UserAlert("Orvid Agent", "Установка агента повреждена.\n\nСкачайте orvid-agent.exe из кабинета " +
                                            Site() + " и замените файл в\n%LOCALAPPDATA%\\Orvid\\");
      return;
    }
  }

  // Never freed: background tasks share the App until the process exits.
  App* app = NewApp().release();
  const bool quiet = QuietFlags(raw);
  {
    std::lock_guard lk(app->mu);
    app->quietStart = quiet;
  }
  agentlog::Info("thin agent start quiet={}", quiet);
  app->runThin(cleaned);
}

}  // namespace

std::string FormatList(const std::vector<std::string>& list) { return "[" + base::Join(list, " ") + "]"; }

void registerAppRestart() { (void)sys::RegisterApplicationRestart(); }

StartupDeps DefaultStartupDeps() {
  WireMachineParts();
  StartupDeps d;
  d.runService = [] { return winsvc::Run(MachineWatchdogHooks()); };
  d.isElevated = [] { return elevate::IsElevated(); };
  d.ensureElevated = [](const std::vector<std::string>& raw) { return elevate::EnsureElevated(raw); };
  d.runInstall = [](const std::string& v) { return install::RunInstall(v); };
  d.finishInstallHandoff = [] { return install::FinishInstallHandoff(); };
  d.userAlert = [](const std::string& t, const std::string& m) { install::UserAlert(t, m); };
  d.clearUserQuit = [] { protocol::ClearUserQuit(); };
  d.userQuitActive = [] { return protocol::UserQuitActive(); };
  d.preferStableMigrate = [](const std::string& v, const std::vector<std::string>& a) -> std::pair<bool, bool> {
#if defined(ORVID_TEST_BUILD)
    // Test builds run from their build folder; scenarios that exercise the
    // hand-off to the stable copy ask for it.
    if (sys::GetEnv("ORVID_TEST_STABLE_HANDOFF") != "1") return {false, false};
#endif
    return install::PreferStableMigrate(v, a);
  };
  d.runUninstall = [](bool wipe) { return install::RunUninstall(wipe); };
  d.machineInstallPresent = [] { return install::MachineInstallPresent(); };
  d.acquire = [] { return singleinstance::Acquire(); };
  d.ourAgentProcessAlive = [] { return install::OurAgentProcessAlive(); };
  d.killOtherInstances = [] { (void)install::KillOtherInstances(); };
  d.writePending = [](const std::vector<std::string>& l) { return protocol::WritePending(l); };
  d.takeBackPending = [](const std::string& w) { (void)protocol::TakeBackPending(w); };
  d.pingRunningStatusWindow = [] { return agent::pingRunningStatusWindow(); };
  d.sleep = [](Duration t) { std::this_thread::sleep_for(t); };
  d.print = [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  d.runAgent = RunAgent;
  return d;
}

int RunEntry(const std::vector<std::string>& raw, const StartupDeps& d) {
  const std::string version = platform::Version();
  const std::vector<std::string> cleaned = protocol::StripServiceFlags(elevate::StripRelaunchArgs(raw));

  if (protocol::HasServiceFlag(raw)) {
    if (auto st = d.runService(); !st) {
      d.print("service: " + st.error().text());
      return 1;
    }
    return 0;
  }

  // The elevated half of a crypto-kit installation the user's agent asked for.
  if (auto kit = resources::kitHelperArg(raw)) {
    // Its log among administrators' own files: the user's log folder is the
    // user's to write, and its session.log belongs to the agent waiting here.
    if (auto dir = sys::AdminOnlyDir()) agentlog::InitIn(*dir / "logs");
    return resources::RunKitHelper(*kit);
  }

  if (protocol::HasInstallFlag(raw)) {
    if (!d.isElevated()) {
      if (d.ensureElevated(raw)) return 0;
      d.print("Orvid Agent: нужны права администратора для установки");
      return 1;
    }
    if (auto st = d.runInstall(version); !st) {
      d.userAlert("Orvid Agent", "Установка не удалась:\n\n" + st.error().text());
      return 1;
    }
    auto handed = d.finishInstallHandoff();
    if (!handed) {
      d.userAlert("Orvid Agent", "Агент установлен в Program Files, но не удалось перезапустить окно.\n\n" +
                                     handed.error().text() + "\n\nЗапустите ярлык «Orvid Agent» из меню Пуск.");
      return 0;
    }
    if (*handed) return 0;
  }

  const bool quiet = QuietFlags(raw);
  const bool links = protocol::HasProtocolArgs(cleaned);
  if (quiet) {
    d.clearUserQuit();
  } else if (links && d.userQuitActive()) {
    d.print("Orvid Agent: вы закрыли агент. Запустите его вручную из ярлыка или трея.");
    return 0;
  }
  if (!links && !quiet) d.clearUserQuit();

  // An uninstall start removes the copies; handing it to one of them would
  // run the removal from the file it deletes.
  const bool uninstall = protocol::hasUninstallFlag(cleaned);
  if (!uninstall) {
    if (auto [handled, silent] = d.preferStableMigrate(version, cleaned); handled) {
      if (!silent) {
        d.print(cleaned.empty() ? "Orvid Agent: уже работает — смотрите иконку в трее"
                                : "Orvid Agent: команда передана запущенному экземпляру (иконка в трее)");
      }
      return 0;
    }
  }

  if (uninstall) {
    // The service, the Program Files folder and the programs entry need an
    // administrator; ask for one before removing anything.
    if (!d.isElevated() && d.machineInstallPresent() && d.ensureElevated(raw)) return 0;
    if (auto st = d.runUninstall(false); !st) {
      d.print("Orvid Agent удалён не полностью: " + st.error().text());
      return 1;
    }
    d.print("Orvid Agent удалён.");
    return 0;
  }

  std::function<void()> release;
  bool held = false;
  auto try_acquire = [&] {
    auto [rel, ok] = d.acquire();
    if (ok) {
      release = std::move(rel);
      held = true;
    }
    return ok;
  };
  for (int i = 0; i < kLockTries && !try_acquire(); ++i) {
    if (i + 1 < kLockTries) d.sleep(kLockRetryWait);
  }
  if (!held && !d.ourAgentProcessAlive()) {
    d.killOtherInstances();
    d.sleep(std::chrono::milliseconds(500));
    try_acquire();
  }
  if (!held) {
    std::string written;
    if (!cleaned.empty()) {
      written = d.writePending(cleaned);
    } else if (!quiet) {
      d.pingRunningStatusWindow();
      written = d.writePending({"orvid://show"});
    }
    if (d.ourAgentProcessAlive()) return 0;
    d.sleep(std::chrono::milliseconds(800));
    if (!try_acquire()) {
      d.userAlert("Orvid Agent",
                  "Не удалось запустить агент (блокировка экземпляра).\n\nДиспетчер задач → завершите все "
                  "orvid-agent.exe → запустите ярлык снова.\nЕсли не помогает — скачайте свежий orvid-agent.exe с " +
                      Site() + ".");
      return 0;
    }
    // This process is the agent after all: its own watcher must not find the
    // link it handed over; the thin mode takes it from the command line.
    if (!written.empty()) d.takeBackPending(written);
  }

  struct Release {
    std::function<void()>& fn;
    ~Release() {
      if (fn) fn();
    }
  } guard{release};
  d.runAgent(raw, cleaned);
  return 0;
}

int Main(const std::vector<std::string>& raw) {
  EnableProcessDPI();
  const int code = RunEntry(raw, DefaultStartupDeps());
  // After the lock is released: a new instance need not wait for this.
  AwaitBackgroundTasks(kExitTaskWait);
  return code;
}

}  // namespace orvid::agent
