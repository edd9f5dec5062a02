// The heartbeat loop: remote-desktop upkeep, one beat with the inventory,
// the answer taken in (account data, announced version, jobs) and the job pull.
#include <cstdlib>

#include <fmt/format.h>

#include "app.h"
#include "app_config.h"
#include "app_binding_notice.h"
#include "internal/agentlog/agentlog.h"
#include "internal/agentlog/agentlog_json.h"
#include "internal/base/json_util.h"
#include "internal/base/rfc3339.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/elevate/elevate.h"
#include "internal/install/install.h"
#include "internal/pairing/pairing.h"
#include "internal/platform/inventory.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/sys/crypto.h"
#include "internal/sys/env.h"
#include "internal/sys/files.h"
#include "orvid_build_config.h"

namespace orvid::agent {

using nlohmann::json;

namespace {

constexpr const char* kHeavyKeys[] = {"prep", "rd_security", "agent_install", "agent_elevated", "log_summary",
                                      "resources_prep"};

bool ReadyWord(std::string_view word) {
  std::string w;
  for (char c : word)
    if (!base::IsSpaceRune(static_cast<unsigned char>(c))) w.push_back(c);
  w = base::ToLower(w);
  return w == "ready" || w == "outbound_ok";
}

}  // namespace

Duration App::scaledInterval(Duration d) {
#if defined(ORVID_TEST_BUILD)
  if (auto v = sys::GetEnv("ORVID_TEST_TIME_SCALE")) {
    char* end = nullptr;
    const double s = std::strtod(v->c_str(), &end);
    if (end != v->c_str() && s > 0 && s <= 1) {
      return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::nano>(double(d.count()) * s));
    }
  }
#endif
  return d;
}

void App::startHeartbeat(const std::string& device_token, const std::string& device_id) {
  stopHeartbeat();
  base::Signal hb, ws;
  {
    std::lock_guard lk(mu);
    stopHB = hb;
    stopWS = ws;
    chatForgetOtherBindingLocked(device_id);
  }
  base::Go("heartbeat", [this, device_token, device_id, hb] { heartbeatLoop(device_token, device_id, hb); });
  base::Go("agent-ws", [this, device_token, device_id, ws] {
    runAgentWS(device_token, device_id, ws, [this] { pullJobs(true); });
  });
}

void App::stopHeartbeat() {
  base::Signal hb = base::Signal::None(), ws = base::Signal::None();
  {
    std::lock_guard lk(mu);
    std::swap(hb, stopHB);
    std::swap(ws, stopWS);
  }
  if (hb.valid()) hb.Close();
  if (ws.valid()) ws.Close();
}

Duration App::heartbeatWait() {
  bool ready = false;
  {
    std::lock_guard lk(mu);
    ready = ReadyWord(rdStat);
  }
  return scaledInterval(ready ? std::chrono::seconds(30) : std::chrono::seconds(15));
}

void App::heartbeatLoop(const std::string& device_token, const std::string& device_id, base::Signal stop) {
  heartbeatTick(device_token, device_id, true);
  for (;;) {
    if (stop.Wait(heartbeatWait())) return;
    heartbeatTick(device_token, device_id, false);
  }
}

std::string App::heavyKeysDigest(const json& prep, const json& rd_security, const json& log_summary) {
  // Objects dump with their keys in order, so equal maps give equal texts.
  const auto text = [](const json& j) { return base::DumpJSON(j); };
  return sys::Sha256Hex(fmt::format("{}|{}|{}", text(prep), text(rd_security), text(log_summary)));
}

bool App::heavyKeysDueLocked(bool first, const std::string& digest, int tick, Time now) const {
  if (first || digest != lastHBHeavyHash || lastHBHeavyAt == Time{}) return true;
  if (now - lastHBHeavyAt >= std::chrono::seconds(75)) return true;
  return tick % 5 == 1;
}

void App::applyWalletLocked(const json& w) {
  if (!w.is_object()) return;
  const auto text = [&](const char* k) { return base::GetString(w, k); };
  const auto flag = [&](const char* k) { return base::GetBool(w, k).value_or(false); };
  // Any JSON number, truncated toward zero and kept in range.
  const auto number = [&](const char* k) -> std::optional<int> {
    auto it = w.find(k);
    if (it == w.end() || !it->is_number()) return std::nullopt;
    double d = it->get<double>();
    if (!(d == d)) return 0;
    if (d > 2147483647.0) d = 2147483647.0;
    if (d < -2147483648.0) d = -2147483648.0;
    return static_cast<int>(d);
  };
  if (auto v = text("balance_bun")) walletBalance = *v;
  if (auto v = text("rate_bun_per_min")) walletRate = *v;
  walletBilling = flag("billing_active");
  walletLimitHit = flag("limit_hit");
  walletDisplay = text("balance_display").value_or("bun");
  walletTariffOK = flag("tariff_active");
  walletSource = text("billing_source").value_or("personal");
  walletMinutes = number("balance_minutes").value_or(0);
  if (walletDisplay == "pack_active") {
    if (auto v = number("free_minutes_remaining")) walletMinutes = *v;
  }
  orgName = text("org_name").value_or("");
}

namespace {

// A binding the disk refused (a full %APPDATA%) exists only in memory: each
// beat saves it again until it lands, and the window says why meanwhile. A
// save of an unchanged configuration writes nothing.
void KeepBindingSaved(App& app) {
  if (!app.isDeviceBound()) return;
  auto saved = app.saveConfig();
  std::string notice;
  BindingDisk::Pair binding;
  {
    std::lock_guard lk(app.mu);
    notice = app.userNotice;
    binding = {app.cfg.DeviceID, app.bindingLocked().deviceToken};
  }
  if (!saved) {
    agentlog::Dropped("save config", saved.error().text());
    // Only a binding that is not on disk is news: a failed save of the
    // window's place beside a saved binding costs nothing the user must know.
    if (!app.bindingDisk.Missing(binding)) return;
    const std::string want = UnsavedBindingNotice(saved.error());
    if (notice != want) app.setUserNotice(want);
    app.bindingDisk.Warned();
    return;
  }
  // A confirmed pairing whose binding could not be saved kept its file for a
  // start that finds no binding; with the binding on disk it is done.
  if (auto dir = OpenConfigFolder(app); dir && !app.isPairingActive() && HasPairingFile(*dir)) {
    if (ClearPairingFile(*dir)) agentlog::Info("pairing.json of a finished pairing removed");
  }
  // Said whatever notice came meanwhile: the user was told it was not saved.
  if (!app.bindingDisk.TakeWarned()) return;
  agentlog::Info("device binding saved after an earlier failure");
  app.setUserNotice(std::string(kBindingSavedNotice));
  app.clearUserNoticeLater(std::chrono::seconds(8));
}

}  // namespace

void App::heartbeatTick(const std::string& device_token, const std::string& device_id, bool first) {
  int tick = 0;
  std::shared_ptr<platform::Client> c;
  {
    std::lock_guard lk(mu);
    tick = ++hbTick;
    c = client;
  }
  if (!c) return;

  KeepBindingSaved(*this);
  // The last run's final report goes before any listing is worked off.
  jobRunner.SendRestored();
  rdHeartbeatUpkeep();

  // Inventory and the heavy keys.
  std::string password;
  const json prep = GetPrepReport();
  const json rd_security = rdSecurityForInventory();
  const json log_summary = agentlog::SummaryJSON();
  json send = first ? platform::CollectInventory() : json::object();
  if (!send.is_object()) send = json::object();
  const std::string digest = heavyKeysDigest(prep, rd_security, log_summary);
  bool heavy = false;
  {
    std::lock_guard lk(mu);
    heavy = heavyKeysDueLocked(first, digest, tick, base::MonoNow());
  }
  json resources_prep;
  json agent_install;
  bool elevated = false;
  if (heavy) {
    resources_prep = resourcesPrepForInventory();
    elevated = elevate::IsElevated();
    agent_install = install::CurrentStatus(elevated);
  }

  std::string rd_id, rd_status, rd_version, probe_ack;
  bool clear_rd = false;
  const bool rd_ghost = !rustdesk::currentGhost().live.empty();
  {
    std::lock_guard lk(mu);
    if (heavy) {
      send["prep"] = prep;
      send["rd_security"] = rd_security;
      send["agent_install"] = agent_install;
      send["agent_elevated"] = elevated;
      send["log_summary"] = log_summary;
      send["resources_prep"] = resources_prep;
      lastHBHeavyHash = digest;
      lastHBHeavyAt = base::MonoNow();
    } else if (inv.is_object()) {
      for (const char* k : kHeavyKeys) {
        if (auto it = inv.find(k); it != inv.end()) send[k] = *it;
      }
    }
    // inv keeps its own copy: other tasks write it under mu while the beat
    // is in flight. A later tick merges the heavy keys so the machine
    // inventory (host_id above all) stays for resume and pairing.
    if (!inv.is_object()) inv = json::object();
    if (first) {
      inv = send;
    } else if (heavy) {
      for (const char* k : kHeavyKeys) inv[k] = send[k];
    }

    rd_id = rustdesk::IsPlatformSeqID(cfg.RustDeskID) ? cfg.RustDeskID : std::string();
    rd_status = rdStat.empty() ? "not_installed" : rdStat;
    if (rd_status == "not_installed" && !rd_id.empty()) rd_status = "configured";
    if (rd_ghost && rd_status == "installed") rd_id.clear();  // the copy answers under a ghost
    password = cfg.RustDeskPassword;
    rd_version = rdVersion;
    clear_rd = pendingClearRD;
    probe_ack = pendingProbeAck;
  }

  auto res = c->Heartbeat(device_token, device_id, host, send, clear_rd, rd_id, rd_status, password, rd_version,
                          probe_ack);

  bool ok = res.has_value();
  {
    std::unique_lock lk(mu);
    // An answer for a binding that has since been replaced (re-pairing,
    // «Привязать ПК») says nothing about the current one.
    if (client != c || bindingLocked().deviceToken != device_token || cfg.DeviceID != device_id) {
      agentlog::Info("heartbeat: answer for a replaced binding ignored");
      return;
    }
    if (!ok) {
      online = false;
      lastErr = res.error().text();
      agentlog::Warn("heartbeat: {}", res.error().text());
      if (isDeviceAuthError(&res.error())) {
        lk.unlock();
        handleDeviceRevoked(device_token, device_id);
        return;
      }
    } else {
      online = true;
      if (clear_rd) pendingClearRD = false;
      if (!probe_ack.empty() && pendingProbeAck == probe_ack) pendingProbeAck.clear();
      lastHB = base::FormatLocal(base::Now(), "%H:%M:%S");
      lastErr.clear();
      if (res->Wallet) applyWalletLocked(*res->Wallet);
      const jobs::Session listed{c, cfg.APIURL, device_id, device_token};
      admitJobsLocked(res->Jobs, JobSource::kHeartbeat, &listed);
    }
  }

  if (ok) NoteBindingConfirmed(*this, device_id, device_token);
  if (ok && !res->AgentLatest.empty()) noteUpdateAvailable(res->AgentLatest, res->RolloutWindowSec, device_id);
  if (ok) maybePeriodicUpdateCheck();
  pullJobs(false);
  notifyStatusUIForce(false);
}

void App::pullJobs(bool force) {
  std::shared_ptr<platform::Client> c;
  std::string token, device_id;
  bool ws = false, recent = false;
  {
    std::lock_guard lk(mu);
    c = client;
    token = bindingLocked().deviceToken;
    device_id = cfg.DeviceID;
    ws = wsConnected;
    recent = lastJobPullAt != Time{} && base::MonoNow() - lastJobPullAt < std::chrono::seconds(45);
  }
  if (!c) return;
  if (!force && ws && recent) return;
  auto jobs = c->ListPendingJobs(token, device_id);
  if (!jobs) {
    agentlog::Warn("list jobs: {}", jobs.error().text());
    return;
  }
  std::lock_guard lk(mu);
  if (client != c || bindingLocked().deviceToken != token || cfg.DeviceID != device_id) return;  // a replaced binding's list
  lastJobPullAt = base::MonoNow();
  const jobs::Session listed{c, cfg.APIURL, device_id, token};
  admitJobsLocked(*jobs, JobSource::kPull, &listed);
}

}  // namespace orvid::agent
