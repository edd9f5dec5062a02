/*
 * Turns the log's summary and the metadata of a tail read into JSON objects, with times as RFC
 * 3339 text in UTC.
 */
#include "internal/agentlog/agentlog_json.h"

#include "internal/base/rfc3339.h"

namespace orvid::agentlog {

nlohmann::json ToJSON(const LogSummary& s) {
  nlohmann::json j = nlohmann::json::object();
  j["session_id"] = s.session_id;
  j["session_lines"] = s.session_lines;
  j["log_dir"] = s.log_dir;
  // Without a recorded error, as after ClearLastError, the last_error keys are absent, not null or
  // empty.
  if (s.has_last_error) {
    j["last_error"] = s.last_error;
    if (s.last_error_at != base::WallTime{}) j["last_error_at"] = base::FormatRFC3339UTC(s.last_error_at);
    if (!s.last_error_line.empty()) j["last_error_line"] = s.last_error_line;
  }
  return j;
}

// Summary returns a copy made under the log mutex, so the JSON is built without holding it.
nlohmann::json SummaryJSON() { return ToJSON(Summary()); }

nlohmann::json ToJSON(const ReadMeta& m) {
  // Every key is present here, even when its value is empty.
  return nlohmann::json{
      {"mode", m.mode},
      {"path", m.path},
      {"lines_count", m.lines_count},
      {"truncated", m.truncated},
      {"session_id", m.session_id},
      {"log_dir", m.log_dir},
      {"requested", m.requested},
      {"collected_at", base::FormatRFC3339UTC(m.collected_at)},
  };
}

}  // namespace orvid::agentlog
