// The platform's repair orders for the private remote-desktop copy: the
// rustdesk.refresh_status variants and rd.force_disconnect.
#include <optional>

#include "app.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/task.h"
#include "internal/base/text.h"

namespace orvid::agent {

namespace {

bool RepairFlag(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return false;
  auto it = payload.find(key);
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

std::string RepairLowerTrim(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

// What a wake step learnt about the live ID.
struct RepairWakeKeys {
  std::optional<std::string> live_id, want_id, peer_verify, live_id_err;
  bool ghost = false;
};

// One run of a repair order: its flags, and what its steps gather (the
// status it ends with, the first error, what a wake learnt).
struct Repair {
  Repair(App& a, const nlohmann::json& p) : app(a), payload(p) {}
  App& app;
  const nlohmann::json& payload;
  bool full = RepairFlag(payload, "full"), sync_pw = RepairFlag(payload, "sync_password"),
       reset_pw = RepairFlag(payload, "reset_password"), click = RepairFlag(payload, "click_accept"),
       wake = RepairFlag(payload, "wake"), force_rereg = RepairFlag(payload, "force_reregister");
  bool admin = false;
  std::string api;
  std::string fail;  // the job's error; empty while it has not failed
  rustdesk::Status st;
  RepairWakeKeys wk;

  void failWith(std::string text) {
    if (fail.empty()) fail = std::move(text);
  }
  std::string storedPassword() const {
    std::lock_guard lk(app.mu);
    return std::string(base::TrimSpace(app.cfg.RustDeskPassword));
  }
  // The copy holds pw: only then may it replace the stored password.
  bool confirmed(const std::string& pw) const {
    return !base::TrimSpace(pw).empty() && app.rdOps.passwordInForce(std::string(base::TrimSpace(pw)));
  }
  void storePassword(const std::string& pw) {
    std::lock_guard lk(app.mu);
    app.cfg.RustDeskPassword = pw;
  }
  void ensure() { (void)app.rdOps.ensureServer(); }
  void nudgeOrEnsure(const char* warn) {
    {
      std::lock_guard lk(app.mu);
      app.lastNudgeAt = Time{};
    }
    if (auto r = app.rdOps.nudge(); !r) {
      agentlog::Warn("{}: {}", warn, r.error().text());
      ensure();
    }
  }
  void saveConfig() {
    if (auto s = app.saveConfig(); !s) agentlog::Warn("save config: {}", s.error().text());
  }
};

// A repair other than the full one waits for a running pipeline, up to 90 s;
// then the job fails as one to try again.
std::optional<App::JobOutcome> WaitForPipeline(Repair& r) {
  const Time deadline = base::MonoNow() + std::chrono::seconds(90);
  for (;;) {
    bool running = false;
    {
      std::lock_guard lk(r.app.mu);
      running = r.app.rdPipeRunning;
    }
    if (!running) return std::nullopt;
    if (base::MonoNow() >= deadline) {
      agentlog::Warn("rustdesk.refresh_status: pipeline busy after 90s");
      App::JobOutcome out;
      out.status = "failed";
      out.errText = "pipeline busy";
      out.result = nlohmann::json{{"retryable", true}};
      return out;
    }
    r.app.rdOps.sleep(std::chrono::milliseconds(400));
  }
}

// After a full run with reset_password: the new password the pipeline wrote
// (or the copy gives) is taken once the copy holds it.
void TakeResetPassword(Repair& r) {
  App& app = r.app;
  // The pipeline was given no password and wrote a new one: that one is
  // confirmed; only a run that wrote none asks the copy for one.
  std::string fresh = r.st.PermanentPassword;
  if (base::TrimSpace(fresh).empty()) {
    rustdesk::PasswordSync ps = app.rdOps.syncPassword(r.st.Path, "");
    fresh = ps.password;
    if (ps.error) agentlog::Warn("EnsureUnattended: {}", ps.error->text());
  }
  agentlog::Info("reset_password → EnsureUnattended (toml, no UAC) pw_fp_in={}", rustdesk::PasswordFingerprint(fresh));
  if (!r.confirmed(fresh)) {
    agentlog::Warn("reset_password: new password not confirmed in the copy — keeping the known one");
    r.failWith("new password not confirmed in the copy");
    return;
  }
  r.st.PermanentPassword = fresh;
  r.storePassword(fresh);
  app.markPasswordSynced(true);
  r.saveConfig();
  agentlog::Info("PASSWORD_SET role=client pw_fp={} pw_len={} elevated=false sandbox_ok={}",
                 rustdesk::PasswordFingerprint(fresh), fresh.size(), rustdesk::SandboxPasswordConfigured());
  app.pushRustDeskHeartbeat();
}

// full: the pipeline again from a clean service state, then a re-registration.
void FullRepair(Repair& r) {
  App& app = r.app;
  const bool reset = r.reset_pw && !r.admin;
  std::string pipe_pw;
  {
    std::lock_guard lk(app.mu);
    app.cfg.RDServiceSynced = false;
    app.cfg.RDServiceKeyFP.clear();
    app.lastNudgeAt = Time{};
    // The known password stays stored (and in the heartbeat) until a new
    // one is confirmed in the copy.
    if (reset) app.cfg.RDPasswordSynced = false;
    pipe_pw = reset ? std::string() : app.cfg.RustDeskPassword;
  }
  if (reset) agentlog::Info("job rustdesk.refresh_status reset_password — new unattended password");
  rustdesk::SetTrustedServiceKeyFP("");
  agentlog::Info("job rustdesk.refresh_status full → EnsurePipeline");
  rustdesk::RetryIDHeldElsewhere();
  rustdesk::PipelineResult pr = app.runRustDeskPipelineLocked(r.api, pipe_pw);
  r.st = pr.status;
  if (pr.error) {
    agentlog::Error("rustdesk.refresh_status full: {}", pr.error->text());
    r.failWith(pr.error->text());
  } else {
    app.persistRDServiceSynced(r.api, r.st);
    if (reset) TakeResetPassword(r);
  }
  agentlog::Info("job rustdesk.refresh_status full → NudgeServiceReregister (hbbs peer)");
  r.nudgeOrEnsure("full NudgeServiceReregister");
  app.rdOps.sleep(std::chrono::seconds(4));
  r.st = app.rdOps.refreshID(app.rdOps.detect());
  app.pushRustDeskHeartbeat();
}

// click_accept: the copy's click-to-accept mode, and the stored password synced.
void ClickAccept(Repair& r) {
  App& app = r.app;
  agentlog::Info("job rustdesk.refresh_status click_accept → TryRestoreUnattended (best-effort)");
  r.st = app.rdOps.detect();
  if (auto c = app.rdOps.clickAccept(); !c) agentlog::Warn("ApplyClickAccept: {}", c.error().text());
  const std::string pw = r.storedPassword();
  if (!pw.empty()) {
    rustdesk::PasswordSync ps = app.rdOps.syncPassword(r.st.Path, pw);
    if (ps.error) {
      agentlog::Warn("click_accept SyncPermanentPassword: {}", ps.error->text());
      r.failWith(ps.error->text());
    } else {
      if (!ps.password.empty()) r.storePassword(ps.password);
      app.markPasswordSynced(true);
      r.saveConfig();
      agentlog::Info("click_accept tried unattended pw_fp={} (portable may not stick)",
                     rustdesk::PasswordFingerprint(ps.password.empty() ? pw : ps.password));
    }
  } else {
    agentlog::Warn("click_accept: no stored password — admin «Сбросить permanent»");
  }
  r.ensure();
  app.pushRustDeskHeartbeat();
  r.st = app.rdOps.detect();
}

// wake with force_reregister: a re-registration, then the live ID against
// the platform's; a different one is a ghost and fails the job.
void ForceReregister(Repair& r) {
  App& app = r.app;
  agentlog::Info("job rustdesk.refresh_status wake force_reregister → NudgeServiceReregister id={}", r.st.ID);
  r.nudgeOrEnsure("wake force NudgeServiceReregister");
  (void)app.rdOps.waitServer(std::chrono::milliseconds(1200));
  const std::string want = RepairLowerTrim(r.st.ID);
  auto live = app.rdOps.getIDQuick(r.st.Path);
  if (!live) {
    agentlog::Warn("force_reregister live --get-id: {} (keeping platform id if trusted)", live.error().text());
    r.wk.live_id_err = live.error().text();
    if (!want.empty() && rustdesk::IsPlatformSeqID(want)) {
      r.wk.peer_verify = "platform-id-ipc-skip";
      r.wk.want_id = want;
    }
    return;
  }
  const std::string got = RepairLowerTrim(*live);
  r.wk.live_id = got;
  r.wk.want_id = want;
  if (!want.empty() && want != got) {
    agentlog::Error("force_reregister GHOST ID live={} want={} — hbbs peer ≠ platform; fail job", got, want);
    r.wk.ghost = true;
    // Said in the checklist and the heartbeat too, and kept for a restart.
    rustdesk::recordGhost(got, want);
    r.failWith(rustdesk::ghostIDMessage(got, want));
  } else {
    agentlog::Info("force_reregister live id ok id={}", got);
    r.wk.peer_verify = "get-id-match";
    if (!want.empty()) rustdesk::clearGhost();
  }
}

// wake: the copy woken as gently as its state allows.
void Wake(Repair& r) {
  App& app = r.app;
  r.st = app.rdOps.detect();
  if (app.rdOps.inboundActive()) {
    agentlog::Info("job rustdesk.refresh_status wake skip kill — inbound session active id={}", r.st.ID);
    r.ensure();
    app.rdOps.sleep(std::chrono::milliseconds(300));
  } else if (r.force_rereg) {
    ForceReregister(r);
  } else if (r.st.Installed && r.st.ServiceOK && r.st.Ready && rustdesk::IsPlatformSeqID(r.st.ID)) {
    agentlog::Info("job rustdesk.refresh_status wake soft — ready id={} (no kill)", r.st.ID);
    r.ensure();
    app.rdOps.sleep(std::chrono::milliseconds(150));
  } else {
    agentlog::Info("job rustdesk.refresh_status wake → NudgeServiceReregister id={} ready={} service={}", r.st.ID,
                   r.st.Ready, r.st.ServiceOK);
    r.nudgeOrEnsure("wake NudgeServiceReregister");
    (void)app.rdOps.waitServer(std::chrono::milliseconds(1500));
  }
  // A restarted copy registers anew and may come back under a ghost.
  if (!r.force_rereg) (void)rustdesk::RecheckLiveID(true);
  r.st = app.rdOps.refreshID(app.rdOps.detect());
  app.pushRustDeskHeartbeat();
}

// After a password sync: the status as the copy now reports it, with the
// stored ID and password filled in.
void StatusAfterPasswordSync(Repair& r, bool sandbox_ok) {
  App& app = r.app;
  r.st = app.rdOps.refreshID(app.rdOps.detect());
  std::string stored_id;
  {
    std::lock_guard lk(app.mu);
    stored_id = app.cfg.RustDeskID;
  }
  if (r.st.ID.empty() && rustdesk::IsPlatformSeqID(stored_id)) r.st.ID = stored_id;
  if (!r.st.Ready && rustdesk::IsPlatformSeqID(r.st.ID) && sandbox_ok) {
    // A second look may catch a server that was still starting; a cached
    // "ready" word does not outvote two detections.
    rustdesk::Status again = app.rdOps.refreshID(app.rdOps.detect());
    if (again.Ready) r.st = again;
  }
  r.st.PermanentPassword = r.storedPassword();
  if (!sandbox_ok) r.st.Message = r.fail;
}

// sync_password / reset_password: the copy's permanent password set again.
void SyncPassword(Repair& r) {
  App& app = r.app;
  r.st = app.rdOps.detect();
  const std::string input = r.reset_pw ? std::string() : r.storedPassword();
  if (r.reset_pw) {
    std::lock_guard lk(app.mu);
    app.cfg.RDPasswordSynced = false;
  }
  agentlog::Info("job rustdesk.refresh_status sync/reset password reset={} pw_fp_in={}", r.reset_pw,
                 rustdesk::PasswordFingerprint(input));
  rustdesk::PasswordSync ps = app.rdOps.syncPassword(r.st.Path, input);
  if (ps.error) agentlog::Warn("password job SyncPermanentPassword: {}", ps.error->text());
  // A new password replaces the known one only once the copy holds it; a
  // repair that fails keeps what the heartbeat already reports.
  const bool take = !ps.password.empty() && (!ps.error || r.confirmed(ps.password)) &&
                    (!r.reset_pw || r.confirmed(ps.password));
  if (take) {
    r.st.PermanentPassword = ps.password;
    r.storePassword(ps.password);
    r.saveConfig();
  } else if (r.reset_pw) {
    agentlog::Warn("reset_password: new password not confirmed in the copy — keeping the known one");
    if (!ps.error) r.failWith("new password not confirmed in the copy");
  }
  app.markPasswordSynced(!ps.error && take);
  r.ensure();
  const bool sandbox_ok = rustdesk::SandboxPasswordConfigured();
  const std::string now_pw = r.storedPassword();
  agentlog::Info("PASSWORD_SET role=client pw_fp={} pw_len={} reset={} sandbox_ok={}",
                 rustdesk::PasswordFingerprint(now_pw), now_pw.size(), r.reset_pw, sandbox_ok);
  if (ps.error) r.failWith(ps.error->text());
  app.pushRustDeskHeartbeat();
  StatusAfterPasswordSync(r, sandbox_ok);
}

// The job's report: the status map, what a wake learnt, and the error.
App::JobOutcome RepairOutcome(Repair& r) {
  App::JobOutcome out;
  out.result = r.app.statusMap(r.st);
  if (r.wk.live_id) out.result["live_id"] = *r.wk.live_id;
  if (r.wk.want_id) out.result["want_id"] = *r.wk.want_id;
  if (r.wk.ghost) out.result["ghost_id"] = true;
  if (r.wk.peer_verify) out.result["peer_verify"] = *r.wk.peer_verify;
  if (r.wk.live_id_err) out.result["live_id_err"] = *r.wk.live_id_err;
  if (r.fail.empty() && (r.st.Status == "key_mismatch" || (r.full && !r.st.Ready))) {
    r.fail = r.st.Message.empty() ? "Orvid RD key ≠ API — агент перезапишет конфиг" : r.st.Message;
  }
  if (!r.fail.empty()) {
    out.status = "failed";
    out.errText = r.fail;
  }
  return out;
}

}  // namespace

// One step per order in the payload, the first that applies: full, click
// to accept, wake, password sync or reset; else the copy is kept alive.
App::JobOutcome App::runRustDeskRefreshJob(const nlohmann::json& payload) {
  Repair r(*this, payload);
  if (!r.full)
    if (auto busy = WaitForPipeline(r)) return *busy;
  {
    std::lock_guard lk(mu);
    r.api = cfg.APIURL;
  }
  r.admin = isAdminRole();
  if (r.full) FullRepair(r);
  else if (r.click && !r.admin) ClickAccept(r);
  else if (r.wake) Wake(r);
  else if ((r.sync_pw || r.reset_pw) && !r.admin) SyncPassword(r);
  else r.st = keepRustDeskServiceAlive(false);
  emitRustDeskUI(r.st);
  pushRustDeskHeartbeat();
  return RepairOutcome(r);
}

App::JobOutcome App::runForceDisconnectJob() {
  agentlog::Info("rd.force_disconnect (billing limit) — stop inbound, then restore");
  rustdesk::StopInboundServer();
  {
    std::lock_guard lk(mu);
    walletLimitHit = true;
  }
  auto ensure = rdOps.ensureServer;
  auto sleep = rdOps.sleep;
  base::Go("rd restore", [ensure, sleep] {
    sleep(std::chrono::seconds(2));
    (void)ensure();
  });
  JobOutcome out;
  out.result = nlohmann::json{{"disconnected", true}, {"reason", "balance_limit"}};
  return out;
}

}  // namespace orvid::agent
