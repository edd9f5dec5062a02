// The lifecycle of the platform's jobs: admission of listed jobs, the worker
// lanes, one state per job, the final reports with their cache and retries.
//
// The runner has its own lock and reaches nothing but its inputs: the
// session of the binding, the reporter and the table of job types. It never
// calls an input while it holds its lock, so a caller may hold a lock of its
// own (the App's mu) around Admit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/platform/client.h"
#include "internal/platform/session.h"

namespace orvid::jobs {

using Time = base::MonoTime;
using Duration = base::Duration;
using json = nlohmann::json;

// The binding a job was listed under: every report of that job goes with
// it, whatever binding is current by then.
using Session = platform::Binding;

// A handler's final report.
struct Outcome {
  std::string status = "done";  // "done" or "failed", as the platform takes them
  json result = json::object();
  std::string errText;
  // Set when the process ends after this job (a quit, an applied update, a
  // removal): the report is kept and sent first, checked and tried again a
  // few times, and then this runs.
  std::function<void()> thenExit;
};
Outcome Done(json result = json::object());
Outcome Failed(std::string err, json result = json::object());

// What a handler gets: its job, the session, and a "running" report with
// a progress result.
struct Call {
  const platform::AgentJob& job;
  const Session& session;
  std::function<void(const json& progress)> running;
};
using Handler = std::function<Outcome(const Call&)>;

// Jobs that may take minutes have a lane of their own, so they never hold up
// a quit or any other short job; answers from the ACK cache too, as each is
// a network call that may take as long as the HTTP client waits.
enum class Lane { kShort, kLong, kReplay };

struct Kind {
  Lane lane = Lane::kShort;
  Handler handler;
  bool runsWhileHeld = false;  // runs while the hold is on (the update itself)
};
// job type -> kind; a type not listed fails with "unknown silent job".
using Table = std::map<std::string, Kind>;

// Where a listed job came from; the stale-pending warning names it.
enum class Source { kHeartbeat, kPull };

using Reporter = std::function<base::Status(const Session&, const std::string& job_id, const std::string& status,
                                            const json& result, const std::string& err_text)>;

// The last final report of a finished job, kept to answer a redelivery.
struct CachedFinal {
  std::string status;
  json result = json::object();
  std::string errText;
  Time at{};
  size_t resultBytes = 0;  // the result's size as sent; 2 once dropped for room
};

struct Inputs {
  Table table;
  std::function<Session()> session;  // the binding now
  Reporter report;
  // True while the agent replaces itself: other jobs are left for a later listing.
  std::function<bool()> held;
  // The final report of a job the process ends after lives on disk until
  // the platform took it: stored before its first send (a report), dropped
  // once sent (nullptr). Empty: kept in memory only.
  std::function<void(const std::string& job_id, const CachedFinal* final)> storeExitReport;
};

// Limits and waits; tests shorten them.
struct Options {
  int workerMax = 4;  // per lane
  // A listing that finds this many jobs waiting leaves the rest on the
  // platform for a later listing.
  size_t queueMax = 256;
  std::vector<Duration> ackRetryWaits = {std::chrono::seconds(3), std::chrono::seconds(15),
                                         std::chrono::seconds(60)};
  // Final reports whose send failed wait for their next try in one queue
  // worked off by one task; at most this many wait.
  size_t ackRetryMax = 64;
  // The waits after each failed try of a final report the process ends after.
  std::vector<Duration> exitReportWaits = {std::chrono::milliseconds(400), std::chrono::milliseconds(800),
                                           std::chrono::milliseconds(1200), std::chrono::milliseconds(1600)};
};

// One job's state as the runner holds it.
struct View {
  bool pending = false;    // admitted, no final report yet
  bool queued = false;     // waits for a worker
  bool running = false;    // its handler runs
  bool replaying = false;  // its cached answer is being sent
  bool cancelled = false;  // a cancellation waits for its dispatch
  std::optional<CachedFinal> final;
};

struct Counts {
  int workers[3] = {0, 0, 0};  // by lane
  size_t queued[3] = {0, 0, 0};
  size_t pending = 0, admissionTimes = 0, cancelled = 0, finals = 0, replaying = 0, retries = 0;
};

class Runner {
 public:
  explicit Runner(Inputs in);
  // Ends the retrier and the workers (each after its current job) and waits
  // for them; refuses new work meanwhile.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  void SetOptions(Options o);
  Options options() const;

  // Admits each listed job in order: skips an invalid entry and a job that
  // is queued, running or pending for at most 180 s, else marks it pending
  // and queues it for a worker; a finished one is answered from the cache.
  // listed: the binding the listing came with (none: the current one).
  void Admit(const std::vector<platform::AgentJob>& jobs, Source source, const Session* listed = nullptr);
  // One job; true when admitted.
  bool AdmitOne(const platform::AgentJob& job, Source source, const Session* listed = nullptr);
  // A job_cancel event: marks the ID cancelled and drops it from pending.
  void MarkCancelled(const std::string& job_id);
  // Runs (or answers, defers, refuses as cancelled) an admitted job on the
  // calling thread, as a worker does.
  void Dispatch(const platform::AgentJob& job);
  // The run frame alone (no cache, no deferral).
  void RunNow(const platform::AgentJob& job);
  // Keeps a final report, sends it once and retries in the background.
  void Finish(const Session& s, const std::string& job_id, const std::string& status, const json& result,
              const std::string& err_text);
  // A final report an earlier process stored and the platform has not taken
  // yet: it answers a redelivery, and SendRestored sends it.
  void Restore(const std::string& job_id, CachedFinal final);
  // Sends the restored reports not yet taken (before any listing is worked
  // off); each one taken is dropped from the store.
  void SendRestored();
  // Keeps a final report in the cache.
  void Keep(const std::string& job_id, const std::string& status, const json& result, const std::string& err_text);

  View Look(const std::string& job_id) const;
  Counts Count() const;
#ifdef ORVID_TEST_BUILD
  // Puts a job into a state a listing could have left (pending since,
  // running); a cancellation mark goes.
  void SeedForTesting(const std::string& job_id, bool pending, std::optional<Time> since, bool running);
#endif

 private:
  struct State {
    bool pending = false;
    std::optional<Time> since;  // when it was admitted
    bool queued = false, running = false, replaying = false;
    std::optional<Time> cancelledAt;
    std::optional<CachedFinal> final;
    std::optional<Session> listed;  // the binding of the listing that admitted it
    bool empty() const { return !pending && !queued && !running && !replaying && !cancelledAt && !final; }
  };
  struct Tally {
    int invalid = 0, full = 0;
    std::string invalidWhy;  // the first invalid entry's reason
    std::string startErr;    // why no worker could start
  };
  struct Retry {
    Session session;
    std::string jobID, status, errText;
    json result;
    size_t tries = 0;
    std::chrono::steady_clock::time_point due;
  };

  const Kind* kindOf(const std::string& type) const;
  bool admitLocked(const platform::AgentJob& job, Source source, Tally* tally, const Session* listed);
  void logAdmission(const Tally& t);
  bool queueLocked(const platform::AgentJob& job, Lane lane, std::string& start_err);
  void dropPendingLocked(const std::string& id);
  void tidyLocked(const std::string& id);
  bool freshFinalLocked(const std::string& id) const;
  void worker(Lane lane);
  void replay(const platform::AgentJob& job);
  void takenRestored(const std::string& job_id);
  void frame(const platform::AgentJob& job, const Session& s);
  void finishBeforeExit(const platform::AgentJob& job, const Session& s, Outcome& out);
  void refuseCancelled(const platform::AgentJob& job, const Session& s);
  base::Status send(const Session& s, const std::string& id, const std::string& status, const json& result,
                    const std::string& err);
  void queueRetry(Retry r);
  void retrier();

  const Inputs in_;
  mutable std::mutex mu_;
  Options opt_;
  std::map<std::string, State> jobs_;
  // Admitted jobs wait here in admission order for one of at most
  // opt_.workerMax workers of their lane.
  std::deque<platform::AgentJob> queues_[3];
  int workers_[3] = {0, 0, 0};
  std::vector<Retry> retries_;
  std::set<std::string> restored_;  // restored final reports the platform has not taken
  int retryDropped_ = 0;  // reports not queued since the queue was last empty
  bool retrierRunning_ = false, retryStop_ = false;
  bool stopping_ = false;  // the destructor runs: nothing new is queued
  std::condition_variable retryCv_;  // with mu_: a new entry, the stop, the retrier's or a worker's end
};

}  // namespace orvid::jobs
