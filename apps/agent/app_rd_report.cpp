// Remote-support state in the App: a detection folded into rdStat and the
// stored ID and password, the status map, the checklist and security
// reports, the immediate heartbeat and the connect diagnosis.
#include <fmt/format.h>

#include "app.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/platform/client.h"
#include "internal/prep/prep.h"
#include "orvid_build_config.h"

namespace orvid::agent {

namespace {

// Blank or whitespace-only text becomes an em dash, so an empty field still shows up in a log
// line: "  " gives "—", " 1.4.9 " gives "1.4.9".
std::string Dash(std::string_view s) {
  std::string t(base::TrimSpace(s));
  return t.empty() ? "—" : t;
}

std::string LowerTrim(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

// Returns the first text trimmed, or the second one trimmed when the first is blank. Two blank
// inputs give an empty string, so callers still have to cope with no message at all.
std::string FirstNonBlank(std::string_view a, std::string_view b) {
  std::string x(base::TrimSpace(a));
  return x.empty() ? std::string(base::TrimSpace(b)) : x;
}

// The copy's configuration carries the platform's key (or, unreadable, the
// key is the trusted one).
bool KeyVerified(const std::string& api, const rustdesk::Status& st) {
  // A status that already carries the verified flag settles the question before the server
  // settings are fetched or the file is looked at.
  if (st.ServiceKeyVerified) return true;
  const rustdesk::ServerConfig c = rustdesk::FetchServerConfig(api);
  const rustdesk::ConfigCheck chk = rustdesk::ServiceConfigCheck(c.Host, c.Key);
  // Trust counts only while the file cannot be read. A readable file with another key gives false
  // even when the platform's key is the trusted one.
  return chk.readable ? chk.match : rustdesk::KeyTrustMatches(c.Key);
}

}  // namespace

// The permanent password is left out of this map on purpose of content: only its twelve keys reach
// callers. The pipeline test counts them (twelve plus "error" makes 13), so a key added here
// changes that number too.
ResultMap App::statusMap(const rustdesk::Status& st) {
  return ResultMap{{"installed", st.Installed}, {"path", st.Path},
                   {"id", st.ID},               {"status", st.Status},
                   {"host", st.Host},           {"version", st.Version},
                   {"service", st.Service},     {"service_ok", st.ServiceOK},
                   {"ready", st.Ready},         {"outbound_ok", st.OutboundOK},
                   {"needs_upgrade", st.NeedsUpgrade}, {"message", st.Message}};
}

// Works in two passes. The first folds the detection into the state under mu; the second may raise
// a client's word to "ready" and runs its key check with mu released. The values saved at the
// start are then compared with the result, and the config is written only when something differs.
void App::applyRustDeskStatus(const rustdesk::Status& st) {
  const bool admin = isAdminRole();
  const bool ghost = !rustdesk::currentGhost().live.empty();
  std::string old_stat, old_id, old_pw, old_ver, api;
  {
    std::lock_guard lk(mu);
    old_stat = rdStat;
    old_id = cfg.RustDeskID;
    old_pw = cfg.RustDeskPassword;
    old_ver = rdVersion;
    api = cfg.APIURL;
    std::string word;
    // The order decides. With OutboundOK set and status "installed", an engineer gets
    // "outbound_ok" while a client falls through to "installed". "ready" needs both flags, and a
    // detection without a word ends as "installed".
    if (st.Ready && st.ServiceOK) word = "ready";
    else if (st.OutboundOK && admin) word = "outbound_ok";
    else if (!st.Status.empty()) word = st.Status;
    else word = "installed";
    // Reached when the detection itself says "ready" while its server is down: the first branch
    // refuses it, the status branch copies the word, and this line lowers it to "configured".
    if (!st.ServiceOK && word == "ready") word = "configured";
    // The copy answers under a ghost: for the platform it has no ID of ours
    // yet, the word of a copy that exists without one.
    if (!admin && st.Installed && ghost) word = "installed";
    // Asks for the clearing once, on the change to "not_installed"; a second detection of the same
    // absence finds old_stat already there and asks for nothing. A trusted stored ID also prevents
    // the request.
    if (word == "not_installed" && old_stat != "not_installed" && !rustdesk::IsTrustedID(old_id) && !st.Installed) {
      pendingClearRD = true;
    }
    // An empty version means the detection did not learn one, so the known version stays. The
    // password below follows the same rule.
    if (!st.Version.empty()) rdVersion = st.Version;
    // The ID is stricter than version and password: a detection without a trusted ID removes the
    // stored one. old_id keeps the earlier value for the promotion check further down.
    if (rustdesk::IsTrustedID(st.ID)) {
      cfg.RustDeskID = st.ID;
    } else if (!cfg.RustDeskID.empty()) {
      agentlog::Info("applyRustDeskStatus: clear stale rustdesk_id={} (st.ID={})", cfg.RustDeskID, base::Quote(st.ID));
      cfg.RustDeskID.clear();
    }
    if (!st.PermanentPassword.empty()) cfg.RustDeskPassword = st.PermanentPassword;
    rdStat = word;
  }
  // A client with a platform ID and a live server counts as ready only when
  // the copy is on our server with the platform's key: a key mismatch or a
  // foreign host must stay visible.
  // Nor while the copy answers under a ghost ID: the platform's ID reaches nobody.
  if (!admin && !ghost && (rustdesk::IsTrustedID(st.ID) || rustdesk::IsTrustedID(old_id)) &&
      (st.ServiceOK || st.Ready)) {
    // mu was released after the first pass, so the word is read again instead of reusing the
    // earlier local.
    std::string word;
    {
      std::lock_guard lk(mu);
      word = rdStat;
    }
    // The cheap tests come first and KeyVerified last, as it may fetch settings. A client with
    // "configured" on our host becomes "ready" if the key matches and stays "configured" if it
    // does not; "key_mismatch" passes neither word test.
    if (word != "ready" && (word == "configured" || st.Status == "ready") && rustdesk::IsOurRendezvousHost(st.Host) &&
        KeyVerified(api, st)) {
      std::lock_guard lk(mu);
      if (rdStat != "ready") rdStat = "ready";
    }
  }
  bool changed = false;
  {
    std::lock_guard lk(mu);
    changed = rdStat != old_stat || cfg.RustDeskID != old_id || cfg.RustDeskPassword != old_pw || rdVersion != old_ver;
  }
  // The save runs after mu is released because saveConfig takes saveConfigMu, which must be locked
  // before mu. An unchanged detection causes no write.
  if (changed) {
    if (auto s = saveConfig(); !s) agentlog::Warn("save config: {}", s.error().text());
  }
}

// Combines the cached detection with a copy of the App's fields taken under one lock, so those
// fields belong to the same moment. The rest is worked out on the copies without mu.
prep::Checklist App::buildPrepReport() {
  const rustdesk::Status st = rustdesk::DetectCached();
  const bool admin = isAdminRole();
  prep::Input in;
  std::string stat, setup_err, last_err, stored_id, ver;
  {
    std::lock_guard lk(mu);
    in.AgentOnline = online;
    in.Paired = bindingLocked().HasCredential();
    last_err = lastErr;
    in.SetupRunning = rdPipeRunning;
    setup_err = rdSetupErr;
    stat = rdStat;
    stored_id = cfg.RustDeskID;
    ver = rdVersion;
  }
  in.AgentVersion = platform::Version();
  // Only a copy at the portable image path counts as installed. For one elsewhere, RDIDValid and
  // RDReady turn false as well, whatever its ID or flags say.
  in.RDInstalled = st.Installed && rustdesk::IsPortableImagePath(base::U8Path(st.Path));
  // Either flag is enough for "running", while RDReady below wants both, plus an installed copy
  // and a plausible ID.
  in.RDRunning = st.Ready || st.ServiceOK;
  // The stored ID wins over the detected one, so a detection that found no ID still shows the
  // known number.
  in.RDID = stored_id.empty() ? st.ID : stored_id;
  const bool plausible = rustdesk::IsPlausibleID(in.RDID);
  in.RDIDValid = plausible && in.RDInstalled;
  in.RDVersion = ver.empty() ? st.Version : ver;
  in.RDStatus = stat;
  in.RDReady = st.Ready && st.ServiceOK && in.RDInstalled && plausible;
  // The word alone is enough here, so an engineer stays able to connect out even if the present
  // detection lacks the flag.
  in.OutboundOK = st.OutboundOK || base::EqualFold(stat, "outbound_ok");
  in.NeedsUpgrade = st.NeedsUpgrade;
  in.IsAdmin = admin;
  in.LastError = last_err;
  const std::string s = LowerTrim(stat);
  // Setup errors matter only while no portable copy is present; an old rdSetupErr is ignored once
  // one exists. The setup's own text comes first, then the detection's message, then the App's
  // last error.
  if (!in.RDInstalled) {
    if (!base::TrimSpace(setup_err).empty()) in.SetupError = setup_err;
    else if (s == "error" || s == "failed") in.SetupError = FirstNonBlank(st.Message, last_err);
  }
  // A server that is running hides these words, so an old "failed" in rdStat does not produce an
  // error beside a live copy.
  if (!in.RDRunning && (s == "key_mismatch" || s == "error" || s == "failed")) {
    in.ServerError = FirstNonBlank(st.Message, last_err);
  }
  in.Blocker = rustdesk::CopyBlocker();
  in.GhostID = rustdesk::ghostIDText();
  // Named by the copy, or none named while it has an ID: not the service's server.
  if (in.RDInstalled && (!st.Host.empty() || !st.ID.empty()) && !rustdesk::IsOurRendezvousHost(st.Host)) {
    // The flag is kept apart from the name because st.Host may be empty here, when the copy has an
    // ID but names no server.
    in.ForeignHostSet = true;
    in.ForeignHost = st.Host;
  }
  in.SecurityWaits = rustdesk::ClickModeWaits();
  return prep::Build(in, build::kPublicHost);
}

prep::Checklist App::rdChecklist() { return buildPrepReport(); }

ResultMap App::GetPrepReport() { return prep::ToReport(buildPrepReport()); }

// The stored password goes into the summary as input, but the map carries only its fingerprint and
// length, never its text.
ResultMap App::rdSecurityForInventory() {
  std::string pw, sync_fp;
  {
    std::lock_guard lk(mu);
    pw = cfg.RustDeskPassword;
    sync_fp = cfg.RDPasswordSyncFP;
  }
  const rustdesk::SecuritySummary s = rustdesk::BuildSecurity(pw);
  return ResultMap{{"approve_mode", s.ApproveMode},
                   {"verification_method", s.VerificationMethod},
                   {"access_mode", s.AccessMode},
                   {"permanent_configured", rustdesk::SandboxPasswordConfigured()},
                   {"permanent_known", s.PermanentKnown},
                   {"temporary_enabled", s.TemporaryEnabled},
                   {"permanent_enabled", s.PermanentEnabled},
                   {"unattended_ok", s.UnattendedOK},
                   {"connect_strategy", s.ConnectStrategy},
                   {"connect_ok", s.ConnectOK},
                   {"connect_uses_password", s.ConnectUsesPassword},
                   {"temporary_readable", false},
                   {"password_fp", rustdesk::PasswordFingerprint(pw)},
                   {"password_len", pw.size()},
                   {"password_sync_fp", sync_fp},
                   {"password_toml_ok", false},
                   {"personal_rd_detected", rustdesk::PersonalRustDeskInstalled()},
                   {"message", s.Message}};
}

// Folding comes first, so the UI notice that an ok diagnosis sends finds rdStat and the ID already
// updated.
void App::emitRustDeskUI(const rustdesk::Status& st) {
  applyRustDeskStatus(st);
  logRDConnectDiag(false, st);
}

// Depends on its arguments alone and keeps a fixed order, which the test compares as a whole list.
// The result is never empty: with no specific cause, the last block supplies "not_ready".
std::vector<std::string> App::rdConnectBlockers(const rustdesk::Status& st, bool is_admin, bool network_ok,
                                                rustdesk::ConfigCheck chk, bool synced) {
  std::vector<std::string> b;
  if (!st.Installed) b.push_back("rustdesk_not_installed");
  if (st.NeedsUpgrade) b.push_back("rustdesk_needs_upgrade");
  if (st.ID.empty() && !is_admin) b.push_back("no_rustdesk_id");
  if (!st.ServiceOK) b.push_back("bundle_process_not_running:" + Dash(st.Service));
  if (!network_ok) b.push_back("sandbox_config_missing_host_key");
  // An unreadable file says nothing about its key, so this entry and "sandbox_toml_unreadable"
  // exclude each other.
  if (chk.readable && !chk.match) b.push_back("sandbox_key_mismatch");
  if (!chk.readable) b.push_back("sandbox_toml_unreadable");
  if (!st.Host.empty() && !rustdesk::IsOurRendezvousHost(st.Host)) b.push_back("host_not_ours:" + st.Host);
  if (st.Status == "key_mismatch") b.push_back("status_key_mismatch");
  if (synced) b.push_back("rd_synced_flag_but_not_ready");
  if (b.empty()) {
    b.push_back("not_ready:" + Dash(st.Status));
    std::string msg(base::TrimSpace(st.Message));
    if (!msg.empty()) {
      // The cut respects UTF-8 characters, and the ellipsis is added only if something was
      // dropped: 300 letters become 120 plus "…", while a message of 50 stays whole.
      std::string cut(base::CutUtf8Prefix(msg, 120));
      if (cut.size() < msg.size()) cut += "…";
      b.push_back("msg:" + cut);
    }
  }
  return b;
}

// Sorts the detection into ok or blocked and logs accordingly. An ok result also clears the last
// error and updates the UI; a blocked one only logs the list from rdConnectBlockers.
void App::logRDConnectDiag(bool force, const rustdesk::Status& st) {
  std::string api, key_fp, role;
  bool synced = false;
  const bool admin = isAdminRole();
  {
    std::lock_guard lk(mu);
    api = cfg.APIURL;
    synced = cfg.RDServiceSynced;
    key_fp = cfg.RDServiceKeyFP;
    role = user.UserType;
    const auto now = base::MonoNow();
    // A default Time means no diagnosis has run yet. The check and the new stamp share one lock,
    // so two unforced callers cannot both pass within the same 90 seconds; a forced run skips the
    // check but restarts the window.
    if (!force && lastDiagLogAt != Time{} && now - lastDiagLogAt < std::chrono::seconds(90)) return;
    lastDiagLogAt = now;
  }
  bool ok = st.Ready && st.Status != "key_mismatch";
  // For an engineer the outbound ability replaces the client's test entirely, so a missing "ready"
  // does not block that role.
  if (admin) ok = st.OutboundOK || st.Status == "outbound_ok";
  const rustdesk::ServerConfig c = rustdesk::FetchServerConfig(api);
  const std::string api_fp = rustdesk::KeyFingerprint(rustdesk::normalizeKey(c.Key));
  const rustdesk::ConfigCheck chk = rustdesk::ServiceConfigCheck(c.Host, c.Key);
  if (ok) {
    const rustdesk::ServerConfig c2 = rustdesk::FetchServerConfig(api);
    std::string suffix = chk.readable ? "" : " sandbox_unreadable";
    if (!rustdesk::UserNetworkOK(c2.Host, c2.Key).ok) {
      suffix += " sandbox_config_incomplete";
      agentlog::Warn("CONNECT DIAG ok-but-sandbox-incomplete role={} id={} — нет host+key в Orvid\\rustdesk config", role,
                     Dash(st.ID));
    }
    // The key joins the fields whose change is worth a new line. With equal keys an unforced run
    // skips the log line, but still clears the error and notifies the UI.
    const std::string key = fmt::format("ok|{}|{}|{}|{}|{}|{}|{}", st.Status, st.ID, st.Service, st.Version, st.Host,
                                        synced, suffix);
    bool repeat = false;
    {
      std::lock_guard lk(mu);
      repeat = !force && key == lastDiagState;
      lastDiagState = key;
    }
    if (!repeat) {
      agentlog::Info(
          "CONNECT DIAG ok role={} status={} id={} service={} ver={} host={} api_key={} trust_fp={} synced={}{} — agent "
          "ready; если «не в сети» смотри hbbs update_pk / firewall UDP 21116",
          role, st.Status, Dash(st.ID), Dash(st.Service), Dash(st.Version), Dash(st.Host), Dash(api_fp), Dash(key_fp),
          synced, suffix);
    }
    agentlog::ClearLastError();
    notifyStatusUIForce(false);
    if (!admin && !st.ServiceOK) {
      // The start runs as its own task so the diagnosis need not wait for it. The lambda captures
      // nothing, so it does not depend on this App or on st staying alive.
      base::Go("rd-diag-server", [] {
        if (auto e = rustdesk::EnsureServerRunning(); !e) {
          agentlog::Warn("CONNECT DIAG ok → EnsureServerRunning: {}", e.error().text());
        }
      });
    }
    return;
  }
  const rustdesk::ServerConfig c3 = rustdesk::FetchServerConfig(api);
  const bool net_ok = rustdesk::UserNetworkOK(c3.Host, c3.Key).ok;
  const auto items = rdConnectBlockers(st, admin, net_ok, chk, synced);
  agentlog::Warn(
      "CONNECT DIAG blocked role={} status={} ready={} id={} service={} ver={} host={} api_key={} trust_fp={} synced={} "
      "sandbox_ok={} key_match={} blockers=[{}] log={}",
      role, Dash(st.Status), st.Ready, Dash(st.ID), Dash(st.Service), Dash(st.Version), Dash(st.Host), Dash(api_fp),
      Dash(key_fp), synced, chk.readable, chk.match, base::Join(items, "; "), Dash(agentlog::Path()));
}

// Copies the state under mu, builds the reports and sends without it, then takes mu again to
// settle the pending flags. The copies keep the request consistent while other tasks change the
// App.
void App::pushRustDeskHeartbeat() {
  std::shared_ptr<platform::Client> c;
  std::string token, device_id, rd_id, stat, pw, ver, host_name, probe;
  bool clear = false;
  nlohmann::json send;
  const bool ghost = !rustdesk::currentGhost().live.empty();
  {
    std::lock_guard lk(mu);
    c = client;
    token = bindingLocked().deviceToken;
    device_id = cfg.DeviceID;
    // An untrusted ID is sent as an empty string, never as the number itself.
    rd_id = rustdesk::IsTrustedID(cfg.RustDeskID) ? cfg.RustDeskID : std::string();
    stat = rdStat;
    // No engineer reaches the platform's ID while the copy answers under a ghost.
    if (ghost && stat == "installed") rd_id.clear();
    pw = cfg.RustDeskPassword;
    ver = rdVersion;
    host_name = host;
    clear = pendingClearRD;
    probe = pendingProbeAck;
    send = inv.is_object() ? inv : nlohmann::json::object();
  }
  // Without a client or a full binding nothing is built or sent, and the pending flags stay for a
  // later beat.
  if (!c || token.empty() || device_id.empty()) return;
  // Both report builders lock mu themselves, so they have to be called after the block above has
  // released it.
  nlohmann::json prep = GetPrepReport();
  nlohmann::json sec = rdSecurityForInventory();
  // send takes copies here because the originals are moved into inv just below.
  send["prep"] = prep;
  send["rd_security"] = sec;
  {
    // Only the two keys go back: other tasks may have written inv meanwhile.
    std::lock_guard lk(mu);
    if (!inv.is_object()) inv = nlohmann::json::object();
    inv["prep"] = std::move(prep);
    inv["rd_security"] = std::move(sec);
  }
  if (!base::EqualFold(base::TrimSpace(stat), "ready")) {
    const rustdesk::SecurityOptions o = rustdesk::ReadSecurityOptions();
    agentlog::Info("push RD heartbeat status={} id={} pw_len={} pw_fp={} sandbox_ok={} approve={} verify={}", stat,
                   rd_id, pw.size(), rustdesk::PasswordFingerprint(pw), rustdesk::SandboxPasswordConfigured(),
                   o.approve, o.verify);
  }
  auto r = c->Heartbeat(token, device_id, host_name, send, clear, rd_id, stat, pw, ver, probe);
  if (!r) {
    agentlog::Warn("push RD heartbeat status={}: {}", stat, r.error().text());
    // A revoked binding is dropped now, as a tick's beat would, not 5 s later
    // after more requests with the revoked token.
    if (isDeviceAuthError(&r.error())) handleDeviceRevoked(token, device_id);
    return;
  }
  std::lock_guard lk(mu);
  // Reached only after an accepted beat; a failed one returned earlier and leaves both requests
  // pending.
  if (clear) pendingClearRD = false;
  // Another probe may have arrived during the request. Only the one that was sent is cleared, so
  // the newer one still gets its acknowledgement.
  if (!probe.empty() && pendingProbeAck == probe) pendingProbeAck.clear();
}

void App::logSoftRD(const std::string& line) {
  std::lock_guard lk(mu);
  const auto now = base::MonoNow();
  // One window serves all callers: a different line within 120 seconds of the last one is dropped
  // too, not just a repeat.
  if (lastSoftLogAt != Time{} && now - lastSoftLogAt < std::chrono::seconds(120)) return;
  lastSoftLogAt = now;
  agentlog::Info("{}", line);
}

// There are three outcomes: false clears flag and fingerprint, true with a password in both places
// records its fingerprint, and true without one only lowers the flag. The config is saved in each
// case.
void App::markPasswordSynced(bool synced) {
  // The file is read before mu, and mu is released before the save: the
  // save takes saveConfigMu, which comes before mu.
  const bool in_copy = synced && rustdesk::SandboxPasswordConfigured();
  {
    std::lock_guard lk(mu);
    if (!synced) {
      cfg.RDPasswordSyncFP.clear();
      cfg.RDPasswordSynced = false;
    } else if (in_copy && !base::TrimSpace(cfg.RustDeskPassword).empty()) {
      cfg.RDPasswordSyncFP = rustdesk::PasswordFingerprint(cfg.RustDeskPassword);
      cfg.RDPasswordSynced = true;
    } else {
      // The earlier fingerprint stays here: with "oldfp" stored and no password in the copy, the
      // flag turns false and "oldfp" remains.
      cfg.RDPasswordSynced = false;
    }
  }
  if (auto s = saveConfig(); !s) agentlog::Warn("save config: {}", s.error().text());
}

}  // namespace orvid::agent
