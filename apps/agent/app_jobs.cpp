// Platform jobs: admission, dispatch, the run frame and the final report with
// its cache and retries.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/clock.h"
#include "internal/base/signal.h"
#include "internal/base/task.h"
#include "internal/base/text.h"

namespace orvid::agent {

namespace {

constexpr auto kAckLifetime = std::chrono::hours(24);
constexpr size_t kAckPruneAbove = 300;
constexpr auto kStalePending = std::chrono::seconds(180);

nlohmann::json CancelledResult() { return nlohmann::json{{"cancelled", true}}; }

// Removes the ID from runningJobs on every way out of the frame.
struct RunningMark {
  App* app;
  std::string id;
  ~RunningMark() {
    std::lock_guard lk(app->mu);
    app->runningJobs.erase(id);
  }
};

}  // namespace

bool App::admitJobLocked(const platform::AgentJob& job, JobSource source) {
  const std::string& id = job.ID;
  // A job whose outcome could never be reported is not run either.
  if (auto ok = platform::CheckID("job ID", id); !ok) {
    agentlog::Info("job skipped type={}: {}", job.JobType, ok.error().text());
    return false;
  }
  // A job whose handler still runs must not start a second time, whichever
  // path lists it.
  if (runningJobs.contains(id)) return false;
  if (pending.contains(id)) {
    auto since = pendingSince.find(id);
    Time now = base::Now();
    if (since == pendingSince.end() || now - since->second <= kStalePending) return false;
    std::string age = base::FormatDuration(std::chrono::round<std::chrono::seconds>(now - since->second));
    if (source == JobSource::kPull) {
      agentlog::Warn("pullJobs: {} pending>{} — clear and retry", id, age);
    } else {
      agentlog::Warn("job {} pending>{} — clear and retry", id, age);
    }
    pending.erase(id);
    pendingSince.erase(id);
  }
  pending[id] = true;
  pendingSince[id] = base::Now();
  base::Go("job " + id, [this, job] { dispatchJob(job); });
  return true;
}

void App::admitJobs(const std::vector<platform::AgentJob>& jobs, JobSource source) {
  std::lock_guard lk(mu);
  for (const auto& j : jobs) admitJobLocked(j, source);
}

void App::markJobCancelled(const std::string& job_id) {
  if (job_id.empty()) return;
  std::lock_guard lk(mu);
  cancelledJobs[job_id] = true;
  pending.erase(job_id);
}

base::Status App::sendJobUpdate(const platform::Client* c, const std::string& device_token,
                                const std::string& device_id, const std::string& job_id, const std::string& status,
                                const nlohmann::json& result, const std::string& err_text) {
  if (jobReporter) return jobReporter(job_id, status, result, err_text);
  if (!c) return base::Fail("job update: no platform client");
  return c->UpdateJob(device_token, device_id, job_id, status, result, err_text);
}

void App::dispatchJob(const platform::AgentJob& job) {
  std::shared_ptr<platform::Client> c;
  std::string token, device_id;
  bool cancelled = false, updating = false;
  std::optional<jobAckCacheEntry> cached;
  {
    std::lock_guard lk(mu);
    auto it = jobAcks.find(job.ID);
    if (it != jobAcks.end() && base::Now() - it->second.at < kAckLifetime) {
      cached = it->second;
      pending.erase(job.ID);
      pendingSince.erase(job.ID);
    } else {
      cancelled = cancelledJobs.erase(job.ID) > 0;
      if (cancelled) pending.erase(job.ID);
      updating = updateRunning;
    }
    c = client;
    token = cfg.DeviceToken;
    device_id = cfg.DeviceID;
  }
  if (cached) {
    agentlog::Info("job redelivered type={} id={} — re-ACK из кэша", job.JobType, job.ID);
    base::Go("job re-ack " + job.ID, [this, c, token, device_id, id = job.ID, e = *cached] {
      (void)sendJobUpdate(c.get(), token, device_id, id, e.status, e.result, e.errText);
    });
    return;
  }
  if (cancelled) {
    // Kept like a final report, so that a listing after a lost report (or
    // without a client) is answered rather than run.
    rememberJobAck(job.ID, "failed", CancelledResult(), "cancelled");
    if (c) (void)sendJobUpdate(c.get(), token, device_id, job.ID, "failed", CancelledResult(), "cancelled");
    return;
  }
  if (updating && job.JobType != "agent.update") {
    agentlog::Info("job deferred type={} id={} — self-update in progress (will retry)", job.JobType, job.ID);
    std::lock_guard lk(mu);
    pending.erase(job.ID);
    pendingSince.erase(job.ID);
    return;
  }
  runSilentJob(job);
}

void App::runSilentJob(const platform::AgentJob& job) {
  JobContext jc;
  bool cancelled = false;
  {
    std::lock_guard lk(mu);
    cancelled = cancelledJobs.erase(job.ID) > 0;
    if (cancelled) pending.erase(job.ID);
    jc.client = client;
    jc.deviceToken = cfg.DeviceToken;
    jc.deviceID = cfg.DeviceID;
    jc.apiURL = cfg.APIURL;
    jc.rdPassword = cfg.RustDeskPassword;
  }
  if (cancelled) {
    rememberJobAck(job.ID, "failed", CancelledResult(), "cancelled");
    if (jc.client) {
      (void)sendJobUpdate(jc.client.get(), jc.deviceToken, jc.deviceID, job.ID, "failed", CancelledResult(),
                          "cancelled");
    }
    return;
  }
  // The session ended between admission and run: the job stays pending and
  // is admitted again once stale.
  if (!jc.client) return;

  agentlog::Info("job start type={} id={}", job.JobType, job.ID);
  {
    std::lock_guard lk(mu);
    runningJobs[job.ID] = true;
  }
  RunningMark mark{this, job.ID};

  (void)sendJobUpdate(jc.client.get(), jc.deviceToken, jc.deviceID, job.ID, "running", nlohmann::json::object(), "");

  JobOutcome out;
  try {
    out = runJobHandler(job, jc);
  } catch (const std::exception& e) {
    out = JobOutcome{"failed", nlohmann::json::object(), std::string("job handler: ") + e.what(), false};
  }
  if (out.reported) return;
  if (!out.result.is_object()) out.result = nlohmann::json::object();

  if (out.status == "failed") {
    agentlog::Error("job fail type={} err={}", job.JobType, out.errText);
  } else {
    agentlog::Info("job done type={}", job.JobType);
  }
  ackJobDone(jc.client, jc.deviceToken, jc.deviceID, job.ID, out.status, out.result, out.errText);
  std::lock_guard lk(mu);
  pending.erase(job.ID);
  pendingSince.erase(job.ID);
}

void App::ackJobDone(std::shared_ptr<platform::Client> c, const std::string& device_token,
                     const std::string& device_id, const std::string& job_id, const std::string& status,
                     const nlohmann::json& result, const std::string& err_text) {
  nlohmann::json res = result.is_object() ? result : nlohmann::json::object();
  rememberJobAck(job_id, status, res, err_text);
  if (sendJobUpdate(c.get(), device_token, device_id, job_id, status, res, err_text)) return;
  std::vector<Duration> waits;
  {
    std::lock_guard lk(mu);
    waits = jobAckRetryWaits;
  }
  base::Go("job ack retry " + job_id, [this, c, device_token, device_id, job_id, status, res, err_text, waits] {
    for (Duration w : waits) {
      std::this_thread::sleep_for(w);
      if (sendJobUpdate(c.get(), device_token, device_id, job_id, status, res, err_text)) return;
    }
    agentlog::Warn("job {}: финальный ACK ({}) не доставлен — при пере-доставке ответим из кэша", job_id, status);
  });
}

void App::rememberJobAck(const std::string& job_id, const std::string& status, const nlohmann::json& result,
                         const std::string& err_text) {
  std::lock_guard lk(mu);
  Time now = base::Now();
  jobAckCacheEntry e;
  e.status = status;
  e.result = result.is_object() ? result : nlohmann::json::object();
  e.errText = err_text;
  e.at = now;
  jobAcks[job_id] = std::move(e);
  if (jobAcks.size() <= kAckPruneAbove) return;
  std::erase_if(jobAcks, [now](const auto& kv) { return now - kv.second.at > kAckLifetime; });
}

}  // namespace orvid::agent
