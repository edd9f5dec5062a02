// Login completion: what starts for a bound device, the login generation
// that lets a newer attempt win, the inventory keys the core keeps and the
// upload of the session log.
#include <thread>

#include "app.h"
#include "internal/agentlog/agentlog.h"
#include "internal/agentlog/agentlog_json.h"
#include "internal/base/json_util.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/elevate/elevate.h"
#include "internal/install/install.h"
#include "internal/platform/inventory.h"
#include "internal/prep/prep.h"
#include "internal/rustdesk/rustdesk.h"
#include "orvid_build_config.h"

namespace orvid::agent {

namespace {

constexpr auto kLogPushEvery = std::chrono::seconds(120);
// Limits both the snapshot and the whole JSON payload. A snapshot of full size therefore has to
// lose some lines to make room for the other fields.
constexpr std::int64_t kLogPushBytes = 65536;


nlohmann::json PrepReport(App& app) { return app.GetPrepReport(); }

nlohmann::json SecurityReport(App& app) { return app.rdSecurityForInventory(); }

// Carries the values from the computing step, done without mu, to the step that writes them into
// inv under it.
struct SessionKeys {
  nlohmann::json prep, rd_security, agent_install;
  bool elevated = false;
};

SessionKeys ComputeSessionKeys(App& app) {
  SessionKeys k;
  k.prep = PrepReport(app);
  k.rd_security = SecurityReport(app);
  // Must be set before the next call, which takes it as its argument.
  k.elevated = elevate::IsElevated();
  k.agent_install = install::CurrentStatus(k.elevated);
  return k;
}

void PutSessionKeys(nlohmann::json& inv, SessionKeys k) {
  inv["prep"] = std::move(k.prep);
  inv["rd_security"] = std::move(k.rd_security);
  inv["agent_install"] = std::move(k.agent_install);
  inv["agent_elevated"] = k.elevated;
}

}  // namespace

// Each attempt keeps the number it gets. If one holds 4 and a newer one gets 5, authStale(4) turns
// true and the older attempt can tell that it lost.
std::uint64_t App::beginAuth() {
  std::lock_guard lk(authMu);
  return ++authGen;
}

bool App::authStale(std::uint64_t gen) {
  std::lock_guard lk(authMu);
  return gen != authGen;
}

void App::emitSession() { notifyStatusUIForce(true); }

// Takes mu itself for the shared fields and releases it before saving and starting tasks.
// Detection and reporting run in the background, so the login does not wait for them.
void App::finishLoginOpts(const std::string& device_token, const std::string& device_id, bool start_supervisors) {
  agentlog::SetPushHook([this] { pushLogToServer(false); });
  {
    std::lock_guard lk(mu);
    cfg.Page = "system";
    rdSetupErr.clear();
    lastPipeAt = Time{};
  }
  LogSaveError(saveConfig());
  // Drops the state cached before the login; the report task below detects afresh and fills the
  // cache again.
  rustdesk::InvalidateDetectCache();
  startHeartbeat(device_token, device_id);
  startPrepSupervisor();
  emitSession();
  // False leaves out just these two tasks. The heartbeat, the prep supervisor and the two login
  // checks start either way.
  if (start_supervisors) {
    base::Go("rd-ready", [this] { ensureReadyOnce("post-login"); });
    base::Go("fleet-update", [this] { runFleetUpdateSupervisor(); });
  }

  // device_id is captured by value because the task can run on after this call and its reference
  // parameters have ended.
  base::Go("login-report", [this, device_id] {
    const rustdesk::Status st = rustdesk::Detect();
    rustdesk::SetDetectCache(st);
    applyRustDeskStatus(st);
    refreshSessionInventory();
    emitSession();
    logRDConnectDiag(true, st);
    agentlog::Info("login ok device={} rd={} ver={} log={}", device_id, st.Status, st.Version, agentlog::Path());
  });

  const Duration late = scaledInterval(lateLoginCheckDelay);
  const base::Signal done = quitSignal();
  base::Go("login-late-check", [this, late, done] {
    // A quit ends the wait; an App without a done signal simply waits.
    if (done.valid() ? !base::SleepOrStop(done, late) : (std::this_thread::sleep_for(late), false)) return;
    // Forced, because an upload within the last 120 seconds would otherwise suppress this one.
    if (!rustdesk::DetectCached().Ready) pushLogToServer(true);
  });
}

// Replaces the whole inventory, unlike refreshSessionInventory. Collecting is done before mu is
// taken, so the lock covers just the move.
void App::seedStartupInventory() {
  rustdesk::SetDetectCache(rustdesk::Detect());
  nlohmann::json fresh = platform::CollectInventory();
  if (!fresh.is_object()) fresh = nlohmann::json::object();
  PutSessionKeys(fresh, ComputeSessionKeys(*this));
  std::lock_guard lk(mu);
  inv = std::move(fresh);
}

void App::refreshSessionInventory() {
  SessionKeys k = ComputeSessionKeys(*this);
  std::lock_guard lk(mu);
  // Setting a string key on a JSON array or number would throw, so anything but an object is
  // replaced first.
  if (!inv.is_object()) inv = nlohmann::json::object();
  PutSessionKeys(inv, std::move(k));
}

// Ends because each further pass removes at least one byte. With a cap of 65,536 and a payload of
// 66,000, the first 464 bytes go, plus the rest of the line reached. If the other fields alone
// exceed the cap, the result has empty text and is still too large.
nlohmann::json App::logPushPayload(std::string text, const std::string& session_id, const nlohmann::json& summary,
                                   const std::string& device_id, size_t cap) {
  for (;;) {
    nlohmann::json p{{"session_id", session_id}, {"mode", "session"}, {"text", text}, {"summary", summary}};
    p["device_id"] = device_id;  // as the upload adds it
    const size_t n = base::DumpJSON(p).size();
    if (n <= cap || text.empty()) {
      p.erase("device_id");
      return p;
    }
    // Escaping makes the text longer on the wire than on disk: dropping the
    // excess from the front, then up to a line start, keeps the newest lines.
    size_t cut = std::min(text.size(), n - cap);
    // With no line feed after the cut the whole text is dropped. Starting after a line feed also
    // avoids beginning inside a UTF-8 character.
    size_t lf = text.find('\n', cut);
    text.erase(0, lf == std::string::npos ? text.size() : lf + 1);
  }
}

// The snapshot and payload are made on the caller's thread, and the upload itself runs in the
// background.
void App::pushLogToServer(bool force) {
  std::shared_ptr<platform::Client> c;
  std::string token, device_id;
  {
    std::lock_guard lk(mu);
    const Time now = base::MonoNow();
    // A zero time means no attempt yet. Check and update share one lock, so two unforced callers
    // cannot both pass. The time is also set by forced calls and by attempts that stop below for
    // lack of a client or text.
    if (!force && lastLogPush != Time{} && now - lastLogPush < kLogPushEvery) return;
    c = client;
    token = bindingLocked().deviceToken;
    device_id = cfg.DeviceID;
    lastLogPush = now;
  }
  if (!c || token.empty() || device_id.empty()) return;
  std::string text = agentlog::SessionSnapshot(kLogPushBytes);
  if (text.empty()) return;
  nlohmann::json payload =
      logPushPayload(std::move(text), agentlog::SessionID(), agentlog::SummaryJSON(), device_id, kLogPushBytes);
  // Captures copies and not this, so the upload does not depend on the App; the shared pointer
  // keeps the client alive until it ends.
  base::Go("log-push", [c, token, device_id, payload = std::move(payload)]() mutable {
    if (auto st = c->SyncAgentLog(token, device_id, payload); !st) agentlog::Warn("log-push: {}", st.error().text());
  });
}

}  // namespace orvid::agent
