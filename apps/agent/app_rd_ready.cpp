// Remote support looking after itself: the readiness run after a login or a
// pairing, the supervisor with its back-off, the single-flight repair with its
// cool-down, the client's server upkeep (soft and hard) and the probe answer.
#include <exception>
#include <thread>

#include "app.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#if defined(ORVID_TEST_BUILD)
#include "internal/base/utf.h"
#include "internal/sys/env.h"
#include "internal/sys/files.h"
#endif

namespace orvid::agent {

namespace {

// Trimming and lower-casing let a status word such as " NOT_INSTALLED " match the lower-case
// literals it is compared with.
std::string ReadyLowerTrim(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

// A zero stamp means the event has not happened yet and counts as old, so a first attempt is not
// held back. The bound is inclusive: a stamp exactly d old already passes. Time comes from
// base::MonoNow, which the tests move by hand.
bool ReadyOlder(Time stamp, Duration d) { return stamp == Time{} || base::MonoNow() - stamp >= d; }

#if defined(ORVID_TEST_BUILD)
// Test builds only: while the file named by ORVID_TEST_RD_UPKEEP_PAUSE exists
// the copy's upkeep leaves it alone, so a scenario can order its own starts.
bool UpkeepPausedForTest() { return TestHoldFileExists("ORVID_TEST_RD_UPKEEP_PAUSE"); }
#else
// Outside test builds this is a compile-time false, so UpkeepHeld depends on the removal hold
// alone.
constexpr bool UpkeepPausedForTest() { return false; }
#endif

// While the agent removes itself the upkeep does not even look at the copy.
bool UpkeepHeld() { return rustdesk::HeldForRemoval() || UpkeepPausedForTest(); }

}  // namespace

// Builds the table of operations through which the code below reaches the copy. Keeping them as
// replaceable functions lets a test swap single entries, while a few direct rustdesk:: calls
// further down bypass the table. A new operation needs an entry here as well as its field.
App::RDOps App::DefaultRDOps() {
  RDOps o;
  o.detect = [] { return rustdesk::Detect(); };
  o.detectCached = [] { return rustdesk::DetectCached(); };
  o.refreshID = [](rustdesk::Status s) { return rustdesk::RefreshIDIfMissing(std::move(s)); };
  o.fetchID = [](rustdesk::Status s) { return rustdesk::FetchIDIfMissing(std::move(s)); };
  o.fetchIDForce = [](rustdesk::Status s) { return rustdesk::FetchIDIfMissingForce(std::move(s)); };
  o.gate = [](const std::string& h, const std::string& k, rustdesk::Status s) {
    return rustdesk::GateReadyOnAPIKey(h, k, std::move(s));
  };
  o.ensureServer = [] { return rustdesk::EnsureServerRunning(); };
  o.nudge = [] { return rustdesk::NudgeServiceReregister(); };
  o.clickAccept = [] { return rustdesk::ApplyClickAccept(); };
  o.reassertServer = [](const std::string& api) { return rustdesk::ReassertOurServer(api); };
  o.fetchServerConfig = [](const std::string& api) { return rustdesk::FetchServerConfig(api); };
  o.configCheck = [](const std::string& h, const std::string& k) { return rustdesk::ServiceConfigCheck(h, k); };
  o.writeServerKey = [](const std::string& h, const std::string& k) { return rustdesk::WriteServerKeyLocal(h, k); };
  o.applyConfig = [](const std::string& api) { return rustdesk::ApplyConfig(api, true); };
  o.syncPassword = [](const std::string& exe, const std::string& pw) {
    return rustdesk::SyncPermanentPassword(exe, pw);
  };
  o.passwordInForce = [](const std::string& pw) { return rustdesk::PasswordInForce(pw); };
  o.inboundActive = [] { return rustdesk::InboundSessionLikelyActive(); };
  o.profileOK = [] { return rustdesk::BundleProfileOK(); };
  o.personalInstalled = [] { return rustdesk::PersonalRustDeskInstalled(); };
  o.getIDQuick = [](const std::string& exe) { return rustdesk::GetIDQuick(exe); };
  o.waitServer = [](Duration d) { return rustdesk::WaitServerProcess(d); };
  o.adoptSecurity = [] { return rustdesk::EnsureInboundSecurityAdopt(); };
  o.securityOptions = [] { return rustdesk::ReadSecurityOptions(); };
  // The scaling happens in here, so callers pass the plain duration. Scaling it again at the call
  // would apply the factor twice.
  o.sleep = [](Duration d) { std::this_thread::sleep_for(scaledInterval(d)); };
  return o;
}

// How long after the last setup the repair must wait before it starts another. The first matching
// rule wins: a copy that is not installed gives 12 s even if its word is "ready", and "Configured"
// gives 20 s whatever the message says. The message counts just for the remaining words, so
// "ready" with "HTTP 404 on get" gives 12 s and "ready" with no message gives 30 s.
Duration pipelineCooldown(const rustdesk::Status& st) {
  const std::string w = ReadyLowerTrim(st.Status);
  if (w.empty() || w == "not_installed" || w == "installed" || !st.Installed) return std::chrono::seconds(12);
  if (w == "key_mismatch" || w == "configured") return std::chrono::seconds(20);
  const std::string m = base::ToLower(st.Message);
  if (base::Contains(m, "bundle") || base::Contains(m, "download") || base::Contains(m, "404")) {
    return std::chrono::seconds(12);
  }
  return std::chrono::seconds(30);
}

// Doubles from 12 s once per failed pass: n = 0 gives 12, 1 gives 24, 4 gives 192, and 5 would
// give 384 and is cut to 300. Returning from inside the loop also keeps a large n from overflowing
// the duration.
Duration App::prepSupervisorInterval(int n) {
  Duration d = std::chrono::seconds(12);
  for (int i = 0; i < n; ++i) {
    d *= 2;
    if (d >= std::chrono::seconds(300)) return std::chrono::seconds(300);
  }
  return d;
}

// ---------------------------------------------------------------------------
// Readiness run
// ---------------------------------------------------------------------------

void App::ensureReadyOnce(const std::string& reason) {
  {
    // The test and the claim share one lock, so two callers cannot both find the flag clear. The
    // lock ends before the run starts, because the repair called from it takes mu itself.
    std::lock_guard lk(mu);
    if (rdReadyRunning) {
      agentlog::Info("ensureReadyOnce skip — already running ({})", reason);
      return;
    }
    rdReadyRunning = true;
  }
  // Declared after the claim, so a caller that was turned away cannot clear the flag of the run in
  // progress. The destructor clears it on each way out, an exception included.
  struct Clear {
    App* app;
    ~Clear() {
      std::lock_guard lk(app->mu);
      app->rdReadyRunning = false;
    }
  } clear{this};
  agentlog::Info("ensureReadyOnce start reason={}", reason);
  runClientRDReadinessSync();
  // The flag stays set during this wait of up to two minutes, so the supervisor and the heartbeat
  // still treat the run as going on while a setup it started finishes.
  waitPipelineIdle(std::chrono::seconds(120));
  // The answer selects the closing log line; the flag is cleared either way.
  if (updateBlocksRDPipeline(reason + "-post-rd")) {
    agentlog::Info("ensureReadyOnce exit — update applied/pending ({})", reason);
  } else {
    agentlog::Info("ensureReadyOnce done reason={}", reason);
  }
}

// Runs on the caller's thread and ends in autoEnsureRustDesk for both roles. An engineer's
// computer gets the outbound preset and no security adoption. Exceptions stop here and are logged,
// so a failed run still lets ensureReadyOnce go on to its wait and its closing steps.
void App::runClientRDReadinessSync() {
  try {
    if (isAdminRole()) {
      agentlog::Info("admin RD readiness: outbound only (no inbound --server / ApplyClickMode)");
      agentlog::Info("admin RD worker: preset");
      // A failed preset is logged and the repair still runs.
      if (auto st = rustdesk::ApplyAdminDensePreset(); !st) {
        agentlog::Warn("admin ApplyAdminDensePreset: {}", st.error().text());
      }
      agentlog::Info("admin RD worker: autoEnsure");
      autoEnsureRustDesk();
      agentlog::Info("admin RD worker: done");
      return;
    }
    agentlog::Info("client RD readiness: adopt security (detect + click if incomplete) + bundle + --server");
    agentlog::Info("client RD worker: start");
    // Three outcomes: an error is logged, true means the settings were changed and a heartbeat is
    // pushed at once, false means there was nothing to change and stays silent. None of them stops
    // the repair below.
    auto adopted = rdOps.adoptSecurity();
    if (!adopted) {
      agentlog::Warn("EnsureInboundSecurityAdopt: {}", adopted.error().text());
    } else if (*adopted) {
      agentlog::Info("incomplete/unverified RD security → click accept mode");
      pushRustDeskHeartbeat();
    }
    // This finding is just logged; it does not alter the steps that follow.
    if (rdOps.personalInstalled()) {
      agentlog::Info(
          "personal RustDesk detected (Program Files) — Orvid uses isolated sandbox; personal config not used");
    }
    agentlog::Info("client RD worker: autoEnsure");
    autoEnsureRustDesk();
    agentlog::Info("client RD worker: done");
  } catch (const std::exception& e) {
    agentlog::Error("RD readiness panic: {}", e.what());
  } catch (...) {
    agentlog::Error("RD readiness panic: {}", "unknown");
  }
}

// ---------------------------------------------------------------------------
// Supervisor
// ---------------------------------------------------------------------------

void App::startPrepSupervisor() {
  // The stop signal is copied under the lock and the task keeps that copy, so it does not read
  // stopHB again. Without a valid signal no supervisor is started, since nothing could end its
  // loop. The task also holds a bare this, so the App has to outlive it.
  base::Signal stop = base::Signal::None();
  {
    std::lock_guard lk(mu);
    stop = stopHB;
  }
  if (!stop.valid()) return;
  base::Go("prep-supervisor", [this, stop] { runPrepSupervisor(stop); });
}

// Waits, looks at the copy and calls the repair when it is incomplete, until the wait reports a
// stop. The first wait is a fixed 12 s and the first pass also arms 12 s because n is still 0, so
// lasting failure gives waits of 12, 12, 24, 48, 96, 192, 300, 300.
void App::runPrepSupervisor(base::Signal stop) {
  // Returns true when the loop has to end. The test hook receives the unscaled duration; the real
  // wait scales it.
  const auto wait = [&](Duration d) {
    if (rdSupervisorWait) return rdSupervisorWait(d, stop);
    return stop.Wait(scaledInterval(d));
  };
  // A copy that is installed and running counts as complete without Ready if its profile is in
  // order. The profile is not read when an earlier condition has already settled the answer.
  const auto complete = [this](const rustdesk::Status& st) {
    return st.Installed && st.ServiceOK && (st.Ready || rdOps.profileOK());
  };
  int n = 0;
  Duration wait_for = std::chrono::seconds(12);
  for (;;) {
    if (wait(wait_for)) return;
    // The interval counts from the re-arm, so a repair that outlasts it is
    // followed at once by the next pass.
    const Duration next = prepSupervisorInterval(n);
    // Real elapsed time, not base::MonoNow, so a hand-moved test clock does not shorten the
    // interval.
    const auto armed = std::chrono::steady_clock::now();
    bool skip = false;
    {
      std::lock_guard lk(mu);
      skip = !ConfigHasBinding(cfg) || rdPipeRunning || rdReadyRunning || base::EqualFold(user.UserType, "admin");
    }
    skip = skip || UpkeepHeld();
    rustdesk::Status st;
    // A skipped pass counts as a good one: the copy is not looked at and n goes back to zero, so
    // once the reason for skipping is gone the supervisor starts again from 12 s.
    bool ok = skip;
    if (!ok) {
      st = rdOps.detectCached();
      ok = complete(st);
    }
    if (!ok) {
      // A full detection runs just when the cached status looks incomplete, so a stale cache alone
      // cannot trigger a repair. The result is stored for the other readers of the cache.
      st = rdOps.detect();
      rustdesk::SetDetectCache(st);
      ok = complete(st);
    }
    if (ok) {
      // This pass has already armed its interval from the old n, so the return to 12 s shows one
      // wait later: recovery in a pass entered with n = 2 is still followed by 48 s.
      n = 0;
    } else {
      ++n;
      agentlog::Info("prepSupervisor: status={} installed={} service={} ready={} -> autoEnsure (next in {})", st.Status,
                     st.Installed, st.ServiceOK, st.Ready, base::FormatDuration(next));
      autoEnsureRustDesk();
    }
    const Duration spent = std::chrono::steady_clock::now() - armed;
    // With 24 s armed, a 10 s repair leaves 14 s to wait and a 40 s repair leaves none. The clamp
    // keeps the wait from going negative.
    wait_for = spent >= next ? Duration::zero() : next - spent;
  }
}

// ---------------------------------------------------------------------------
// Repair
// ---------------------------------------------------------------------------

void App::autoEnsureRustDesk() {
  // Tested before the replacement function, so the removal hold stops a test's repair too.
  if (UpkeepHeld()) return;
  if (rdRepairFn) return rdRepairFn();
  Time last_pipe{};
  std::string api, role;
  {
    std::lock_guard lk(mu);
    // A running setup and a running repair both turn the caller away without a wait. The claim is
    // made under the same lock as the test, together with a snapshot of the settings the repair
    // will use.
    if (rdPipeRunning || autoEnsureBusy) return;
    autoEnsureBusy = true;
    last_pipe = lastPipeAt;
    api = cfg.APIURL;
    role = user.UserType;
  }
  struct Clear {
    App* app;
    ~Clear() {
      std::lock_guard lk(app->mu);
      app->autoEnsureBusy = false;
    }
  } clear{this};
  const bool admin = base::EqualFold(role, "admin");
  agentlog::Info("autoEnsure start role={} api={} lastPipe={}", role, api, last_pipe != Time{});
  rustdesk::SetInboundAPIBase(api);
  // Dropped first so that the soft upkeep below does not judge the copy by a status from before
  // this repair.
  rustdesk::InvalidateDetectCache();

  rustdesk::Status st = keepRustDeskServiceAlive(true);
  {
    rustdesk::Status fresh = rdOps.detect();
    rustdesk::SetDetectCache(fresh);
    // The fresh detection replaces the upkeep's status just when it finds no copy. Otherwise the
    // upkeep's result is kept, since it may carry an ID or a key verdict that plain detection
    // lacks.
    if (!fresh.Installed) st = fresh;
  }
  const rustdesk::ServerConfig sc = rdOps.fetchServerConfig(api);
  st = rdOps.gate(sc.Host, sc.Key, st);
  // Captures st by reference, so the length follows the newest status. With the last setup 25 s
  // ago, "key_mismatch" (20 s) may go ahead while "ready" (30 s) still waits. A zero last_pipe
  // means no setup has run and nothing cools down.
  const auto cooling = [&] { return last_pipe != Time{} && base::MonoNow() - last_pipe < pipelineCooldown(st); };
  // In the returned pair err is a result that tests true on success, hence the negation. A failure
  // is logged and not passed on, so the next pass can try again.
  const auto install = [&](const char* what) {
    if (auto [m, err] = InstallRustDesk(); !err) agentlog::Warn("{}: {}", what, err.error().text());
  };

  // This branch returns on each path, so an engineer's computer does not reach the inbound steps
  // below.
  if (admin) {
    if (st.OutboundOK || st.Status == "outbound_ok") {
      st.Status = "outbound_ok";
      emitRustDeskUI(st);
      return;
    }
    if (cooling()) {
      agentlog::Info("auto EnsurePipelineOutbound skipped (cooldown)");
      emitRustDeskUI(st);
      return;
    }
    agentlog::Info("auto EnsurePipelineOutbound (not outbound_ok: {})", st.Status);
    install("auto EnsurePipelineOutbound InstallRustDesk");
    return;
  }

  // Handled before the host and ID checks, which have nothing to work on without a copy.
  if (!st.Installed || st.Status == "not_installed") {
    if (cooling()) {
      agentlog::Info("auto EnsurePipelineInbound cooldown {} (not_installed) — retry soon",
                     base::FormatDuration(pipelineCooldown(st)));
      emitRustDeskUI(st);
      return;
    }
    agentlog::Info("auto EnsurePipelineInbound — not_installed, forcing install");
    install("auto EnsurePipelineInbound InstallRustDesk");
    return;
  }

  const auto reassert = [&] {
    if (auto r = rdOps.reassertServer(api); !r) agentlog::Warn("autoEnsure ReassertOurServer: {}", r.error().text());
  };
  // Reasserted before the host is judged. A failure is logged and the ladder goes on, because a
  // setup further down may still repair the copy.
  if (!st.Ready || st.Status == "installed" || st.Status == "configured") reassert();
  // The accepted-host set, not a substring: "ours.example.evil" is not ours.
  if (!st.Host.empty() && !rustdesk::IsOurRendezvousHost(st.Host)) {
    agentlog::Warn("autoEnsure: host not ours ({}) — rewrite sandbox host+key", st.Host);
    reassert();
    if (auto r = rdOps.ensureServer(); !r) agentlog::Warn("EnsureServerRunning: {}", r.error().text());
    st = rdOps.refreshID(rdOps.detect());
    emitRustDeskUI(st);
  }
  if (rustdesk::IsTrustedID(st.ID)) {
    if (!st.Ready || st.Status == "key_mismatch") {
      // A rejected seed waits its pause: a setup now would only meet that wait.
      if (const auto left = rustdesk::SeedPauseLeft(); left && st.Status != "key_mismatch") {
        agentlog::Info("auto EnsurePipelineInbound held {} (the platform's ID waits to be seeded again) — soft only",
                       base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(*left)));
        emitRustDeskUI(st);
        return;
      }
      if (cooling()) {
        agentlog::Info("auto EnsurePipelineInbound cooldown {} (status={}) — soft only; retry soon",
                       base::FormatDuration(pipelineCooldown(st)), st.Status);
        emitRustDeskUI(st);
        return;
      }
      agentlog::Info("auto EnsurePipelineInbound — prepare PC for connect (status={} ready={})", st.Status, st.Ready);
      install("auto EnsurePipelineInbound InstallRustDesk");
      return;
    }
    // Reached with a trusted ID, Ready set and no key mismatch: the sync is recorded and the UI
    // told, with no setup.
    persistRDServiceSynced(api, st);
    st.Message = "Готов принимать поддержку";
    emitRustDeskUI(st);
    return;
  }
  // No trusted ID yet. The server is started before the forced fetch, and a failed start does not
  // prevent the attempt.
  if (auto r = rdOps.ensureServer(); !r) agentlog::Warn("EnsureServerRunning: {}", r.error().text());
  st = rdOps.fetchIDForce(st);
  if (rustdesk::IsTrustedID(st.ID)) {
    agentlog::Info("autoEnsure recovered rustdesk id={}", st.ID);
    // An ID alone does not make the copy ready; its server must run and its profile be in order.
    // Otherwise the earlier word is sent along with the recovered ID.
    if (st.ServiceOK && rdOps.profileOK()) {
      st.Status = "ready";
      st.Ready = true;
      st.Message = "Готов (режим «Принять» на клиенте)";
    }
    emitRustDeskUI(st);
    pushRustDeskHeartbeat();
    return;
  }
  agentlog::Warn("autoEnsure: still no platform id after FetchID — forcing InstallRustDesk pipeline");
  // The last resort obeys the cool-down as well, so a copy that yields no ID cannot cause one
  // setup after another.
  if (cooling()) {
    emitRustDeskUI(st);
    return;
  }
  install("autoEnsure InstallRustDesk (missing id)");
}

// ---------------------------------------------------------------------------
// Upkeep
// ---------------------------------------------------------------------------

rustdesk::Status App::keepRustDeskServiceAlive(bool soft) {
  rustdesk::Status st = rdOps.refreshID(rdOps.detectCached());
  if (isAdminRole() || !st.Installed) return st;
  std::string api;
  bool synced = false;
  {
    std::lock_guard lk(mu);
    api = cfg.APIURL;
    synced = cfg.RDServiceSynced;
    // A healthy, synced copy whose configuration was checked within 300 s needs no new fetch. A
    // hard call does not take this shortcut.
    if (soft && st.ServiceOK && st.Ready && synced && !ReadyOlder(lastRDConfigAt, std::chrono::seconds(300))) return st;
  }
  const rustdesk::ServerConfig sc = rdOps.fetchServerConfig(api);
  {
    // Stamped after the fetch whatever it returned, and mu is not held while the fetch runs.
    std::lock_guard lk(mu);
    lastRDConfigAt = base::MonoNow();
  }
  const auto gate = [&](rustdesk::Status s) { return rdOps.gate(sc.Host, sc.Key, std::move(s)); };
  const auto fresh = [&] { return gate(rdOps.refreshID(rdOps.detect())); };
  // Undoes the sync in all three places: the configuration in memory, the trusted fingerprint and
  // the saved file. Leaving one behind would let a later check take the key for accepted.
  const auto clear_sync = [&] {
    {
      std::lock_guard lk(mu);
      cfg.RDServiceSynced = false;
      cfg.RDServiceKeyFP.clear();
    }
    rustdesk::SetTrustedServiceKeyFP("");
    if (auto s = saveConfig(); !s) agentlog::Warn("save config: {}", s.error().text());
  };

  rustdesk::ConfigCheck chk = rdOps.configCheck(sc.Host, sc.Key);
  // A missing or differing key first gets the cheap local write, and the file is then read again,
  // so what follows rests on its content and not on the write's own result.
  if (!chk.readable || !chk.match) {
    if (auto w = rdOps.writeServerKey(sc.Host, sc.Key); !w) agentlog::Warn("WriteServerKeyLocal: {}", w.error().text());
    chk = rdOps.configCheck(sc.Host, sc.Key);
  }
  if (chk.readable && !chk.match) {
    bool was = false;
    {
      std::lock_guard lk(mu);
      was = cfg.RDServiceSynced;
      cfg.RDServiceSynced = false;
    }
    // Saved just when the flag was set before, so a lasting mismatch does not rewrite the
    // configuration on each pass.
    if (was) {
      agentlog::Warn("Orvid RD key ≠ API (fp {}) — clear synced, need ApplyConfig", rustdesk::KeyFingerprint(sc.Key));
      if (auto s = saveConfig(); !s) agentlog::Warn("save config: {}", s.error().text());
    }
    synced = false;
    st = fresh();
    // Soft reports the mismatch and stops here. Hard goes on with synced false, which makes
    // ApplyConfig due below unless it is debounced.
    if (soft) {
      logSoftRD("RD soft: key_mismatch (api fp " + rustdesk::KeyFingerprint(sc.Key) + ")");
      return st;
    }
  } else if (!chk.readable) {
    logSoftRD(fmt::format("Orvid RD toml missing — synced={} trustFP={}", synced, rustdesk::KeyTrustMatches(sc.Key)));
  }

  if (soft) {
    st = gate(rdOps.refreshID(st));
    // With the server running, the one thing left to do is fetch an ID if the present one is not
    // trusted.
    if (st.ServiceOK) {
      if (!rustdesk::IsTrustedID(st.ID)) st = gate(rdOps.fetchID(st));
      return st;
    }
    {
      std::lock_guard lk(mu);
      // Test and stamp share one lock, so of several callers within 12 s one starts the server.
      // The others return the status as it stands.
      if (!ReadyOlder(lastSvcTryAt, scaledInterval(std::chrono::seconds(12)))) return st;
      lastSvcTryAt = base::MonoNow();
    }
    agentlog::Info("Orvid RD --server not running ({}) → EnsureServerRunning (async)", st.Service);
    // The two functions are copied into the task, so it needs neither this nor the table, whose
    // entries may be replaced meanwhile.
    auto ensure = rdOps.ensureServer;
    auto sleep = rdOps.sleep;
    base::Go("rd-server-start", [ensure, sleep] {
      if (auto r = ensure(); !r) {
        agentlog::Warn("EnsureServerRunning: {} — retry once", r.error().text());
        sleep(std::chrono::milliseconds(800));
        if (auto r2 = ensure(); !r2) {
          agentlog::Warn("EnsureServerRunning retry: {} (no GUI Launch during auto setup)", r2.error().text());
        } else {
          agentlog::Info("Orvid RD --server started (retry)");
        }
      } else {
        agentlog::Info("Orvid RD --server started");
      }
      // Runs after success and failure alike, so the next cached look does not keep showing the
      // server as it was before the attempt.
      rustdesk::InvalidateDetectCache();
    });
    // The start is still under way here, so the caller gets the status from before it.
    return st;
  }

  bool debounced = false;
  {
    std::lock_guard lk(mu);
    // The stamp moves just when a restart is allowed, so calls inside the window do not extend it.
    // After a restart at 0 s, a call at 30 s is debounced and one at 121 s is not.
    debounced = !ReadyOlder(lastNudgeAt, scaledInterval(std::chrono::seconds(90)));
    if (!debounced) lastNudgeAt = base::MonoNow();
  }
  // Applies the configuration and records the outcome; it does not nudge. Both callers nudge
  // afterwards whether it returned true or false. A failure clears the sync, which makes the next
  // hard refresh outside the window write again.
  const auto nudge_after_apply = [&](const char* apply_line, const char* fail_suffix) {
    agentlog::Info("{}", apply_line);
    rustdesk::ApplyResult ar = rdOps.applyConfig(api);
    if (ar.error) {
      agentlog::Warn("ApplyConfig: {}{}", ar.error->text(), fail_suffix);
      clear_sync();
      return false;
    }
    persistRDServiceSynced(api, ar.status);
    return true;
  };
  // Inside the window just a readable, differing key justifies a restart. Otherwise the server is
  // started if it is down or the sync is not recorded.
  if (debounced) {
    const rustdesk::ConfigCheck again = rdOps.configCheck(sc.Host, sc.Key);
    if (again.readable && !again.match) {
      nudge_after_apply("RD hard refresh (debounced): Orvid RD key mismatch → ApplyConfig", "");
      if (auto r = rdOps.nudge(); !r) agentlog::Warn("NudgeServiceReregister: {}", r.error().text());
      rdOps.sleep(std::chrono::seconds(3));
      return fresh();
    }
    if (!synced || !st.ServiceOK) {
      if (auto r = rdOps.ensureServer(); !r) agentlog::Warn("EnsureServerRunning: {}", r.error().text());
      st = rdOps.detect();
    }
    return gate(rdOps.refreshID(st));
  }
  const rustdesk::ConfigCheck again = rdOps.configCheck(sc.Host, sc.Key);
  // An unreadable file alone does not force a write: if the trusted fingerprint still matches the
  // key, a restart is enough.
  const bool needs_write = !synced || (again.readable && !again.match) ||
                           (!again.readable && !rustdesk::KeyTrustMatches(sc.Key));
  if (needs_write) {
    if (nudge_after_apply("RD hard refresh: ApplyConfig (Orvid sandbox)", " — nudge only")) {
      agentlog::Info("Orvid RD synced — further refresh = --server restart only");
    }
  } else {
    agentlog::Info("RD hard refresh: --server restart only (sandbox already synced)");
  }
  if (auto r = rdOps.nudge(); !r) {
    agentlog::Warn("NudgeServiceReregister: {}", r.error().text());
  } else {
    agentlog::Info("Orvid RD --server nudged — wait for hbbs update_pk");
  }
  // Gives the restarted server time to register before its status is read.
  rdOps.sleep(std::chrono::seconds(3));
  return fresh();
}

// Answers a probe with the soft upkeep, then reports through the UI status and a heartbeat. A
// probe within 12 s of the last answered one is dropped without a reply, and dropped probes do not
// move the stamp.
void App::handleAdminProbe() {
  if (UpkeepHeld()) return;
  {
    std::lock_guard lk(mu);
    if (!ReadyOlder(lastProbeAt, scaledInterval(std::chrono::seconds(12)))) return;
    lastProbeAt = base::MonoNow();
  }
  rustdesk::Status st = keepRustDeskServiceAlive(true);
  if (isAdminRole() && st.OutboundOK) st.Status = "outbound_ok";
  applyRustDeskStatus(st);
  pushRustDeskHeartbeat();
}

// Goes from cheap to costly: report while another job runs, report when all is well, otherwise
// mend the security settings, run the soft upkeep and hand what remains to the repair in the
// background.
void App::rdHeartbeatUpkeep() {
  if (UpkeepHeld()) return;
  if (isAdminRole()) {
    const rustdesk::Status st = rdOps.detectCached();
    bool pipe = false;
    {
      std::lock_guard lk(mu);
      pipe = rdPipeRunning;
    }
    // Started as a task so that the heartbeat does not wait for it. A setup that begins after the
    // flag was read is still noticed, because the repair tests it again under the lock.
    if (!pipe && !st.OutboundOK && st.Status != "outbound_ok") base::Go("rd-auto-ensure", [this] { autoEnsureRustDesk(); });
    return;
  }
  // The copy may take a ghost at any registration, long after the seed's
  // read: asked again when its file changed (it saves every ID it takes)
  // and every few minutes. A new ghost empties the detection cache.
  (void)rustdesk::RecheckLiveID();
  bool busy = false, synced = false;
  {
    std::lock_guard lk(mu);
    busy = rdPipeRunning || rdReadyRunning;
    synced = cfg.RDServiceSynced;
  }
  rustdesk::Status st = rdOps.detectCached();
  // While a setup or a readiness run is at work the heartbeat just reports. It pays for a full
  // detection when the cached status shows a stopped server or lacks a platform ID.
  if (busy) {
    if (!st.ServiceOK || !rustdesk::IsPlatformSeqID(st.ID)) {
      st = rdOps.detect();
      rustdesk::SetDetectCache(st);
    }
    applyRustDeskStatus(st);
    return;
  }
  if (st.Ready && st.ServiceOK && synced && rustdesk::IsPlatformSeqID(st.ID)) {
    applyRustDeskStatus(st);
    logRDConnectDiag(false, st);
    return;
  }
  if (st.Installed) {
    const rustdesk::SecurityOptions so = rdOps.securityOptions();
    // Removes white space anywhere in the value and lower-cases the rest, so " Click\r" compares
    // equal to "click".
    const auto squash = [](std::string_view v) {
      std::string out;
      for (char c : v) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
      }
      return base::ToLower(out);
    };
    // Two conditions: approval is by click, and verification is not by the permanent password
    // alone. An empty approve value fails the first, so the settings are adopted again.
    const bool click_ok = squash(so.approve) == "click" && squash(so.verify) != "use-permanent-password";
    if (!click_ok) {
      auto adopted = rdOps.adoptSecurity();
      if (!adopted) {
        agentlog::Warn("heartbeat EnsureInboundSecurityAdopt: {}", adopted.error().text());
      } else if (*adopted) {
        agentlog::Info("heartbeat: unverified permanent → click accept");
      }
    }
  }
  st = keepRustDeskServiceAlive(true);
  applyRustDeskStatus(st);
  logRDConnectDiag(false, st);
  const std::string w = st.Status;
  // The words are tested beside Ready because a status can carry Ready together with
  // "key_mismatch".
  if (!st.Ready || w == "key_mismatch" || w == "configured" || w == "installed" || w == "not_installed") {
    base::Go("rd-auto-ensure", [this] { autoEnsureRustDesk(); });
  }
}

}  // namespace orvid::agent
