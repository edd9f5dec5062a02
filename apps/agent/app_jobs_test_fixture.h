// Fixture of the job tests: a bound App whose status reports are recorded
// (and can be made to fail) instead of sent, and a clock the test moves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app_test_fixture.h"
#include "internal/base/clock.h"
#include "internal/platform/client.h"

namespace orvid::agent::testing {

struct Report {
  std::string id, status, err;
  nlohmann::json result;
};

inline std::vector<std::string> Statuses(const std::vector<Report>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.status);
  return out;
}

class JobsTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    base::SetClockForTesting(&clock_);
    // Nothing listens on port 9: a call that escapes the recorder fails fast.
    app_->client = std::make_shared<platform::Client>(platform::NewClient("http://127.0.0.1:9"));
    app_->cfg.DeviceID = "dev-1";
    app_->cfg.DeviceToken = "tok-1";
    jobs::Options o = app_->jobRunner.options();
    o.ackRetryWaits = {std::chrono::milliseconds(5), std::chrono::milliseconds(5), std::chrono::milliseconds(5)};
    o.exitReportWaits = {std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                         std::chrono::milliseconds(1)};
    app_->jobRunner.SetOptions(o);
    app_->jobQuitDelay = std::chrono::milliseconds(0);
    app_->killOtherInstancesFn = [] { return base::Result<int>(0); };
    app_->jobReporter = [this](const std::string& id, const std::string& status, const nlohmann::json& result,
                               const std::string& err) -> base::Status {
      std::lock_guard lk(m_);
      reports_.push_back({id, status, err, result});
      cv_.notify_all();
      bool final_report = status != "running";
      if (final_report && fail_finals_ > 0) {
        --fail_finals_;
        return base::Fail("job update 503: unavailable");
      }
      return base::Ok();
    };
  }
  void TearDown() override {
    WaitTasks();
    app_->jobReporter = nullptr;
    base::SetClockForTesting(nullptr);
    AppTest::TearDown();
  }

  static platform::AgentJob Job(std::string id, std::string type = "test.noop",
                                nlohmann::json payload = nlohmann::json::object()) {
    platform::AgentJob j;
    j.ID = std::move(id);
    j.JobType = std::move(type);
    j.Payload = std::move(payload);
    return j;
  }

  std::vector<Report> Reports() {
    std::lock_guard lk(m_);
    return reports_;
  }
  // Waits until n reports have arrived (or 5 s passed) and returns them all.
  std::vector<Report> WaitReports(size_t n) {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return reports_.size() >= n; });
    return reports_;
  }
  void FailFinals(int n) {
    std::lock_guard lk(m_);
    fail_finals_ = n;
  }
  // The final report of a job run through the frame.
  Report RunJob(const platform::AgentJob& j) {
    size_t before = Reports().size();
    app_->runSilentJob(j);
    WaitTasks();
    auto all = Reports();
    for (size_t i = all.size(); i > before; --i) {
      if (all[i - 1].status != "running") return all[i - 1];
    }
    ADD_FAILURE() << "no final report for " << j.JobType;
    return {};
  }

  base::FakeClock clock_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
  int fail_finals_ = 0;
};

}  // namespace orvid::agent::testing
