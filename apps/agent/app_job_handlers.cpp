// The handlers of the platform's job types (agent.logs lives in app_job_logs.cpp).
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/json_util.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/install/install.h"
#include "internal/install/uninstall_report.h"
#include "internal/platform/inventory.h"
#include "internal/prep/prep.h"
#include "internal/protocol/user_quit.h"
#include "internal/resources/resources.h"
#include "internal/rustdesk/rustdesk.h"
#include "orvid_build_config.h"

namespace orvid::agent {

using json = nlohmann::json;

namespace {


bool IsTrue(const json& m, const char* key) {
  auto v = base::GetBool(m, key);
  return v && *v;
}

App::JobOutcome Done(json result = json::object()) { return {"done", std::move(result), "", false}; }
App::JobOutcome Failed(std::string err, json result = json::object()) {
  return {"failed", std::move(result), std::move(err), false};
}
App::JobOutcome Reported() { return {"", json::object(), "", true}; }

void DropPending(App& app, const std::string& id, bool since_too) {
  std::lock_guard lk(app.mu);
  app.pending.erase(id);
  if (since_too) app.pendingSince.erase(id);
}

App::JobOutcome AgentQuit(App& app, const platform::AgentJob& job, const App::JobContext& jc) {
  auto killed = app.killOtherInstancesFn ? app.killOtherInstancesFn() : install::KillOtherInstances();
  int n = killed ? *killed : 0;
  (void)app.sendJobUpdate(jc.client.get(), jc.deviceToken, jc.deviceID, job.ID, "done",
                          json{{"message", "quitting"}, {"killed_siblings", n}}, "");
  DropPending(app, job.ID, false);
  Duration delay;
  {
    std::lock_guard lk(app.mu);
    delay = app.jobQuitDelay;
  }
  std::this_thread::sleep_for(delay);
  app.QuitApp();
  return Reported();
}

App::JobOutcome AgentUpdate(App& app, const platform::AgentJob& job, const App::JobContext& jc) {
  agentlog::Info("silent agent.update → CheckForUpdate(true) immediate");
  (void)app.sendJobUpdate(jc.client.get(), jc.deviceToken, jc.deviceID, job.ID, "running",
                          json{{"phase", "download_or_apply"}}, "");
  app.clearUpdateQueue();
  UpdateOutcome o;
  app.withUpdateElevationAllowed([&] { o = app.CheckForUpdateOutcome(true); });
  json m = o.result.is_object() ? o.result : json::object();
  if (o.err) {
    agentlog::Error("agent.update: {}", o.err->text());
    return Failed(o.err->text(), m);
  }
  if (IsTrue(m, "applied")) {
    m["message"] = "update applied, relaunching";
    for (int n = 1; n <= 4; ++n) {
      auto st = app.sendJobUpdate(jc.client.get(), jc.deviceToken, jc.deviceID, job.ID, "done", m, "");
      if (st) break;
      agentlog::Warn("agent.update done ACK attempt {}: {}", n, st.error().text());
      std::this_thread::sleep_for(std::chrono::milliseconds(400 * n));
    }
    DropPending(app, job.ID, true);
    agentlog::Info("job done type=agent.update (pre-relaunch)");
    return Reported();
  }
  if (IsTrue(m, "update")) {
    if (IsTrue(m, "needs_elevation")) return Failed("needs administrator elevation on client PC", m);
    if (IsTrue(m, "elevation_pending")) {
      m["message"] = "elevation pending for update";
      return Failed("awaiting administrator elevation on client PC", m);
    }
    return Failed("update available but not applied", m);
  }
  m["message"] = "already up to date";
  return Done(m);
}

App::JobOutcome AgentUninstall(App& app, const platform::AgentJob& job, const App::JobContext& jc) {
  agentlog::Info("silent agent.uninstall → full wipe (admin remote)");
  (void)app.sendJobUpdate(jc.client.get(), jc.deviceToken, jc.deviceID, job.ID, "running", json{{"phase", "wipe"}},
                          "");
  app.stopPairingPoll();
  protocol::MarkUserQuit();
  rustdesk::HoldForRemoval(true);
  rustdesk::StopInboundServer();
  app.hideStatusWindow();

  install::UninstallReport rep = install::RunUninstallReport(true);
  json failed = json::object();
  std::vector<std::string> why;
  for (const auto& s : rep.steps) {
    if (s.ok) continue;
    failed[s.name] = s.error;
    why.push_back(s.name + ": " + s.error);
  }
  json result{{"wiped", rep.ok()}, {"removed", rep.removed()}, {"failed", failed}};
  if (!rep.ok()) {
    std::string err = why.empty() ? "uninstall: no step ran" : "uninstall incomplete: " + base::Join(why, "; ");
    agentlog::Error("agent.uninstall: {}", err);
    // The agent stays: undo what only made sense for a removal that went through.
    protocol::ClearUserQuit();
    rustdesk::HoldForRemoval(false);
    base::Go("rd restore", [] { (void)rustdesk::EnsureServerRunning(); });
    return Failed(err, result);
  }
  result["message"] = "agent and Orvid data removed";
  (void)app.sendJobUpdate(jc.client.get(), jc.deviceToken, jc.deviceID, job.ID, "done", result, "");
  DropPending(app, job.ID, true);
  agentlog::Info("job done type=agent.uninstall");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  app.quitInternal();
  return Reported();
}

App::JobOutcome ResourceStatus(App& app) {
  resources::InvalidateFactStore();
  return Done(json{{"resources", app.resourcesPrepForInventory()}});
}

App::JobOutcome InventoryRefresh(App& app, const App::JobContext& jc) {
  json inv = platform::CollectInventory();
  if (!inv.is_object()) inv = json::object();
  inv["prep"] = app.GetPrepReport();
  inv["rd_security"] = app.rdSecurityForInventory();
  inv["resources_prep"] = app.resourcesPrepForInventory();
  std::string rd_id, rd_stat, rd_pw, rd_ver, host;
  {
    std::lock_guard lk(app.mu);
    app.inv = inv;
    rd_id = app.cfg.RustDeskID;
    rd_stat = app.rdStat;
    rd_pw = app.cfg.RustDeskPassword;
    rd_ver = app.rdVersion;
    host = app.host;
  }
  auto hb = jc.client->Heartbeat(jc.deviceToken, jc.deviceID, host, inv, false, rd_id, rd_stat, rd_pw, rd_ver, "");
  if (!hb) {
    // A revoked binding is dropped on this beat too, as on the tick's.
    if (App::isDeviceAuthError(&hb.error())) app.handleDeviceRevoked(jc.deviceToken, jc.deviceID);
    return Failed(hb.error().text());
  }
  return Done(json{{"inventory_keys", inv.size()}});
}

App::JobOutcome ResourceConfigure(App& app, const platform::AgentJob& job) {
  std::string id(base::TrimSpace(base::GetString(job.Payload, "resource_id").value_or("")));
  std::string mode(base::TrimSpace(base::GetString(job.Payload, "mode").value_or("")));
  if (mode.empty()) mode = "full";
  if (id.empty()) return Failed("resource_id required");
  // The configuration and the refresh outlive this job: they reach the App
  // only while it lives, and the refresh's wait ends when the agent quits.
  std::weak_ptr<int> life = app.resourcesLife;
  App* a = &app;
  auto st = resources::ConfigureResource(id, mode, [a, life](const resources::InstallProgress&) {
    if (auto alive = life.lock()) a->notifyStatusUIForce(false);
  });
  if (!st) return Failed(st.error().text());
  const base::Signal done = app.quitSignal();
  const Duration delay = app.resourcesPrepRefreshDelay;
  base::Go("resources prep refresh", [a, life, done, delay] {
    if (done.valid() ? done.Wait(delay) : (std::this_thread::sleep_for(delay), false)) return;
    if (auto alive = life.lock()) a->pushInventoryResourcesPrep();
  });
  return Done(json{{"accepted", true}, {"resource_id", id}, {"mode", mode}});
}

}  // namespace

App::JobOutcome App::runJobHandler(const platform::AgentJob& job, const JobContext& jc) {
  const std::string& t = job.JobType;
  if (t == "agent.logs") {
    json r = collectAgentLogs(job.Payload);
    base::Go("log push", [this] { pushLogToServer(true); });
    return Done(std::move(r));
  }
  if (t == "agent.quit") return AgentQuit(*this, job, jc);
  if (t == "agent.update") return AgentUpdate(*this, job, jc);
  if (t == "agent.uninstall") return AgentUninstall(*this, job, jc);
  if (t == "resource.status") return ResourceStatus(*this);
  if (t == "rustdesk.install") return runRustDeskInstallJob(jc);
  if (t == "rustdesk.refresh_status") return runRustDeskRefreshJob(job.Payload);
  if (t == "inventory.refresh") return InventoryRefresh(*this, jc);
  if (t == "resource.configure") return ResourceConfigure(*this, job);
  if (t == "rd.force_disconnect") return runForceDisconnectJob();
  return Failed("unknown silent job");
}

}  // namespace orvid::agent
