#include <algorithm>
#include <map>
#include <set>
#include <future>

#include "app_jobs_test_fixture.h"
#include "internal/base/json_util.h"
#include "internal/base/task.h"
#include "internal/base/try_go.h"

namespace orvid::agent::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

std::vector<std::string> Statuses(const std::vector<Report>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.status);
  return out;
}

TEST_F(JobsTest, AdmissionTable) {
  enum class Setup { kNew, kPendingFresh, kPendingStale, kPendingNoSince, kRunningStale, kCachedAcked, kCancelled };
  struct Case {
    const char* name;
    Setup setup;
    App::JobSource source;
    bool admitted;
    std::vector<std::string> reports;  // statuses sent for the job
  };
  const auto hb = App::JobSource::kHeartbeat, pull = App::JobSource::kPull;
  const std::vector<Case> cases = {
      {"new", Setup::kNew, hb, true, {"running", "failed"}},
      {"pending 10s", Setup::kPendingFresh, pull, false, {}},
      {"pending 200s, heartbeat", Setup::kPendingStale, hb, true, {"running", "failed"}},
      {"pending 200s, pull", Setup::kPendingStale, pull, true, {"running", "failed"}},
      {"pending without time", Setup::kPendingNoSince, hb, false, {}},
      // A handler that still runs after 180 s is not started twice, by either path.
      {"running, heartbeat", Setup::kRunningStale, hb, false, {}},
      {"running, pull", Setup::kRunningStale, pull, false, {}},
      {"cached ack", Setup::kCachedAcked, hb, true, {"done"}},
      {"cancelled", Setup::kCancelled, pull, true, {"failed"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "job-" + std::to_string(++n);
    {
      std::lock_guard lk(app_->mu);
      switch (c.setup) {
        case Setup::kNew: break;
        case Setup::kPendingFresh:
          app_->pending[id] = true;
          app_->pendingSince[id] = base::MonoNow() - 10s;
          break;
        case Setup::kPendingStale:
          app_->pending[id] = true;
          app_->pendingSince[id] = base::MonoNow() - 200s;
          break;
        case Setup::kPendingNoSince: app_->pending[id] = true; break;
        case Setup::kRunningStale:
          app_->pending[id] = true;
          app_->pendingSince[id] = base::MonoNow() - 200s;
          app_->runningJobs[id] = true;
          break;
        case Setup::kCachedAcked: break;
        case Setup::kCancelled: app_->cancelledJobs[id] = base::MonoNow(); break;
      }
    }
    if (c.setup == Setup::kCachedAcked) app_->rememberJobAck(id, "done", json{{"k", 1}}, "");
    size_t before = Reports().size();
    bool admitted;
    {
      std::lock_guard lk(app_->mu);
      admitted = app_->admitJobLocked(Job(id), c.source);
    }
    EXPECT_EQ(admitted, c.admitted);
    WaitTasks();
    auto all = Reports();
    std::vector<Report> mine(all.begin() + before, all.end());
    EXPECT_EQ(Statuses(mine), c.reports);
    std::lock_guard lk(app_->mu);
    if (c.admitted) {
      EXPECT_FALSE(app_->pending.contains(id));
      EXPECT_FALSE(app_->runningJobs.contains(id));
    }
  }
  for (const char* bad : {"", "../x", "a/b"}) {
    std::lock_guard lk(app_->mu);
    EXPECT_FALSE(app_->admitJobLocked(Job(bad, "agent.quit"), hb)) << bad;
    EXPECT_FALSE(app_->pending.contains(bad));
  }
  auto log = Log();
  EXPECT_NE(log.find("job job-3 pending>3m20s — clear and retry"), std::string::npos);
  EXPECT_NE(log.find("pullJobs: job-4 pending>3m20s — clear and retry"), std::string::npos);
}

TEST_F(JobsTest, RedeliveryFromCacheUntil24h) {
  app_->runSilentJob(Job("j1"));
  WaitTasks();
  ASSERT_EQ(Statuses(Reports()), (std::vector<std::string>{"running", "failed"}));
  EXPECT_EQ(Reports()[1].err, "unknown silent job");

  clock_.Advance(23h);
  app_->admitJobs({Job("j1")}, App::JobSource::kHeartbeat);
  WaitTasks();
  auto rs = Reports();
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[2].status, "failed");
  EXPECT_EQ(rs[2].err, "unknown silent job");
  EXPECT_NE(Log().find("job redelivered type=test.noop id=j1 — re-ACK из кэша"), std::string::npos);

  clock_.Advance(2h);  // 25 h after the report: it runs again
  app_->admitJobs({Job("j1")}, App::JobSource::kPull);
  WaitTasks();
  EXPECT_EQ(Statuses(Reports()), (std::vector<std::string>{"running", "failed", "failed", "running", "failed"}));
}

TEST_F(JobsTest, CachePrunedOnlyAbove300) {
  auto fill = [&](int n, std::string prefix) {
    for (int i = 0; i < n; ++i) app_->rememberJobAck(prefix + std::to_string(i), "done", nullptr, "");
  };
  fill(299, "old");
  clock_.Advance(25h);
  fill(1, "new");  // 300 entries, however old: nothing pruned
  EXPECT_EQ(app_->jobAcks.size(), 300u);
  EXPECT_TRUE(app_->jobAcks["new0"].result.is_object());  // null result stored as {}
  fill(1, "more");  // 301: the old ones go
  EXPECT_EQ(app_->jobAcks.size(), 2u);
  fill(299, "x");  // 301 entries, none old: all stay
  EXPECT_EQ(app_->jobAcks.size(), 301u);
}

TEST_F(JobsTest, CacheBoundedInBytesKeepsEveryFinalStatus) {
  // Twelve logs-sized results: past 8 MiB the oldest results go, not the entries.
  const std::string big(1u << 20, 'x');
  for (int i = 0; i < 12; ++i) {
    app_->rememberJobAck("log" + std::to_string(i), i % 2 ? "done" : "failed", {{"log", big}}, "e" + std::to_string(i));
    clock_.Advance(1s);
  }
  size_t total = 0, kept = 0;
  for (const auto& [id, e] : app_->jobAcks) {
    total += base::DumpJSON(e.result).size();
    if (e.result.contains("log")) ++kept;
  }
  EXPECT_LE(total, 8u << 20);
  EXPECT_EQ(kept, 7u);
  ASSERT_EQ(app_->jobAcks.size(), 12u);
  EXPECT_FALSE(app_->jobAcks["log0"].result.contains("log"));
  EXPECT_EQ(app_->jobAcks["log0"].status, "failed");
  EXPECT_EQ(app_->jobAcks["log0"].errText, "e0");
  EXPECT_TRUE(app_->jobAcks["log11"].result.contains("log"));

  // A redelivery of an entry whose result went for room is still answered
  // from the cache with its final status and error.
  app_->admitJobs({Job("log0")}, App::JobSource::kPull);
  WaitTasks();
  auto rs = Reports();
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().status, "failed");
  EXPECT_EQ(rs.back().err, "e0");
}

TEST_F(JobsTest, FinalReportRetriedAndAnsweredFromCacheMeanwhile) {
  // Fails the first send and the retries: four sends, then a warning.
  FailFinals(4);
  app_->runSilentJob(Job("r1"));
  WaitTasks();
  EXPECT_EQ(Statuses(Reports()), (std::vector<std::string>{"running", "failed", "failed", "failed", "failed"}));
  EXPECT_NE(Log().find("job r1: финальный ACK (failed) не доставлен — при пере-доставке ответим из кэша"),
            std::string::npos);
  // The platform lists it again: the cached outcome goes out, nothing runs.
  app_->admitJobs({Job("r1")}, App::JobSource::kPull);
  WaitTasks();
  EXPECT_EQ(Reports().size(), 6u);
  EXPECT_EQ(Reports().back().status, "failed");

  // A retry that succeeds stops the retries.
  reports_.clear();
  FailFinals(2);
  app_->runSilentJob(Job("r2"));
  WaitTasks();
  EXPECT_EQ(Statuses(Reports()), (std::vector<std::string>{"running", "failed", "failed", "failed"}));
}

TEST_F(JobsTest, FailedFinalReportsShareOneRetrierWithABoundedQueue) {
  app_->jobAckRetryWaits = {100ms, 5ms};
  app_->ackRetryMax = 5;
  FailFinals(8);  // the first send of each of eight reports
  for (int i = 0; i < 8; ++i) {
    app_->ackJobDone(app_->client, "tok-1", "dev-1", "q" + std::to_string(i), "done", json::object(), "");
  }
  auto names = base::RunningTaskNames();
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.starts_with("job ack retr"); }),
            1)
      << "one retrier, not a thread per report";
  {
    std::lock_guard lk(app_->mu);
    EXPECT_EQ(app_->ackRetries.size(), 5u);
  }
  WaitTasks();
  auto rs = Reports();
  ASSERT_EQ(rs.size(), 13u);  // eight failed sends, then the five queued ones again
  std::vector<std::string> retried;
  for (size_t i = 8; i < rs.size(); ++i) retried.push_back(rs[i].id);
  EXPECT_EQ(retried, (std::vector<std::string>{"q0", "q1", "q2", "q3", "q4"}));
  std::string log = Log();
  EXPECT_NE(log.find("job q5: final report (done) not queued for another try"), std::string::npos) << log;
  EXPECT_EQ(log.find("job q6: final report"), std::string::npos) << "a full queue is logged once";
  EXPECT_NE(log.find("jobs: 3 final reports were not queued"), std::string::npos) << log;
  // The dropped ones still answer a redelivery from the cache.
  app_->admitJobs({Job("q7")}, App::JobSource::kPull);
  WaitTasks();
  EXPECT_EQ(Reports().back().id, "q7");
  EXPECT_EQ(Reports().back().status, "done");
}

TEST_F(JobsTest, RetrierEndsWithTheApp) {
  const int before = base::RunningTasks();  // what earlier tests of this process left behind
  app_->jobAckRetryWaits = {1h};
  FailFinals(1);
  app_->ackJobDone(app_->client, "tok-1", "dev-1", "e1", "done", json::object(), "");
  auto t0 = std::chrono::steady_clock::now();
  app_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(base::WaitTasks(before, 2s)) << "the retrier must not outlive the App";
  app_ = Reopen();
}

TEST_F(JobsTest, RedeliveryDuringRetryWait) {
  app_->jobAckRetryWaits = {500ms, 5ms, 5ms};
  FailFinals(1);
  app_->runSilentJob(Job("w1"));
  app_->dispatchJob(Job("w1"));  // listed again while the first retry waits
  auto rs = WaitReports(3);
  ASSERT_GE(rs.size(), 3u);
  EXPECT_EQ(Statuses(rs), (std::vector<std::string>{"running", "failed", "failed"}));
  WaitTasks();
  EXPECT_EQ(Reports().size(), 4u);  // plus the retry itself
}

TEST_F(JobsTest, CancelledJobReportsOnceAndNeverRuns) {
  app_->admitJobs({Job("c1")}, App::JobSource::kHeartbeat);
  WaitTasks();
  reports_.clear();

  app_->markJobCancelled("c2");
  app_->admitJobs({Job("c2")}, App::JobSource::kPull);
  WaitTasks();
  auto rs = Reports();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].status, "failed");
  EXPECT_EQ(rs[0].err, "cancelled");
  EXPECT_EQ(rs[0].result, (json{{"cancelled", true}}));
  // Listed again (say the report was lost): answered, not run.
  app_->admitJobs({Job("c2")}, App::JobSource::kPull);
  WaitTasks();
  EXPECT_EQ(Statuses(Reports()), (std::vector<std::string>{"failed", "failed"}));
}

TEST_F(JobsTest, CancellationsAreCheckedAndBounded) {
  for (const std::string& bad : std::vector<std::string>{"../x", "a/b", "x y", std::string(200, 'a')})
    app_->markJobCancelled(bad);
  EXPECT_TRUE(app_->cancelledJobs.empty());
  EXPECT_NE(Log().find("agent WS: job_cancel ignored: invalid job ID \"../x\""), std::string::npos) << Log();
  EXPECT_EQ(agentlog::Summary().last_error, "") << "junk from the WebSocket is no error of the device";

  // A cancelled pending job leaves no admission time behind.
  {
    std::lock_guard lk(app_->mu);
    app_->pending["p1"] = true;
    app_->pendingSince["p1"] = base::MonoNow();
  }
  app_->markJobCancelled("p1");
  EXPECT_FALSE(app_->pending.contains("p1"));
  EXPECT_FALSE(app_->pendingSince.contains("p1"));

  // Above 300 marks, those of more than a day ago go; never more than 1000 stay.
  for (int i = 0; i < 300; ++i) app_->markJobCancelled("old" + std::to_string(i));
  clock_.Advance(25h);
  app_->markJobCancelled("new0");
  EXPECT_EQ(app_->cancelledJobs.size(), 1u);
  for (int i = 1; i < 1500; ++i) {
    clock_.Advance(1s);
    app_->markJobCancelled("new" + std::to_string(i));
  }
  EXPECT_EQ(app_->cancelledJobs.size(), 1000u);
  EXPECT_FALSE(app_->cancelledJobs.contains("new499"));
  EXPECT_TRUE(app_->cancelledJobs.contains("new500"));

  // Admission times of jobs no longer pending go once there are more than 300.
  {
    std::lock_guard lk(app_->mu);
    for (int i = 0; i < 400; ++i) app_->pendingSince["gone" + std::to_string(i)] = base::MonoNow();
  }
  app_->admitJobs({Job("new1499")}, App::JobSource::kPull);  // still answered as cancelled
  WaitTasks();
  EXPECT_LE(app_->pendingSince.size(), 1u);
  ASSERT_FALSE(Reports().empty());
  EXPECT_EQ(Reports().back().err, "cancelled");
}

TEST_F(JobsTest, CancelledWithoutClientIsKeptForTheNextListing) {
  auto c = app_->client;
  app_->client = nullptr;
  app_->markJobCancelled("c3");
  app_->dispatchJob(Job("c3"));
  EXPECT_TRUE(Reports().empty());
  app_->client = c;
  app_->admitJobs({Job("c3")}, App::JobSource::kHeartbeat);
  WaitTasks();
  auto rs = Reports();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].err, "cancelled");
}

TEST_F(JobsTest, CancellationAfterDispatchCaughtByFrame) {
  app_->markJobCancelled("c4");
  app_->runSilentJob(Job("c4"));
  auto rs = Reports();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].status, "failed");
  EXPECT_EQ(rs[0].err, "cancelled");
  EXPECT_TRUE(app_->cancelledJobs.empty());
}

TEST_F(JobsTest, DeferredWhileUpdateRunsExceptAgentUpdate) {
  // An update check that runs until released; agent.update joins it.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  app_->checkForUpdateFn = [gate](bool) {
    gate.wait();
    UpdateOutcome o;
    o.result = {{"current", "1.0.0"}, {"update", false}};
    return o;
  };
  base::Go("held-update-check", [this] { (void)app_->CheckForUpdate(true); });
  for (;;) {
    std::lock_guard lk(app_->mu);
    if (app_->updateRunning) break;
  }
  app_->admitJobs({Job("d1", "resource.status")}, App::JobSource::kPull);
  WaitTasks();
  EXPECT_TRUE(Reports().empty());
  EXPECT_FALSE(app_->pending.contains("d1"));
  EXPECT_FALSE(app_->pendingSince.contains("d1"));
  EXPECT_NE(Log().find("job deferred type=resource.status id=d1 — self-update in progress (will retry)"),
            std::string::npos);

  app_->admitJobs({Job("d2", "agent.update")}, App::JobSource::kPull);
  for (;;) {
    std::lock_guard lk(app_->mu);
    if (app_->updateWaiters.size() == 1) break;
  }
  release.set_value();
  WaitTasks();
  auto rs = Reports();
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.front().status, "running");
  EXPECT_EQ(rs.back().status, "done");

  // The next listing after the update admits the deferred job again.
  app_->admitJobs({Job("d1", "resource.status")}, App::JobSource::kPull);
  WaitTasks();
  EXPECT_EQ(Reports().back().id, "d1");
  EXPECT_EQ(Reports().back().status, "done");
}

TEST_F(JobsTest, NoClientLeavesJobPendingUnreported) {
  app_->client = nullptr;
  app_->admitJobs({Job("n1")}, App::JobSource::kHeartbeat);
  WaitTasks();
  EXPECT_TRUE(Reports().empty());
  EXPECT_TRUE(app_->pending.contains("n1"));
}

// Holds every "running" report until Open(): the workers stay busy.
class GatedJobsTest : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    auto record = app_->jobReporter;
    app_->jobReporter = [this, record](const std::string& id, const std::string& status, const nlohmann::json& r,
                                       const std::string& err) -> base::Status {
      if (status == "running") {
        std::unique_lock lk(gate_m_);
        ++held_;
        arrived_.push_back(id);
        gate_cv_.notify_all();
        gate_cv_.wait_for(lk, 10s, [&] { return open_; });
      }
      return record(id, status, r, err);
    };
  }
  void TearDown() override {
    Open();
    JobsTest::TearDown();
  }
  void Open() {
    std::lock_guard lk(gate_m_);
    open_ = true;
    gate_cv_.notify_all();
  }
  bool WaitHeld(int n) {
    std::unique_lock lk(gate_m_);
    return gate_cv_.wait_for(lk, 5s, [&] { return held_ >= n; });
  }
  std::vector<platform::AgentJob> Jobs(int from, int to) {
    std::vector<platform::AgentJob> v;
    for (int i = from; i <= to; ++i) v.push_back(Job("b" + std::to_string(i)));
    return v;
  }
  std::mutex gate_m_;
  std::condition_variable gate_cv_;
  bool open_ = false;
  int held_ = 0;
  std::vector<std::string> arrived_;  // start order, taken before the gate lets reports race
};

TEST_F(GatedJobsTest, BoundedWorkersAndQueueLeaveTheRestForALaterListing) {
  app_->jobWorkerMax = 2;
  app_->jobQueueMax = 5;
  const int tasks = base::RunningTasks();
  app_->admitJobs(Jobs(1, 10), App::JobSource::kHeartbeat);
  ASSERT_TRUE(WaitHeld(2));
  EXPECT_EQ(base::RunningTasks(), tasks + 2);
  {
    std::lock_guard lk(app_->mu);
    EXPECT_EQ(app_->jobWorkers, 2);
    EXPECT_EQ(app_->jobQueue.size(), 3u);
    EXPECT_EQ(app_->pending.size(), 5u);
    EXPECT_FALSE(app_->pending.contains("b6"));
  }
  EXPECT_NE(Log().find("jobs: 5 not admitted — 5 already wait for a worker"), std::string::npos) << Log();
  // Listed again while they wait: nothing is queued twice.
  app_->admitJobs(Jobs(1, 5), App::JobSource::kPull);
  EXPECT_EQ(app_->jobQueue.size(), 3u);
  Open();
  WaitReports(10);
  WaitTasks();
  app_->admitJobs(Jobs(6, 10), App::JobSource::kPull);
  WaitTasks();
  std::vector<std::string> started, finished;
  for (const auto& r : Reports()) (r.status == "running" ? started : finished).push_back(r.id);
  EXPECT_EQ(started.size(), 10u);
  EXPECT_EQ(finished.size(), 10u);
  // Admission order: the first two ran first, b6..b10 only after the listing. Taken at the gate:
  // once it opens, a fast worker's next report can overtake a slow worker's first.
  std::lock_guard lk(gate_m_);
  ASSERT_EQ(arrived_.size(), 10u);
  EXPECT_EQ(std::set<std::string>(arrived_.begin(), arrived_.begin() + 2), (std::set<std::string>{"b1", "b2"}));
  EXPECT_EQ(std::set<std::string>(arrived_.begin() + 5, arrived_.end()),
            (std::set<std::string>{"b6", "b7", "b8", "b9", "b10"}));
  EXPECT_EQ(app_->jobWorkers, 0);
}

TEST_F(GatedJobsTest, LongJobsCannotFillTheLaneOfShortOnes) {
  app_->jobWorkerMax = 1;
  app_->checkForUpdateFn = [](bool) { return UpdateOutcome{}; };
  // Two updates: one holds the long lane's only worker, one waits behind it.
  app_->admitJobs({Job("u1", "agent.update"), Job("u2", "agent.update")}, App::JobSource::kHeartbeat);
  ASSERT_TRUE(WaitHeld(1));
  // A short job still gets a worker of its own at once.
  app_->admitJobs({Job("s1")}, App::JobSource::kPull);
  ASSERT_TRUE(WaitHeld(2));
  {
    std::lock_guard lk(gate_m_);
    EXPECT_EQ(std::set<std::string>(arrived_.begin(), arrived_.end()), (std::set<std::string>{"u1", "s1"}));
  }
  Open();
  WaitTasks();
  std::lock_guard lk(app_->mu);
  EXPECT_EQ(app_->jobWorkers, 0);
  EXPECT_EQ(app_->jobLongWorkers, 0);
}

TEST_F(GatedJobsTest, CancelledWhileQueuedReportsOnceWhateverIsListedMeanwhile) {
  app_->jobWorkerMax = 1;
  app_->admitJobs({Job("busy"), Job("q1")}, App::JobSource::kHeartbeat);
  ASSERT_TRUE(WaitHeld(1));
  app_->markJobCancelled("q1");
  app_->admitJobs({Job("q1")}, App::JobSource::kPull);  // out of pending, still queued
  app_->admitJobs({Job("q1")}, App::JobSource::kHeartbeat);
  Open();
  WaitTasks();
  std::vector<Report> q1;
  for (const auto& r : Reports())
    if (r.id == "q1") q1.push_back(r);
  ASSERT_EQ(q1.size(), 1u);
  EXPECT_EQ(q1[0].status, "failed");
  EXPECT_EQ(q1[0].err, "cancelled");
}

TEST_F(JobsTest, ReplaysHaveALaneOfTheirOwnAndAreNotQueuedAgainWhileInFlight) {
  app_->jobWorkerMax = 1;
  for (const char* id : {"r1", "r2"}) app_->rememberJobAck(id, "done", json{{"k", 1}}, "");
  // A platform slow to take re-ACKs: each send of r1 or r2 waits until released.
  std::mutex gm;
  std::condition_variable gcv;
  bool open = false;
  int held = 0;
  auto record = app_->jobReporter;
  app_->jobReporter = [&, record](const std::string& id, const std::string& status, const json& r,
                                  const std::string& err) -> base::Status {
    if (id.starts_with("r")) {
      std::unique_lock lk(gm);
      ++held;
      gcv.notify_all();
      gcv.wait_for(lk, 10s, [&] { return open; });
    }
    return record(id, status, r, err);
  };
  auto release = [&] {
    std::lock_guard lk(gm);
    open = true;
    gcv.notify_all();
  };
  app_->admitJobs({Job("r1"), Job("r2")}, App::JobSource::kHeartbeat);
  bool sending;
  {
    std::unique_lock lk(gm);
    sending = gcv.wait_for(lk, 5s, [&] { return held >= 1; });
  }
  if (!sending) release();
  ASSERT_TRUE(sending) << "no replay was sent";
  // Listed again while one is sent and the other waits: neither is queued again.
  for (int i = 0; i < 4; ++i) {
    app_->admitJobs({Job("r1"), Job("r2")}, i % 2 ? App::JobSource::kPull : App::JobSource::kHeartbeat);
  }
  {
    std::lock_guard lk(app_->mu);
    EXPECT_EQ(app_->jobReplayQueue.size(), 1u);
  }
  // A job that runs (a quit, say) does not wait behind them.
  app_->admitJobs({Job("s1")}, App::JobSource::kPull);
  EXPECT_EQ(Statuses(WaitReports(2)), (std::vector<std::string>{"running", "failed"}));
  release();
  WaitTasks();
  std::map<std::string, int> sends;
  for (const auto& r : Reports()) ++sends[r.id];
  EXPECT_EQ(sends, (std::map<std::string, int>{{"r1", 1}, {"r2", 1}, {"s1", 2}}));
  std::lock_guard lk(app_->mu);
  EXPECT_TRUE(app_->jobReplaying.empty());
  EXPECT_EQ(app_->jobReplayWorkers, 0);
  EXPECT_EQ(app_->jobWorkers, 0);
}

TEST_F(JobsTest, InvalidEntriesAreSkippedWithOneLineAndTheRestRuns) {
  std::vector<platform::AgentJob> list(1000, Job(""));
  platform::AgentJob marker = Job("bad-shape", "agent.logs");
  marker.Invalid = "list jobs: invalid answer: job payload is not an object";
  list.push_back(marker);
  list.push_back(Job("good"));
  app_->admitJobs(list, App::JobSource::kPull);
  WaitTasks();
  EXPECT_EQ(Statuses(Reports()), (std::vector<std::string>{"running", "failed"}));
  EXPECT_EQ(Reports()[0].id, "good");
  const std::string log = Log();
  size_t lines = 0;
  for (size_t p = log.find("job skipped"); p != std::string::npos; p = log.find("job skipped", p + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("(and 1000 more entries skipped in this listing)"), std::string::npos) << log;
  EXPECT_FALSE(app_->pending.contains("bad-shape"));
}

TEST_F(JobsTest, WorkerThatCannotStartLeavesTheJobForTheNextListing) {
  base::testing::FailThreadStarts("job worker", 1);
  app_->admitJobs({Job("s1")}, App::JobSource::kHeartbeat);
  EXPECT_TRUE(Reports().empty());
  EXPECT_FALSE(app_->pending.contains("s1"));
  EXPECT_TRUE(app_->jobQueue.empty());
  EXPECT_EQ(app_->jobWorkers, 0);
  EXPECT_NE(Log().find("jobs: no worker could start (cannot start thread"), std::string::npos) << Log();
  app_->admitJobs({Job("s1")}, App::JobSource::kHeartbeat);
  WaitTasks();
  EXPECT_EQ(Statuses(Reports()), (std::vector<std::string>{"running", "failed"}));
}

}  // namespace
}  // namespace orvid::agent::testing
