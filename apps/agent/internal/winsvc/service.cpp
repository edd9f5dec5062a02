/*
 * Registers and removes the service, and runs its body, which keeps a UI agent alive on the
 * console desktop. The service manager's dispatcher calls Execute, which puts the watchdog loop on
 * its own task and answers control requests on the calling thread. Both the loop and a session
 * change go through LaunchUIIfNeeded, which looks for a fitting agent in the process list and
 * starts one only when there is none. Two signals tie the threads together: one tells the watchdog
 * to end, the other says that it has.
 */
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/agentlog/agentlog.h"
#include "internal/base/cmdline.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/base/winpath.h"
#include "internal/sys/process.h"
#include "internal/sys/service.h"
#include "internal/sys/session.h"
#include "internal/sys/token.h"
#include "internal/winsvc/winsvc.h"

namespace orvid::winsvc {

namespace fs = std::filesystem;
namespace svc = sys::service;
using namespace std::chrono_literals;

// The second test is needed because "--service-launch", given to the UI agents started here,
// itself contains "--service". Without it uiAgentAlive would pass over those agents and another
// would be started each round.
bool IsWatchdogServiceCmdline(const std::string& cmdline) {
  std::string lower = base::ToLower(cmdline);
  return base::Contains(lower, "--service") && !base::Contains(lower, "--service-launch");
}

std::string ServiceCommandLine(const fs::path& exe, bool always_quote) {
  const std::string path = base::PathU8(exe);
  return (always_quote ? "\"" + path + "\"" : base::QuoteWindowsArg(path)) + " --service";
}

namespace {

// The result is dropped on purpose: a service without its restart actions still counts as
// installed.
void configureRecovery() { (void)svc::SetRestartActions(kServiceName, {5000, 15000, 60000}, 86400); }
// An existing source is kept as it is; a write that fails is tried again a
// few times, so a busy registry does not leave the service without its log.
void registerEventSource() {
  base::Status st = base::Ok();
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(200ms);
    st = sys::eventlog::InstallSource(kServiceName, kEventMessageFile);
    // A source that is already there shows only in the error's text, so this match must follow
    // that wording.
    if (st || st.error().text().find("already exists") != std::string::npos) return;
  }
  // After the third failure there is only this warning; Install still succeeds.
  agentlog::Warn("service event source: {}", st.error().text());
}

}  // namespace

base::Status Install(const fs::path& exe_in) {
  fs::path exe = exe_in.lexically_normal();
  std::error_code ec;
  // With the error code given, a path that cannot be examined counts as missing instead of
  // throwing.
  if (exe_in.empty() || !fs::exists(exe, ec) || fs::is_directory(exe, ec)) {
    return base::Fail("service exe missing: " + base::PathU8(exe));
  }
  if (auto st = svc::Connect(); !st) {
    return base::Fail(base::Error::WithCause("SCM connect: " + st.error().text() + " (нужен admin)", st.error()));
  }
  auto cfg = svc::QueryConfig(kServiceName);
  if (!cfg && cfg.error().Is(base::kNotFound)) {
    svc::Config c;
    c.binary_path = ServiceCommandLine(exe, false);
    c.display_name = kDisplayName;
    c.description = kDescription;
    if (auto st = svc::Create(kServiceName, c); !st) {
      return base::Fail(base::Error::WithCause("CreateService: " + st.error().text(), st.error()));
    }
  } else if (cfg) {
    // Starts from the configuration just read, so fields not set below go back with their present
    // values.
    svc::Config c = *cfg;
    c.display_name = kDisplayName;
    c.description = kDescription;
    c.start_type = svc::kAutoStart;
    c.binary_path = ServiceCommandLine(exe, true);
    c.account.clear();  // unchanged
    (void)svc::ChangeConfig(kServiceName, c);
  }
  configureRecovery();
  registerEventSource();
  return base::Ok();
}

base::Status Uninstall() {
  if (!svc::Connect()) return base::Ok();
  if (!svc::QueryState(kServiceName)) {
    (void)sys::eventlog::RemoveSource(kServiceName);
    return base::Ok();
  }
  (void)svc::SendStop(kServiceName);
  // At most 50 rounds of 300 ms. A failed query ends the wait too, and the deletion is tried
  // whatever the state is by then.
  for (int waited = 0; waited < 15000; waited += 300) {
    auto st = svc::QueryState(kServiceName);
    if (!st || *st == svc::State::Stopped) break;
    std::this_thread::sleep_for(300ms);
  }
  auto del = svc::Delete(kServiceName);
  // A deleted service stays registered until its process has ended and the
  // last handle to it is closed.
  for (int waited = 0; del && waited < 5000 && svc::QueryState(kServiceName); waited += 300) {
    std::this_thread::sleep_for(300ms);
  }
  (void)sys::eventlog::RemoveSource(kServiceName);
  // Only the deletion decides the result; a wait that ran out or an event source that stayed does
  // not change it.
  return del;
}

base::Status Start() { return svc::Start(kServiceName); }

base::Status Stop() {
  if (auto st = svc::Connect(); !st) return st;
  if (!svc::QueryState(kServiceName)) return base::Ok();
  return svc::SendStop(kServiceName);
}

bool IsInstalled() { return svc::QueryState(kServiceName).has_value(); }

bool IsRunning() {
  auto st = svc::QueryState(kServiceName);
  return st && *st == svc::State::Running;
}

int ServicePID() {
  auto st = svc::QueryState(kServiceName);
  // A service that is starting or stopping still gets its process ID looked up; only a stopped or
  // unreadable one gives 0 here.
  if (!st || *st == svc::State::Stopped) return 0;
  auto pid = svc::QueryPid(kServiceName);
  return pid ? *pid : 0;
}

// ---- UI launch in the console session ---------------------------------------

namespace {

// Gives the form in which image paths are compared. When no absolute path can be made, the path is
// used as given.
std::string norm(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return base::ToLower(base::WinClean(base::PathU8(ec ? p : abs)));
}

// The service's own file, or a per-user stable copy (…\Orvid\orvid-agent.exe).
bool isAgentImage(const std::string& exe_key, const std::string& image) {
  // A copy matches by its last two parts alone, whatever comes before them:
  // D:\Data\Orvid\orvid-agent.exe counts even when the service runs from another folder. exe_key
  // must already come from norm, or the equality test misses.
  std::string k = base::ToLower(base::WinClean(image));
  if (k == exe_key) return true;
  return base::WinEqualFold(base::WinBase(k), "orvid-agent.exe") &&
         base::WinEqualFold(base::WinBase(base::WinDir(k)), "orvid");
}

#ifdef ORVID_TEST_BUILD
std::mutex g_ui_list_mu;
std::function<base::Result<std::vector<sys::ProcessInfo>>()> g_ui_list;  // guarded by g_ui_list_mu
#endif

base::Result<std::vector<sys::ProcessInfo>> listProcesses() {
#ifdef ORVID_TEST_BUILD
  {
    // The lock is held while the test's function runs, so that function must not call
    // SetProcessListForTesting.
    std::lock_guard lk(g_ui_list_mu);
    if (g_ui_list) return g_ui_list();
  }
#endif
  return sys::ListProcesses();
}

}  // namespace

#ifdef ORVID_TEST_BUILD
namespace testing {
void SetProcessListForTesting(std::function<base::Result<std::vector<sys::ProcessInfo>>()> fn) {
  std::lock_guard lk(g_ui_list_mu);
  g_ui_list = std::move(fn);
}
}  // namespace testing
#endif

bool uiAgentAlive(const fs::path& exe) {
  const std::string key = norm(exe);
  auto list = listProcesses();
  // A failed listing counts as no agent, so LaunchUIIfNeeded goes on to try a start.
  if (!list) return false;
  auto console = sys::session::ActiveConsoleSessionID();
  // An agent that an administrator started on this desktop (with the
  // administrator's files and rights) does not serve the user logged on here.
  base::Result<std::string> user = console ? sys::session::SessionUserSid(*console)
                                           : base::Result<std::string>(std::unexpected(console.error()));
  // This process is left out by its ID, since its image matches the key when it runs from exe.
  const int self = sys::CurrentPid();
  for (const auto& p : *list) {
    if (p.pid == self || p.image_path.empty() || !isAgentImage(key, p.image_path)) continue;
    // A UI agent in another user's session does not serve the console.
    if (console && p.session_id && *p.session_id != *console) continue;
    // A process whose command line cannot be read passes this test and is judged by the others.
    if (p.command_line && IsWatchdogServiceCmdline(*p.command_line)) continue;
    // Once the console user is known, a process whose owner cannot be read does not count. When
    // the user is unknown, the owner is not compared at all.
    if (user) {
      auto owner = sys::ProcessUserSid(p.pid);
      if (!owner || !base::EqualFold(*owner, *user)) continue;
    }
    return true;
  }
  return false;
}

namespace {

base::Status launchInActiveSession(const fs::path& exe, const std::vector<std::string>& args) {
  auto session = sys::session::ActiveConsoleSessionID();
  if (!session) return std::unexpected(session.error());
  if (auto st = sys::session::StartInSession(*session, exe, LaunchCommandLine(exe, args)); !st) return st;
  // A successful start is not enough: after 800 ms the process list must show a fitting agent,
  // otherwise the launch is reported as failed. The caller is blocked for that time.
  std::this_thread::sleep_for(800ms);
  if (uiAgentAlive(exe)) return base::Ok();
  return base::Fail("UI process exited immediately");
}

}  // namespace

std::string LaunchCommandLine(const fs::path& exe, const std::vector<std::string>& args) {
  std::string out = "\"" + base::PathU8(exe) + "\"";
  for (const auto& a : args) {
    out += ' ';
    // For example, the arguments --autostart and "a b" become --autostart "a b" after the quoted
    // exe; a plain argument stays bare.
    if (a.find_first_of(" \t\"") == std::string::npos) {
      out += a;
    } else {
      out += "\"" + base::ReplaceAll(a, "\"", "\\\"") + "\"";
    }
  }
  return out;
}

base::Status LaunchUIIfNeeded(const fs::path& exe_in) {
  // The trimmed path is the one checked, looked for and started, so blanks around the given one do
  // no harm.
  std::string path(base::TrimSpace(base::PathU8(exe_in)));
  if (path.empty()) return base::Fail("empty exe");
  fs::path exe = base::U8Path(path);
  std::error_code ec;
  if (!fs::exists(exe, ec) || fs::is_directory(exe, ec)) return base::Fail("exe missing: " + path);
  if (uiAgentAlive(exe)) return base::Ok();
  // The second flag keeps the new process from being taken for the watchdog, so the next round
  // finds it as a live UI agent.
  return launchInActiveSession(exe, {"--autostart", "--service-launch"});
}

// ---- the service's run -------------------------------------------------------

void agentService::watchdog(base::Signal stop, sys::eventlog::Log* log) {
  // An empty hook becomes a step that does nothing. The hooks are copied here once, so changing
  // the members later does not reach a running loop.
  auto policies = applyPolicies ? applyPolicies : [] { return base::Status{}; };
  auto pending = applyPending ? applyPending : [] { return base::Status{}; };
  auto launch = launchUI ? launchUI : [](const fs::path& e) { return LaunchUIIfNeeded(e); };
  // A stop during the first delay ends the watchdog before any policy or launch is tried.
  if (stop.Wait(firstDelay)) return;
  if (auto st = policies(); !st && log) log->Warning(3, "eschf IE mode HKLM: " + st.error().text());
  (void)launch(exePath);
  // The wait is both the pause and the way out. The tick counts from the end of the last round, so
  // a slow launch moves the next one back. A failed pending apply does not keep the launch from
  // running.
  while (!stop.Wait(tick)) {
    if (auto st = pending(); !st && log) log->Warning(3, "eschf IE mode pending: " + st.error().text());
    auto st = launch(exePath);
    if (st) {
      // Forgetting the error after a success lets the same failure be logged when it returns:
      // within the loop, fail, fail, success, fail with one text writes two warnings.
      lastLaunchError_.clear();
    } else if (st.error().text() != lastLaunchError_) {
      lastLaunchError_ = st.error().text();
      if (log) log->Warning(2, "launch UI: " + lastLaunchError_);
    }
  }
}

namespace {

// The watchdog may be inside a UI launch or a policy apply when the stop
// comes; this long it gets to finish before the service reports stopped.
constexpr auto kWatchdogJoin = 10s;

void Execute(svc::Session& session, const fs::path& exe, const WatchdogHooks& hooks) {
  constexpr std::uint32_t accepts = svc::kAcceptStop | svc::kAcceptShutdown | svc::kAcceptSessionChange;
  session.Report(svc::State::StartPending, 0);
  // Running is reported before the watchdog starts, so the service manager does not wait for the
  // first delay or a launch.
  session.Report(svc::State::Running, accepts);
  std::shared_ptr<sys::eventlog::Log> log;
  // Without a log the service still runs; the watchdog then gets a null pointer and checks it
  // before each write.
  if (auto l = sys::eventlog::Open(kServiceName)) {
    log = std::shared_ptr<sys::eventlog::Log>(std::move(*l));
    log->Info(1, "Orvid Agent service started");
  }
  base::Signal stop, finished;
  // Shared with the task, so the object outlives this function if the watchdog is still busy when
  // the wait below runs out.
  auto service = std::make_shared<agentService>(exe);
  service->applyPolicies = hooks.applyPolicies;
  service->applyPending = hooks.applyPending;
  // The task keeps its own reference to the log: it is closed only when the
  // watchdog is done with it.
  base::Go("watchdog", [service, stop, finished, log] {
    service->watchdog(stop, log.get());
    finished.Close();
  });
  for (;;) {
    svc::Request r = session.Next();
    switch (r.cmd) {
      case svc::Request::Cmd::Interrogate:
        session.Report(svc::State::Running, accepts);
        break;
      // Someone may have just logged on, so the launch is tried now and not at the next tick. It
      // runs on this thread, and the next request is taken only after it returns.
      case svc::Request::Cmd::SessionChange:
        (void)LaunchUIIfNeeded(exe);
        break;
      case svc::Request::Cmd::Stop:
      case svc::Request::Cmd::Shutdown:
        // The signal is closed before the wait, or the watchdog would go on ticking and the wait
        // would use up its full time.
        stop.Close();
        session.Report(svc::State::StopPending, 0);
        if (!finished.Wait(kWatchdogJoin)) agentlog::Warn("service stop: watchdog still busy after 10s");
        log.reset();
        return;
      case svc::Request::Cmd::Other:
        break;
    }
  }
}

}  // namespace

base::Status Run(WatchdogHooks hooks) {
  auto exe = sys::ExecutablePath();
  if (!exe) return base::FailWrap("executable path", exe.error());
  std::error_code ec;
  // If no absolute path can be made, the path the system gave is used.
  fs::path abs = fs::absolute(*exe, ec);
  fs::path path = ec ? *exe : abs;
  auto st = svc::RunDispatcher(kServiceName, [path, hooks](svc::Session& s) { Execute(s, path, hooks); });
  // Only a start from outside the service manager gets the readable hint; other dispatcher errors
  // are passed on unchanged.
  if (!st && st.error().Is(svc::kNotService)) {
    return base::Fail(fmt::format("not running as Windows service — use services.msc / sc start {}", kServiceName));
  }
  return st;
}

}  // namespace orvid::winsvc
