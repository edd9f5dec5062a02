// The App's side of the jobs: the table of job types, the session and the
// update's hold as the runner gets them. The lifecycle itself is tested in
// internal/jobs.
#include <future>

#include "app_jobs_test_fixture.h"
#include "app_jobs.h"
#include "internal/base/task.h"

namespace orvid::agent::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Each job type is listed once, with its lane: those that may take minutes
// (a setup, a repair, an update, a workplace configuration) on the long one.
// A quit's final report lives in job_reports.json beside agent.json until the
// platform took it; the next start's runner holds it for a redelivery.
TEST_F(JobsTest, ExitReportOnDiskReachesTheNextStart) {
  jobs::CachedFinal f;
  f.status = "done";
  f.result = {{"message", "bye"}};
  StoreExitReport(*app_, "j-quit", &f);
  const auto file = Dir() / kExitReportsFile;
  ASSERT_TRUE(sys::Exists(file));
  auto stored = nlohmann::json::parse(orvid::testing::ReadAll(file));
  stored["../x"] = {{"status", "done"}};
  stored["j-bad"] = {{"status", "running"}};
  orvid::testing::WriteAll(file, stored.dump());
  auto next = Reopen();
  next->loadConfig();
  auto v = next->jobRunner.Look("j-quit");
  ASSERT_TRUE(v.final);
  EXPECT_EQ(v.final->status, "done");
  EXPECT_EQ(v.final->result, f.result);
  EXPECT_FALSE(next->jobRunner.Look("j-bad").final) << "not a final report";
  EXPECT_FALSE(next->jobRunner.Look("../x").final);
  StoreExitReport(*next, "../x", nullptr);
  StoreExitReport(*next, "j-bad", nullptr);
  StoreExitReport(*next, "j-quit", nullptr);
  EXPECT_FALSE(sys::Exists(file)) << "the taken report stays on disk";
}

TEST_F(JobsTest, TableListsEachTypeWithItsLane) {
  const jobs::Table t = app_->jobTable();
  std::map<std::string, jobs::Lane> lanes;
  for (const auto& [type, kind] : t) {
    EXPECT_TRUE(kind.handler) << type;
    lanes[type] = kind.lane;
  }
  const auto S = jobs::Lane::kShort, L = jobs::Lane::kLong;
  EXPECT_EQ(lanes, (std::map<std::string, jobs::Lane>{{"agent.logs", S},
                                                      {"agent.quit", S},
                                                      {"agent.uninstall", S},
                                                      {"agent.update", L},
                                                      {"inventory.refresh", S},
                                                      {"rd.force_disconnect", S},
                                                      {"resource.configure", L},
                                                      {"resource.status", S},
                                                      {"rustdesk.install", L},
                                                      {"rustdesk.refresh_status", L}}));
  for (const auto& [type, kind] : t) EXPECT_EQ(kind.runsWhileHeld, type == "agent.update") << type;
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
  while (!app_->updateCoordinator.Running()) {
  }
  app_->admitJobs({Job("d1", "resource.status")}, App::JobSource::kPull);
  WaitTasks();
  EXPECT_TRUE(Reports().empty());
  EXPECT_FALSE(app_->jobRunner.Look("d1").pending);
  EXPECT_EQ(app_->jobRunner.Count().admissionTimes, 0u);
  EXPECT_NE(Log().find("job deferred type=resource.status id=d1 — self-update in progress (will retry)"),
            std::string::npos);

  app_->admitJobs({Job("d2", "agent.update")}, App::JobSource::kPull);
  while (app_->updateCoordinator.Snapshot().waiters != 1) {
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

// The session is the App's binding at the start of the job: none, no run.
TEST_F(JobsTest, NoClientLeavesJobPendingUnreported) {
  {
    std::lock_guard lk(app_->mu);
    app_->client = nullptr;
  }
  app_->admitJobs({Job("n1")}, App::JobSource::kHeartbeat);
  WaitTasks();
  EXPECT_TRUE(Reports().empty());
  EXPECT_TRUE(app_->jobRunner.Look("n1").pending);
}

TEST_F(JobsTest, RetrierEndsWithTheApp) {
  const int before = base::RunningTasks();  // what earlier tests of this process left behind
  jobs::Options o = app_->jobRunner.options();
  o.ackRetryWaits = {1h};
  app_->jobRunner.SetOptions(o);
  FailFinals(1);
  app_->jobRunner.Finish(app_->jobSession(), "e1", "done", json::object(), "");
  auto t0 = std::chrono::steady_clock::now();
  app_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(base::WaitTasks(before, 2s)) << "the retrier must not outlive the App";
  app_ = Reopen();
}

}  // namespace
}  // namespace orvid::agent::testing
