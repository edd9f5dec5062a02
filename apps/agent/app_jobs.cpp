// Platform jobs: admission, dispatch, the run frame and the final report with
// its cache and retries.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/clock.h"
#include "internal/base/json_util.h"
#include "internal/base/signal.h"
#include "internal/base/task.h"
#include "internal/base/try_go.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"

namespace orvid::agent {

namespace {

constexpr auto kAckLifetime = std::chrono::hours(24);
constexpr size_t kAckPruneAbove = 300;
// The results a redelivery would get back: bounded in bytes too, as a logs
// job carries half a megabyte twice over and may come every few minutes.
constexpr size_t kAckResultBytes = 8u << 20;
constexpr auto kStalePending = std::chrono::seconds(180);
// Cancellations come from outside, also for jobs never listed: kept like the
// ACK cache's entries, and at most kCancelMax of them (the oldest go first).
constexpr size_t kCancelPruneAbove = 300;
constexpr size_t kCancelMax = 1000;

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

bool App::admitJobLocked(const platform::AgentJob& job, JobSource source, AdmitTally* tally) {
  AdmitTally own;
  AdmitTally& t = tally ? *tally : own;
  const std::string& id = job.ID;
  // A job whose outcome could never be reported is not run either.
  std::string invalid = job.Invalid;
  if (invalid.empty()) {
    if (auto ok = platform::CheckID("job ID", id); !ok) invalid = ok.error().text();
  }
  if (!invalid.empty()) {
    if (t.invalid++ == 0) t.invalidWhy = fmt::format("type={}: {}", base::CutUtf8Prefix(job.JobType, 64), invalid);
    if (!tally) logAdmission(t);
    return false;
  }
  // A job whose handler still runs, that waits for a worker, or whose cached
  // answer is on its way must not start a second time, whichever path lists it.
  if (runningJobs.contains(id) || jobQueued.contains(id) || jobReplaying.contains(id)) return false;
  const Time now = base::MonoNow();
  if (pending.contains(id)) {
    auto since = pendingSince.find(id);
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
  if (jobQueue.size() + jobLongQueue.size() + jobReplayQueue.size() >= jobQueueMax) {
    ++t.full;
    if (!tally) logAdmission(t);
    return false;
  }
  // A finished job listed again is answered from the cache, not run.
  auto ack = jobAcks.find(id);
  if (ack != jobAcks.end() && now - ack->second.at < kAckLifetime) {
    if (!queueJobLocked(job, JobLane::kReplay, t.startErr)) {
      if (!tally) logAdmission(t);
      return false;
    }
    return true;
  }
  if (pendingSince.size() > kAckPruneAbove) {
    // Entries of jobs no longer pending are read by nobody.
    std::erase_if(pendingSince, [this](const auto& kv) { return !pending.contains(kv.first); });
  }
  pending[id] = true;
  pendingSince[id] = now;
  if (!queueJobLocked(job, isLongJobType(job.JobType) ? JobLane::kLong : JobLane::kShort, t.startErr)) {
    if (!tally) logAdmission(t);
    return false;
  }
  return true;
}

bool App::queueJobLocked(const platform::AgentJob& job, JobLane lane, std::string& start_err) {
  auto& queue = lane == JobLane::kLong ? jobLongQueue : lane == JobLane::kReplay ? jobReplayQueue : jobQueue;
  int& workers = lane == JobLane::kLong ? jobLongWorkers : lane == JobLane::kReplay ? jobReplayWorkers : jobWorkers;
  queue.push_back(job);
  jobQueued.insert(job.ID);
  if (workers >= jobWorkerMax) return true;
  ++workers;
  auto st = base::TryGo("job worker", [this, lane] { jobWorker(lane); });
  if (st) return true;
  --workers;
  if (workers > 0) return true;
  // Nobody would ever take them: they stay on the platform for the next listing.
  for (const auto& q : queue) {
    pending.erase(q.ID);
    pendingSince.erase(q.ID);
    jobQueued.erase(q.ID);
  }
  queue.clear();
  start_err = st.error().text();
  return false;
}

void App::logAdmission(const AdmitTally& t) {
  if (t.invalid == 1) {
    agentlog::Info("job skipped {}", t.invalidWhy);
  } else if (t.invalid > 1) {
    agentlog::Info("job skipped {} (and {} more entries skipped in this listing)", t.invalidWhy, t.invalid - 1);
  }
  if (t.full > 0) {
    agentlog::Warn("jobs: {} not admitted — {} already wait for a worker; they stay listed for later", t.full,
                   jobQueueMax);
  }
  if (!t.startErr.empty()) agentlog::Error("jobs: no worker could start ({}); left for the next listing", t.startErr);
}

void App::admitJobsLocked(const std::vector<platform::AgentJob>& jobs, JobSource source) {
  AdmitTally t;
  for (const auto& j : jobs) admitJobLocked(j, source, &t);
  logAdmission(t);
}

void App::admitJobs(const std::vector<platform::AgentJob>& jobs, JobSource source) {
  std::lock_guard lk(mu);
  admitJobsLocked(jobs, source);
}

bool App::isLongJobType(const std::string& type) {
  return type == "rustdesk.install" || type == "rustdesk.refresh_status" || type == "agent.update" ||
         type == "resource.configure";
}

void App::jobWorker(JobLane lane) {
  auto& queue = lane == JobLane::kLong ? jobLongQueue : lane == JobLane::kReplay ? jobReplayQueue : jobQueue;
  int& workers = lane == JobLane::kLong ? jobLongWorkers : lane == JobLane::kReplay ? jobReplayWorkers : jobWorkers;
  for (;;) {
    platform::AgentJob job;
    {
      std::lock_guard lk(mu);
      if (queue.empty()) {
        --workers;
        return;
      }
      job = std::move(queue.front());
      queue.pop_front();
      jobQueued.erase(job.ID);
    }
    try {
      if (lane == JobLane::kReplay) replayJob(job);
      else dispatchJob(job);
    } catch (const std::exception& e) {
      agentlog::Error("job {}: {}", job.ID, e.what());
    } catch (...) {
      agentlog::Error("job {}: unknown exception", job.ID);
    }
  }
}

void App::markJobCancelled(const std::string& job_id) {
  if (job_id.empty()) return;
  // Checked as a listed job's ID: a mark that no job can match is not kept.
  if (auto ok = platform::CheckID("job ID", job_id); !ok) {
    agentlog::Dropped("agent WS: job_cancel ignored", ok.error().text());
    return;
  }
  std::lock_guard lk(mu);
  const Time now = base::MonoNow();
  cancelledJobs[job_id] = now;
  pending.erase(job_id);
  pendingSince.erase(job_id);
  if (cancelledJobs.size() > kCancelPruneAbove) {
    std::erase_if(cancelledJobs, [now](const auto& kv) { return now - kv.second > kAckLifetime; });
  }
  while (cancelledJobs.size() > kCancelMax) {
    cancelledJobs.erase(std::min_element(cancelledJobs.begin(), cancelledJobs.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
}

base::Status App::sendJobUpdate(const platform::Client* c, const std::string& device_token,
                                const std::string& device_id, const std::string& job_id, const std::string& status,
                                const nlohmann::json& result, const std::string& err_text) {
  if (jobReporter) return jobReporter(job_id, status, result, err_text);
  if (!c) return base::Fail("job update: no platform client");
  return c->UpdateJob(device_token, device_id, job_id, status, result, err_text);
}

namespace {

void FillJobContextLocked(App& app, App::JobContext& jc) {
  jc.client = app.client;
  jc.deviceToken = app.cfg.DeviceToken;
  jc.deviceID = app.cfg.DeviceID;
  jc.apiURL = app.cfg.APIURL;
  jc.rdPassword = app.cfg.RustDeskPassword;
}

}  // namespace

// The run decision and the mark "in flight" are one section: a cancellation
// and a listing in between would otherwise admit a second dispatch, and the
// platform would get two final reports that disagree.
void App::dispatchJob(const platform::AgentJob& job) {
  JobContext jc;
  bool cancelled = false, deferred = false, run = false, replay = false;
  std::string replay_err;
  {
    std::lock_guard lk(mu);
    FillJobContextLocked(*this, jc);
    auto it = jobAcks.find(job.ID);
    if (it != jobAcks.end() && base::MonoNow() - it->second.at < kAckLifetime) {
      // Finished since its admission: answered on the replay lane, so that
      // this lane stays free for jobs that run.
      replay = true;
      pending.erase(job.ID);
      pendingSince.erase(job.ID);
      (void)queueJobLocked(job, JobLane::kReplay, replay_err);
    } else if (cancelledJobs.erase(job.ID) > 0) {
      cancelled = true;
      pending.erase(job.ID);
      pendingSince.erase(job.ID);
    } else if (updateRunning && job.JobType != "agent.update") {
      deferred = true;
      pending.erase(job.ID);
      pendingSince.erase(job.ID);
    } else if (jc.client) {
      run = true;
      runningJobs[job.ID] = true;
    }
  }
  if (replay) {
    if (!replay_err.empty()) {
      agentlog::Error("jobs: no worker could start ({}); left for the next listing", replay_err);
    }
    return;
  }
  if (cancelled) {
    // Kept like a final report, so that a listing after a lost report (or
    // without a client) is answered rather than run.
    rememberJobAck(job.ID, "failed", CancelledResult(), "cancelled");
    if (jc.client) {
      (void)sendJobUpdate(jc.client.get(), jc.deviceToken, jc.deviceID, job.ID, "failed", CancelledResult(),
                          "cancelled");
    }
    return;
  }
  if (deferred) {
    agentlog::Info("job deferred type={} id={} — self-update in progress (will retry)", job.JobType, job.ID);
    return;
  }
  // The session ended between admission and run: the job stays pending and
  // is admitted again once stale.
  if (!run) return;
  runJobFrame(job, jc);
}

void App::replayJob(const platform::AgentJob& job) {
  JobContext jc;
  std::optional<jobAckCacheEntry> cached;
  {
    std::lock_guard lk(mu);
    auto it = jobAcks.find(job.ID);
    if (it == jobAcks.end() || base::MonoNow() - it->second.at >= kAckLifetime) {
      // Gone from the cache while queued: the job is admitted to run again.
      admitJobLocked(job, JobSource::kPull);
      return;
    }
    FillJobContextLocked(*this, jc);
    cached = it->second;
    pending.erase(job.ID);
    pendingSince.erase(job.ID);
    jobReplaying.insert(job.ID);
  }
  struct ReplayMark {
    App* app;
    const std::string& id;
    ~ReplayMark() {
      std::lock_guard lk(app->mu);
      app->jobReplaying.erase(id);
    }
  } mark{this, job.ID};
  agentlog::Info("job redelivered type={} id={} — re-ACK из кэша", job.JobType, job.ID);
  // On this worker: a listing of many cached jobs must not start a thread each.
  (void)sendJobUpdate(jc.client.get(), jc.deviceToken, jc.deviceID, job.ID, cached->status, cached->result,
                      cached->errText);
}

void App::runSilentJob(const platform::AgentJob& job) {
  JobContext jc;
  bool cancelled = false;
  {
    std::lock_guard lk(mu);
    FillJobContextLocked(*this, jc);
    cancelled = cancelledJobs.erase(job.ID) > 0;
    if (cancelled) {
      pending.erase(job.ID);
      pendingSince.erase(job.ID);
    } else if (jc.client) {
      runningJobs[job.ID] = true;
    }
  }
  if (cancelled) {
    rememberJobAck(job.ID, "failed", CancelledResult(), "cancelled");
    if (jc.client) {
      (void)sendJobUpdate(jc.client.get(), jc.deviceToken, jc.deviceID, job.ID, "failed", CancelledResult(),
                          "cancelled");
    }
    return;
  }
  if (!jc.client) return;
  runJobFrame(job, jc);
}

void App::runJobFrame(const platform::AgentJob& job, const JobContext& jc) {
  RunningMark mark{this, job.ID};
  agentlog::Info("job start type={} id={}", job.JobType, job.ID);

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
  AckRetry r;
  r.client = std::move(c);
  r.deviceToken = device_token;
  r.deviceID = device_id;
  r.jobID = job_id;
  r.status = status;
  r.result = std::move(res);
  r.errText = err_text;
  queueAckRetry(std::move(r));
}

namespace {
void WarnAckUndelivered(const std::string& job_id, const std::string& status) {
  agentlog::Warn("job {}: финальный ACK ({}) не доставлен — при пере-доставке ответим из кэша", job_id, status);
}
}  // namespace

void App::queueAckRetry(AckRetry r) {
  std::string start_err;
  bool dropped_first = false;
  {
    std::lock_guard lk(mu);
    if (jobAckRetryWaits.empty() || ackRetryStop) {
      // nothing to wait for: warn below
    } else if (ackRetries.size() >= ackRetryMax) {
      dropped_first = ackRetryDropped++ == 0;
      if (!dropped_first) return;
    } else {
      r.due = std::chrono::steady_clock::now() + jobAckRetryWaits.front();
      ackRetries.push_back(std::move(r));
      if (ackRetrierRunning) {
        ackRetryCv.notify_all();
        return;
      }
      ackRetrierRunning = true;
      if (auto st = base::TryGo("job ack retries", [this] { ackRetrier(); }); !st) {
        ackRetrierRunning = false;
        r = std::move(ackRetries.back());
        ackRetries.pop_back();
        start_err = st.error().text();
      } else {
        return;
      }
    }
  }
  if (dropped_first) {
    agentlog::Warn("job {}: final report ({}) not queued for another try — {} reports already wait; "
                   "the cached outcome answers the next listing",
                   r.jobID, r.status, ackRetryMax);
    return;
  }
  if (!start_err.empty()) agentlog::Error("job {}: no retry of the final report ({})", r.jobID, start_err);
  WarnAckUndelivered(r.jobID, r.status);
}

void App::ackRetrier() {
  std::unique_lock lk(mu);
  for (;;) {
    if (ackRetryStop || ackRetries.empty()) {
      int dropped = std::exchange(ackRetryDropped, 0);
      ackRetries.clear();
      ackRetrierRunning = false;
      ackRetryCv.notify_all();
      lk.unlock();
      if (dropped > 1) {
        agentlog::Warn("jobs: {} final reports were not queued for another try (queue full); "
                       "their cached outcomes answer the next listing",
                       dropped);
      }
      return;
    }
    auto next = std::min_element(ackRetries.begin(), ackRetries.end(),
                                 [](const AckRetry& a, const AckRetry& b) { return a.due < b.due; });
    if (auto due = next->due; due > std::chrono::steady_clock::now()) {
      ackRetryCv.wait_until(lk, due);
      continue;
    }
    AckRetry r = std::move(*next);
    ackRetries.erase(next);
    lk.unlock();
    bool sent = static_cast<bool>(
        sendJobUpdate(r.client.get(), r.deviceToken, r.deviceID, r.jobID, r.status, r.result, r.errText));
    lk.lock();
    if (sent) continue;
    if (++r.tries >= jobAckRetryWaits.size()) {
      lk.unlock();
      WarnAckUndelivered(r.jobID, r.status);
      lk.lock();
      continue;
    }
    r.due = std::chrono::steady_clock::now() + jobAckRetryWaits[r.tries];
    ackRetries.push_back(std::move(r));
  }
}

App::AckRetryEnd::~AckRetryEnd() {
  std::unique_lock lk(app->mu);
  app->ackRetryStop = true;
  app->ackRetryCv.notify_all();
  app->ackRetryCv.wait(lk, [this] { return !app->ackRetrierRunning; });
}

void App::rememberJobAck(const std::string& job_id, const std::string& status, const nlohmann::json& result,
                         const std::string& err_text) {
  std::lock_guard lk(mu);
  Time now = base::MonoNow();
  jobAckCacheEntry e;
  e.status = status;
  e.result = result.is_object() ? result : nlohmann::json::object();
  e.errText = err_text;
  e.at = now;
  e.resultBytes = base::DumpJSON(e.result).size();
  jobAcks[job_id] = std::move(e);
  if (jobAcks.size() > kAckPruneAbove) {
    std::erase_if(jobAcks, [now](const auto& kv) { return now - kv.second.at > kAckLifetime; });
  }
  size_t total = 0;
  for (const auto& [id, a] : jobAcks) total += a.resultBytes;
  if (total <= kAckResultBytes) return;
  // Oldest results go first; the entry stays, so a redelivery still gets its
  // final status and error, only without the large result.
  std::vector<jobAckCacheEntry*> by_age;
  for (auto& [id, a] : jobAcks) {
    if (a.resultBytes > 2) by_age.push_back(&a);  // "{}" is already as small as it gets
  }
  std::stable_sort(by_age.begin(), by_age.end(), [](auto* x, auto* y) { return x->at < y->at; });
  for (auto* a : by_age) {
    if (total <= kAckResultBytes) break;
    total -= a->resultBytes;
    a->result = nlohmann::json::object();
    a->resultBytes = 2;
    total += 2;
  }
}

}  // namespace orvid::agent
