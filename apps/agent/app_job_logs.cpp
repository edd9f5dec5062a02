// The agent.logs job: the agent log, the event-log snapshot and the resource
// logs in one result, with the device's identity and remote-desktop state.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "app.h"
#include "internal/agentlog/agentlog.h"
#include "internal/agentlog/agentlog_json.h"
#include "internal/base/json_util.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/platform/client.h"
#include "internal/resources/resources.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/syslog/syslog.h"

namespace orvid::agent {

using json = nlohmann::json;

namespace {

// The mark is tested before a section goes in, so the text can pass it by one whole section. At
// 511,000 bytes an 81,920-byte resource log is still added, giving about 593,000, and the cut to
// kAllMax then brings the text down.
constexpr size_t kAllSectionsUpTo = 512000;
constexpr size_t kAllMax = 524288;
constexpr size_t kResourceEach = 81920;
// Also tested before a section is added. One more log of kResourceEach on top of 409,600 gives
// 491,520 plus headings, which stays under 524,288 without a final cut.
constexpr size_t kResourceSectionsUpTo = 409600;
constexpr size_t kOneResourceMax = 524288;

// The closing line feed keeps the next heading on a line of its own. Empty text still gets its
// heading, followed by a blank line.
void AddSection(std::string& out, const std::string& title, std::string_view text) {
  out += "===== " + title + " =====\n";
  out += text;
  if (text.empty() || text.back() != '\n') out += '\n';
}

// A missing or non-numeric value gives 500. Zero, negative and huge numbers pass through here,
// since the session and error readers put the count in range themselves.
int64_t LinesFromPayload(const json& payload) {
  if (!payload.is_object()) return 500;
  auto it = payload.find("lines");
  if (it == payload.end()) return 500;
  if (it->is_number_integer()) {
    // is_number_integer also holds for unsigned values, and one above the int64 maximum would turn
    // negative in the conversion below.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return std::numeric_limits<int64_t>::max();
    }
    return it->get<int64_t>();
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // NaN compares false with both bounds below, so it would reach the cast, where the result is
    // undefined.
    if (std::isnan(d)) return 500;
    // Clamped before the cut so that a huge value cannot overflow the conversion.
    if (d >= 9.0e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.0e18) return std::numeric_limits<int64_t>::min();
    // Cuts toward zero: 120.9 gives 120 and -3.5 gives -3.
    return static_cast<int64_t>(std::trunc(d));
  }
  return 500;
}

// Empty text becomes JSON null, not an empty array. A final line feed yields a last empty element.
json SplitLines(const std::string& text) {
  if (text.empty()) return nullptr;
  return base::Split(text, "\n");
}

// Keys already present are overwritten, and metadata that is not an object changes nothing.
void Merge(json& into, const json& from) {
  if (!from.is_object()) return;
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
}

}  // namespace

// Unknown modes are not refused: they go to agentlog::Read, whose metadata names the mode really
// used. Failures to read a source end up as fields or text in the result, so the caller gets a
// report either way.
json App::collectAgentLogs(const json& payload) {
  std::string mode = base::ToLower(base::TrimSpace(base::GetString(payload, "mode").value_or("")));
  if (mode.empty()) mode = "session";
  std::string resource = base::ToLower(base::TrimSpace(base::GetString(payload, "resource").value_or("")));
  int64_t lines = LinesFromPayload(payload);

  // A copy whose ID was not read yet gets it now, so the report names it.
  rustdesk::Status rd = rdOps.refreshID(rdOps.detectCached());

  std::string text;
  json extra = json::object();
  if (mode == "all") {
    extra["mode"] = "all";
    auto errors = agentlog::Read("errors", 200);
    if (text.size() <= kAllSectionsUpTo) AddSection(text, "agent errors", errors.text);
    syslog::Snapshot snap = syslog::CollectErrorSnapshot();
    if (snap.meta.is_object()) {
      // The prefix keeps the snapshot's own mode from replacing "all" in the final merge; it
      // arrives as sys_mode.
      for (auto it = snap.meta.begin(); it != snap.meta.end(); ++it) extra["sys_" + it.key()] = it.value();
    }
    if (text.size() <= kAllSectionsUpTo) AddSection(text, "windows system", snap.text);
    for (const auto& id : resources::ListResourceLogIDs()) {
      auto log = resources::ReadResourceLog(id, kResourceEach);
      // A log that cannot be read still gets a heading with an empty body here, while resource
      // mode with "all" leaves it out.
      std::string body = log ? log->text : std::string();
      if (text.size() <= kAllSectionsUpTo) AddSection(text, "resource " + id, body);
    }
    auto session = agentlog::Read("session", 150);
    if (text.size() <= kAllSectionsUpTo) AddSection(text, "agent session", session.text);
    // A cut at a code-point boundary keeps the report valid UTF-8.
    if (text.size() > kAllMax) text = std::string(base::CutUtf8Suffix(text, kAllMax));
  } else if (mode == "system" || mode == "system_errors") {
    mode = "system";
    syslog::Snapshot snap = syslog::CollectErrorSnapshot();
    text = snap.text;
    Merge(extra, snap.meta);
    // An error does not discard text that was collected. It takes the place of the text when there
    // is none.
    if (snap.error) {
      extra["collect_error"] = snap.error->text();
      if (text.empty()) text = "system log collect: " + snap.error->text();
    }
  } else if (mode == "resource") {
    if (resource.empty()) resource = "mns";
    extra["mode"] = "resource";
    extra["resource"] = resource;
    if (resource == "all") {
      for (const auto& id : resources::ListResourceLogIDs()) {
        if (text.size() > kResourceSectionsUpTo) break;
        auto log = resources::ReadResourceLog(id, kResourceEach);
        // Blank logs are skipped so that text stays empty when nothing was logged, which selects
        // the message below.
        if (!log || base::TrimSpace(log->text).empty()) continue;
        AddSection(text, "resource " + id, log->text);
      }
      if (text.empty()) text = "(пусто — ни один ресурс ещё не открывали на клиенте)";
    } else {
      auto log = resources::ReadResourceLog(resource, kOneResourceMax);
      std::string path;
      if (log) {
        text = log->text;
        path = log->path;
      } else {
        extra["read_error"] = log.error().text();
      }
      // Set after a failed read too, then as an empty string, so the key is there for a single
      // resource.
      extra["path"] = path;
      if (text.empty()) text = "(empty resource log — open resource once on client)";
    }
  } else {
    auto r = agentlog::Read(mode, lines);
    text = std::move(r.text);
    extra = agentlog::ToJSON(r.meta);
  }

  std::string host;
  {
    // Held just for the copy, so the slow collecting above does not block other users of mu.
    std::lock_guard lk(mu);
    host = this->host;
  }
  json result{
      {"mode", mode},
      {"resource", resource},
      {"lines", SplitLines(text)},
      {"text", text},
      {"log_path", agentlog::Path()},
      {"log_dir", agentlog::Dir()},
      {"session_id", agentlog::SessionID()},
      {"agent_version", platform::Version()},
      {"hostname", host},
      {"rd_status", rd.Status},
      {"rd_ready", rd.Ready},
      {"rd_id", rd.ID},
      {"rd_service", rd.Service},
  };
  // Merged last so that the source's values win: a request for "24h" is reported with mode
  // "detail".
  Merge(result, extra);
  return result;
}

}  // namespace orvid::agent
