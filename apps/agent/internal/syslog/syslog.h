// Snapshot of recent errors in the Windows System and Application event logs,
// queried through wevtutil and kept beside the agent log for the logs job.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace orvid::syslog {

struct Snapshot {
  std::string text;     // both sections, at most 512 KiB
  nlohmann::json meta;  // mode, lookback_days, levels, channels, collected_at, <Channel>_path, <Channel>_error
  std::optional<base::Error> error;  // only when the folder is unusable; text is then empty
};

// Queries both channels, writes system/errors.log and system/application.log
// and returns their joined text. A failed query is reported inside the text
// and the meta map, not as an error.
Snapshot CollectErrorSnapshot();

// The snapshot folder, created: ORVID_AGENTLOG_DIR\system, else
// %APPDATA%\Orvid\logs\system.
base::Result<std::filesystem::path> systemLogDir();

struct ChannelQuery {
  std::string output;                // UTF-8; kept on failure only when not blank
  std::optional<base::Error> error;  // "wevtutil <channel>: <cause>"
};
// Error and critical events of the last 7 days, newest first, at most 200.
ChannelQuery queryChannel(std::string_view channel);

#ifdef ORVID_TEST_BUILD
namespace testing {
// Chooses the program run for a channel in place of wevtutil (empty: default).
void SetToolForTesting(std::function<std::string(std::string_view channel)> tool);
void SetQueryTimeoutForTesting(std::chrono::milliseconds timeout);  // 0: default
}  // namespace testing
#endif

}  // namespace orvid::syslog
