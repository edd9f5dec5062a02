// The application's side of self-update: when to look for a release, the
// per-device rollout queue, the single-flight check and the apply itself.
#include <thread>

#include <fmt/format.h>

#include "app.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/elevate/elevate.h"
#include "internal/install/install.h"
#include "internal/platform/client.h"
#include "internal/protocol/flags.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/selfupdate/download.h"
#include "internal/selfupdate/plan.h"
#include "internal/selfupdate/replace.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/singleinstance/singleinstance.h"
#include "internal/sys/files.h"
#include "internal/sys/token.h"
#include "internal/updates/coordinator.h"
#include "internal/winsvc/winsvc.h"
#include "orvid_build_config.h"

namespace orvid::agent {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Scaled in test builds (ORVID_TEST_TIME_SCALE), like the heartbeat.
const Duration kStartupDelay = App::scaledInterval(1500ms);
// Wait before the fleet supervisor's first attempt; it is counted from the supervisor's own start,
// not from process start.
const Duration kFleetFirst = App::scaledInterval(90s);
// Pace after an attempt that returned true; it is also the time of the second follow-up attempt in
// the startup sequence.
const Duration kUpdateInterval = App::scaledInterval(300s);
// Shorter pace after an attempt that returned false, such as a failed manifest read or a deferral
// for an open session.
const Duration kUpdateRetry = App::scaledInterval(120s);
const Duration kSessionDeferral = App::scaledInterval(120s);

std::string Secs(Duration d) {
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d + 500ms));
}

// A missing key or a non-string value gives an empty string, so a log line can be built from a
// partly filled result without throwing.
std::string Text(const ResultMap& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A blank or whitespace-only setting falls back to the base URL built into the binary.
std::string APIBase(const std::string& configured) {
  std::string b(base::TrimSpace(configured));
  return b.empty() ? std::string(orvid::build::kPublicBaseURL) : b;
}

// A check rides the platform client's kept-alive connection; before a
// binding there is none, and the check brings a client of its own.
net::Client CheckClient(const std::shared_ptr<platform::Client>& pc) {
  return pc ? pc->HTTP : platform::NewHTTPClient(std::chrono::seconds(15));
}

void Progress(const std::string& stage, int pct, const std::string& msg) {
  agentlog::Info("self-update progress stage={} pct={} {}", stage, pct, msg);
}


}  // namespace

// Returns true when the full time has passed and false when the done signal ended the wait, so
// callers can use it directly as a loop condition. Without a valid signal the sleep cannot be
// interrupted.
bool App::updateSleep(Duration d, const base::Signal& done) {
  if (updateSleepFn) return updateSleepFn(d);
  if (!done.valid()) {
    std::this_thread::sleep_for(d);
    return true;
  }
  return !done.Wait(d);
}

bool App::inboundSessionActive() {
  return inboundSessionFn ? inboundSessionFn() : rustdesk::InboundSessionLikelyActive();
}

// Either record is enough to count as declined; rememberUpdateElevationDeclined writes both.
bool App::updateElevationDeclinedFor(const std::string& version) {
  return updateCoordinator.Declined(version) || selfupdate::ElevationRefused(version);
}

void App::rememberUpdateElevationDeclined(const std::string& version) {
  updateCoordinator.Decline(version);
  selfupdate::RememberElevationRefused(version);
}

void App::runBackgroundUpdateCoordinator() {
  base::Signal done = base::Signal::None();
  bool quiet;
  {
    // The lock covers only the copies. It is released before the sleeps and network calls below,
    // which would otherwise hold up everyone who needs mu.
    std::lock_guard lk(mu);
    done = doneCh;
    quiet = quietStart;
  }
  // No done signal: the quit has already come (or the run never started);
  // a loop started now would outlive the App.
  if (!done.valid()) return;
  if (!updateSleep(kStartupDelay, done)) return;
  if (hasDeviceBinding()) {
    agentlog::Info("background update: device bound — defer early apply to ensureReadyOnce; start fleet supervisor");
    base::Go("fleet-update", [this] { runFleetUpdateSupervisor(); });
    return;
  }
  // True covers more than an applied update: up to date, queued for later and waiting for
  // elevation also end the startup sequence here. Only a false result goes on to the supervisor
  // and the two follow-ups.
  if (applyUpdateIfAvailableOpts("background-early")) return;
  base::Go("fleet-update", [this] { runFleetUpdateSupervisor(); });
  // The two further attempts come at these times after the first one.
  const Duration at[] = {quiet ? kUpdateRetry : App::scaledInterval(30s), kUpdateInterval};
  Duration slept{};
  for (int i = 0; i < 2; ++i) {
    // The times in at count from the first attempt, so what was already slept is subtracted.
    // Unscaled and not quiet, that is 30s and then 300 - 30 = 270s; with a quiet start it is 120s
    // and then 180s.
    if (!updateSleep(at[i] - slept, done)) return;
    slept = at[i];
    if (applyUpdateIfAvailableOpts(fmt::format("background-{}", i + 1))) return;
  }
}

void App::runFleetUpdateSupervisor() {
  base::Signal done = base::Signal::None();
  {
    std::lock_guard lk(mu);
    done = doneCh;
  }
  // After the quit (no done signal) nothing starts that would outlive the App.
  if (!done.valid() || !updateCoordinator.StartFleet()) return;
  base::Go("resources warmer", [this] { runResourcesWarmer(); });
  agentlog::Info("fleet update supervisor start first={} interval≤{}", base::FormatDuration(kFleetFirst),
                 base::FormatDuration(kUpdateInterval));
  Duration next = kFleetFirst;
  // The result of each attempt picks the next wait: 300s after true, 120s after false, before test
  // scaling. The loop ends when the done signal cuts a wait short.
  while (updateSleep(next, done)) {
    bool ok = applyUpdateIfAvailableOpts("fleet-supervisor");
    updateCoordinator.SetRetrySoon(!ok);
    next = ok ? kUpdateInterval : kUpdateRetry;
  }
  agentlog::Info("fleet update supervisor stop");
}

// Puts a newer release in the rollout queue. An empty version, or one that is not newer than the
// running agent, clears the queue instead, so a withdrawn release does not stay scheduled.
void App::noteUpdateAvailable(const std::string& latest_in, std::int64_t window_sec, const std::string& device_id) {
  std::string latest(base::TrimSpace(latest_in));
  if (latest.empty() || !selfupdate::NeedsUpdate(platform::Version(), latest)) {
    clearUpdateQueue();
    return;
  }
  Duration window = selfupdate::ParseRolloutWindowSec(window_sec);
  // The delay is worked out from the device id and the window, which is how devices given the same
  // manifest can start at different times.
  auto delay = selfupdate::RolloutDelay(device_id, window);
  // When the coordinator does not take the entry, nothing is logged, so repeated checks do not
  // fill the log with the same line.
  if (!updateCoordinator.Queue(latest, window, delay, base::MonoNow())) return;
  agentlog::Info("update queued latest={} apply_in={} window={} device={}", latest, Secs(delay), Secs(window),
                 device_id);
}

void App::clearUpdateQueue() { updateCoordinator.ClearQueue(); }

void App::maybePeriodicUpdateCheck() {
  // The coordinator decides whether a check is due, using the retry flag set after earlier
  // attempts to choose between the two intervals. The check runs in its own task, so the caller
  // does not wait for the network.
  if (!updateCoordinator.TakePeriodic(base::MonoNow(), kUpdateInterval, kUpdateRetry)) return;
  base::Go("update-periodic", [this] {
    bool ok = applyUpdateIfAvailableOpts("periodic");
    updateCoordinator.SetRetrySoon(!ok);
  });
}

// One unattended attempt: read the manifest, honour the rollout time, stay out of an open session,
// then apply. True means nothing needs an early retry; false asks the caller to come back sooner.
bool App::applyUpdateIfAvailableOpts(const std::string& reason) {
  std::string device, api;
  std::shared_ptr<platform::Client> pc;
  // Noted before the request goes out, so a check that fails still counts as made.
  updateCoordinator.Checked(base::MonoNow());
  {
    std::lock_guard lk(mu);
    device = cfg.DeviceID;
    api = cfg.APIURL;
    pc = client;
  }
  const net::Client http = CheckClient(pc);
  auto c = updateManifestCheckFn ? updateManifestCheckFn(http, APIBase(api), platform::Version())
                                 : selfupdate::Check(http, APIBase(api), platform::Version());
  if (!c) {
    agentlog::Warn("update check ({}): {}", reason, c.error().text());
    return false;
  }
  if (!c->update) {
    clearUpdateQueue();
    return true;
  }
  noteUpdateAvailable(c->manifest.Version, c->manifest.RolloutWindowSec, device);
  // Read after noteUpdateAvailable, which may have queued or cleared the entry. A default Time
  // means nothing is scheduled and the apply goes ahead at once; a future time ends this attempt
  // with true, since waiting is the expected state.
  const Time at = updateCoordinator.ApplyAt();
  Time now = base::MonoNow();
  if (at != Time{} && at > now) {
    agentlog::Info("update queued apply_in={} ({}) latest={}", Secs(at - now), reason, c->manifest.Version);
    return true;
  }
  // Looked at only once the rollout time has come, because replacing the agent would cut off
  // whoever is connected.
  if (inboundSessionActive()) {
    agentlog::Info("update deferred — inbound session active ({})", reason);
    const Time deferred = base::MonoNow();
    // The deferral is cast to the clock's own duration type so that the sum is again a Time.
    updateCoordinator.Defer(deferred + std::chrono::duration_cast<Time::duration>(kSessionDeferral), deferred);
    return false;
  }
  std::string why = reason + "/rollout";
  // The manifest already read is passed along, so the version that went through the rollout is the
  // one applied and no second request is made.
  UpdateOutcome o = CheckForUpdateOutcome(true, *c);
  if (o.err) {
    agentlog::Warn("update check ({}): {}", why, o.err->text());
    return false;
  }
  const ResultMap* r = &o.result;
  if (o.state == UpdateOutcome::State::kApplied) {
    agentlog::Info("self-update applied ({})", why);
    clearUpdateQueue();
    return true;
  }
  // The elevated process takes over from here and this one is about to exit, so the attempt counts
  // as settled.
  if (o.state == UpdateOutcome::State::kElevationPending) {
    agentlog::Info("self-update elevation pending ({})", why);
    return true;
  }
  // An update exists but was not put in place, for instance because elevation was refused. False
  // brings the next attempt forward.
  if (o.offered()) {
    agentlog::Warn("update available but not applied ({}) latest={} pf={}", why, Text(*r, "latest"),
                   Text(*r, "pf_version"));
    return false;
  }
  clearUpdateQueue();
  return true;
}

// True only when this process is about to give way to an updated or elevated one, so the caller
// should not start work that would be cut off. A failed check returns false and does not hold the
// caller back. The rollout queue is not consulted on this path.
bool App::updateBlocksRDPipeline(const std::string& reason) {
  updateCoordinator.Checked(base::MonoNow());
  UpdateOutcome o = CheckForUpdateOutcome(true);
  if (o.err) {
    agentlog::Warn("update check ({}): {}", reason, o.err->text());
    return false;
  }
  if (o.state == UpdateOutcome::State::kApplied) {
    agentlog::Info("self-update applied ({})", reason);
    clearUpdateQueue();
    return true;
  }
  if (o.state == UpdateOutcome::State::kElevationPending) {
    agentlog::Info("self-update elevation pending ({})", reason);
    return true;
  }
  return false;
}

base::Result<ResultMap> App::CheckForUpdate(bool force) {
  UpdateOutcome o = CheckForUpdateOutcome(force);
  if (o.err) return std::unexpected(*o.err);
  return o.result;
}

// Runs the check through the coordinator and turns any exception into an error outcome, so callers
// have one failure path. The lambda borrows known, which lives only until this call returns.
UpdateOutcome App::CheckForUpdateOutcome(bool force, std::optional<selfupdate::CheckResult> known) {
  auto run = [this, &known](bool apply) -> UpdateOutcome {
    std::string what;
    try {
      return checkForUpdateFn ? checkForUpdateFn(apply) : checkForUpdate(apply, known ? &*known : nullptr);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    agentlog::Error("CheckForUpdate panic: {}", what);
    UpdateOutcome o;
    // The result carries nothing after an exception, so callers must test err before they read it.
    o.result = nullptr;
    o.err = base::Error(fmt::format("update check panic: {}", what));
    return o;
  };
  return updateCoordinator.RunOne(force, run);
}

void App::withUpdateElevationAllowed(const std::function<void()>& fn) {
  // The destructor withdraws the permission even when fn throws; otherwise later background checks
  // would count as explicit requests and could ask for elevation again.
  struct Reset {
    App* app;
    ~Reset() { app->updateCoordinator.AllowElevation(false); }
  };
  updateCoordinator.AllowElevation(true);
  Reset reset{this};
  fn();
}

// Elevation may be asked for on an explicit request, on a quiet start or with the apply-update
// flag, or when the agent is both installed and bound with a credential. An unbound agent started
// normally does not ask on its own.
bool App::mayElevateForUpdate() {
  if (updateCoordinator.ElevationAllowed()) return true;
  std::lock_guard lk(mu);
  if (quietStart || protocol::HasApplyUpdateFlag(updateArgs)) return true;
  bool bound = bindingLocked().HasCredential();
  return bound && install::IsInstalled();
}

bool App::tryElevateForUpdate(const std::string& version) {
  if (sys::IsElevated() || !install::IsInstalled()) return false;
  // An explicit request overrides a remembered refusal; an unattended one respects it for that
  // version. A refusal for 1.5.0 does not stop a later request for 1.6.0.
  const bool explicit_request = updateCoordinator.ElevationAllowed();
  std::vector<std::string> args;
  {
    std::lock_guard lk(mu);
    args = updateArgs;
  }
  if (!explicit_request && updateElevationDeclinedFor(version)) {
    agentlog::Info("update elevation for {} was refused before — not asking again on our own", version);
    return false;
  }
  // Released before the relaunch so that the elevated copy can become the single instance while
  // this process is still alive. If the relaunch fails, it is acquired again below.
  singleinstance::ReleaseNow();
  if (auto st = elevate::RelaunchElevated(selfupdate::ApplyUpdateRelaunchArgs(args)); !st) {
    (void)singleinstance::Acquire();
    // Every failed relaunch is remembered as a refusal, whatever its cause, so background attempts
    // do not keep prompting for this version.
    rememberUpdateElevationDeclined(version);
    agentlog::Warn("update elevation: {}", st.error().text());
    return false;
  }
  agentlog::Info("update: relaunching elevated for Program Files apply");
  // Exits from a separate task after half a second, which gives the caller time to receive the
  // pending result first.
  base::Go("update-elevated-exit", [this] {
    std::this_thread::sleep_for(500ms);
    if (updateExitFn) {
      updateExitFn();
      return;
    }
    quitForUpdate();
  });
  return true;
}

namespace {

// One check and apply, as its steps share it: what the manifest said and
// what the running agent is.
struct UpdateRun {
  std::string version;  // the running agent's
  selfupdate::Manifest man;
  std::string pfv;
  bool newer = false, pf_sync = false, installed = false, elevated = false;

  // The version on disk after the apply. Running 1.4.0 with 1.5.0 in the manifest gives 1.5.0; a
  // Program Files sync copies the running file and so gives 1.4.0.
  std::string newVersion() const { return newer ? man.Version : version; }
};

// What the apply puts in place: the downloaded release, or for a Program
// Files sync the running file, each held since it passed its checks.
base::Result<sys::VerifiedFile> StageUpdate(const UpdateRun& u) {
  if (!u.newer) {
    Progress("prepare", 0, "Синхронизация Program Files…");
    // Marked before the work starts, so a sync that fails partway still counts as an attempt.
    // ReplaceWith clears the mark once a sync reaches its relaunch step.
    selfupdate::MarkPFSyncAttempt(u.version);
    auto exe = install::ExePath();
    if (!exe) return std::unexpected(exe.error());
    // The running file may lie where the user writes; what is staged is what
    // this check read.
    return install::VerifyAgentExe(*exe, u.version);
  }
  Progress("download", 0, "Скачивание…");
  auto dl = selfupdate::DownloadToTempProgress(u.man.BinaryURL(), Progress);
  // The second address is tried only if it is set and differs from the first, so the same URL is
  // not fetched twice in a row.
  if (!dl && !u.man.DownloadURL.empty() && u.man.DownloadURL != u.man.BinaryURL()) {
    agentlog::Warn("self-update direct download failed: {} — try tracked URL", dl.error().text());
    Progress("download", 0, "Повтор скачивания…");
    dl = selfupdate::DownloadToTempProgress(u.man.DownloadURL, Progress);
  }
  if (!dl) {
    agentlog::Error("self-update download: {}", dl.error().text());
    return std::unexpected(dl.error());
  }
  auto rel = selfupdate::VerifyRelease(*dl, u.man.SHA256, u.man.Version, u.version);
  if (!rel) {
    std::error_code ec;
    // A download that fails verification is deleted. The error_code overload keeps a failed delete
    // from throwing and hiding the verification error.
    fs::remove(*dl, ec);
    agentlog::Error("self-update checksum: {}", rel.error().text());
    return std::unexpected(rel.error());
  }
  return std::move(rel->file);
}

// The staged file put in place, the relaunch scheduled by the replace.
base::Result<selfupdate::ReplaceResult> ReplaceWith(const UpdateRun& u, sys::VerifiedFile checked) {
  const std::string new_version = u.newVersion();
  // Must be read before checked is moved from below. A sync uses the hash of the staged file
  // itself, because the manifest's hash belongs to the release download.
  const std::string sha = u.newer ? u.man.SHA256 : checked.sha256;
  selfupdate::ReplaceEnv env = selfupdate::ReplaceEnv::Real();
  // Every write of the old agent happens before the script may end it.
  env.before_relaunch = [&](const selfupdate::ReplaceResult&) {
    install::RefreshInstalledMetadata(new_version);  // the version marker too
    if (u.installed) install::WriteProgramFilesVersionMarker(new_version);
    if (u.elevated) {
      fs::path ip = install::InstalledExePath();
      if (!ip.empty()) (void)install::RegisterARP(ip, new_version);
    }
    if (u.pf_sync) selfupdate::ClearPFSyncCooldown();
  };
  // The staged file is checked again where it will run: the download folder
  // is the user's, the target may be Program Files.
  return selfupdate::ApplyVerifiedFile(std::move(checked), u.newer,
                                       selfupdate::StagedFileCheck(u.newer, sha, new_version, u.version),
                                       u.installed, {"--autostart"}, env);
}

// The release as this agent sees it, for the coordinator's check and apply.
class AgentRelease final : public updates::Release {
 public:
  AgentRelease(App& app, const selfupdate::CheckResult* known) : app_(app), known_(known) {}

  // One manifest per apply: the one the caller's rollout read, when it has one.
  base::Result<bool> Read(UpdateOutcome& out) override {
    // Fills the result before deciding, so a caller also gets the latest version and notes when
    // there is nothing to do. False means no update; an error means the manifest could not be
    // read.
    u_.version = platform::Version();
    out.result["current"] = u_.version;
    base::Result<selfupdate::CheckResult> c = base::Fail("no check");
    if (known_) {
      c = *known_;
    } else {
      std::string api;
      std::shared_ptr<platform::Client> pc;
      {
        std::lock_guard lk(app_.mu);
        api = app_.cfg.APIURL;
        pc = app_.client;
      }
      const net::Client http = CheckClient(pc);
      c = app_.updateManifestCheckFn ? app_.updateManifestCheckFn(http, APIBase(api), u_.version)
                                     : selfupdate::Check(http, APIBase(api), u_.version);
    }
    if (!c) return std::unexpected(c.error());
    u_.man = c->manifest;
    u_.pfv = selfupdate::ProgramFilesInstallVersion();
    u_.newer = selfupdate::NeedsUpdate(u_.version, u_.man.Version);
    // An update that is not a newer version can only be a sync. With 1.4.0 both running and in the
    // manifest, update set gives pf_sync; with 1.5.0 in the manifest, newer is set and pf_sync
    // stays false.
    u_.pf_sync = c->update && !u_.newer;
    ResultMap& m = out.result;
    m["latest"] = u_.man.Version;
    m["update"] = c->update;
    m["download_url"] = u_.man.BinaryURL();
    m["notes"] = u_.man.Notes;
    m["pf_version"] = u_.pfv;
    m["pf_sync"] = u_.pf_sync;
    if (!c->update) return false;
    u_.installed = install::IsInstalled();
    u_.elevated = sys::IsElevated();
    return true;
  }

  void Announce() override {
    agentlog::Info("update available current={} latest={} pf={} elevated={} installed={} — notify UI", u_.version,
                   u_.man.Version, u_.pfv, u_.elevated, u_.installed);
  }

  bool SessionActive() override {
    // Needed here as well as in the unattended path: updateBlocksRDPipeline makes no session check
    // of its own, and a session may open after the earlier look.
    if (!app_.inboundSessionActive()) return false;
    agentlog::Info("update deferred — inbound session active (apply)");
    return true;
  }

  // An apply that needs rights this process lacks: elevated when it may ask.
  Elevation Elevate(std::string& missing) override {
    // No elevation for an agent that is not installed or already elevated. Otherwise a sync needs
    // it, and a newer release needs it only if NeedsElevationForUpdate says so.
    if (!u_.installed || u_.elevated || !(u_.pf_sync || selfupdate::NeedsElevationForUpdate(true)))
      return Elevation::kNotNeeded;
    if (app_.mayElevateForUpdate() && app_.tryElevateForUpdate(u_.newVersion())) return Elevation::kPending;
    missing = u_.pf_sync ? "нужны права администратора для синхронизации Program Files"
                         : "нужны права администратора для обновления установленного агента";
    return Elevation::kRefused;
  }

  // The staged update put in place; the agent quits for the relaunch.
  base::Status Apply(UpdateOutcome& out) override {
    agentlog::Info("self-update apply current={} → latest={} pf={} url={} pf_sync={}", u_.version, u_.man.Version,
                   u_.pfv, u_.man.BinaryURL(), u_.pf_sync);
    // Staging comes before the service is stopped or other instances are ended, so a failed
    // download or verification leaves the running agent undisturbed.
    auto checked = StageUpdate(u_);
    if (!checked) return std::unexpected(checked.error());
    ResultMap& m = out.result;
    Progress("replace", 85, "Замена файлов…");
    if (u_.installed) {
      // A service that will not stop is only logged and the replace is still tried.
      if (auto st = winsvc::Stop(); !st) agentlog::Warn("self-update stop service: {}", st.error().text());
    }
    auto killed = app_.killOtherInstancesFn ? app_.killOtherInstancesFn() : install::KillOtherInstances();
    m["killed_siblings"] = killed ? *killed : 0;
    Progress("replace", 90, "Подготовка перезапуска…");
    auto rep = ReplaceWith(u_, std::move(*checked));
    if (!rep) {
      agentlog::Error("update apply: {}", rep.error().text());
      // Undoes the stop above, so a failed replace does not leave an installed agent without its
      // service.
      if (u_.installed) (void)winsvc::Start();
      return std::unexpected(rep.error());
    }
    m["deferred_swap"] = rep->deferred;
    m["install_path"] = base::PathU8(rep->launch);
    Progress("relaunch", 100, "Перезапуск…");
    agentlog::Info("self-update scheduled relaunch={} deferred={}", base::PathU8(rep->launch), rep->deferred);
    // The task captures the App pointer rather than this, because the release object is gone by
    // the time the delay ends.
    App* a = &app_;
    base::Go("update-exit", [a] {
      // The delay lets the result and the last progress line get out before the process quits.
      std::this_thread::sleep_for(2500ms);
      if (a->updateExitFn) {
        a->updateExitFn();
        return;
      }
      a->quitForUpdate();
    });
    return base::Ok();
  }

 private:
  App& app_;
  const selfupdate::CheckResult* known_;
  // Filled by Read; the other steps rely on it, so Read has to run first.
  UpdateRun u_;
};

}  // namespace

UpdateOutcome App::checkForUpdate(bool apply, const selfupdate::CheckResult* known) {
  // The release is built by a factory and borrows both this App and known, so both must stay valid
  // until CheckOnce returns.
  return updateCoordinator.CheckOnce(apply, [this, known] { return std::make_unique<AgentRelease>(*this, known); });
}

}  // namespace orvid::agent
