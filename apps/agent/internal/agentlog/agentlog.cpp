#include "internal/agentlog/agentlog.h"

#include <chrono>

#include <map>

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/agentlog/log_file.h"
#include "internal/base/clock.h"
#include "internal/base/rfc3339.h"
#include "internal/base/task.h"
#include "internal/base/try_go.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/sys/env.h"
#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"
#include "internal/sys/process.h"

namespace orvid::agentlog {
namespace {

constexpr std::uint64_t kSessionLimit = 512 * 1024;
constexpr std::uint64_t kDetailLimit = 3 * 1024 * 1024;
constexpr std::uint64_t kErrorsLimit = 256 * 1024;
constexpr int kCheckEvery = 64;
constexpr size_t kReadBudget = 512 * 1024;
constexpr int64_t kDefaultLines = 500;
constexpr int64_t kMaxLines = 5000;
constexpr int64_t kSnapshotDefaultBytes = 32 * 1024;

// The same INFO line again and again: after kRepeatsWritten copies in a row,
// the rest of the minute is counted, not written.
constexpr int kRepeatsWritten = 10;
constexpr auto kRepeatWindow = std::chrono::seconds(60);

// WARN and ERROR lines by kind (the message with its numbers taken out), so
// that warnings that take turns, as an offline agent's do, are counted too:
// the first kKindLoud lines of a kind are written, then one line of it every
// kKindQuiet with the count of those left out. A kind not seen for
// kKindForget is forgotten. A kind's first line alone fires the push hook.
constexpr int kKindLoud = 10;
constexpr auto kKindQuiet = std::chrono::minutes(10);
constexpr auto kKindForget = std::chrono::hours(1);
constexpr auto kKindSweepEvery = std::chrono::seconds(60);
constexpr size_t kKindsMax = 256;
constexpr size_t kKindKeyBytes = 200;

constexpr std::string_view kTrimMarker = "...[trimmed older lines]\n";
constexpr std::string_view kCutMarker = "...[truncated]\n";

// Messages that are expected in normal operation and must not be reported
// as the device's last error.
constexpr std::string_view kNoise[] = {
    "CONNECT DIAG blocked", "ensurePortableExtracted", "setup already running", "agent WS:", "DNS lookup failed",
};

struct OpenFile {
  std::filesystem::path path;
  std::unique_ptr<LogFile> file;
};

struct State {
  std::mutex mu;  // the log mutex
  bool attempted = false;
  bool initialised = false;
  std::filesystem::path dir;
  std::string dir_u8;
  std::string session_id;
  OpenFile session, detail, errors;
  int64_t session_lines = 0;
  int check_counter = 0;
  std::string last_error;
  base::WallTime last_error_at{};
  std::string last_error_line;

  // The last line's level and message, how often it came in a row, since
  // when, and how many copies were not written.
  std::string last_level, last_message;
  int repeats = 0;
  long suppressed = 0;
  base::MonoTime repeat_since{};

  struct Drops {
    base::MonoTime since{};
    long count = 0;  // dropped since the last line of this kind
    int lines = 0;   // written in the minute begun at since
  };
  std::map<std::string, Drops, std::less<>> drops;

  struct Kind {
    base::MonoTime last{};        // its last line, written or not
    int written = 0;              // lines written since it appeared
    base::MonoTime next_at{};     // once quiet: when its next line may be written
    long suppressed = 0;          // lines left out since the last one written
    base::MonoTime counted_since{};  // when the first of those came
    std::string level, sample;    // the last line left out
  };
  std::map<std::string, Kind, std::less<>> kinds;
  base::MonoTime kinds_swept{};

  std::mutex hook_mu;  // taken after mu, never before
  std::function<void()> hook;
};

State& S() {
  static State* s = new State();  // outlives every task that may still log
  return *s;
}

base::Result<std::filesystem::path> configRoot() {
  if (auto v = sys::GetEnv("ORVID_AGENTLOG_DIR")) {
    std::string_view t = base::TrimSpace(*v);
    if (!t.empty()) return base::U8Path(t);
  }
  return sys::KnownFolderPath(sys::KnownFolder::RoamingAppData);
}

void trimFileLocked(OpenFile& f, std::uint64_t limit) {
  auto size = sys::FileSize(f.path);
  if (!size || *size <= limit) return;
  auto data = ReadShared(f.path);
  if (!data) return;
  size_t keep = static_cast<size_t>(limit * 80 / 100);
  if (data->size() <= keep) return;
  // LF always starts a whole code point, so the kept tail is valid text.
  size_t lf = data->find('\n', data->size() - keep);
  std::string out(kTrimMarker);
  if (lf != std::string::npos) out.append(*data, lf + 1, std::string::npos);
  // Through the open handle: it is in append mode, so the next line lands after the tail.
  f.file->Replace(out);
}

void logLine(std::string_view level, std::string_view message, bool fire_hook, std::string_view kind = {});

void firePushHook() {
  State& s = S();
  std::function<void()> hook;
  {
    std::lock_guard lk(s.hook_mu);
    hook = s.hook;
  }
  if (!hook) return;
  // Called without the log mutex: the failure is logged right here.
  auto st = base::TryGo("agentlog-push", [hook = std::move(hook)] {
    try {
      hook();
    } catch (const std::exception& e) {
      // Logged without firing again: a hook that always fails must not loop.
      logLine("ERROR", fmt::format("agentlog push hook: {}", e.what()), /*fire_hook=*/false);
    } catch (...) {
      logLine("ERROR", "agentlog push hook: unknown exception", /*fire_hook=*/false);
    }
  });
  if (!st) logLine("ERROR", fmt::format("agentlog push hook: {}", st.error().text()), /*fire_hook=*/false);
}

bool isNoise(std::string_view message) {
  for (auto p : kNoise) {
    if (message.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// True when the line became the last error. A count line (record false)
// never does: the error is the line it counts.
[[nodiscard]] bool writeLineRawLocked(State& s, std::string_view level, const std::string& line,
                                      bool record = true) {
  bool important = level == "WARN" || level == "ERROR";
  ++s.session_lines;
  bool check = false;
  if (++s.check_counter >= kCheckEvery) {
    s.check_counter = 0;
    check = true;
  }
  std::string withLF = line + "\n";
  if (s.session.file) {
    s.session.file->Append(withLF);
    if (important) s.session.file->Sync();
    if (check) trimFileLocked(s.session, kSessionLimit);
  }
  if (s.detail.file) {
    s.detail.file->Append(withLF);
    if (check) trimFileLocked(s.detail, kDetailLimit);
  }
  if (!important) return false;

  std::string_view message = line;
  if (size_t p = message.find("] "); p != std::string_view::npos) message.remove_prefix(p + 2);
  message = base::TrimSpace(message);
  bool recorded = false;
  if (record && !isNoise(message)) {
    s.last_error = std::string(message);
    s.last_error_at = base::Now();
    s.last_error_line = line;
    recorded = true;
  }
  if (s.errors.file) {
    s.errors.file->Append(withLF);
    trimFileLocked(s.errors, kErrorsLimit);
  }
  return recorded;
}

std::string composeLine(std::string_view level, std::string_view message) {
  return fmt::format("{} [{}] {}", base::FormatLocal(base::Now()), level, message);
}

// Start-up lines: nothing is pushed before the hook is set up.
void writeLineLocked(State& s, std::string_view level, std::string_view message) {
  (void)writeLineRawLocked(s, level, composeLine(level, message));
}

void onTaskFailure(const std::string& task, const std::string& what) {
  Error("task {}: uncaught exception: {}", task, what);
}

// dir: empty for the user's own folder.
void doInit(State& s, std::filesystem::path dir) {
  if (s.attempted) return;
  s.attempted = true;
  base::SetTaskFailureHandler(onTaskFailure);

  if (dir.empty()) {
    auto root = configRoot();
    if (!root) return;
    dir = *root / "Orvid" / "logs";
  }
  (void)sys::CreateDirs(dir, 0755);

  s.dir = dir;
  s.dir_u8 = base::PathU8(dir);
  s.session_id = base::FormatUTCCompact(base::Now()) + "-" + std::to_string(sys::CurrentPid());
  s.session.path = dir / "session.log";
  s.detail.path = dir / "detail.log";
  s.errors.path = dir / "errors.log";

  s.session.file = LogFile::Open(s.session.path, /*truncate=*/true);
  s.detail.file = LogFile::Open(s.detail.path, false);
  if (s.detail.file) trimFileLocked(s.detail, kDetailLimit);
  s.errors.file = LogFile::Open(s.errors.path, false);
  if (s.errors.file) trimFileLocked(s.errors, kErrorsLimit);
  s.initialised = true;

  writeLineLocked(s, "INFO", fmt::format("agentlog session={} dir={}", s.session_id, s.dir_u8));
  if (base::Contains(base::ToLower(s.dir_u8), "systemprofile")) {
    writeLineLocked(s, "WARN",
                    "config/logs under SYSTEM profile — UI likely launched without user environment (re-pair risk)");
  }
}

// The kind of a WARN or ERROR line: its level and message with every run of
// digits as one '#', so that a count, an address or a retry wait that changes
// from line to line does not make a new kind.
std::string kindOf(std::string_view level, std::string_view message) {
  std::string k(level);
  k += ' ';
  bool digits = false;
  for (char c : base::CutUtf8Prefix(message, kKindKeyBytes)) {
    const bool d = c >= '0' && c <= '9';
    if (!d) k += c;
    else if (!digits) k += '#';
    digits = d;
  }
  return k;
}

std::string countLine(std::string_view level, long n, base::MonoTime since, base::MonoTime until,
                      std::string_view sample) {
  const std::string span = base::FormatDuration(std::chrono::round<std::chrono::seconds>(until - since));
  if (sample.empty()) return composeLine(level, fmt::format("(the next line repeated {} more times in {})", n, span));
  return composeLine(level, fmt::format("(repeated {} more times in {}: {})", n, span, sample));
}

// The INFO run of one line ends: its count is written right after it.
void endRepeatRunLocked(State& s) {
  if (s.suppressed > 0) {
    (void)writeLineRawLocked(
        s, s.last_level,
        composeLine(s.last_level, fmt::format("(the line before repeated {} more times)", s.suppressed)), false);
  }
  s.last_level.clear();
  s.last_message.clear();
  s.repeats = 0;
  s.suppressed = 0;
}

// Once a minute: the counts of kinds whose quiet stretch is over are written
// (their next line is then written at once), and kinds not seen for an hour
// are forgotten.
void sweepKindsLocked(State& s, base::MonoTime now) {
  if (s.kinds_swept != base::MonoTime{} && now - s.kinds_swept < kKindSweepEvery) return;
  s.kinds_swept = now;
  for (auto it = s.kinds.begin(); it != s.kinds.end();) {
    State::Kind& k = it->second;
    if (k.suppressed > 0 && now >= k.next_at) {
      endRepeatRunLocked(s);
      (void)writeLineRawLocked(s, k.level, countLine(k.level, k.suppressed, k.counted_since, k.last, k.sample), false);
      k.suppressed = 0;
      k.sample.clear();
    }
    if (k.suppressed == 0 && now - k.last >= kKindForget) {
      it = s.kinds.erase(it);
    } else {
      ++it;
    }
  }
}

// kind: empty for a line of its own kind; else the kind of a line whose rate
// its caller limits already (it is counted for the push hook only).
void logLine(std::string_view level, std::string_view message, bool fire_hook, std::string_view kind) {
  Init();
  State& s = S();
  bool fire = false;
  {
    std::lock_guard lk(s.mu);
    const base::MonoTime now = base::MonoNow();
    sweepKindsLocked(s, now);
    if (level != "WARN" && level != "ERROR") {
      if (level == s.last_level && message == s.last_message && now - s.repeat_since < kRepeatWindow) {
        if (++s.repeats > kRepeatsWritten) {
          ++s.suppressed;
          return;
        }
      } else {
        endRepeatRunLocked(s);
        s.last_level = std::string(level);
        s.last_message = std::string(message);
        s.repeats = 1;
        s.repeat_since = now;
      }
      (void)writeLineRawLocked(s, level, composeLine(level, message));
      return;
    }

    const std::string key = kind.empty() ? kindOf(level, message) : "=" + std::string(kind);
    auto it = s.kinds.find(key);
    bool first = it == s.kinds.end();
    std::string count;
    if (first && s.kinds.size() < kKindsMax) {
      // Beyond kKindsMax kinds a new one is written untracked.
      it = s.kinds.emplace(key, State::Kind{}).first;
    }
    if (it != s.kinds.end()) {
      State::Kind& k = it->second;
      first = first || now - k.last >= kKindForget;
      if (first) {
        if (k.suppressed > 0) count = countLine(k.level, k.suppressed, k.counted_since, k.last, k.sample);
        k = State::Kind{};
      }
      k.last = now;
      if (kind.empty() && k.written >= kKindLoud && now < k.next_at) {
        if (k.suppressed++ == 0) k.counted_since = now;
        k.level = std::string(level);
        k.sample = std::string(base::CutUtf8Prefix(message, kKindKeyBytes));
        return;
      }
      if (k.suppressed > 0) count = countLine(level, k.suppressed, k.counted_since, now, {});
      k.suppressed = 0;
      k.sample.clear();
      if (++k.written >= kKindLoud) k.next_at = now + kKindQuiet;
    }
    endRepeatRunLocked(s);
    if (!count.empty()) (void)writeLineRawLocked(s, level, count, false);
    fire = writeLineRawLocked(s, level, composeLine(level, message)) && fire_hook && first;
  }
  if (fire) firePushHook();
}

void logf(std::string_view level, std::string_view message) { logLine(level, message, true); }

struct Tail {
  std::string text;
  int64_t lines_count = 0;
  bool truncated = false;
};

// Lines of data (LF-separated, trailing empty lines dropped), the last n of them.
std::vector<std::string_view> readFileLines(std::string_view data, int64_t n) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t lf = data.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(data.substr(start));
      break;
    }
    lines.push_back(data.substr(start, lf - start));
    start = lf + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (static_cast<int64_t>(lines.size()) > n) lines.erase(lines.begin(), lines.end() - n);
  return lines;
}

Tail readPathTail(const std::filesystem::path& path, int64_t n, size_t budget) {
  Tail t;
  if (path.empty()) return t;
  auto raw = ReadShared(path);
  if (!raw) return t;
  std::string data = base::ReplaceAll(*raw, "\r\n", "\n");
  auto lines = readFileLines(data, n);
  t.lines_count = static_cast<int64_t>(lines.size());
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined.append(lines[i]);
  }
  if (joined.size() <= budget) {
    t.text = std::move(joined);
    return t;
  }
  std::string_view cut = base::CutUtf8Suffix(joined, budget);
  if (size_t lf = cut.find('\n'); lf != std::string_view::npos) cut.remove_prefix(lf + 1);
  t.text = std::string(kCutMarker);
  t.text.append(cut);
  t.truncated = true;
  return t;
}

}  // namespace

void Init() {
  State& s = S();
  std::lock_guard lk(s.mu);
  doInit(s, {});
}

void InitIn(const std::filesystem::path& dir) {
  State& s = S();
  std::lock_guard lk(s.mu);
  doInit(s, dir);
}

namespace {

void LogLimited(const char* level, std::string_view kind, int per_minute, std::string_view message) {
  long more = 0;
  {
    State& s = S();
    std::lock_guard lk(s.mu);
    const base::MonoTime now = base::MonoNow();
    auto it = s.drops.find(kind);
    if (it == s.drops.end()) it = s.drops.emplace(std::string(kind), State::Drops{}).first;
    auto& d = it->second;
    if (d.since == base::MonoTime{} || now - d.since >= std::chrono::seconds(60)) {
      d.since = now;
      d.lines = 0;
    }
    if (d.lines >= per_minute) {
      ++d.count;
      return;
    }
    ++d.lines;
    more = d.count;
    d.count = 0;
  }
  if (more > 0) {
    logLine(level, fmt::format("{} ({} more dropped since the last such line)", message, more), true, kind);
  } else {
    logLine(level, message, true, kind);
  }
}

}  // namespace

void Dropped(std::string_view kind, std::string_view detail) {
  LogLimited("WARN", kind, 1, fmt::format("{}: {}", kind, detail));
}

void InfoLimited(std::string_view kind, int per_minute, std::string_view message) {
  LogLimited("INFO", kind, per_minute, message);
}

void DroppedFile(const std::filesystem::path& path, std::string_view why) {
  Dropped("damaged file " + base::PathU8(path), why);
}

std::string ReadFailureWhy(const base::Error& err) {
  const std::string& text = err.text();
  if (!err.Is(base::kTooLarge)) return text;
  // The capped read names the path first; the line names it already.
  const size_t at = text.rfind(": ");
  return at == std::string::npos ? text : text.substr(at + 2);
}

void InfoS(std::string_view message) { logf("INFO", message); }
void WarnS(std::string_view message) { logf("WARN", message); }
void ErrorS(std::string_view message) { logf("ERROR", message); }

std::string Path() {
  State& s = S();
  std::lock_guard lk(s.mu);
  return s.initialised ? base::PathU8(s.session.path) : std::string();
}

std::string Dir() {
  State& s = S();
  std::lock_guard lk(s.mu);
  return s.initialised ? s.dir_u8 : std::string();
}

std::string SessionID() {
  State& s = S();
  std::lock_guard lk(s.mu);
  return s.initialised ? s.session_id : std::string();
}

LogSummary Summary() {
  State& s = S();
  std::lock_guard lk(s.mu);
  LogSummary out;
  out.session_id = s.session_id;
  out.session_lines = s.session_lines;
  out.log_dir = s.dir_u8;
  out.has_last_error = !s.last_error.empty();
  out.last_error = s.last_error;
  out.last_error_at = s.last_error_at;
  out.last_error_line = s.last_error_line;
  return out;
}

void ClearLastError() {
  State& s = S();
  std::lock_guard lk(s.mu);
  s.last_error.clear();
  s.last_error_at = base::WallTime{};
  s.last_error_line.clear();
}

ReadResult Read(std::string_view mode, int64_t lines) {
  std::string m = base::ToLower(base::TrimSpace(mode));
  ReadResult r;
  std::filesystem::path path;
  {
    State& s = S();
    std::lock_guard lk(s.mu);
    if (m == "detail" || m == "24h") {
      r.meta.mode = "detail";
      path = s.detail.path;
    } else if (m == "errors" || m == "error") {
      r.meta.mode = "errors";
      path = s.errors.path;
    } else {
      r.meta.mode = "session";
      path = s.session.path;
    }
    r.meta.session_id = s.session_id;
    r.meta.log_dir = s.dir_u8;
  }
  if (lines < 1) lines = kDefaultLines;
  if (lines > kMaxLines) lines = kMaxLines;
  Tail t = readPathTail(path, lines, kReadBudget);
  r.text = std::move(t.text);
  r.meta.path = base::PathU8(path);
  r.meta.lines_count = t.lines_count;
  r.meta.truncated = t.truncated;
  r.meta.requested = lines;
  r.meta.collected_at = base::Now();
  return r;
}

std::string SessionSnapshot(int64_t max_bytes) {
  std::filesystem::path path;
  {
    State& s = S();
    std::lock_guard lk(s.mu);
    path = s.session.path;
  }
  if (max_bytes < 1) max_bytes = kSnapshotDefaultBytes;
  return readPathTail(path, kMaxLines, static_cast<size_t>(max_bytes)).text;
}

void SetPushHook(std::function<void()> hook) {
  State& s = S();
  std::lock_guard lk(s.hook_mu);
  s.hook = std::move(hook);
}

#ifdef ORVID_TEST_BUILD
namespace testing {
void ResetForTesting() {
  State& s = S();
  {
    std::lock_guard lk(s.mu);
    s.attempted = false;
    s.initialised = false;
    s.dir.clear();
    s.dir_u8.clear();
    s.session_id.clear();
    s.session = {};
    s.detail = {};
    s.errors = {};
    s.session_lines = 0;
    s.check_counter = 0;
    s.last_error.clear();
    s.last_error_at = base::WallTime{};
    s.last_error_line.clear();
    s.last_level.clear();
    s.last_message.clear();
    s.repeats = 0;
    s.suppressed = 0;
    s.repeat_since = base::MonoTime{};
    s.drops.clear();
    s.kinds.clear();
    s.kinds_swept = base::MonoTime{};
  }
  std::lock_guard lk(s.hook_mu);
  s.hook = nullptr;
}
}  // namespace testing
#endif

}  // namespace orvid::agentlog
