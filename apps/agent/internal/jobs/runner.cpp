#include "internal/jobs/runner.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/agentlog/agentlog.h"
#include "internal/base/json_util.h"
#include "internal/base/text.h"
#include "internal/base/try_go.h"
#include "internal/base/utf.h"

namespace orvid::jobs {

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

json CancelledResult() { return json{{"cancelled", true}}; }

size_t LaneIndex(Lane l) { return static_cast<size_t>(l); }

void WarnAckUndelivered(const std::string& job_id, const std::string& status) {
  agentlog::Warn("job {}: финальный ACK ({}) не доставлен — при пере-доставке ответим из кэша", job_id, status);
}

}  // namespace

Outcome Done(json result) { return Outcome{"done", std::move(result), "", nullptr}; }
Outcome Failed(std::string err, json result) { return Outcome{"failed", std::move(result), std::move(err), nullptr}; }

Runner::Runner(Inputs in) : in_(std::move(in)) {}

Runner::~Runner() {
  std::unique_lock lk(mu_);
  // No new work from here on; the jobs still queued stay on the platform for
  // the next process, and the workers' current jobs end before the runner.
  stopping_ = true;
  retryStop_ = true;
  retryCv_.notify_all();
  retryCv_.wait(lk, [this] { return !retrierRunning_ && workers_[0] + workers_[1] + workers_[2] == 0; });
}

void Runner::SetOptions(Options o) {
  std::lock_guard lk(mu_);
  opt_ = std::move(o);
}

Options Runner::options() const {
  std::lock_guard lk(mu_);
  return opt_;
}

const Kind* Runner::kindOf(const std::string& type) const {
  auto it = in_.table.find(type);
  return it == in_.table.end() ? nullptr : &it->second;
}

void Runner::dropPendingLocked(const std::string& id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  it->second.pending = false;
  it->second.since.reset();
  it->second.listed.reset();
  if (it->second.empty()) jobs_.erase(it);
}

void Runner::tidyLocked(const std::string& id) {
  auto it = jobs_.find(id);
  if (it != jobs_.end() && it->second.empty()) jobs_.erase(it);
}

bool Runner::freshFinalLocked(const std::string& id) const {
  auto it = jobs_.find(id);
  return it != jobs_.end() && it->second.final && base::MonoNow() - it->second.final->at < kAckLifetime;
}

bool Runner::AdmitOne(const platform::AgentJob& job, Source source, const Session* listed) {
  std::lock_guard lk(mu_);
  return admitLocked(job, source, nullptr, listed);
}

void Runner::Admit(const std::vector<platform::AgentJob>& jobs, Source source, const Session* listed) {
  std::lock_guard lk(mu_);
  Tally t;
  for (const auto& j : jobs) admitLocked(j, source, &t, listed);
  logAdmission(t);
}

bool Runner::admitLocked(const platform::AgentJob& job, Source source, Tally* tally, const Session* listed) {
  Tally own;
  Tally& t = tally ? *tally : own;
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
  // Ending: the job stays on the platform for the next process.
  if (stopping_) return false;
  auto it = jobs_.find(id);
  // A job whose handler still runs, that waits for a worker, or whose cached
  // answer is on its way must not start a second time, whichever path lists it.
  if (it != jobs_.end() && (it->second.running || it->second.queued || it->second.replaying)) return false;
  const Time now = base::MonoNow();
  if (it != jobs_.end() && it->second.pending) {
    if (!it->second.since || now - *it->second.since <= kStalePending) return false;
    std::string age = base::FormatDuration(std::chrono::round<std::chrono::seconds>(now - *it->second.since));
    if (source == Source::kPull) {
      agentlog::Warn("pullJobs: {} pending>{} — clear and retry", id, age);
    } else {
      agentlog::Warn("job {} pending>{} — clear and retry", id, age);
    }
    dropPendingLocked(id);
  }
  size_t waiting = 0;
  for (const auto& q : queues_) waiting += q.size();
  if (waiting >= opt_.queueMax) {
    ++t.full;
    if (!tally) logAdmission(t);
    return false;
  }
  // A finished job listed again is answered from the cache, not run.
  if (freshFinalLocked(id)) {
    if (!queueLocked(job, Lane::kReplay, t.startErr)) {
      if (!tally) logAdmission(t);
      return false;
    }
    return true;
  }
  State& st = jobs_[id];
  st.pending = true;
  st.since = now;
  if (listed) st.listed = *listed;
  else st.listed.reset();
  const Kind* kind = kindOf(job.JobType);
  if (!queueLocked(job, kind ? kind->lane : Lane::kShort, t.startErr)) {
    if (!tally) logAdmission(t);
    return false;
  }
  return true;
}

bool Runner::queueLocked(const platform::AgentJob& job, Lane lane, std::string& start_err) {
  auto& queue = queues_[LaneIndex(lane)];
  int& workers = workers_[LaneIndex(lane)];
  queue.push_back(job);
  jobs_[job.ID].queued = true;
  if (workers >= opt_.workerMax) return true;
  ++workers;
  auto st = base::TryGo("job worker", [this, lane] { worker(lane); });
  if (st) return true;
  --workers;
  if (workers > 0) return true;
  // Nobody would ever take them: they stay on the platform for the next listing.
  for (const auto& q : queue) {
    auto it = jobs_.find(q.ID);
    if (it == jobs_.end()) continue;
    it->second.queued = false;
    dropPendingLocked(q.ID);
    tidyLocked(q.ID);
  }
  queue.clear();
  start_err = st.error().text();
  return false;
}

void Runner::logAdmission(const Tally& t) {
  if (t.invalid == 1) {
    agentlog::Info("job skipped {}", t.invalidWhy);
  } else if (t.invalid > 1) {
    agentlog::Info("job skipped {} (and {} more entries skipped in this listing)", t.invalidWhy, t.invalid - 1);
  }
  if (t.full > 0) {
    agentlog::Warn("jobs: {} not admitted — {} already wait for a worker; they stay listed for later", t.full,
                   opt_.queueMax);
  }
  if (!t.startErr.empty()) agentlog::Error("jobs: no worker could start ({}); left for the next listing", t.startErr);
}

void Runner::worker(Lane lane) {
  auto& queue = queues_[LaneIndex(lane)];
  int& workers = workers_[LaneIndex(lane)];
  for (;;) {
    platform::AgentJob job;
    {
      std::lock_guard lk(mu_);
      if (queue.empty() || stopping_) {
        --workers;
        retryCv_.notify_all();  // the destructor waits for the last one
        return;
      }
      job = std::move(queue.front());
      queue.pop_front();
      if (auto it = jobs_.find(job.ID); it != jobs_.end()) {
        it->second.queued = false;
        tidyLocked(job.ID);
      }
    }
    try {
      if (lane == Lane::kReplay) replay(job);
      else Dispatch(job);
    } catch (const std::exception& e) {
      agentlog::Error("job {}: {}", job.ID, e.what());
    } catch (...) {
      agentlog::Error("job {}: unknown exception", job.ID);
    }
  }
}

void Runner::MarkCancelled(const std::string& job_id) {
  if (job_id.empty()) return;
  // Checked as a listed job's ID: a mark that no job can match is not kept.
  if (auto ok = platform::CheckID("job ID", job_id); !ok) {
    agentlog::Dropped("agent WS: job_cancel ignored", ok.error().text());
    return;
  }
  std::lock_guard lk(mu_);
  const Time now = base::MonoNow();
  State& st = jobs_[job_id];
  st.cancelledAt = now;
  st.pending = false;
  st.since.reset();
  size_t marks = 0;
  for (const auto& [id, s] : jobs_) marks += s.cancelledAt.has_value();
  if (marks > kCancelPruneAbove) {
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->second.cancelledAt && now - *it->second.cancelledAt > kAckLifetime) {
        it->second.cancelledAt.reset();
        --marks;
      }
      it = it->second.empty() ? jobs_.erase(it) : std::next(it);
    }
  }
  while (marks > kCancelMax) {
    auto oldest = jobs_.end();
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if (it->second.cancelledAt && (oldest == jobs_.end() || *it->second.cancelledAt < *oldest->second.cancelledAt))
        oldest = it;
    }
    oldest->second.cancelledAt.reset();
    --marks;
    if (oldest->second.empty()) jobs_.erase(oldest);
  }
}

base::Status Runner::send(const Session& s, const std::string& id, const std::string& status, const json& result,
                          const std::string& err) {
  return in_.report(s, id, status, result, err);
}

void Runner::refuseCancelled(const platform::AgentJob& job, const Session& s) {
  // Kept like a final report, so that a listing after a lost report (or
  // without a client) is answered rather than run.
  Keep(job.ID, "failed", CancelledResult(), "cancelled");
  if (s.client) (void)send(s, job.ID, "failed", CancelledResult(), "cancelled");
}

// The run decision and the mark "in flight" are one section: a cancellation
// and a listing in between would otherwise admit a second dispatch, and the
// platform would get two final reports that disagree.
void Runner::Dispatch(const platform::AgentJob& job) {
  // The listing's binding, not the current one: after a re-pairing a job
  // listed under the old binding still reports under it.
  std::optional<Session> listed;
  {
    std::lock_guard lk(mu_);
    if (auto it = jobs_.find(job.ID); it != jobs_.end()) listed = it->second.listed;
  }
  const Session s = listed ? *listed : in_.session();
  const Kind* kind = kindOf(job.JobType);
  const bool held = !(kind && kind->runsWhileHeld) && in_.held && in_.held();
  bool cancelled = false, deferred = false, run = false, replay = false;
  std::string replay_err;
  {
    std::lock_guard lk(mu_);
    if (freshFinalLocked(job.ID)) {
      // Finished since its admission: answered on the replay lane, so that
      // this lane stays free for jobs that run.
      replay = true;
      dropPendingLocked(job.ID);
      (void)queueLocked(job, Lane::kReplay, replay_err);
    } else if (auto it = jobs_.find(job.ID); it != jobs_.end() && it->second.cancelledAt) {
      cancelled = true;
      it->second.cancelledAt.reset();
      dropPendingLocked(job.ID);
    } else if (held) {
      deferred = true;
      dropPendingLocked(job.ID);
    } else if (s.client) {
      run = true;
      jobs_[job.ID].running = true;
    }
  }
  if (replay) {
    if (!replay_err.empty()) {
      agentlog::Error("jobs: no worker could start ({}); left for the next listing", replay_err);
    }
    return;
  }
  if (cancelled) return refuseCancelled(job, s);
  if (deferred) {
    agentlog::Info("job deferred type={} id={} — self-update in progress (will retry)", job.JobType, job.ID);
    return;
  }
  // The session ended between admission and run: the job stays pending and
  // is admitted again once stale.
  if (!run) return;
  frame(job, s);
}

void Runner::replay(const platform::AgentJob& job) {
  const Session s = in_.session();
  CachedFinal cached;
  {
    std::lock_guard lk(mu_);
    if (!freshFinalLocked(job.ID)) {
      // Gone from the cache while queued: the job is admitted to run again.
      admitLocked(job, Source::kPull, nullptr, nullptr);
      return;
    }
    State& st = jobs_[job.ID];
    cached = *st.final;
    st.pending = false;
    st.since.reset();
    st.replaying = true;
  }
  struct ReplayMark {
    Runner* r;
    const std::string& id;
    ~ReplayMark() {
      std::lock_guard lk(r->mu_);
      if (auto it = r->jobs_.find(id); it != r->jobs_.end()) it->second.replaying = false;
      r->tidyLocked(id);
    }
  } mark{this, job.ID};
  agentlog::Info("job redelivered type={} id={} — re-ACK из кэша", job.JobType, job.ID);
  // On this worker: a listing of many cached jobs must not start a thread each.
  if (send(s, job.ID, cached.status, cached.result, cached.errText)) takenRestored(job.ID);
}

void Runner::takenRestored(const std::string& job_id) {
  {
    std::lock_guard lk(mu_);
    if (!restored_.erase(job_id)) return;
  }
  if (in_.storeExitReport) in_.storeExitReport(job_id, nullptr);
}

void Runner::Restore(const std::string& job_id, CachedFinal final) {
  std::lock_guard lk(mu_);
  final.at = base::MonoNow();
  if (final.resultBytes == 0) final.resultBytes = base::DumpJSON(final.result).size();
  jobs_[job_id].final = std::move(final);
  restored_.insert(job_id);
}

void Runner::SendRestored() {
  std::vector<std::pair<std::string, CachedFinal>> todo;
  {
    std::lock_guard lk(mu_);
    for (const auto& id : restored_) {
      if (auto it = jobs_.find(id); it != jobs_.end() && it->second.final) todo.emplace_back(id, *it->second.final);
    }
  }
  if (todo.empty()) return;
  const Session s = in_.session();
  if (!s.client) return;
  for (const auto& [id, f] : todo) {
    auto st = send(s, id, f.status, f.result, f.errText);
    if (!st) {
      agentlog::Warn("job {}: final report of the last run ({}) not taken yet: {}", id, f.status, st.error().text());
      continue;
    }
    agentlog::Info("job {}: final report of the last run ({}) sent", id, f.status);
    takenRestored(id);
  }
}

void Runner::RunNow(const platform::AgentJob& job) {
  const Session s = in_.session();
  bool cancelled = false;
  {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(job.ID);
    cancelled = it != jobs_.end() && it->second.cancelledAt;
    if (cancelled) {
      it->second.cancelledAt.reset();
      dropPendingLocked(job.ID);
    } else if (s.client) {
      jobs_[job.ID].running = true;
    }
  }
  if (cancelled) return refuseCancelled(job, s);
  if (!s.client) return;
  frame(job, s);
}

void Runner::frame(const platform::AgentJob& job, const Session& s) {
  // Clears the mark on every way out of the frame.
  struct RunningMark {
    Runner* r;
    const std::string& id;
    ~RunningMark() {
      std::lock_guard lk(r->mu_);
      if (auto it = r->jobs_.find(id); it != r->jobs_.end()) it->second.running = false;
      r->tidyLocked(id);
    }
  } mark{this, job.ID};
  agentlog::Info("job start type={} id={}", job.JobType, job.ID);

  (void)send(s, job.ID, "running", json::object(), "");

  Outcome out;
  try {
    const Kind* kind = kindOf(job.JobType);
    if (!kind || !kind->handler) {
      out = Failed("unknown silent job");
    } else {
      Call call{job, s, [&](const json& progress) { (void)send(s, job.ID, "running", progress, ""); }};
      out = kind->handler(call);
    }
  } catch (const std::exception& e) {
    out = Failed(std::string("job handler: ") + e.what());
  }
  if (!out.result.is_object()) out.result = json::object();
  if (out.thenExit) return finishBeforeExit(job, s, out);

  if (out.status == "failed") {
    agentlog::Error("job fail type={} err={}", job.JobType, out.errText);
  } else {
    agentlog::Info("job done type={}", job.JobType);
  }
  Finish(s, job.ID, out.status, out.result, out.errText);
  std::lock_guard lk(mu_);
  dropPendingLocked(job.ID);
}

void Runner::finishBeforeExit(const platform::AgentJob& job, const Session& s, Outcome& out) {
  // Kept first: a listing before the process is gone is answered, not run
  // again; and on disk, so that the next process answers it too if every
  // try below fails.
  Keep(job.ID, out.status, out.result, out.errText);
  if (in_.storeExitReport) {
    std::optional<CachedFinal> kept;
    {
      std::lock_guard lk(mu_);
      if (auto it = jobs_.find(job.ID); it != jobs_.end()) kept = it->second.final;
    }
    if (kept) in_.storeExitReport(job.ID, &*kept);
  }
  const std::vector<Duration> waits = options().exitReportWaits;
  for (size_t n = 0;; ++n) {
    auto st = send(s, job.ID, out.status, out.result, out.errText);
    if (st) {
      if (in_.storeExitReport) in_.storeExitReport(job.ID, nullptr);
      break;
    }
    agentlog::Warn("{} {} ACK attempt {}: {}", job.JobType, out.status, n + 1, st.error().text());
    if (n >= waits.size()) break;
    std::this_thread::sleep_for(waits[n]);
    if (n + 1 == waits.size()) break;
  }
  {
    std::lock_guard lk(mu_);
    dropPendingLocked(job.ID);
  }
  out.thenExit();
}

void Runner::Finish(const Session& s, const std::string& job_id, const std::string& status, const json& result,
                    const std::string& err_text) {
  json res = result.is_object() ? result : json::object();
  Keep(job_id, status, res, err_text);
  if (send(s, job_id, status, res, err_text)) return;
  Retry r;
  r.session = s;
  r.jobID = job_id;
  r.status = status;
  r.result = std::move(res);
  r.errText = err_text;
  queueRetry(std::move(r));
}

void Runner::queueRetry(Retry r) {
  std::string start_err;
  bool dropped_first = false;
  size_t max = 0;
  {
    std::lock_guard lk(mu_);
    max = opt_.ackRetryMax;
    if (opt_.ackRetryWaits.empty() || retryStop_) {
      // nothing to wait for: warn below
    } else if (retries_.size() >= opt_.ackRetryMax) {
      dropped_first = retryDropped_++ == 0;
      if (!dropped_first) return;
    } else {
      r.due = std::chrono::steady_clock::now() + opt_.ackRetryWaits.front();
      retries_.push_back(std::move(r));
      if (retrierRunning_) {
        retryCv_.notify_all();
        return;
      }
      retrierRunning_ = true;
      if (auto st = base::TryGo("job ack retries", [this] { retrier(); }); !st) {
        retrierRunning_ = false;
        r = std::move(retries_.back());
        retries_.pop_back();
        start_err = st.error().text();
      } else {
        return;
      }
    }
  }
  if (dropped_first) {
    agentlog::Warn("job {}: final report ({}) not queued for another try — {} reports already wait; "
                   "the cached outcome answers the next listing",
                   r.jobID, r.status, max);
    return;
  }
  if (!start_err.empty()) agentlog::Error("job {}: no retry of the final report ({})", r.jobID, start_err);
  WarnAckUndelivered(r.jobID, r.status);
}

void Runner::retrier() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (retryStop_ || retries_.empty()) {
      int dropped = std::exchange(retryDropped_, 0);
      retries_.clear();
      retrierRunning_ = false;
      retryCv_.notify_all();
      lk.unlock();
      if (dropped > 1) {
        agentlog::Warn("jobs: {} final reports were not queued for another try (queue full); "
                       "their cached outcomes answer the next listing",
                       dropped);
      }
      return;
    }
    auto next = std::min_element(retries_.begin(), retries_.end(),
                                 [](const Retry& a, const Retry& b) { return a.due < b.due; });
    if (auto due = next->due; due > std::chrono::steady_clock::now()) {
      retryCv_.wait_until(lk, due);
      continue;
    }
    Retry r = std::move(*next);
    retries_.erase(next);
    lk.unlock();
    bool sent = static_cast<bool>(send(r.session, r.jobID, r.status, r.result, r.errText));
    lk.lock();
    if (sent) continue;
    if (++r.tries >= opt_.ackRetryWaits.size()) {
      lk.unlock();
      WarnAckUndelivered(r.jobID, r.status);
      lk.lock();
      continue;
    }
    r.due = std::chrono::steady_clock::now() + opt_.ackRetryWaits[r.tries];
    retries_.push_back(std::move(r));
  }
}

void Runner::Keep(const std::string& job_id, const std::string& status, const json& result,
                  const std::string& err_text) {
  std::lock_guard lk(mu_);
  Time now = base::MonoNow();
  CachedFinal e;
  e.status = status;
  e.result = result.is_object() ? result : json::object();
  e.errText = err_text;
  e.at = now;
  e.resultBytes = base::DumpJSON(e.result).size();
  jobs_[job_id].final = std::move(e);
  size_t finals = 0;
  for (const auto& [id, s] : jobs_) finals += s.final.has_value();
  if (finals > kAckPruneAbove) {
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->second.final && now - it->second.final->at > kAckLifetime) it->second.final.reset();
      it = it->second.empty() ? jobs_.erase(it) : std::next(it);
    }
  }
  size_t total = 0;
  for (const auto& [id, s] : jobs_) {
    if (s.final) total += s.final->resultBytes;
  }
  if (total <= kAckResultBytes) return;
  // Oldest results go first; the entry stays, so a redelivery still gets its
  // final status and error, only without the large result.
  std::vector<CachedFinal*> by_age;
  for (auto& [id, s] : jobs_) {
    if (s.final && s.final->resultBytes > 2) by_age.push_back(&*s.final);  // "{}" is already as small as it gets
  }
  std::stable_sort(by_age.begin(), by_age.end(), [](auto* x, auto* y) { return x->at < y->at; });
  for (auto* a : by_age) {
    if (total <= kAckResultBytes) break;
    total -= a->resultBytes;
    a->result = json::object();
    a->resultBytes = 2;
    total += 2;
  }
}

View Runner::Look(const std::string& job_id) const {
  std::lock_guard lk(mu_);
  View v;
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return v;
  const State& s = it->second;
  v.pending = s.pending;
  v.queued = s.queued;
  v.running = s.running;
  v.replaying = s.replaying;
  v.cancelled = s.cancelledAt.has_value();
  v.final = s.final;
  return v;
}

Counts Runner::Count() const {
  std::lock_guard lk(mu_);
  Counts c;
  for (size_t i = 0; i < 3; ++i) {
    c.workers[i] = workers_[i];
    c.queued[i] = queues_[i].size();
  }
  for (const auto& [id, s] : jobs_) {
    c.pending += s.pending;
    c.admissionTimes += s.since.has_value();
    c.cancelled += s.cancelledAt.has_value();
    c.finals += s.final.has_value();
    c.replaying += s.replaying;
  }
  c.retries = retries_.size();
  return c;
}

#ifdef ORVID_TEST_BUILD
void Runner::SeedForTesting(const std::string& job_id, bool pending, std::optional<Time> since, bool running) {
  std::lock_guard lk(mu_);
  State& s = jobs_[job_id];
  s.pending = pending;
  s.since = since;
  s.running = running;
  s.cancelledAt.reset();
  tidyLocked(job_id);
}
#endif

}  // namespace orvid::jobs
