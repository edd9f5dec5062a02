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

}  // namespace

App::JobOutcome App::runRustDeskRefreshJob(const nlohmann::json& payload) {
  const bool full = RepairFlag(payload, "full"), sync_pw = RepairFlag(payload, "sync_password"),
             reset_pw = RepairFlag(payload, "reset_password"), click = RepairFlag(payload, "click_accept"),
             wake = RepairFlag(payload, "wake"), force_rereg = RepairFlag(payload, "force_reregister");
  JobOutcome out;
  std::string fail;  // the job's error; empty while it has not failed
  const auto fail_with = [&](std::string text) {
    if (fail.empty()) fail = std::move(text);
  };

  if (!full) {
    const Time deadline = base::MonoNow() + std::chrono::seconds(90);
    for (;;) {
      bool running = false;
      {
        std::lock_guard lk(mu);
        running = rdPipeRunning;
      }
      if (!running) break;
      if (base::MonoNow() >= deadline) {
        agentlog::Warn("rustdesk.refresh_status: pipeline busy after 90s");
        out.status = "failed";
        out.errText = "pipeline busy";
        out.result = nlohmann::json{{"retryable", true}};
        return out;
      }
      rdOps.sleep(std::chrono::milliseconds(400));
    }
  }

  std::string api;
  {
    std::lock_guard lk(mu);
    api = cfg.APIURL;
  }
  const bool admin = isAdminRole();
  const auto stored_password = [this] {
    std::lock_guard lk(mu);
    return std::string(base::TrimSpace(cfg.RustDeskPassword));
  };
  // The copy holds pw: only then may it replace the stored password.
  const auto confirmed = [this](const std::string& pw) {
    return !base::TrimSpace(pw).empty() && rdOps.passwordInForce(std::string(base::TrimSpace(pw)));
  };
  const auto store_password = [this](const std::string& pw) {
    std::lock_guard lk(mu);
    cfg.RustDeskPassword = pw;
  };
  const auto ensure = [this] { (void)rdOps.ensureServer(); };
  const auto nudge_or_ensure = [&](const char* warn) {
    {
      std::lock_guard lk(mu);
      lastNudgeAt = Time{};
    }
    if (auto r = rdOps.nudge(); !r) {
      agentlog::Warn("{}: {}", warn, r.error().text());
      ensure();
    }
  };

  rustdesk::Status st;
  RepairWakeKeys wk;
  if (full) {
    const bool reset = reset_pw && !admin;
    std::string pipe_pw;
    {
      std::lock_guard lk(mu);
      cfg.RDServiceSynced = false;
      cfg.RDServiceKeyFP.clear();
      lastNudgeAt = Time{};
      // The known password stays stored (and in the heartbeat) until a new
      // one is confirmed in the copy.
      if (reset) cfg.RDPasswordSynced = false;
      pipe_pw = reset ? std::string() : cfg.RustDeskPassword;
    }
    if (reset) agentlog::Info("job rustdesk.refresh_status reset_password — new unattended password");
    rustdesk::SetTrustedServiceKeyFP("");
    agentlog::Info("job rustdesk.refresh_status full → EnsurePipeline");
    rustdesk::RetryIDHeldElsewhere();
    rustdesk::PipelineResult r = runRustDeskPipelineLocked(api, pipe_pw);
    st = r.status;
    if (r.error) {
      agentlog::Error("rustdesk.refresh_status full: {}", r.error->text());
      fail_with(r.error->text());
    } else {
      persistRDServiceSynced(api, st);
      if (reset) {
        // The pipeline was given no password and wrote a new one: that one
        // is confirmed; only a run that wrote none asks the copy for one.
        std::string fresh = st.PermanentPassword;
        if (base::TrimSpace(fresh).empty()) {
          rustdesk::PasswordSync ps = rdOps.syncPassword(st.Path, "");
          fresh = ps.password;
          if (ps.error) agentlog::Warn("EnsureUnattended: {}", ps.error->text());
        }
        agentlog::Info("reset_password → EnsureUnattended (toml, no UAC) pw_fp_in={}",
                       rustdesk::PasswordFingerprint(fresh));
        if (confirmed(fresh)) {
          st.PermanentPassword = fresh;
          store_password(fresh);
          markPasswordSynced(true);
          if (auto s = saveConfig(); !s) agentlog::Warn("save config: {}", s.error().text());
          agentlog::Info("PASSWORD_SET role=client pw_fp={} pw_len={} elevated=false sandbox_ok={}",
                         rustdesk::PasswordFingerprint(fresh), fresh.size(), rustdesk::SandboxPasswordConfigured());
          pushRustDeskHeartbeat();
        } else {
          agentlog::Warn("reset_password: new password not confirmed in the copy — keeping the known one");
          fail_with("new password not confirmed in the copy");
        }
      }
    }
    agentlog::Info("job rustdesk.refresh_status full → NudgeServiceReregister (hbbs peer)");
    nudge_or_ensure("full NudgeServiceReregister");
    rdOps.sleep(std::chrono::seconds(4));
    st = rdOps.refreshID(rdOps.detect());
    pushRustDeskHeartbeat();
  } else if (click && !admin) {
    agentlog::Info("job rustdesk.refresh_status click_accept → TryRestoreUnattended (best-effort)");
    st = rdOps.detect();
    if (auto r = rdOps.clickAccept(); !r) agentlog::Warn("ApplyClickAccept: {}", r.error().text());
    const std::string pw = stored_password();
    if (!pw.empty()) {
      rustdesk::PasswordSync ps = rdOps.syncPassword(st.Path, pw);
      if (ps.error) {
        agentlog::Warn("click_accept SyncPermanentPassword: {}", ps.error->text());
        fail_with(ps.error->text());
      } else {
        if (!ps.password.empty()) store_password(ps.password);
        markPasswordSynced(true);
        if (auto s = saveConfig(); !s) agentlog::Warn("save config: {}", s.error().text());
        agentlog::Info("click_accept tried unattended pw_fp={} (portable may not stick)",
                       rustdesk::PasswordFingerprint(ps.password.empty() ? pw : ps.password));
      }
    } else {
      agentlog::Warn("click_accept: no stored password — admin «Сбросить permanent»");
    }
    ensure();
    pushRustDeskHeartbeat();
    st = rdOps.detect();
  } else if (wake) {
    st = rdOps.detect();
    if (rdOps.inboundActive()) {
      agentlog::Info("job rustdesk.refresh_status wake skip kill — inbound session active id={}", st.ID);
      ensure();
      rdOps.sleep(std::chrono::milliseconds(300));
    } else if (force_rereg) {
      agentlog::Info("job rustdesk.refresh_status wake force_reregister → NudgeServiceReregister id={}", st.ID);
      nudge_or_ensure("wake force NudgeServiceReregister");
      (void)rdOps.waitServer(std::chrono::milliseconds(1200));
      const std::string want = RepairLowerTrim(st.ID);
      auto live = rdOps.getIDQuick(st.Path);
      if (!live) {
        agentlog::Warn("force_reregister live --get-id: {} (keeping platform id if trusted)", live.error().text());
        wk.live_id_err = live.error().text();
        if (!want.empty() && rustdesk::IsPlatformSeqID(want)) {
          wk.peer_verify = "platform-id-ipc-skip";
          wk.want_id = want;
        }
      } else {
        const std::string got = RepairLowerTrim(*live);
        wk.live_id = got;
        wk.want_id = want;
        if (!want.empty() && want != got) {
          agentlog::Error("force_reregister GHOST ID live={} want={} — hbbs peer ≠ platform; fail job", got, want);
          wk.ghost = true;
          // Said in the checklist and the heartbeat too, and kept for a restart.
          rustdesk::recordGhost(got, want);
          fail_with(rustdesk::ghostIDMessage(got, want));
        } else {
          agentlog::Info("force_reregister live id ok id={}", got);
          wk.peer_verify = "get-id-match";
          if (!want.empty()) rustdesk::clearGhost();
        }
      }
    } else if (st.Installed && st.ServiceOK && st.Ready && rustdesk::IsPlatformSeqID(st.ID)) {
      agentlog::Info("job rustdesk.refresh_status wake soft — ready id={} (no kill)", st.ID);
      ensure();
      rdOps.sleep(std::chrono::milliseconds(150));
    } else {
      agentlog::Info("job rustdesk.refresh_status wake → NudgeServiceReregister id={} ready={} service={}", st.ID,
                     st.Ready, st.ServiceOK);
      nudge_or_ensure("wake NudgeServiceReregister");
      (void)rdOps.waitServer(std::chrono::milliseconds(1500));
    }
    // A restarted copy registers anew and may come back under a ghost.
    if (!force_rereg) (void)rustdesk::RecheckLiveID(true);
    st = rdOps.refreshID(rdOps.detect());
    pushRustDeskHeartbeat();
  } else if ((sync_pw || reset_pw) && !admin) {
    st = rdOps.detect();
    const std::string old = stored_password();
    const std::string input = reset_pw ? std::string() : old;
    if (reset_pw) {
      std::lock_guard lk(mu);
      cfg.RDPasswordSynced = false;
    }
    agentlog::Info("job rustdesk.refresh_status sync/reset password reset={} pw_fp_in={}", reset_pw,
                   rustdesk::PasswordFingerprint(input));
    rustdesk::PasswordSync ps = rdOps.syncPassword(st.Path, input);
    if (ps.error) agentlog::Warn("password job SyncPermanentPassword: {}", ps.error->text());
    // A new password replaces the known one only once the copy holds it; a
    // repair that fails keeps what the heartbeat already reports.
    const bool take = !ps.password.empty() && (!ps.error || confirmed(ps.password)) &&
                      (!reset_pw || confirmed(ps.password));
    if (take) {
      st.PermanentPassword = ps.password;
      store_password(ps.password);
      if (auto s = saveConfig(); !s) agentlog::Warn("save config: {}", s.error().text());
    } else if (reset_pw) {
      agentlog::Warn("reset_password: new password not confirmed in the copy — keeping the known one");
      if (!ps.error) fail_with("new password not confirmed in the copy");
    }
    markPasswordSynced(!ps.error && take);
    ensure();
    const bool sandbox_ok = rustdesk::SandboxPasswordConfigured();
    const std::string now_pw = stored_password();
    agentlog::Info("PASSWORD_SET role=client pw_fp={} pw_len={} reset={} sandbox_ok={}",
                   rustdesk::PasswordFingerprint(now_pw), now_pw.size(), reset_pw, sandbox_ok);
    if (ps.error) fail_with(ps.error->text());
    pushRustDeskHeartbeat();
    st = rdOps.refreshID(rdOps.detect());
    std::string stored_id;
    {
      std::lock_guard lk(mu);
      stored_id = cfg.RustDeskID;
    }
    if (st.ID.empty() && rustdesk::IsPlatformSeqID(stored_id)) st.ID = stored_id;
    if (!st.Ready && rustdesk::IsPlatformSeqID(st.ID) && sandbox_ok) {
      // A second look may catch a server that was still starting; a cached
      // "ready" word does not outvote two detections.
      rustdesk::Status again = rdOps.refreshID(rdOps.detect());
      if (again.Ready) st = again;
    }
    st.PermanentPassword = stored_password();
    if (!sandbox_ok) st.Message = fail;
  } else {
    st = keepRustDeskServiceAlive(false);
  }

  emitRustDeskUI(st);
  pushRustDeskHeartbeat();
  out.result = statusMap(st);
  if (wk.live_id) out.result["live_id"] = *wk.live_id;
  if (wk.want_id) out.result["want_id"] = *wk.want_id;
  if (wk.ghost) out.result["ghost_id"] = true;
  if (wk.peer_verify) out.result["peer_verify"] = *wk.peer_verify;
  if (wk.live_id_err) out.result["live_id_err"] = *wk.live_id_err;
  if (fail.empty() && (st.Status == "key_mismatch" || (full && !st.Ready))) {
    fail = st.Message.empty() ? "Orvid RD key ≠ API — агент перезапишет конфиг" : st.Message;
  }
  if (!fail.empty()) {
    out.status = "failed";
    out.errText = fail;
  }
  return out;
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
