// The handlers of the platform's job types (agent.logs lives in app_job_logs.cpp).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/clock.h"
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

using jobs::Done;
using jobs::Failed;

// Ends the other instances first and leaves its own quit to thenExit, so the result can be
// reported while the process still runs. A failed kill counts as 0 and does not stop the quit.
App::JobOutcome AgentQuit(App& app) {
  auto killed = app.killOtherInstancesFn ? app.killOtherInstancesFn() : install::KillOtherInstances();
  int n = killed ? *killed : 0;
  App::JobOutcome out = Done(json{{"message", "quitting"}, {"killed_siblings", n}});
  out.thenExit = [&app] {
    // mu is held only to copy the delay; sleeping or quitting under it would block every other
    // user of the App's state.
    Duration delay;
    {
      std::lock_guard lk(app.mu);
      delay = app.jobQuitDelay;
    }
    std::this_thread::sleep_for(delay);
    app.QuitApp();
  };
  return out;
}

// The outcome is judged in a fixed order: error, applied, offered but not applied, and only then
// up to date. A check that failed therefore never reads as "already up to date". The failures
// carry the map too, so the platform sees versions and flags beside the text.
App::JobOutcome AgentUpdate(App& app, const jobs::Call& call) {
  agentlog::Info("silent agent.update → CheckForUpdate(true) immediate");
  call.running(json{{"phase", "download_or_apply"}});
  app.clearUpdateQueue();
  UpdateOutcome o;
  app.withUpdateElevationAllowed([&] { o = app.CheckForUpdateOutcome(true); });
  // The lines below add "message" by key, which throws on a JSON array or number, so anything but
  // an object is replaced by an empty one.
  json m = o.result.is_object() ? o.result : json::object();
  if (o.err) {
    agentlog::Error("agent.update: {}", o.err->text());
    return Failed(o.err->text(), m);
  }
  using State = UpdateOutcome::State;
  if (o.state == State::kApplied) {
    m["message"] = "update applied, relaunching";
    App::JobOutcome out = Done(m);
    // Only logs: unlike the exit steps of quit and uninstall, this one does not end the process
    // itself.
    out.thenExit = [] { agentlog::Info("job done type=agent.update (pre-relaunch)"); };
    return out;
  }
  if (o.offered()) {
    if (o.state == State::kNeedsElevation) return Failed("needs administrator elevation on client PC", m);
    if (o.state == State::kElevationPending) {
      m["message"] = "elevation pending for update";
      return Failed("awaiting administrator elevation on client PC", m);
    }
    return Failed("update available but not applied", m);
  }
  m["message"] = "already up to date";
  return Done(m);
}

// Stops what works against a removal, wipes, and then either leaves through thenExit or, if a step
// failed, takes the quit marker and the hold back and reports a failure, since the agent goes on
// running.
App::JobOutcome AgentUninstall(App& app, const jobs::Call& call) {
  agentlog::Info("silent agent.uninstall → full wipe (admin remote)");
  call.running(json{{"phase", "wipe"}});
  app.stopPairingPoll();
  protocol::MarkUserQuit();
  // The hold comes before the stop, so that the upkeep of the RustDesk copy cannot start the
  // server again in between.
  rustdesk::HoldForRemoval(true);
  rustdesk::StopInboundServer();
  app.hideStatusWindow();

  install::UninstallReport rep = install::RunUninstallReport(true);
  json failed = json::object();
  std::vector<std::string> why;
  // Each failed step goes both into the map and into the text: program_files with "access denied"
  // gives {"program_files":"access denied"} and "uninstall incomplete: program_files: access
  // denied".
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
    // Lifted before the server is started again; the start runs as a background task so that the
    // failure report does not wait for it.
    rustdesk::HoldForRemoval(false);
    base::Go("rd restore", [] { (void)rustdesk::EnsureServerRunning(); });
    return Failed(err, result);
  }
  result["message"] = "agent and Orvid data removed";
  App::JobOutcome out = Done(result);
  out.thenExit = [&app] {
    agentlog::Info("job done type=agent.uninstall");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    app.quitInternal();
  };
  return out;
}

App::JobOutcome ResourceStatus(App& app) {
  // Drops the stored facts first, so the report is not answered from older ones.
  resources::InvalidateFactStore();
  return Done(json{{"resources", app.resourcesPrepForInventory()}});
}

// One collection and one heartbeat for inventory jobs that arrive together.
// A job that comes while a round runs waits for it and shares its answer; a
// job that comes within a beat interval of the last round's end is answered
// by that round: a burst of refresh jobs makes one heartbeat, not one each
// (every heartbeat's answer lists all queued jobs again). Owned by the job
// table's handler.
class InventoryBeats {
 public:
  App::JobOutcome Run(App& app, const jobs::Session& jc) {
    // The key holds id and token, so a device paired again under the same id is not answered by a
    // round made with the old token.
    const std::string binding = jc.deviceID + "\n" + jc.deviceToken;
    const Duration interval = app.heartbeatWait();
    std::unique_lock lk(mu_);
    while (running_) {
      const std::uint64_t round = round_;
      // Waits for the round number to change, not for running_ to fall: another waiter may start
      // the next round before this one wakes, and running_ would be true again. If the round threw
      // or had another binding, the loop looks again and the job may run a round of its own.
      ended_.wait(lk, [&] { return round_ != round; });
      if (last_ && last_->binding == binding) return last_->outcome;
    }
    // The limit is exclusive: with an interval of 15 s, a job 10 s after the end gets the stored
    // outcome, failed or not, and one at 15 s starts a new round.
    if (last_ && last_->binding == binding && base::MonoNow() - last_->endedAt < interval) return last_->outcome;
    running_ = true;
    // Collect gathers data and waits for the network, so it runs without mu_; running_ keeps a
    // second round from starting meanwhile.
    lk.unlock();
    Round r{binding, {}, {}};
    try {
      r.outcome = Collect(app, jc);
    } catch (...) {
      // Without this, running_ would stay true after an exception and every later job would wait
      // forever.
      End(std::nullopt);
      throw;
    }
    r.endedAt = base::MonoNow();
    End(r);
    return r.outcome;
  }

 private:
  struct Round {
    std::string binding;
    App::JobOutcome outcome;
    base::MonoTime endedAt;
  };
  // Changes the result, the flag and the round number under one lock, so a woken waiter sees all
  // three of the same round.
  void End(std::optional<Round> r) {
    std::lock_guard lk(mu_);
    last_ = std::move(r);
    running_ = false;
    ++round_;
    ended_.notify_all();
  }
  static App::JobOutcome Collect(App& app, const jobs::Session& jc);

  std::mutex mu_;
  std::condition_variable ended_;
  bool running_ = false;
  std::uint64_t round_ = 0;
  std::optional<Round> last_;
};

App::JobOutcome InventoryBeats::Collect(App& app, const jobs::Session& jc) {
  json inv = platform::CollectInventory();
  if (!inv.is_object()) inv = json::object();
  inv["prep"] = app.GetPrepReport();
  inv["rd_security"] = app.rdSecurityForInventory();
  inv["resources_prep"] = app.resourcesPrepForInventory();
  std::string rd_id, rd_stat, rd_pw, rd_ver, host;
  {
    std::lock_guard lk(app.mu);
    // Stored before the beat, so the fresh inventory is kept even if the heartbeat fails.
    app.inv = inv;
    rd_id = app.cfg.RustDeskID;
    rd_stat = app.rdStat;
    rd_pw = app.cfg.RustDeskPassword;
    rd_ver = app.rdVersion;
    host = app.host;
  }
  // Sent after mu is released and with the job's own session, so the answer belongs to the binding
  // the job came with, whatever cfg holds by now.
  auto hb = jc.client->Heartbeat(jc.deviceToken, jc.deviceID, host, inv, false, rd_id, rd_stat, rd_pw, rd_ver, "");
  if (!hb) {
    // A revoked binding is dropped on this beat too, as on the tick's.
    if (App::isDeviceAuthError(&hb.error())) app.handleDeviceRevoked(jc.deviceToken, jc.deviceID);
    return Failed(hb.error().text());
  }
  return Done(json{{"inventory_keys", inv.size()}});
}

App::JobOutcome ResourceConfigure(App& app, const platform::AgentJob& job) {
  // A value of the wrong type or a blank one ends as an empty string: resource_id 42 is refused,
  // and mode 7 becomes "full".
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
  // Signal and delay are copied now, because the App may be gone by the time the task needs them.
  const base::Signal done = app.quitSignal();
  const Duration delay = app.resourcesPrepRefreshDelay;
  base::Go("resources prep refresh", [a, life, done, delay] {
    // A valid signal ends the task when it closes during the delay. Without one the task sleeps
    // the whole delay, and the comma expression gives false so that it goes on to the push.
    if (done.valid() ? done.Wait(delay) : (std::this_thread::sleep_for(delay), false)) return;
    if (auto alive = life.lock()) a->pushInventoryResourcesPrep();
  });
  return Done(json{{"accepted", true}, {"resource_id", id}, {"mode", mode}});
}

}  // namespace

// The handlers capture this as a plain pointer, so the table must not be used after the App is
// gone.
jobs::Table App::jobTable() {
  using jobs::Call;
  using jobs::Lane;
  jobs::Table t;
  auto add = [&t](const char* type, Lane lane, jobs::Handler h) { t[type] = jobs::Kind{lane, std::move(h), false}; };
  add("agent.logs", Lane::kShort, [this](const Call& c) {
    json r = collectAgentLogs(c.job.Payload);
    base::Go("log push", [this] { pushLogToServer(true); });
    return Done(std::move(r));
  });
  add("agent.quit", Lane::kShort, [this](const Call&) { return AgentQuit(*this); });
  add("agent.update", Lane::kLong, [this](const Call& c) { return AgentUpdate(*this, c); });
  t["agent.update"].runsWhileHeld = true;  // it joins the update that holds the others
  add("agent.uninstall", Lane::kShort, [this](const Call& c) { return AgentUninstall(*this, c); });
  add("resource.status", Lane::kShort, [this](const Call&) { return ResourceStatus(*this); });
  add("rustdesk.install", Lane::kLong, [this](const Call& c) {
    JobContext jc{c.session.client, c.session.deviceToken, c.session.deviceID, c.session.apiURL, {}};
    {
      // Only the password comes from cfg; client and credentials are the session's. The lock ends
      // before the install, which would otherwise hold mu for its whole run.
      std::lock_guard lk(mu);
      jc.rdPassword = cfg.RustDeskPassword;
    }
    return runRustDeskInstallJob(jc);
  });
  add("rustdesk.refresh_status", Lane::kLong, [this](const Call& c) { return runRustDeskRefreshJob(c.job.Payload); });
  // The shared pointer keeps one InventoryBeats for all copies of the handler; its mutex makes the
  // object itself impossible to copy.
  add("inventory.refresh", Lane::kShort,
      [this, beats = std::make_shared<InventoryBeats>()](const Call& c) { return beats->Run(*this, c.session); });
  add("resource.configure", Lane::kLong, [this](const Call& c) { return ResourceConfigure(*this, c.job); });
  add("rd.force_disconnect", Lane::kShort, [this](const Call&) { return runForceDisconnectJob(); });
  return t;
}

}  // namespace orvid::agent
