// Platform jobs: the App's side of the runner (internal/jobs): its inputs,
// and the names the heartbeat, the WebSocket and the tests call.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app.h"

namespace orvid::agent {

jobs::Session App::jobSession() {
  std::lock_guard lk(mu);
  return jobs::Session{client, cfg.DeviceToken, cfg.DeviceID, cfg.APIURL};
}

jobs::Inputs App::jobInputs() {
  jobs::Inputs in;
  in.table = jobTable();
  in.session = [this] { return jobSession(); };
  in.report = [this](const jobs::Session& s, const std::string& job_id, const std::string& status,
                     const nlohmann::json& result, const std::string& err_text) -> base::Status {
    if (jobReporter) return jobReporter(job_id, status, result, err_text);
    if (!s.client) return base::Fail("job update: no platform client");
    return s.client->UpdateJob(s.deviceToken, s.deviceID, job_id, status, result, err_text);
  };
  // Jobs wait while the agent replaces itself; the update job joins it.
  in.held = [this] { return updateCoordinator.Running(); };
  return in;
}

void App::admitJobsLocked(const std::vector<platform::AgentJob>& jobs, JobSource source) {
  jobRunner.Admit(jobs, source);
}

void App::admitJobs(const std::vector<platform::AgentJob>& jobs, JobSource source) {
  jobRunner.Admit(jobs, source);
}

void App::markJobCancelled(const std::string& job_id) { jobRunner.MarkCancelled(job_id); }

void App::dispatchJob(const platform::AgentJob& job) { jobRunner.Dispatch(job); }

void App::runSilentJob(const platform::AgentJob& job) { jobRunner.RunNow(job); }

}  // namespace orvid::agent
