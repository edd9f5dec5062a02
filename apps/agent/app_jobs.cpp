// Platform jobs: the App's side of the runner (internal/jobs): its inputs,
// and the names the heartbeat, the WebSocket and the tests call.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app.h"
#include "app_config.h"
#include "app_jobs.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/json_util.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/sys/files.h"

namespace orvid::agent {

// bindingLocked expects mu to be held. Code already under mu, such as pushLogToServer, calls it
// directly.
jobs::Session App::jobSession() {
  std::lock_guard lk(mu);
  return bindingLocked();
}

// The callbacks capture this, so the App must outlive whatever holds them. The table is built once
// here, while the session is looked up at each call.
jobs::Inputs App::jobInputs() {
  jobs::Inputs in;
  in.table = jobTable();
  in.session = [this] { return jobSession(); };
  in.report = [this](const jobs::Session& s, const std::string& job_id, const std::string& status,
                     const nlohmann::json& result, const std::string& err_text) -> base::Status {
    // A set jobReporter takes the report before the client is looked at, so it works without one.
    // Otherwise the session passed in decides the client and device, not the App's binding at that
    // moment.
    if (jobReporter) return jobReporter(job_id, status, result, err_text);
    if (!s.client) return base::Fail("job update: no platform client");
    return s.client->UpdateJob(s.deviceToken, s.deviceID, job_id, status, result, err_text);
  };
  // Jobs wait while the agent replaces itself; the update job joins it.
  in.held = [this] { return updateCoordinator.Running(); };
  in.storeExitReport = [this](const std::string& job_id, const jobs::CachedFinal* final) {
    StoreExitReport(*this, job_id, final);
  };
  return in;
}

namespace {

std::mutex g_exit_reports_mu;  // one read-modify-write of the file at a time

// Beside agent.json, reached as it is (an adopted folder only through a held handle).
std::optional<ConfigFolder> ExitReportsFolder(App& app) {
  auto f = OpenConfigFolder(app);
  if (!f) return std::nullopt;
  return std::move(*f);
}

// A missing, unreadable or malformed file counts as empty, so callers can go on. The next stored
// report then replaces a malformed file.
nlohmann::json ReadExitReports(const ConfigFolder& folder) {
  auto data = folder.Read(kExitReportsFile);
  if (!data) return nlohmann::json::object();
  auto j = base::ParseJSON(*data);
  if (!j || !j->is_object()) {
    agentlog::Warn("{}: not a JSON object — ignored", base::PathU8(folder.dir / kExitReportsFile));
    return nlohmann::json::object();
  }
  return *j;
}

}  // namespace

void StoreExitReport(App& app, const std::string& job_id, const jobs::CachedFinal* final) {
  auto folder = ExitReportsFolder(app);
  if (!folder) return;
  // Held from the read to the write. Otherwise two jobs ending together could both start from the
  // same old content, and the later write would lose the other's report.
  std::lock_guard lk(g_exit_reports_mu);
  nlohmann::json all = ReadExitReports(*folder);
  if (final) {
    all[job_id] = {{"status", final->status}, {"result", final->result}, {"error", final->errText}};
  } else {
    // Dropping an unknown ID leaves the file untouched.
    if (!all.contains(job_id)) return;
    all.erase(job_id);
  }
  if (all.empty()) {
    // Removal may fail because the file is already gone, which is the wanted state, so the warning
    // needs the file to be still there.
    if (auto st = folder->Remove(kExitReportsFile); !st && sys::Exists(folder->dir / kExitReportsFile)) agentlog::Warn("{}: {}", kExitReportsFile, st.error().text());
    return;
  }
  // A failed write is logged and not returned, so the caller does not learn of it.
  if (auto st = folder->WriteAtomic(kExitReportsFile, base::DumpJSON(all)); !st)
    agentlog::Warn("job {}: final report not kept on disk: {}", job_id, st.error().text());
}

// Entries stay in the file after they are handed over; StoreExitReport with nullptr takes them
// out. Ignored entries stay as well.
void RestoreExitReports(App& app) {
  auto folder = ExitReportsFolder(app);
  if (!folder) return;
  nlohmann::json all;
  {
    // Released after the read, so the runner is not called with the file's lock held.
    std::lock_guard lk(g_exit_reports_mu);
    all = ReadExitReports(*folder);
  }
  for (auto it = all.begin(); it != all.end(); ++it) {
    const nlohmann::json& e = it.value();
    auto status = e.is_object() ? base::GetString(e, "status") : std::nullopt;
    // The file may have been changed outside the program, so status and key are checked again. A
    // "running" entry or a key such as "../x" is passed over, and the loop goes on with the rest.
    if (!status || (*status != "done" && *status != "failed") || !platform::CheckID("job ID", it.key())) {
      agentlog::Warn("{}: entry {} is no final report — ignored", kExitReportsFile, base::Quote(base::CutUtf8Prefix(it.key(), 64)));
      continue;
    }
    jobs::CachedFinal f;
    f.status = *status;
    // A result of another type is left out, but the report is still restored with its status and
    // error.
    if (auto r = e.find("result"); r != e.end() && r->is_object()) f.result = *r;
    f.errText = base::GetString(e, "error").value_or("");
    agentlog::Info("job {}: final report ({}) of the last run kept for the platform", it.key(), f.status);
    app.jobRunner.Restore(it.key(), std::move(f));
  }
}

// Unlike admitJobs, this passes the session given as listed on to the runner.
void App::admitJobsLocked(const std::vector<platform::AgentJob>& jobs, JobSource source, const jobs::Session* listed) {
  jobRunner.Admit(jobs, source, listed);
}

void App::admitJobs(const std::vector<platform::AgentJob>& jobs, JobSource source) {
  jobRunner.Admit(jobs, source);
}

void App::markJobCancelled(const std::string& job_id) { jobRunner.MarkCancelled(job_id); }

void App::dispatchJob(const platform::AgentJob& job) { jobRunner.Dispatch(job); }

void App::runSilentJob(const platform::AgentJob& job) { jobRunner.RunNow(job); }

}  // namespace orvid::agent
