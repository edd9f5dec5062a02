/*
 * Sends jobs through App's own job path and compares what is reported back: status, error text and
 * result map. RunJob returns the report of one job, while Reports() shows the sequence, with the
 * "running" reports before the final one. Update checks, the killing of other instances and the
 * uninstall are replaced by functions that the test sets, so their outcomes are fixed. Where a job
 * should end the agent, the test puts a Signal into doneCh and looks at whether it was closed.
 */
#include "app_jobs_test_fixture.h"
#include "app_stub_platform_test_fixture.h"
#include "internal/install/uninstall_report.h"
#include "internal/protocol/user_quit.h"
#include "internal/base/task.h"
#include "internal/net/http.h"
#include "internal/resources/resources.h"
#include "internal/resources/test_env.h"

#include <algorithm>
#include <thread>

namespace orvid::agent::testing {
namespace {

using json = nlohmann::json;

class JobHandlersTest : public JobsTest {
 protected:
  void TearDown() override {
    // The replacement is global, so it is taken out here; otherwise the next test's uninstall
    // would still run this test's function.
    install::testing::SetUninstallForTesting(nullptr);
    JobsTest::TearDown();
  }
  // JSON objects iterate in sorted key order, so expected lists have to be written alphabetically.
  static std::vector<std::string> Keys(const json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }
};

// A payload of the wrong shape must lead to an ordinary report. The configuration treats an array,
// a number or blanks as a missing resource_id, while rd.force_disconnect ignores its payload: a
// reason of "other" or a bare string still gives "balance_limit".
TEST_F(JobHandlersTest, ResultKeysWithWrongTypedPayloads) {
  struct Case {
    std::string type;
    json payload;
    std::string status, err;
    json result;  // null: only the status is checked
  };
  const std::vector<Case> cases = {
      {"resource.configure", json::object(), "failed", "resource_id required", json::object()},
      {"resource.configure", json{{"resource_id", 42}, {"mode", "x"}}, "failed", "resource_id required", json::object()},
      {"resource.configure", json{{"resource_id", "   "}}, "failed", "resource_id required", json::object()},
      {"resource.configure", json::array({1, 2}), "failed", "resource_id required", json::object()},
      // Not a live resource (a catalogue stub): the refusal text comes through.
      {"resource.configure", json{{"resource_id", " bgs "}, {"mode", 7}}, "failed",
       "ресурс не найден или ещё не подключён", json::object()},
      {"rd.force_disconnect", json{{"reason", "other"}}, "done", "",
       json{{"disconnected", true}, {"reason", "balance_limit"}}},
      {"rd.force_disconnect", "not an object", "done", "", json{{"disconnected", true}, {"reason", "balance_limit"}}},
      {"resource.status", json{{"x", nullptr}}, "done", "", nullptr},
      {"no.such.type", json::object(), "failed", "unknown silent job", json::object()},
  };
  // Gives each job an id of its own; a final report is kept by id, and a job listed again under
  // the same id is answered from it instead of being run.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.payload.dump());
    Report r = RunJob(Job("h" + std::to_string(++n), c.type, c.payload));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (!c.result.is_null()) {
      EXPECT_EQ(r.result, c.result);
    }
  }
  // Left behind by the rd.force_disconnect cases: a disconnect for the balance limit also marks
  // the limit as hit.
  EXPECT_TRUE(app_->walletLimitHit);
  // The status job reports the live resources.
  Report st = RunJob(Job("h-status", "resource.status"));
  ASSERT_TRUE(st.result["resources"].is_array());
  ASSERT_EQ(st.result["resources"].size(), 3u);
  // Checks the position as well as the number: "mns" has to be the last of the three.
  EXPECT_EQ(st.result["resources"][2]["id"], "mns");
}

// The summary pushed after an accepted configuration waits on the agent's
// quit: once the agent quits, the task ends and touches nothing.
TEST_F(JobHandlersTest, ConfigureRefreshEndsWithTheAgent) {
  resources::testenv::World world;
  // Each request is refused at once, so the configuration can be accepted and run without a
  // network.
  resources::testing::SetSOSTransport(
      [](const net::Request&) -> base::Result<net::Response> { return base::Fail("refused"); });
  // Finds the task by the name ResourceConfigure gives it. If that name changes, this text must
  // change too, or the later check that the task has ended would pass without seeing it.
  auto refreshRunning = [] {
    auto names = base::RunningTaskNames();
    return std::find(names.begin(), names.end(), "resources prep refresh") != names.end();
  };
  // Takes mu because the refresh task writes the inventory from another thread.
  auto pushed = [this] {
    std::lock_guard lk(app_->mu);
    return app_->inv.is_object() && app_->inv.contains("resources_prep");
  };
  // Pushed after the delay while the agent runs.
  app_->resourcesPrepRefreshDelay = std::chrono::milliseconds(20);
  Report r = RunJob(Job("c1", "resource.configure", json{{"resource_id", "eschf"}, {"mode", "sos"}}));
  ASSERT_EQ(r.status, "done") << r.err;
  // Polls for up to 5 s, 250 times 20 ms, though the push is due after 20 ms: a slow machine
  // should not fail the test.
  for (int i = 0; i < 250 && !pushed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(pushed());
  // Lets the first configuration finish, for up to 10 s, so that the second job meets an idle
  // state.
  for (int i = 0; i < 500 && resources::WorkplaceProgressSnapshot().Busy; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard lk(app_->mu);
    // Removes what the first push stored; otherwise the final check could not tell whether the
    // second task pushed anything.
    app_->inv.erase("resources_prep");
  }

  base::Signal done;
  app_->doneCh = done;
  // Three seconds is longer than the 1 s, 50 times 20 ms, which the loop below allows. A task gone
  // by then was ended by the signal and not by its delay running out.
  app_->resourcesPrepRefreshDelay = std::chrono::seconds(3);
  r = RunJob(Job("c2", "resource.configure", json{{"resource_id", "eschf"}, {"mode", "sos"}}));
  ASSERT_EQ(r.status, "done") << r.err;
  done.Close();
  for (int i = 0; i < 50 && refreshRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(refreshRunning());
  EXPECT_FALSE(pushed());
  // Both replacements are global and would reach into later tests.
  resources::testing::ResetSOS();
  resources::testing::SetSOSTransport(nullptr);
}

TEST_F(JobHandlersTest, AgentUpdateUpToDate) {
  // The outcome has no error and offers nothing, which leads AgentUpdate to its last branch.
  app_->checkForUpdateFn = [](bool apply) {
    UpdateOutcome o;
    o.result = {{"current", "1.0.0"}, {"latest", "1.0.0"}, {"update", false}, {"apply", apply}};
    return o;
  };
  Report r = RunJob(Job("u1", "agent.update"));
  EXPECT_EQ(r.status, "done");
  EXPECT_EQ(r.result["message"], "already up to date");
  EXPECT_TRUE(r.result.contains("current"));
  EXPECT_TRUE(r.result.contains("latest"));
  auto rs = Reports();
  // The first report is the general "running", the second is the handler's own with the phase, and
  // the final one follows; hence at least three.
  ASSERT_GE(rs.size(), 3u);
  EXPECT_EQ(rs[1].status, "running");
  EXPECT_EQ(rs[1].result, (json{{"phase", "download_or_apply"}}));
}

// In each case the error text becomes the job's error and the map travels along, even where
// "update" is true and the handler could have answered "update available but not applied".
TEST_F(JobHandlersTest, AgentUpdateReportsFailuresWithTheirMap) {
  struct Case {
    UpdateOutcome outcome;
    std::string err;
  } cases[] = {
      // Nothing could be checked: never "up to date".
      {{{{"current", "1.0.0"}, {"error", "dial tcp: connection refused"}}, base::Error("dial tcp: connection refused")},
       "dial tcp: connection refused"},
      {{{{"current", "1.0.0"}, {"latest", "1.1.0"}, {"update", true}, {"error", "sha256 mismatch: got a want b"}},
        base::Error("sha256 mismatch: got a want b")},
       "sha256 mismatch: got a want b"},
      // An error comes first, whatever else the map says; the map still
      // tells the platform that elevation is what is missing.
      {{{{"update", true}, {"needs_elevation", true}, {"error", "нужны права администратора для обновления установленного агента"}},
        base::Error("нужны права администратора для обновления установленного агента")},
       "нужны права администратора для обновления установленного агента"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // Holds a reference to c, which is enough because the job ends within this turn of the loop.
    app_->checkForUpdateFn = [&](bool) { return c.outcome; };
    Report r = RunJob(Job("uf" + std::to_string(++n), "agent.update"));
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.result["error"], c.outcome.result["error"]);
    EXPECT_NE(Log().find("[ERROR] agent.update: " + c.err), std::string::npos) << Log();
  }
}

// Here the install is expected to fail. Only the keys are compared, since values such as path and
// version depend on the machine; a failed job has to carry the full map too.
TEST_F(JobHandlersTest, RustdeskInstallReportsStatusMap) {
  Report r = RunJob(Job("rd1", "rustdesk.install"));
  EXPECT_EQ(r.status, "failed");
  EXPECT_FALSE(r.err.empty());
  // The status map, and the checklist and security map the heartbeat carries.
  EXPECT_EQ(Keys(r.result), (std::vector<std::string>{"host", "id", "installed", "message", "needs_upgrade",
                                                      "outbound_ok", "path", "prep", "rd_security", "ready",
                                                      "service", "service_ok", "status", "version"}));
}

// The beat fails, so the job reports an error and an empty result. Collect stores the inventory
// before it beats, which is why the three added parts are still there.
TEST_F(JobHandlersTest, InventoryRefreshFailsWithHeartbeatErrorButKeepsInventory) {
  Report r = RunJob(Job("i1", "inventory.refresh"));
  EXPECT_EQ(r.status, "failed");
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(r.result, json::object());
  std::lock_guard lk(app_->mu);
  EXPECT_TRUE(app_->inv.contains("prep"));
  EXPECT_TRUE(app_->inv.contains("rd_security"));
  EXPECT_TRUE(app_->inv.contains("resources_prep"));
}

TEST_F(JobHandlersTest, InventoryRefreshAnsweredUnauthorizedDropsTheBinding) {
  // The platform's own wording with status 401, so the refresh job's beat has to be taken as a
  // rejection and not as a passing failure.
  StubPlatform platform(401, R"({"error":"unauthorized"})");
  {
    std::lock_guard lk(app_->mu);
    app_->client = std::make_shared<platform::Client>(platform::NewClient(platform.url()));
    app_->cfg.APIURL = platform.url();
    app_->quietStart = true;  // the pairing that follows opens no browser
  }
  Report r = RunJob(Job("i401", "inventory.refresh"));
  EXPECT_EQ(r.status, "failed");
  EXPECT_NE(r.err.find("heartbeat 401"), std::string::npos) << r.err;
  EXPECT_FALSE(app_->isDeviceBound()) << "the revoked binding was kept";
  EXPECT_NE(Log().find("device revoked by the platform"), std::string::npos) << Log();
}

// Refresh jobs queued together share one collection and one heartbeat, and
// a later one within the beat interval makes none of its own: every heartbeat's
// answer lists all queued jobs again.
TEST_F(JobHandlersTest, InventoryRefreshesQueuedTogetherShareOneHeartbeat) {
  StubPlatform platform(200, R"({"status":"ok"})");
  {
    std::lock_guard lk(app_->mu);
    app_->client = std::make_shared<platform::Client>(platform::NewClient(platform.url()));
  }
  // Counts requests by path, so other traffic to the stub, such as job reports, does not disturb
  // the number.
  auto beats = [&] {
    size_t n = 0;
    for (const auto& r : platform.seen()) n += r.path.find("heartbeat") != std::string::npos;
    return n;
  };
  std::vector<platform::AgentJob> burst;
  for (int i = 0; i < 200; ++i) burst.push_back(Job("inv" + std::to_string(i), "inventory.refresh"));
  // All 200 jobs are admitted in one call, so many of them are waiting when the first round runs.
  app_->admitJobs(burst, App::JobSource::kPull);
  auto finals = [&] {
    size_t done = 0;
    for (const auto& r : Reports()) done += r.status == "done" && r.result.contains("inventory_keys");
    return done;
  };
  ASSERT_TRUE(Eventually([&] { return finals() == burst.size(); }, std::chrono::seconds(60))) << finals();
  // Jobs that arrive during the round take its outcome, and those that start later fall within the
  // interval, as clock_ has not been advanced so far.
  EXPECT_EQ(beats(), 1u);

  // One beat interval on, the next refresh collects and beats again.
  clock_.Advance(app_->heartbeatWait());
  Report r = RunJob(Job("inv-later", "inventory.refresh"));
  EXPECT_EQ(r.status, "done");
  EXPECT_EQ(beats(), 2u);
}

TEST_F(JobHandlersTest, AgentQuitReportsAndQuits) {
  base::Signal done;
  // The App gets a copy that shares its state with done, so the test sees the close that QuitApp
  // makes.
  app_->doneCh = done;
  app_->runSilentJob(Job("q1", "agent.quit"));
  auto rs = Reports();
  // One "running" and one "done": the quit handler sends no progress report of its own, unlike the
  // update.
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[1].status, "done");
  EXPECT_EQ(rs[1].result, (json{{"message", "quitting"}, {"killed_siblings", 0}}));
  EXPECT_TRUE(done.Closed());
  EXPECT_TRUE(protocol::UserQuitActive());
  ASSERT_TRUE(app_->jobRunner.Look("q1").final);  // kept, as every final report
  EXPECT_EQ(app_->jobRunner.Look("q1").final->status, "done");
  EXPECT_FALSE(app_->jobRunner.Look("q1").running);
}

// A quit whose report never arrives is kept like every final report: listed
// again before the process is gone, it is answered, not run again.
TEST_F(JobHandlersTest, LostQuitReportListedAgainDoesNotQuitAgain) {
  base::Signal done;
  app_->doneCh = done;
  int kills = 0;
  // Counts the calls, which shows how often the quit handler really ran.
  app_->killOtherInstancesFn = [&kills] {
    ++kills;
    return base::Result<int>(0);
  };
  FailFinals(4);  // every try of the report before the exit
  app_->runSilentJob(Job("q2", "agent.quit"));
  EXPECT_TRUE(done.Closed());
  // One "running", then four tries of the same final report, each answered with 503. The agent
  // quits all the same.
  EXPECT_EQ(Statuses(Reports()), (std::vector<std::string>{"running", "done", "done", "done", "done"}));
  EXPECT_NE(Log().find("agent.quit done ACK attempt 4: job update 503: unavailable"), std::string::npos) << Log();

  app_->admitJobs({Job("q2", "agent.quit")}, App::JobSource::kPull);
  WaitTasks();
  EXPECT_EQ(kills, 1) << "the quit ran again";
  auto rs = Reports();
  // The five earlier reports plus one: the job listed again is answered with the stored result,
  // without another "running".
  ASSERT_EQ(rs.size(), 6u);
  EXPECT_EQ(rs.back().status, "done");
  EXPECT_EQ(rs.back().result, (json{{"message", "quitting"}, {"killed_siblings", 0}}));
  EXPECT_NE(Log().find("job redelivered type=agent.quit id=q2"), std::string::npos);
}

// Goes through a removal where nothing succeeds, one that succeeds in part and one that succeeds
// in full. Only the last may quit the agent and leave the user-quit marker.
TEST_F(JobHandlersTest, UninstallReportsWhatWasRemovedAndWhatFailed) {
  // A removal that fails keeps the agent: no quit, no user-quit marker.
  base::Signal done;
  app_->doneCh = done;
  install::testing::SetUninstallForTesting([](bool wipe) {
    install::UninstallReport rep;
    rep.steps = {{"service", false, "нужны права администратора"}};
    // Added only for a full wipe, so finding user_data in the result proves that the handler asked
    // for one.
    if (wipe) rep.steps.push_back({"user_data", false, "left: x"});
    return rep;
  });
  Report r = RunJob(Job("x1", "agent.uninstall"));
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.result["wiped"], false);
  EXPECT_EQ(r.result["removed"], json::array());
  EXPECT_EQ(r.result["failed"]["service"], "нужны права администратора");
  EXPECT_TRUE(r.result["failed"].contains("user_data"));
  EXPECT_FALSE(done.Closed());
  // The handler sets the marker before the removal, so this shows that the failure path took it
  // back.
  EXPECT_FALSE(protocol::UserQuitActive());

  install::testing::SetUninstallForTesting([](bool wipe) {
    install::UninstallReport rep;
    rep.steps = {{"service", true, ""}, {"program_files", false, "access denied"}};
    if (wipe) rep.steps.push_back({"user_data", true, ""});
    return rep;
  });
  r = RunJob(Job("x2", "agent.uninstall"));
  EXPECT_EQ(r.status, "failed");
  // One failed step is enough to fail the job, and the text names only that step; the steps that
  // went through are listed under "removed".
  EXPECT_EQ(r.err, "uninstall incomplete: program_files: access denied");
  // A braced list of two plain strings makes a JSON array, while the doubled braces on the next
  // line make an object.
  EXPECT_EQ(r.result["removed"], (json{"service", "user_data"}));
  EXPECT_EQ(r.result["failed"], (json{{"program_files", "access denied"}}));

  install::testing::SetUninstallForTesting([](bool) {
    install::UninstallReport rep;
    rep.steps = {{"service", true, ""}, {"user_data", true, ""}};
    return rep;
  });
  app_->runSilentJob(Job("x3", "agent.uninstall"));
  auto rs = Reports();
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.back().status, "done");
  EXPECT_EQ(rs.back().result["wiped"], true);
  EXPECT_EQ(rs.back().result["message"], "agent and Orvid data removed");
  EXPECT_EQ(rs.back().result["removed"], (json{"service", "user_data"}));
  // After a complete removal the exit step runs once the result is reported, so the signal is
  // closed and the marker stays.
  EXPECT_TRUE(done.Closed());
  EXPECT_TRUE(protocol::UserQuitActive());
}

}  // namespace
}  // namespace orvid::agent::testing
