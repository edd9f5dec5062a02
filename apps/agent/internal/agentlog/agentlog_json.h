// The log's summary and read meta as JSON maps (kept apart so that
// agentlog.h stays light).
#pragma once

#include <nlohmann/json.hpp>

#include "internal/agentlog/agentlog.h"

namespace orvid::agentlog {

// session_id, session_lines, log_dir; last_error, last_error_at (RFC 3339
// UTC) and last_error_line when an error is recorded.
nlohmann::json ToJSON(const LogSummary& s);
nlohmann::json SummaryJSON();
// mode, path, lines_count, truncated, session_id, log_dir, requested, collected_at.
nlohmann::json ToJSON(const ReadMeta& m);

}  // namespace orvid::agentlog
