// The device session at start-up: a stored binding resumed, a lost one
// re-bound by the hardware fingerprint, a saved pairing continued, else a new
// pairing; and the reaction to a credential the platform no longer accepts.
#include <thread>

#include "app.h"
#include "app_config.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/pairing/pairing.h"
#include "internal/platform/client.h"
#include "internal/platform/inventory.h"
#include "internal/sys/files.h"

namespace orvid::agent {

namespace {

// Only the platform's own refusal of the credential ends a binding (the
// client decides what that is: its address, the credential sent, its words);
// a proxy's page, a gateway's JSON, a redirect's target or a server error is
// a failed request, and the binding stays whatever the answer says. The
// resume probe leaves "invalid token" out, as it always has.
bool PlatformRejected(const base::Error& err, bool with_token_word) {
  return err.Is(platform::kRejected) || (with_token_word && err.Is(platform::kTokenRejected));
}

}  // namespace

std::string App::bootstrapBindMode(const std::string& device_id, const std::string& device_token,
                                   bool valid_pairing) {
  if (!base::TrimSpace(device_id).empty() && !base::TrimSpace(device_token).empty()) return "resume_device";
  if (valid_pairing) return "resume_pairing";
  return "start_pairing";
}

bool App::isDeviceAuthError(const base::Error* err) {
  if (!err) return false;
  return PlatformRejected(*err, true);
}

jobs::Session App::bindingLocked() { return jobs::Session{client, cfg.APIURL, cfg.DeviceID, cfg.DeviceToken}; }

bool App::isDeviceBound() {
  std::lock_guard lk(mu);
  return bindingLocked().HasCredential();
}

bool App::isPairingActive() {
  std::lock_guard lk(mu);
  return pairingActive;
}

void App::bootstrapDeviceSession() {
  std::this_thread::sleep_for(bootstrapDelay);
  if (isDeviceBound() && tryResumeBoundDevice()) return;

  std::optional<pairing::Session> saved;
  if (auto dir = OpenConfigFolder(*this)) {
    saved = LoadPairingFile(*dir);
    if (saved && !pairing::Valid(*saved)) {
      agentlog::Info("saved pairing id={} expired — removed", saved->PairingID);
      (void)ClearPairingFile(*dir);
      saved.reset();
    }
  }

  std::string device_id, device_token;
  bool quiet = false;
  {
    std::lock_guard lk(mu);
    device_id = cfg.DeviceID;
    device_token = cfg.DeviceToken;
    quiet = quietStart;
  }
  if ((device_id.empty() || device_token.empty()) && tryResumeDeviceByFingerprint()) return;

  const std::string mode = bootstrapBindMode(device_id, device_token, saved.has_value());
  if (mode == "resume_device") {
    tryResumeBoundDevice();
    return;
  }
  if (mode == "resume_pairing" && tryResumePairing()) return;
  startPairingFlow(!quiet);
}

bool App::tryResumeBoundDevice() {
  std::string api, device_id, device_token;
  {
    std::lock_guard lk(mu);
    api = cfg.APIURL;
    device_id = cfg.DeviceID;
    device_token = cfg.DeviceToken;
  }
  if (device_id.empty() || device_token.empty()) return false;
  auto st = resumeDeviceOnly(api, device_id, device_token);
  if (st) {
    setUserNotice("");
    return true;
  }
  agentlog::Warn("resume device: {}", st.error().text());
  setUserNotice("Устройство отозвано — подтвердите привязку в браузере.");
  showStatusWindow();
  bool quiet = false;
  {
    std::lock_guard lk(mu);
    quiet = quietStart;
  }
  base::Go("pairing-after-revoke", [this, quiet] { startPairingFlow(!quiet); });
  return true;
}

base::Status App::resumeDeviceOnly(const std::string& api_url, const std::string& device_id,
                                   const std::string& device_token) {
  const std::uint64_t gen = beginAuth();
  stopHeartbeat();
  auto c = std::make_shared<platform::Client>(platform::NewClient(api_url));

  auto probe = c->ListPendingJobs(device_token, device_id);
  if (!probe) {
    if (PlatformRejected(probe.error(), false)) {
      // A late rejection of a binding replaced meanwhile leaves the new one alone.
      if (authStale(gen)) return base::Ok();
      bool cleared = false;
      {
        std::lock_guard lk(mu);
        if (cfg.DeviceID == device_id && cfg.DeviceToken == device_token) {
          cfg.DeviceID.clear();
          cfg.DeviceToken.clear();
          cleared = true;
        }
      }
      if (!cleared) return base::Ok();
      LogSaveError(saveConfig());
      return std::unexpected(probe.error());
    }
    agentlog::Warn("resumeDevice probe: {} (keeping binding, continuing)", probe.error().text());
  } else {
    NoteBindingConfirmed(*this, device_id, device_token);
  }

  if (authStale(gen)) return base::Ok();
  {
    std::lock_guard lk(mu);
    client = c;
    cfg.APIURL = c->BaseURL;
    cfg.DeviceID = device_id;
    cfg.DeviceToken = device_token;
    if (!cfg.UserType.empty()) user.UserType = cfg.UserType;
    else if (user.UserType.empty()) user.UserType = "client";
  }
  // A stop between a confirmed pairing's save of the binding and the removal
  // of its pairing.json leaves the file; the binding is what runs now.
  if (auto dir = OpenConfigFolder(*this); dir && HasPairingFile(*dir)) {
    if (auto st = ClearPairingFile(*dir); st) {
      agentlog::Info("pairing.json of a finished pairing removed");
    } else {
      agentlog::Warn("pairing.json of a finished pairing: {}", st.error().text());
    }
  }
  finishLoginOpts(device_token, device_id, true);
  return base::Ok();
}

bool App::tryResumeDeviceByFingerprint() {
  std::string api, host_name;
  {
    std::lock_guard lk(mu);
    api = cfg.APIURL;
    host_name = host;
  }
  const platform::Client c = platform::NewClient(api);
  auto res = c.DeviceResume(host_name, platform::CollectInventory());
  if (!res) res = c.DeviceResume(host_name, nlohmann::json::object());
  if (!res) {
    agentlog::Info("device resume: {}", res.error().text());
    return false;
  }
  // The platform's answer is outside input: a binding needs both values.
  if (base::TrimSpace(res->DeviceID).empty() || base::TrimSpace(res->DeviceToken).empty()) {
    agentlog::Warn("device resume: answer without device_id or device_token — ignored");
    return false;
  }
  std::string user_type(base::TrimSpace(res->UserType));
  if (user_type.empty()) user_type = "client";
  agentlog::Info("device resume ok device_id={} reused={}", res->DeviceID, res->Reused);
  {
    std::lock_guard lk(mu);
    cfg.DeviceID = res->DeviceID;
    cfg.DeviceToken = res->DeviceToken;
    // Kept, so that an engineer's computer stays one after the re-binding.
    cfg.UserType = user_type;
    user.UserType = user_type;
    pairingActive = false;
    pairingBindURL.clear();
  }
  LogSaveError(saveConfig());
  stopPairingPoll();
  if (auto dir = OpenConfigFolder(*this)) (void)ClearPairingFile(*dir);
  setUserNotice("Привязка восстановлена автоматически.");
  clearUserNoticeLater(std::chrono::seconds(8));
  return tryResumeBoundDevice();
}

bool App::tryResumePairing() {
  auto dir = OpenConfigFolder(*this);
  if (!dir) return false;
  auto saved = LoadPairingFile(*dir);
  if (!saved || !pairing::Valid(*saved)) {
    (void)ClearPairingFile(*dir);
    return false;
  }
  {
    std::lock_guard lk(mu);
    pairingActive = true;
    pairingBindURL = saved->BindURL;
  }
  setUserNotice("Ожидание подтверждения привязки в браузере…");
  showStatusWindow();
  startPairingPoll(*saved);
  agentlog::Info("pairing resumed id={}", saved->PairingID);
  return true;
}

void App::handleDeviceRevoked() {
  std::string token, device_id;
  {
    std::lock_guard lk(mu);
    token = cfg.DeviceToken;
    device_id = cfg.DeviceID;
  }
  handleDeviceRevoked(token, device_id);
}

void App::handleDeviceRevoked(const std::string& device_token, const std::string& device_id) {
  bool quiet = false;
  base::Signal hb = base::Signal::None(), ws = base::Signal::None();
  {
    // One section: the binding is checked, cleared and its loops taken out
    // together, so a pairing confirmed meanwhile keeps its own loops.
    std::lock_guard lk(mu);
    if (cfg.DeviceID.empty() && cfg.DeviceToken.empty()) return;
    if (cfg.DeviceToken != device_token || cfg.DeviceID != device_id) return;
    quiet = quietStart;
    std::swap(hb, stopHB);
    std::swap(ws, stopWS);
    cfg.DeviceID.clear();
    cfg.DeviceToken.clear();
    online = false;
  }
  if (hb.valid()) hb.Close();
  if (ws.valid()) ws.Close();
  stopPairingPoll();
  LogSaveError(saveConfig());
  agentlog::Warn("device revoked by the platform — binding cleared, new pairing");
  setUserNotice("Доступ отозван — подтвердите привязку в браузере.");
  showStatusWindow();
  base::Go("pairing-after-revoke", [this, quiet] { startPairingFlow(!quiet); });
}

}  // namespace orvid::agent
