// The desktop interface's commands: quitting, the footer and tray commands,
// clicked actions, refresh requests and the ways out to the browser and
// Explorer. The window and the tray call these; they never touch a control.
#include <fstream>
#include <thread>

#include "app.h"
#include "app_ui_window.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/elevate/elevate.h"
#include "internal/install/install.h"
#include "internal/install/seams.h"
#include "internal/install/uninstall_report.h"
#include "internal/protocol/flags.h"
#include "internal/protocol/user_quit.h"
#include "internal/resources/lock.h"
#include "internal/singleinstance/singleinstance.h"
#include "internal/sys/env.h"
#include "internal/sys/process.h"
#include "internal/ui/footer.h"
#include "internal/ui/paint.h"
#include "internal/ui/window_logic.h"

namespace orvid::agent {

std::vector<std::string> uiProcessArgs();  // app_ui_args_{win,posix}.cpp

namespace {

using namespace std::chrono_literals;

// A result that is not an object, a missing key and a value that is not a string all give an empty
// string, so callers can build notices without handling exceptions.
std::string MapText(const ResultMap& m, const char* key) {
  if (!m.is_object()) return {};
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What the agent starts on the desktop for the user (a page, Explorer). An
// administrator's agent runs elevated (the logon task, the service's linked
// token): a program started with its token would be elevated too, an
// administrator's shell for whoever sits at the desktop. So elevated, it is
// started with the desktop shell's token, and only on this user's own
// desktop; otherwise (another user's, one that cannot be told, no shell
// token to be had) it is not started at all.
base::Status startOnDesktop(const sys::Command& cmd) {
  const install::Seams& s = install::seams();
  if (s.isElevated()) {
    // An unknown desktop owner counts as somebody else, so doubt leads to a refusal and not to an
    // elevated start.
    if (!s.desktopUserIsUs().value_or(false))
      return base::Fail("not started: elevated, and the desktop is not this user's (or that cannot be told)");
    return s.startAsShellUser(cmd);
  }
  auto p = s.start(cmd);
  if (!p) return std::unexpected(p.error());
  return p->Release();
}

}  // namespace

void App::uiRunBackground(const char* name, std::function<void()> fn) {
  // When the uiBackground hook is set, it takes over the work and decides where and when it runs;
  // otherwise the work becomes a named task.
  if (uiBackground) {
    uiBackground(name, std::move(fn));
    return;
  }
  base::Go(name, std::move(fn));
}

// ----- Refresh and notification ---------------------------------------------

void App::notifyStatusUIForce(bool force) {
  // With no visible window the throttle state is left untouched as well.
  if (!uiwin::Visible()) return;
  // Taken before mu is locked, so that no call into resources runs while the App's lock is held.
  bool progress = resources::WorkplaceProgressSnapshot().Busy;
  ui::RefreshDecision d;
  {
    std::lock_guard lk(mu);
    // The decision has two independent parts, a refresh now and a trailing one later.
    // lastStatusUIAt and statusUITrailing are handed over under mu because the trailing task below
    // updates them too.
    d = ui::DecideRefresh(base::MonoNow(), lastStatusUIAt, statusUITrailing, force, rdStat, progress);
  }
  if (d.post) uiwin::PostRefresh();
  if (d.trailingAfter) {
    base::Duration wait = *d.trailingAfter;
    // Captured now and not inside the task, because quitInternal swaps doneCh out and a later
    // lookup could miss the signal that is being closed.
    const base::Signal done = quitSignal();
    base::Go("status-refresh-trailing", [this, wait, done] {
      // A quit ends the wait, so no task outlives the shut-down.
      if (done.valid() ? done.Wait(wait) : (std::this_thread::sleep_for(wait), false)) return;
      {
        std::lock_guard lk(mu);
        // The throttle state is updated even if the window was hidden during the wait; only the
        // post depends on visibility.
        ui::TrailingRefreshFired(base::MonoNow(), lastStatusUIAt, statusUITrailing);
      }
      if (uiwin::Visible()) uiwin::PostRefresh();
    });
  }
}

void App::hideStatusWindow() { uiwin::Hide(); }

void App::flashStatusForChat() {
  {
    std::lock_guard lk(mu);
    if (!ui::ChatFlashDue(base::MonoNow(), lastChatFlash)) return;
  }
  agentlog::Info("status window: flash for chat");
  // When the window cannot be flashed, it is opened instead, on a task so that the caller does not
  // wait for it.
  if (!uiwin::Flash()) base::Go("status-window", [this] { showStatusWindow(); });
}

// ----- Browser and Explorer ----------------------------------------------------

void App::openBrowser(const std::string& raw) {
  // Blank input is dropped silently here, while launchBrowser reports it as a failure to callers
  // that want the result.
  if (base::TrimSpace(raw).empty()) return;
  if (auto st = launchBrowser(raw); !st) agentlog::Warn("{}", st.error().text());
}

base::Status App::launchBrowser(const std::string& raw) {
  std::string url(base::TrimSpace(raw));
  if (url.empty()) return base::Fail("browser: empty address");
  // Checked before anything is started, because FileProtocolHandler opens whatever program is
  // registered for an address, not just a browser.
  if (!ui::IsBrowserURL(url))
    return base::Fail("browser: " + base::Quote(url) + " not opened: only http and https addresses go to the browser");
#if defined(ORVID_TEST_BUILD)
  // Tests watch what would be opened instead of starting a browser.
  if (auto log = sys::GetEnv("ORVID_TEST_BROWSER_LOG"); log && !log->empty()) {
    std::ofstream out(base::U8Path(*log), std::ios::app | std::ios::binary);
    out << url << "\n";
    return base::Ok();
  }
#endif
  sys::Command cmd = sys::ToolCommand("rundll32", {"url.dll,FileProtocolHandler", url});
  if (auto st = startOnDesktop(cmd); !st) return base::FailWrap("open " + base::Quote(url) + " in the browser", st.error());
  return base::Ok();
}

void App::OpenCabinet() {
  std::string root = siteHomeURL();
  bool bound, engineer, active;
  std::string bind, device;
  {
    // Everything the address depends on is copied under one lock, so the pairing state and the
    // binding belong to the same moment. The address is built and opened after mu is released.
    std::lock_guard lk(mu);
    bound = bindingLocked().HasCredential();
    engineer = base::EqualFold(user.UserType, "admin");
    bind = pairingBindURL;
    active = pairingActive;
    device = cfg.DeviceID;
  }
  // The pairing address is only converted while a pairing is active; the active flag is passed on
  // too, so CabinetURL can tell the cases apart.
  if (active && !bind.empty()) bind = canonicalPublicURL(bind);
  openBrowser(ui::CabinetURL(root, active, bind, engineer, bound, device));
}

// Explorer with the file selected, on the desktop as a page is.
base::Status showFileInExplorer(const std::string& path) {
  sys::Command cmd = sys::ToolCommand("explorer.exe");
  // Explorer parses its select switch in its own way, so the command line is passed as finished
  // text and not quoted argument by argument.
  cmd.raw_command_line = ui::ExplorerSelectCommandLine(path);
  return startOnDesktop(cmd);
}

void openAgentLogInExplorer() {
  std::string path = agentlog::Path();
  if (path.empty()) return;
  if (auto st = showFileInExplorer(path); !st) agentlog::Warn("log folder: {}", st.error().text());
}

// ----- Quit paths --------------------------------------------------------------

void App::QuitApp() {
  // The mark is written before the shut-down begins, since the process may end soon after the done
  // signal closes. quitForUpdate clears it instead, so that an update is not taken for the user's
  // wish to stay closed.
  protocol::MarkUserQuit();
  quitInternal();
}

void App::quitForUpdate() {
  protocol::ClearUserQuit();
  quitInternal();
}

// The done signal closes last: runThin returns as soon as it does, and the clean-up before it
// would then race with the end of the process.
void App::quitInternal() {
  shutdown();
  stopBundleUIProcesses();
  base::Signal done = base::Signal::None();
  {
    std::lock_guard lk(mu);
    // Swapping under mu lets exactly one caller obtain the signal. A second quit gets None and
    // closes nothing, and a task that looks at doneCh afterwards finds it invalid.
    std::swap(done, doneCh);
  }
  hideStatusWindow();
  if (done.valid()) done.Close();
}

// ----- Commands shared by the footer and the tray -------------------------------

void App::trayInstallAgent() {
  // Elevated, the agent installs itself in this process. Otherwise it starts an elevated copy with
  // --install and quits, so this function then runs no installation of its own.
  if (elevate::IsElevated()) {
    auto [status, st] = InstallAgent();
    if (!st) {
      setUserNotice("Установка: " + st.error().text());
      clearUserNoticeLater(18s);
    } else {
      const std::string msg = status.is_object() ? status.value("message", std::string()) : std::string();
      setUserNotice(!msg.empty() ? msg : "Установлено в Program Files + служба — перезапуск…");
      // The Program Files copy takes the single-instance lock when it starts:
      // give it up first, and take it back when no hand-over happened.
      singleinstance::ReleaseNow();
      auto h = install::FinishInstallHandoff();
      // The hand-over has three outcomes. True means that another copy takes over and this one
      // quits; false keeps this one running with the success notice; an error keeps it running and
      // replaces that notice.
      if (h && *h) {
        quitInternal();
        return;
      }
      (void)singleinstance::Acquire();
      if (!h) setUserNotice("Установлено, но перезапуск не удался: " + h.error().text());
      clearUserNoticeLater(20s);
    }
    showStatusWindow();
    return;
  }
  setUserNotice("Нужен UAC — подтвердите запрос Windows…");
  clearUserNoticeLater(12s);
  // Flags left from an earlier relaunch or meant for the service are dropped before --install goes
  // in front: a remaining "x" gives "--install", "x".
  std::vector<std::string> args = protocol::StripServiceFlags(elevate::StripRelaunchArgs(uiProcessArgs()));
  args.insert(args.begin(), "--install");
  // The elevated copy needs the single-instance lock, so it is released before the launch. If the
  // launch fails, this process takes the lock back and goes on.
  singleinstance::ReleaseNow();
  if (auto st = elevate::RelaunchElevated(args); !st) {
    agentlog::Warn("install: elevation: {}", st.error().text());
    setUserNotice("UAC отклонён.");
    clearUserNoticeLater(20s);
    (void)singleinstance::Acquire();
    showStatusWindow();
    return;
  }
  quitInternal();
}

void App::trayCheckUpdate() {
  setUserNotice("Проверка обновления агента…");
  UpdateOutcome o;
  // The outcome is written through a reference and read right after, so the callback has to finish
  // before this call returns.
  withUpdateElevationAllowed([&] { o = CheckForUpdateOutcome(true); });
  using State = UpdateOutcome::State;
  // The error is tested before the state, so a failed check is never reported as up to date.
  if (o.err) {
    setUserNotice("Обновление: " + o.err->text());
  } else if (o.state == State::kApplied) {
    // This notice gets no timed clearing, unlike the others, because a restart is expected to end
    // the process.
    setUserNotice("Агент обновлён — перезапуск…");
    return;
  } else if (o.state == State::kElevationPending) {
    setUserNotice("Нужен UAC для обновления в Program Files…");
    clearUserNoticeLater(15s);
    return;
  } else if (o.state == State::kNone) {
    setUserNotice("Агент актуален (v" + MapText(o.result, "current") + ")");
    clearUserNoticeLater(12s);
    return;
  } else {
    // What remains is a newer version that was found but not applied. Like an error, it shows its
    // notice for 18 seconds and brings up the window; the other outcomes return before that.
    setUserNotice("Есть v" + MapText(o.result, "latest") + ", но не применено — см. лог / UAC");
  }
  clearUserNoticeLater(18s);
  showStatusWindow();
}

void App::trayFullUninstall() {
  // The confirmFullUninstall hook replaces the built-in question when it is set. Nothing has been
  // changed yet, so a refusal needs no undoing.
  bool yes = confirmFullUninstall ? confirmFullUninstall() : trayConfirmFullUninstall();
  if (!yes) return;
  // Everything that could work against the removal is stopped first: pairing, a later restart of
  // the agent, remote-support repairs and the bundled interface processes. The hold is
  // process-wide and is not lifted here, since the process quits in the end.
  stopPairingPoll();
  protocol::MarkUserQuit();
  rustdesk::HoldForRemoval(true);
  stopBundleUIProcesses();
  hideStatusWindow();
  install::UninstallReport rep = install::RunUninstallReport(true);
  if (rep.ok()) {
    agentlog::Info("uninstall: removed {}", base::Join(rep.removed(), ", "));
  } else {
    agentlog::Warn("uninstall: removed [{}], not removed [{}]", base::Join(rep.removed(), ", "),
                   base::Join(rep.failed(), ", "));
    // What stayed and why: without an administrator the service brings the
    // agent back with its data.
    install::UserAlert("Orvid Agent", rep.userText());
  }
  // Reached after a partial removal too; the alert above has by then told the user what stayed.
  quitInternal();
}

// ----- The status window's buttons and clickable actions -------------------------

void App::runStatusCommand(int id) {
  // Installing, updating and other slow work goes through uiRunBackground, so the thread that
  // delivered the click is free again at once. Unknown ids are ignored.
  switch (id) {
    case ui::kBtnCabinet:
      // While pairing is active or the device is not bound, there is no cabinet page for it yet,
      // so the button leads to pairing.
      if (isPairingActive() || !isDeviceBound()) OpenPairingBrowser();
      else OpenCabinet();
      return;
    case ui::kBtnRD:
      if (!isPairingActive()) uiRunBackground("launch-rustdesk", [this] { (void)LaunchRustDesk(); });
      return;
    case ui::kBtnStatus:
      // One button, two repairs: an unbound or pairing device tries the pairing again, a bound one
      // checks its remote support.
      if (isPairingActive() || !isDeviceBound()) uiRunBackground("retry-pairing", [this] { retryPairing(); });
      else uiRunBackground("rd-repair", [this] { autoEnsureRustDesk(); });
      return;
    case ui::kBtnInstall:
      uiRunBackground("tray-install", [this] { trayInstallAgent(); });
      return;
    case ui::kBtnUpdate:
      uiRunBackground("tray-update", [this] { trayCheckUpdate(); });
      return;
    case ui::kBtnLog:
      uiRunBackground("open-log", [] { openAgentLogInExplorer(); });
      return;
    case ui::kBtnSite:
      OpenSiteHome();
      return;
    case ui::kBtnUninstall:
      uiRunBackground("tray-uninstall", [this] { trayFullUninstall(); });
      return;
    case ui::kBtnQuit:
      QuitApp();
      return;
    default:
      return;
  }
}

void App::runStatusAction(const std::string& id) {
  ui::Action a = ui::ParseAction(id);
  switch (a.kind) {
    case ui::Action::kCabinet:
      OpenCabinet();
      return;
    case ui::Action::kSite:
      OpenSiteHome();
      return;
    case ui::Action::kSend:
      return;  // the window sends: only it can read the edit control
    case ui::Action::kPrepAction:
      // The parsed action is captured by value, because the task can run after this function has
      // returned.
      uiRunBackground("workplace-action", [this, a] { RunWorkplaceAction(a.resource, a.action); });
      return;
    case ui::Action::kOpen:
      uiRunBackground("resource-open", [this, a] { LaunchResource(a.resource); });
      return;
    case ui::Action::kSettings:
      // toggleResource flips the state, so it is called only for a collapsed entry; otherwise
      // opening the settings would close one that is already expanded.
      if (!resourceExpanded(a.resource)) toggleResource(a.resource);
      uiRunBackground("workplace-action", [this, a] { RunWorkplaceAction(a.resource, "configure"); });
      return;
    case ui::Action::kToggle:
      toggleResource(a.resource);
      // Expanding or collapsing changes how much the window has to show, so it is asked to fit its
      // content again.
      uiwin::PostFit();
      return;
    case ui::Action::kRebootNow:
      uiRunBackground("reboot-now", [this] { RebootNowFromStatus(); });
      return;
    case ui::Action::kRebootLater:
      RebootLaterFromStatus();
      return;
    case ui::Action::kAutoUpdate:
      SetAutoUpdateCRL(!AutoUpdateCRLEnabled());
      return;
    case ui::Action::kOther:
      return;
  }
}

// Leads to the same commands as the window's buttons, but each item has one fixed meaning: unlike
// the buttons, the cabinet and remote-support items do not look at the pairing state here.
void App::runTrayItem(int index) {
  switch (index) {
    case ui::kTrayStatus:
      showStatusWindow();
      return;
    case ui::kTrayBind:
      OpenPairingBrowser();
      return;
    case ui::kTrayCabinet:
      OpenCabinet();
      return;
    case ui::kTrayRD:
      uiRunBackground("launch-rustdesk", [this] { (void)LaunchRustDesk(); });
      return;
    case ui::kTrayInstall:
      uiRunBackground("tray-install", [this] { trayInstallAgent(); });
      return;
    case ui::kTrayUpdate:
      uiRunBackground("tray-update", [this] { trayCheckUpdate(); });
      return;
    case ui::kTrayLog:
      uiRunBackground("open-log", [] { openAgentLogInExplorer(); });
      return;
    case ui::kTraySite:
      OpenSiteHome();
      return;
    case ui::kTrayUninstall:
      uiRunBackground("tray-uninstall", [this] { trayFullUninstall(); });
      return;
    case ui::kTrayQuit:
      QuitApp();
      return;
    default:
      return;
  }
}

}  // namespace orvid::agent
