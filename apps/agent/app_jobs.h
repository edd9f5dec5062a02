// The final report of a job the process ends after, kept on disk beside
// agent.json until the platform took it.
#pragma once

#include <string>

#include "internal/jobs/runner.h"

namespace orvid::agent {

class App;

inline constexpr const char* kExitReportsFile = "job_reports.json";

// Stores (final) or drops (nullptr) the report of job_id.
void StoreExitReport(App& app, const std::string& job_id, const jobs::CachedFinal* final);
// Hands the stored reports to the runner; they go first at the next beat.
void RestoreExitReports(App& app);

}  // namespace orvid::agent
