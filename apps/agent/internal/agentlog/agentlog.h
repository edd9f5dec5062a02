// The agent's per-user log: session.log (this run), detail.log and errors.log
// (across runs), a record of the last real error and bounded tails for upload.
// Never reports a failure to its callers; callers must not pass secrets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace orvid::agentlog {

// Opens the files once per process; later calls do nothing.
void Init();
// The same, in dir instead of the user's folder: an elevated helper's own
// log, kept where only administrators write, which leaves the user's
// session.log to the agent that runs there.
void InitIn(const std::filesystem::path& dir);

// Preformatted messages. An INFO line that repeats itself is written ten
// times a minute at most; of the WARN and ERROR lines of one kind (the text
// with its numbers taken out) the first ten are written, then one every ten
// minutes after a count line of those left out.
void InfoS(std::string_view message);
void WarnS(std::string_view message);
void ErrorS(std::string_view message);

template <typename... Args>
void Info(fmt::format_string<Args...> format, Args&&... args) {
  InfoS(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Warn(fmt::format_string<Args...> format, Args&&... args) {
  WarnS(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Error(fmt::format_string<Args...> format, Args&&... args) {
  ErrorS(fmt::format(format, std::forward<Args>(args)...));
}

// Empty until the log is initialised.
// One kind of input dropped (a junk frame, a damaged file): the first drop of
// a minute is logged as WARN "<kind>: <detail>", the others of that minute
// are counted into the next such line, so a flood cannot push the rest of
// the log out.
void Dropped(std::string_view kind, std::string_view detail);
// An INFO line of a kind that outside input can repeat at will (a notice of
// the platform's): up to per_minute lines of the kind a minute, the rest
// counted into the next line of the kind.
void InfoLimited(std::string_view kind, int per_minute, std::string_view message);
// A damaged file of the agent's own (too large, not what it should hold)
// that is ignored or removed: WARN "damaged file <path>: <why>", with each
// file its own minute.
void DroppedFile(const std::filesystem::path& path, std::string_view why);
// The why of DroppedFile for a read that failed: "larger than N bytes" for
// a capped read, else the error's text.
std::string ReadFailureWhy(const base::Error& err);

std::string Path();       // session.log
std::string Dir();        // the log folder
std::string SessionID();  // e.g. "20250314T060507Z-4312"

struct LogSummary {
  std::string session_id;
  int64_t session_lines = 0;
  std::string log_dir;
  bool has_last_error = false;
  std::string last_error;
  base::WallTime last_error_at{};  // zero when unknown
  std::string last_error_line;
};
LogSummary Summary();  // as a JSON map: agentlog_json.h
void ClearLastError();

struct ReadMeta {
  std::string mode;  // "session", "detail" or "errors"
  std::string path;
  int64_t lines_count = 0;
  bool truncated = false;
  std::string session_id;
  std::string log_dir;
  int64_t requested = 0;
  base::WallTime collected_at{};
};
struct ReadResult {
  std::string text;
  ReadMeta meta;
};
// A tail of one file: mode "detail"/"24h", "errors"/"error", else session.
// lines < 1 means 500; at most 5000; at most 512 KiB of text.
ReadResult Read(std::string_view mode, int64_t lines);

// The tail of session.log within max_bytes (32 KiB when max_bytes < 1).
std::string SessionSnapshot(int64_t max_bytes);

// Called in a task of its own when an error is recorded whose kind (its text
// with the numbers taken out, or the kind given to Dropped) was not seen in
// the last hour; an empty function clears it.
void SetPushHook(std::function<void()> hook);

#ifdef ORVID_TEST_BUILD
namespace testing {
// Closes the files and forgets all state, the hook included, so the next line
// initialises again (for example into a folder named by ORVID_AGENTLOG_DIR).
void ResetForTesting();
}  // namespace testing
#endif

}  // namespace orvid::agentlog
