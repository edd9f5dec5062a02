#include "internal/jobs/runner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agentlog/agentlog.h"
#include "internal/base/clock.h"
#include "internal/base/json_util.h"
#include "internal/base/task.h"
#include "internal/base/try_go.h"
#include "internal/base/utf.h"
#include "testing/helpers.h"

namespace orvid::jobs {
namespace {

using namespace std::chrono_literals;

struct Report {
  std::string id, status, err;
  json result;
};

std::vector<std::string> Statuses(const std::vector<Report>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.status);
  return out;
}

// A runner with recorded reports (that can be made to fail), a session the
// test can take away, a hold it can set and a clock it moves.
class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() : log_env_("ORVID_AGENTLOG_DIR", base::PathU8(dir_.path() / "logs")) {}
  void SetUp() override {
    agentlog::testing::ResetForTesting();
    base::SetClockForTesting(&clock_);
    // Nothing listens on port 9: a call that escapes the recorder fails fast.
    session_.client = std::make_shared<platform::Client>(platform::NewClient("http://127.0.0.1:9"));
    session_.deviceToken = "tok-1";
    session_.deviceID = "dev-1";
    table_["test.long"] = Kind{Lane::kLong, [](const Call&) { return Done(); }, false};
    table_["test.update"] = Kind{Lane::kLong, [](const Call&) { return Done(); }, true};
    table_["test.ok"] = Kind{Lane::kShort, [](const Call&) { return Done(); }, false};
    Make();
  }
  void TearDown() override {
    Open();
    WaitTasks();
    runner_.reset();
    base::SetClockForTesting(nullptr);
    agentlog::testing::ResetForTesting();
  }
  void Make() {
    Inputs in;
    in.table = table_;
    in.session = [this] {
      std::lock_guard lk(m_);
      return session_;
    };
    in.report = [this](const Session& s, const std::string& id, const std::string& status, const json& result,
                       const std::string& err) -> base::Status {
      if (status == "running" && gated_) {
        std::unique_lock lk(gate_m_);
        ++held_count_;
        arrived_.push_back(id);
        gate_cv_.notify_all();
        gate_cv_.wait_for(lk, 10s, [&] { return open_; });
      }
      if (slow_ && id.starts_with("r")) {
        std::unique_lock lk(gate_m_);
        ++held_count_;
        gate_cv_.notify_all();
        gate_cv_.wait_for(lk, 10s, [&] { return open_; });
      }
      std::lock_guard lk(m_);
      EXPECT_EQ(s.deviceToken, session_.deviceToken);
      reports_.push_back({id, status, err, result});
      cv_.notify_all();
      if (status != "running" && fail_finals_ > 0) {
        --fail_finals_;
        return base::Fail("job update 503: unavailable");
      }
      return base::Ok();
    };
    in.held = [this] { return held_.load(); };
    runner_ = std::make_unique<Runner>(std::move(in));
    Options o;
    o.ackRetryWaits = {5ms, 5ms, 5ms};
    o.exitReportWaits = {1ms, 1ms, 1ms, 1ms};
    runner_->SetOptions(o);
  }
  static void WaitTasks() { (void)base::WaitTasks(0, 2s); }
  static platform::AgentJob Job(std::string id, std::string type = "test.noop") {
    platform::AgentJob j;
    j.ID = std::move(id);
    j.JobType = std::move(type);
    return j;
  }
  std::vector<Report> Reports() {
    std::lock_guard lk(m_);
    return reports_;
  }
  std::vector<Report> WaitReports(size_t n) {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, 5s, [&] { return reports_.size() >= n; });
    return reports_;
  }
  void ClearReports() {
    std::lock_guard lk(m_);
    reports_.clear();
  }
  void FailFinals(int n) {
    std::lock_guard lk(m_);
    fail_finals_ = n;
  }
  void NoClient() {
    std::lock_guard lk(m_);
    session_.client.reset();
  }
  Session TheSession() {
    std::lock_guard lk(m_);
    return session_;
  }
  void SetOpt(const std::function<void(Options&)>& f) {
    Options o = runner_->options();
    f(o);
    runner_->SetOptions(o);
  }
  std::string Log() const {
    std::string path = agentlog::Path();
    return path.empty() ? std::string() : orvid::testing::ReadAll(base::U8Path(path));
  }
  // The gate: every "running" report (gated_) or every report of an ID
  // starting with r (slow_) waits until Open().
  void Open() {
    std::lock_guard lk(gate_m_);
    open_ = true;
    gate_cv_.notify_all();
  }
  bool WaitHeld(int n) {
    std::unique_lock lk(gate_m_);
    return gate_cv_.wait_for(lk, 5s, [&] { return held_count_ >= n; });
  }

  orvid::testing::TempDir dir_;
  orvid::testing::ScopedEnv log_env_;
  base::FakeClock clock_;
  Table table_;
  std::unique_ptr<Runner> runner_;
  std::mutex m_;
  std::condition_variable cv_;
  Session session_;
  std::vector<Report> reports_;
  int fail_finals_ = 0;
  std::atomic<bool> held_{false};
  bool gated_ = false, slow_ = false;
  std::mutex gate_m_;
  std::condition_variable gate_cv_;
  bool open_ = false;
  int held_count_ = 0;
  std::vector<std::string> arrived_;  // start order, taken before the gate lets reports race
};

TEST_F(RunnerTest, AdmissionTable) {
  enum class Setup { kNew, kPendingFresh, kPendingStale, kPendingNoSince, kRunningStale, kCachedAcked, kCancelled };
  struct Case {
    const char* name;
    Setup setup;
    Source source;
    bool admitted;
    std::vector<std::string> reports;  // statuses sent for the job
  };
  const auto hb = Source::kHeartbeat, pull = Source::kPull;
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
    switch (c.setup) {
      case Setup::kNew: break;
      case Setup::kPendingFresh: runner_->SeedForTesting(id, true, base::MonoNow() - 10s, false); break;
      case Setup::kPendingStale: runner_->SeedForTesting(id, true, base::MonoNow() - 200s, false); break;
      case Setup::kPendingNoSince: runner_->SeedForTesting(id, true, std::nullopt, false); break;
      case Setup::kRunningStale: runner_->SeedForTesting(id, true, base::MonoNow() - 200s, true); break;
      case Setup::kCachedAcked: runner_->Keep(id, "done", json{{"k", 1}}, ""); break;
      case Setup::kCancelled: runner_->MarkCancelled(id); break;
    }
    size_t before = Reports().size();
    EXPECT_EQ(runner_->AdmitOne(Job(id), c.source), c.admitted);
    WaitTasks();
    auto all = Reports();
    std::vector<Report> mine(all.begin() + before, all.end());
    EXPECT_EQ(Statuses(mine), c.reports);
    if (c.admitted) {
      EXPECT_FALSE(runner_->Look(id).pending);
      EXPECT_FALSE(runner_->Look(id).running);
    }
  }
  for (const char* bad : {"", "../x", "a/b"}) {
    EXPECT_FALSE(runner_->AdmitOne(Job(bad, "test.ok"), hb)) << bad;
    EXPECT_FALSE(runner_->Look(bad).pending);
  }
  auto log = Log();
  EXPECT_NE(log.find("job job-3 pending>3m20s — clear and retry"), std::string::npos) << log;
  EXPECT_NE(log.find("pullJobs: job-4 pending>3m20s — clear and retry"), std::string::npos);
}

TEST_F(RunnerTest, RedeliveryFromCacheUntil24h) {
  runner_->RunNow(Job("j1"));
  WaitTasks();
  ASSERT_EQ(Statuses(Reports()), (std::vector<std::string>{"running", "failed"}));
  EXPECT_EQ(Reports()[1].err, "unknown silent job");

  clock_.Advance(23h);
  runner_->Admit({Job("j1")}, Source::kHeartbeat);
  WaitTasks();
  auto rs = Reports();
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[2].status, "failed");
  EXPECT_EQ(rs[2].err, "unknown silent job");
  EXPECT_NE(Log().find("job redelivered type=test.noop id=j1 — re-ACK из кэша"), std::string::npos);

  clock_.Advance(2h);  // 25 h after the report: it runs again
  runner_->Admit({Job("j1")}, Source::kPull);
  WaitTasks();
  EXPECT_EQ(Statuses(Reports()), (std::vector<std::string>{"running", "failed", "failed", "running", "failed"}));
}

TEST_F(RunnerTest, CachePrunedOnlyAbove300) {
  auto fill = [&](int n, std::string prefix) {
    for (int i = 0; i < n; ++i) runner_->Keep(prefix + std::to_string(i), "done", nullptr, "");
  };
  fill(299, "old");
  clock_.Advance(25h);
  fill(1, "new");  // 300 entries, however old: nothing pruned
  EXPECT_EQ(runner_->Count().finals, 300u);
  ASSERT_TRUE(runner_->Look("new0").final);
  EXPECT_TRUE(runner_->Look("new0").final->result.is_object());  // null result stored as {}
  fill(1, "more");  // 301: the old ones go
  EXPECT_EQ(runner_->Count().finals, 2u);
  fill(299, "x");  // 301 entries, none old: all stay
  EXPECT_EQ(runner_->Count().finals, 301u);
}

TEST_F(RunnerTest, CacheBoundedInBytesKeepsEveryFinalStatus) {
  // Twelve logs-sized results: past 8 MiB the oldest results go, not the entries.
  const std::string big(1u << 20, 'x');
  for (int i = 0; i < 12; ++i) {
    runner_->Keep("log" + std::to_string(i), i % 2 ? "done" : "failed", {{"log", big}}, "e" + std::to_string(i));
    clock_.Advance(1s);
  }
  size_t total = 0, kept = 0;
  for (int i = 0; i < 12; ++i) {
    auto f = runner_->Look("log" + std::to_string(i)).final;
    ASSERT_TRUE(f) << i;
    total += base::DumpJSON(f->result).size();
    if (f->result.contains("log")) ++kept;
  }
  EXPECT_LE(total, 8u << 20);
  EXPECT_EQ(kept, 7u);
  ASSERT_EQ(runner_->Count().finals, 12u);
  auto log0 = *runner_->Look("log0").final;
  EXPECT_FALSE(log0.result.contains("log"));
  EXPECT_EQ(log0.status, "failed");
  EXPECT_EQ(log0.errText, "e0");
  EXPECT_TRUE(runner_->Look("log11").final->result.contains("log"));

  // A redelivery of an entry whose result went for room is still answered
  // from the cache with its final status and error.
  runner_->Admit({Job("log0")}, Source::kPull);
  WaitTasks();
  auto rs = Reports();
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().status, "failed");
  EXPECT_EQ(rs.back().err, "e0");
}

TEST_F(RunnerTest, FinalReportRetriedAndAnsweredFromCacheMeanwhile) {
  // Fails the first send and the retries: four sends, then a warning.
  FailFinals(4);
  runner_->RunNow(Job("r1"));
  WaitTasks();
  EXPECT_EQ(Statuses(Reports()), (std::vector<std::string>{"running", "failed", "failed", "failed", "failed"}));
  EXPECT_NE(Log().find("job r1: финальный ACK (failed) не доставлен — при пере-доставке ответим из кэша"),
            std::string::npos);
  // The platform lists it again: the cached outcome goes out, nothing runs.
  runner_->Admit({Job("r1")}, Source::kPull);
  WaitTasks();
  EXPECT_EQ(Reports().size(), 6u);
  EXPECT_EQ(Reports().back().status, "failed");

  // A retry that succeeds stops the retries.
  ClearReports();
  FailFinals(2);
  runner_->RunNow(Job("r2"));
  WaitTasks();
  EXPECT_EQ(Statuses(Reports()), (std::vector<std::string>{"running", "failed", "failed", "failed"}));
}

TEST_F(RunnerTest, FailedFinalReportsShareOneRetrierWithABoundedQueue) {
  SetOpt([](Options& o) {
    o.ackRetryWaits = {100ms, 5ms};
    o.ackRetryMax = 5;
  });
  FailFinals(8);  // the first send of each of eight reports
  for (int i = 0; i < 8; ++i) runner_->Finish(TheSession(), "q" + std::to_string(i), "done", json::object(), "");
  auto names = base::RunningTaskNames();
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.starts_with("job ack retr"); }),
            1)
      << "one retrier, not a thread per report";
  EXPECT_EQ(runner_->Count().retries, 5u);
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
  runner_->Admit({Job("q7")}, Source::kPull);
  WaitTasks();
  EXPECT_EQ(Reports().back().id, "q7");
  EXPECT_EQ(Reports().back().status, "done");
}

TEST_F(RunnerTest, RetrierEndsWithTheRunner) {
  const int before = base::RunningTasks();
  SetOpt([](Options& o) { o.ackRetryWaits = {1h}; });
  FailFinals(1);
  runner_->Finish(TheSession(), "e1", "done", json::object(), "");
  auto t0 = std::chrono::steady_clock::now();
  runner_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(base::WaitTasks(before, 2s)) << "the retrier must not outlive the runner";
  Make();
}

TEST_F(RunnerTest, RedeliveryDuringRetryWait) {
  SetOpt([](Options& o) { o.ackRetryWaits = {500ms, 5ms, 5ms}; });
  FailFinals(1);
  runner_->RunNow(Job("w1"));
  runner_->Dispatch(Job("w1"));  // listed again while the first retry waits
  auto rs = WaitReports(3);
  ASSERT_GE(rs.size(), 3u);
  EXPECT_EQ(Statuses(rs), (std::vector<std::string>{"running", "failed", "failed"}));
  WaitTasks();
  EXPECT_EQ(Reports().size(), 4u);  // plus the retry itself
}

TEST_F(RunnerTest, CancelledJobReportsOnceAndNeverRuns) {
  runner_->Admit({Job("c1")}, Source::kHeartbeat);
  WaitTasks();
  ClearReports();

  runner_->MarkCancelled("c2");
  runner_->Admit({Job("c2")}, Source::kPull);
  WaitTasks();
  auto rs = Reports();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].status, "failed");
  EXPECT_EQ(rs[0].err, "cancelled");
  EXPECT_EQ(rs[0].result, (json{{"cancelled", true}}));
  // Listed again (say the report was lost): answered, not run.
  runner_->Admit({Job("c2")}, Source::kPull);
  WaitTasks();
  EXPECT_EQ(Statuses(Reports()), (std::vector<std::string>{"failed", "failed"}));
}

TEST_F(RunnerTest, CancellationsAreCheckedAndBounded) {
  for (const std::string& bad : std::vector<std::string>{"../x", "a/b", "x y", std::string(200, 'a')})
    runner_->MarkCancelled(bad);
  EXPECT_EQ(runner_->Count().cancelled, 0u);
  EXPECT_NE(Log().find("agent WS: job_cancel ignored: invalid job ID \"../x\""), std::string::npos) << Log();
  EXPECT_EQ(agentlog::Summary().last_error, "") << "junk from the WebSocket is no error of the device";

  // A cancelled pending job leaves no admission time behind.
  runner_->SeedForTesting("p1", true, base::MonoNow(), false);
  runner_->MarkCancelled("p1");
  EXPECT_FALSE(runner_->Look("p1").pending);
  EXPECT_EQ(runner_->Count().admissionTimes, 0u);

  // Above 300 marks, those of more than a day ago go; never more than 1000 stay.
  for (int i = 0; i < 300; ++i) runner_->MarkCancelled("old" + std::to_string(i));
  clock_.Advance(25h);
  runner_->MarkCancelled("new0");
  EXPECT_EQ(runner_->Count().cancelled, 1u);
  for (int i = 1; i < 1500; ++i) {
    clock_.Advance(1s);
    runner_->MarkCancelled("new" + std::to_string(i));
  }
  EXPECT_EQ(runner_->Count().cancelled, 1000u);
  EXPECT_FALSE(runner_->Look("new499").cancelled);
  EXPECT_TRUE(runner_->Look("new500").cancelled);

  // Jobs that ran to their end leave no admission time behind.
  std::vector<platform::AgentJob> done;
  for (int i = 0; i < 200; ++i) done.push_back(Job("gone" + std::to_string(i)));
  runner_->Admit(done, Source::kPull);
  WaitTasks();
  runner_->Admit({Job("new1499")}, Source::kPull);  // still answered as cancelled
  WaitTasks();
  EXPECT_LE(runner_->Count().admissionTimes, 1u);
  ASSERT_FALSE(Reports().empty());
  EXPECT_EQ(Reports().back().err, "cancelled");
}

TEST_F(RunnerTest, CancelledWithoutClientIsKeptForTheNextListing) {
  auto c = TheSession().client;
  NoClient();
  runner_->MarkCancelled("c3");
  runner_->Dispatch(Job("c3"));
  EXPECT_TRUE(Reports().empty());
  {
    std::lock_guard lk(m_);
    session_.client = c;
  }
  runner_->Admit({Job("c3")}, Source::kHeartbeat);
  WaitTasks();
  auto rs = Reports();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].err, "cancelled");
}

TEST_F(RunnerTest, CancellationAfterDispatchCaughtByFrame) {
  runner_->MarkCancelled("c4");
  runner_->RunNow(Job("c4"));
  auto rs = Reports();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].status, "failed");
  EXPECT_EQ(rs[0].err, "cancelled");
  EXPECT_EQ(runner_->Count().cancelled, 0u);
}

TEST_F(RunnerTest, DeferredWhileHeldExceptTheKindThatRunsWhileHeld) {
  held_ = true;
  runner_->Admit({Job("d1", "test.ok")}, Source::kPull);
  WaitTasks();
  EXPECT_TRUE(Reports().empty());
  EXPECT_FALSE(runner_->Look("d1").pending);
  EXPECT_EQ(runner_->Count().admissionTimes, 0u);
  EXPECT_NE(Log().find("job deferred type=test.ok id=d1 — self-update in progress (will retry)"), std::string::npos);

  runner_->Admit({Job("d2", "test.update")}, Source::kPull);
  WaitTasks();
  EXPECT_EQ(Statuses(Reports()), (std::vector<std::string>{"running", "done"}));
  held_ = false;
  // The next listing after the hold admits the deferred job again.
  runner_->Admit({Job("d1", "test.ok")}, Source::kPull);
  WaitTasks();
  EXPECT_EQ(Reports().back().id, "d1");
  EXPECT_EQ(Reports().back().status, "done");
}

TEST_F(RunnerTest, NoClientLeavesJobPendingUnreported) {
  NoClient();
  runner_->Admit({Job("n1")}, Source::kHeartbeat);
  WaitTasks();
  EXPECT_TRUE(Reports().empty());
  EXPECT_TRUE(runner_->Look("n1").pending);
}

// The handler gets its session, may report progress, and a handler that
// throws fails its job; a job the process ends after is kept and its report
// tried again before the exit runs.
TEST_F(RunnerTest, HandlersProgressThrowsAndExits) {
  std::vector<std::string> order;
  table_["test.progress"] = Kind{Lane::kShort, [](const Call& c) {
                                   EXPECT_EQ(c.session.deviceID, "dev-1");
                                   c.running(json{{"phase", "p"}});
                                   return Done(json{{"k", 1}});
                                 }};
  table_["test.throw"] = Kind{Lane::kShort, [](const Call&) -> Outcome { throw std::runtime_error("boom"); }};
  table_["test.exit"] = Kind{Lane::kShort, [&order](const Call&) {
                               Outcome o = Done(json{{"message", "bye"}});
                               o.thenExit = [&order] { order.push_back("exit"); };
                               return o;
                             }};
  Make();
  runner_->RunNow(Job("p1", "test.progress"));
  auto rs = Reports();
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[1].status, "running");
  EXPECT_EQ(rs[1].result, (json{{"phase", "p"}}));
  EXPECT_EQ(rs[2].result, (json{{"k", 1}}));
  runner_->RunNow(Job("t1", "test.throw"));
  EXPECT_EQ(Reports().back().err, "job handler: boom");

  ClearReports();
  FailFinals(2);
  runner_->RunNow(Job("x1", "test.exit"));
  EXPECT_EQ(Statuses(Reports()), (std::vector<std::string>{"running", "done", "done", "done"}));
  EXPECT_EQ(order, (std::vector<std::string>{"exit"}));
  EXPECT_NE(Log().find("test.exit done ACK attempt 2: job update 503: unavailable"), std::string::npos) << Log();
  EXPECT_FALSE(runner_->Look("x1").pending);
  ASSERT_TRUE(runner_->Look("x1").final);
  EXPECT_EQ(runner_->Look("x1").final->result, (json{{"message", "bye"}}));
  EXPECT_EQ(runner_->Count().retries, 0u) << "the process ends: no background retry";
}

// Every platform call of a job goes with the binding it was listed under,
// though a re-pairing replaced it before the job ran.
TEST_F(RunnerTest, AJobReportsUnderTheBindingOfItsListing) {
  std::vector<std::pair<std::string, std::string>> calls;  // job ID, token
  std::vector<std::string> handler_tokens;
  table_["test.seen"] = Kind{Lane::kShort, [&](const Call& c) {
                               handler_tokens.push_back(c.session.deviceToken);
                               c.running(json::object());
                               return Done();
                             }};
  Make();
  Inputs in;
  in.table = table_;
  in.session = [this] { return TheSession(); };
  in.report = [&](const Session& s, const std::string& id, const std::string&, const json&,
                  const std::string&) -> base::Status {
    calls.emplace_back(id, s.deviceToken);
    return base::Ok();
  };
  runner_ = std::make_unique<Runner>(std::move(in));
  SetOpt([](Options& o) { o.workerMax = 0; });  // the jobs wait for the Dispatch calls below
  const Session old_binding = TheSession();
  // Listed under the old binding, admitted, then the binding is replaced.
  ASSERT_TRUE(runner_->AdmitOne(Job("j-old", "test.seen"), Source::kHeartbeat, &old_binding));
  {
    std::lock_guard lk(m_);
    session_.deviceToken = "tok-2";
    session_.deviceID = "dev-2";
  }
  const Session new_binding = TheSession();
  ASSERT_TRUE(runner_->AdmitOne(Job("j-new", "test.seen"), Source::kHeartbeat, &new_binding));
  runner_->Dispatch(Job("j-old", "test.seen"));
  runner_->Dispatch(Job("j-new", "test.seen"));
  WaitTasks();
  std::map<std::string, std::set<std::string>> tokens;
  for (const auto& [id, tok] : calls) tokens[id].insert(tok);
  EXPECT_EQ(tokens["j-old"], (std::set<std::string>{"tok-1"}));
  EXPECT_EQ(tokens["j-new"], (std::set<std::string>{"tok-2"}));
  EXPECT_EQ(handler_tokens, (std::vector<std::string>{"tok-1", "tok-2"}));
}

// The runner ends after its workers: a job still running when it goes
// reports through it, and whatever is listed meanwhile is refused.
TEST_F(RunnerTest, DestructionWaitsForTheWorkersAndRefusesNewWork) {
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  bool ending = false;
  bool late_admitted = true;
  Runner* self = nullptr;
  table_["test.slow"] = Kind{Lane::kShort, [&](const Call&) {
                               std::unique_lock lk(m);
                               ++started;
                               cv.notify_all();
                               cv.wait_for(lk, 5s, [&] { return ending; });
                               lk.unlock();
                               std::this_thread::sleep_for(50ms);  // the destructor is waiting by now
                               late_admitted = self->AdmitOne(Job("late", "test.ok"), Source::kPull);
                               return Done(json{{"slow", true}});
                             }};
  Make();
  self = runner_.get();
  runner_->Admit({Job("s1", "test.slow"), Job("s2", "test.slow")}, Source::kHeartbeat);
  {
    std::unique_lock lk(m);
    // Both are running before the runner goes: a job still queued then
    // stays on the platform by design, so it is not what this test is about.
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return started == 2; })) << "started " << started << " of 2";
    ending = true;
    cv.notify_all();
  }
  runner_.reset();
  EXPECT_FALSE(late_admitted) << "new work admitted while stopping";
  std::set<std::string> done;
  for (const auto& r : Reports()) {
    EXPECT_NE(r.id, "late");
    if (r.status == "done") done.insert(r.id);
  }
  EXPECT_EQ(done, (std::set<std::string>{"s1", "s2"})) << "a running job's report was lost with the runner";
  Make();  // TearDown's runner
}

// The report of a job the process ends after stays stored until the
// platform took it; the next process answers a redelivery from it and sends
// it first, and the job does not run again.
TEST_F(RunnerTest, ExitReportLostOnceIsSentByTheNextProcess) {
  std::map<std::string, CachedFinal> disk;
  std::vector<std::string> stores;
  int exits = 0;
  table_["test.exit"] = Kind{Lane::kShort, [&exits](const Call&) {
                               Outcome o = Done(json{{"message", "bye"}});
                               o.thenExit = [&exits] { ++exits; };
                               return o;
                             }};
  auto make = [&] {
    Make();
    // Make's inputs, and the store.
    Inputs in;
    in.table = table_;
    in.session = [this] { return TheSession(); };
    in.report = [this](const Session&, const std::string& id, const std::string& status, const json& result,
                       const std::string& err) -> base::Status {
      std::lock_guard lk(m_);
      reports_.push_back({id, status, err, result});
      cv_.notify_all();
      if (status != "running" && fail_finals_ > 0) {
        --fail_finals_;
        return base::Fail("job update 503: unavailable");
      }
      return base::Ok();
    };
    in.storeExitReport = [&](const std::string& id, const CachedFinal* f) {
      stores.push_back(f ? "store " + id : "drop " + id);
      if (f) disk[id] = *f;
      else disk.erase(id);
    };
    runner_ = std::make_unique<Runner>(std::move(in));
    Options o;
    o.exitReportWaits = {1ms, 1ms};
    runner_->SetOptions(o);
  };
  // Sent at once: stored, then dropped.
  make();
  runner_->RunNow(Job("x0", "test.exit"));
  EXPECT_EQ(stores, (std::vector<std::string>{"store x0", "drop x0"}));
  EXPECT_TRUE(disk.empty());
  // Every try fails: the report stays stored as the process ends.
  FailFinals(100);
  runner_->RunNow(Job("x1", "test.exit"));
  EXPECT_EQ(exits, 2);
  ASSERT_EQ(disk.count("x1"), 1u);
  EXPECT_EQ(disk["x1"].result, (json{{"message", "bye"}}));

  // The next process: the platform lists the job again before anything was sent.
  const auto saved = disk;
  make();
  FailFinals(0);
  ClearReports();
  for (const auto& [id, f] : saved) runner_->Restore(id, f);
  runner_->Admit({Job("x1", "test.exit")}, Source::kHeartbeat);
  auto rs = WaitReports(1);
  WaitTasks();
  EXPECT_EQ(exits, 2) << "the job ran again";
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].status, "done");
  EXPECT_EQ(rs[0].result, (json{{"message", "bye"}}));
  EXPECT_TRUE(disk.empty()) << "the taken report stays stored";

  // Not listed again: sent first thing, once.
  make();
  ClearReports();
  for (const auto& [id, f] : saved) runner_->Restore(id, f);
  disk = saved;
  FailFinals(1);
  runner_->SendRestored();
  EXPECT_EQ(disk.count("x1"), 1u) << "a failed send dropped it";
  runner_->SendRestored();
  runner_->SendRestored();
  EXPECT_EQ(Statuses(Reports()), (std::vector<std::string>{"done", "done"}));
  EXPECT_TRUE(disk.empty());
  EXPECT_EQ(exits, 2);
}

TEST_F(RunnerTest, BoundedWorkersAndQueueLeaveTheRestForALaterListing) {
  gated_ = true;
  SetOpt([](Options& o) {
    o.workerMax = 2;
    o.queueMax = 5;
  });
  auto jobs = [](int from, int to) {
    std::vector<platform::AgentJob> v;
    for (int i = from; i <= to; ++i) v.push_back(Job("b" + std::to_string(i)));
    return v;
  };
  const int tasks = base::RunningTasks();
  runner_->Admit(jobs(1, 10), Source::kHeartbeat);
  ASSERT_TRUE(WaitHeld(2));
  EXPECT_EQ(base::RunningTasks(), tasks + 2);
  Counts c = runner_->Count();
  EXPECT_EQ(c.workers[0], 2);
  EXPECT_EQ(c.queued[0], 3u);
  EXPECT_EQ(c.pending, 5u);
  EXPECT_FALSE(runner_->Look("b6").pending);
  EXPECT_NE(Log().find("jobs: 5 not admitted — 5 already wait for a worker"), std::string::npos) << Log();
  // Listed again while they wait: nothing is queued twice.
  runner_->Admit(jobs(1, 5), Source::kPull);
  EXPECT_EQ(runner_->Count().queued[0], 3u);
  Open();
  WaitReports(10);
  WaitTasks();
  runner_->Admit(jobs(6, 10), Source::kPull);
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
  EXPECT_EQ(runner_->Count().workers[0], 0);
}

TEST_F(RunnerTest, LongJobsCannotFillTheLaneOfShortOnes) {
  gated_ = true;
  SetOpt([](Options& o) { o.workerMax = 1; });
  // Two long jobs: one holds the long lane's only worker, one waits behind it.
  runner_->Admit({Job("u1", "test.long"), Job("u2", "test.long")}, Source::kHeartbeat);
  ASSERT_TRUE(WaitHeld(1));
  // A short job still gets a worker of its own at once.
  runner_->Admit({Job("s1")}, Source::kPull);
  ASSERT_TRUE(WaitHeld(2));
  {
    std::lock_guard lk(gate_m_);
    EXPECT_EQ(std::set<std::string>(arrived_.begin(), arrived_.end()), (std::set<std::string>{"u1", "s1"}));
  }
  Open();
  WaitTasks();
  EXPECT_EQ(runner_->Count().workers[0], 0);
  EXPECT_EQ(runner_->Count().workers[1], 0);
}

TEST_F(RunnerTest, CancelledWhileQueuedReportsOnceWhateverIsListedMeanwhile) {
  gated_ = true;
  SetOpt([](Options& o) { o.workerMax = 1; });
  runner_->Admit({Job("busy"), Job("q1")}, Source::kHeartbeat);
  ASSERT_TRUE(WaitHeld(1));
  runner_->MarkCancelled("q1");
  runner_->Admit({Job("q1")}, Source::kPull);  // out of pending, still queued
  runner_->Admit({Job("q1")}, Source::kHeartbeat);
  Open();
  WaitTasks();
  std::vector<Report> q1;
  for (const auto& r : Reports())
    if (r.id == "q1") q1.push_back(r);
  ASSERT_EQ(q1.size(), 1u);
  EXPECT_EQ(q1[0].status, "failed");
  EXPECT_EQ(q1[0].err, "cancelled");
}

TEST_F(RunnerTest, ReplaysHaveALaneOfTheirOwnAndAreNotQueuedAgainWhileInFlight) {
  SetOpt([](Options& o) { o.workerMax = 1; });
  for (const char* id : {"r1", "r2"}) runner_->Keep(id, "done", json{{"k", 1}}, "");
  // A platform slow to take re-ACKs: each send of r1 or r2 waits until released.
  slow_ = true;
  runner_->Admit({Job("r1"), Job("r2")}, Source::kHeartbeat);
  bool sending = WaitHeld(1);
  if (!sending) Open();
  ASSERT_TRUE(sending) << "no replay was sent";
  // Listed again while one is sent and the other waits: neither is queued again.
  for (int i = 0; i < 4; ++i) runner_->Admit({Job("r1"), Job("r2")}, i % 2 ? Source::kPull : Source::kHeartbeat);
  EXPECT_EQ(runner_->Count().queued[2], 1u);
  // A job that runs (a quit, say) does not wait behind them.
  runner_->Admit({Job("s1")}, Source::kPull);
  EXPECT_EQ(Statuses(WaitReports(2)), (std::vector<std::string>{"running", "failed"}));
  Open();
  WaitTasks();
  std::map<std::string, int> sends;
  for (const auto& r : Reports()) ++sends[r.id];
  EXPECT_EQ(sends, (std::map<std::string, int>{{"r1", 1}, {"r2", 1}, {"s1", 2}}));
  Counts c = runner_->Count();
  EXPECT_EQ(c.replaying, 0u);
  EXPECT_EQ(c.workers[2], 0);
  EXPECT_EQ(c.workers[0], 0);
}

TEST_F(RunnerTest, InvalidEntriesAreSkippedWithOneLineAndTheRestRuns) {
  std::vector<platform::AgentJob> list(1000, Job(""));
  platform::AgentJob marker = Job("bad-shape", "test.ok");
  marker.Invalid = "list jobs: invalid answer: job payload is not an object";
  list.push_back(marker);
  list.push_back(Job("good"));
  runner_->Admit(list, Source::kPull);
  WaitTasks();
  EXPECT_EQ(Statuses(Reports()), (std::vector<std::string>{"running", "failed"}));
  EXPECT_EQ(Reports()[0].id, "good");
  const std::string log = Log();
  size_t lines = 0;
  for (size_t p = log.find("job skipped"); p != std::string::npos; p = log.find("job skipped", p + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("(and 1000 more entries skipped in this listing)"), std::string::npos) << log;
  EXPECT_FALSE(runner_->Look("bad-shape").pending);
}

TEST_F(RunnerTest, WorkerThatCannotStartLeavesTheJobForTheNextListing) {
  base::testing::FailThreadStarts("job worker", 1);
  runner_->Admit({Job("s1")}, Source::kHeartbeat);
  EXPECT_TRUE(Reports().empty());
  EXPECT_FALSE(runner_->Look("s1").pending);
  EXPECT_EQ(runner_->Count().queued[0], 0u);
  EXPECT_EQ(runner_->Count().workers[0], 0);
  EXPECT_NE(Log().find("jobs: no worker could start (cannot start thread"), std::string::npos) << Log();
  runner_->Admit({Job("s1")}, Source::kHeartbeat);
  WaitTasks();
  EXPECT_EQ(Statuses(Reports()), (std::vector<std::string>{"running", "failed"}));
}

}  // namespace
}  // namespace orvid::jobs
