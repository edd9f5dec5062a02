// Per-resource logs: a small text log per portal that records its last launch
// step by step, read and uploaded by the agent's log job.
//
// Ids that name a log are plain: letters, digits, '-' and '_' only (after
// trimming and lower-casing; empty means "unknown"). Anything else (device
// names such as "con" or "nul" pass this test but live in the log folder only
// as "con.log", which Windows also treats as a device) is refused, so an id
// from the platform can never reach another file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/base/error.h"

namespace orvid::resources {

inline constexpr std::uint64_t kResourceLogLimit = 262144;   // trimmed above this
inline constexpr std::int64_t kResourceLogReadMax = 524288;  // most bytes one read returns

// The folder: <ORVID_AGENTLOG_DIR>\resources, else <roaming>\Orvid\logs\resources;
// created (0755) when formed. Empty when it cannot be formed.
std::string ResourceLogDir();
// The log file of an id, or an error when the id is not plain.
[[nodiscard]] base::Result<std::string> ResourceLogPath(std::string_view id);
// True for a non-empty id of letters, digits, '-' and '_' that is not a
// Windows device name.
bool IsPlainResourceID(std::string_view id);

// Starts the log anew with the line "<time> BEGIN resource=<id>".
void BeginResourceLog(std::string_view id);
// Appends one line "<time> <text>" (local RFC 3339 time); errors are ignored.
void ResourceLogLine(std::string_view id, std::string_view text);
template <class... Args>
void ResourceLogf(std::string_view id, fmt::format_string<Args...> f, Args&&... args) {
  ResourceLogLine(id, fmt::format(f, std::forward<Args>(args)...));
}

struct ResourceLog {
  std::string text;
  std::string path;
};
// The last `limit` bytes (1..524288; anything else reads 524288), cut so the
// text starts on a whole UTF-8 character. A missing file is an empty text.
// Errors carry the path in their text.
[[nodiscard]] base::Result<ResourceLog> ReadResourceLog(std::string_view id, std::int64_t limit);
// Ids (file names without their extension, own letter case) of the regular
// *.log files in the folder, by name; only plain ids are listed.
std::vector<std::string> ListResourceLogIDs();

// Cuts the file to its last 80 % of the limit from a line start once it is
// larger than the limit.
void trimResourceLog(const std::string& path, std::uint64_t limit);
// "2026-01-02T15:04:05+03:00" (Z for UTC).
std::string LocalRFC3339(std::int64_t unix_seconds);

}  // namespace orvid::resources
