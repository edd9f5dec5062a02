/*
 * Collects recent error and critical events from two Windows event logs by running wevtutil once
 * per channel. CollectErrorSnapshot first settles the folder, since without one it returns early
 * and runs no query; then each channel's output becomes a section that is written to its own file
 * and appended to the joined text. A failed query turns into an ERROR line and a meta key, and the
 * loop goes on. The mutex guards the two test overrides, which are read afresh for each query.
 */
#include "internal/syslog/syslog.h"

#include <mutex>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/rfc3339.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/sys/env.h"
#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"
#include "internal/sys/process.h"
#include "internal/winexec/winexec.h"

namespace orvid::syslog {
namespace {

constexpr int kLookbackDays = 7;
constexpr size_t kMaxBytes = 512 * 1024;
constexpr std::chrono::milliseconds kQueryTimeout{30'000};
// The meta's channel list is written out by hand and fileFor knows only these two names, so a new
// channel needs changes there too.
constexpr std::string_view kChannels[] = {"System", "Application"};

std::mutex g_test_mu;
std::function<std::string(std::string_view)> g_tool;
std::chrono::milliseconds g_timeout{0};

std::string toolFor(std::string_view channel) {
  std::lock_guard lk(g_test_mu);
  if (g_tool) {
    // g_tool runs with the lock held, so it must not call the setters; an empty answer means the
    // default.
    std::string t = g_tool(channel);
    if (!t.empty()) return t;
  }
  return "wevtutil";
}

std::chrono::milliseconds queryTimeout() {
  std::lock_guard lk(g_test_mu);
  return g_timeout.count() > 0 ? g_timeout : kQueryTimeout;
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// "2025-03-07T06:05:07.000Z", the form the event-log XPath filter compares.
std::string filterTime(base::WallTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // The remainder is negative for times before 1970: -250 becomes 750.
  if (ms < 0) ms += 1000;
  return fmt::format("{}.{:03}Z", base::FormatUTC(t, "%Y-%m-%dT%H:%M:%S"), ms);
}

std::string fileFor(std::string_view channel) { return channel == "System" ? "errors.log" : "application.log"; }

}  // namespace

base::Result<std::filesystem::path> systemLogDir() {
  std::filesystem::path dir;
  auto v = sys::GetEnv("ORVID_AGENTLOG_DIR");
  // root is a view into v, so v has to outlive it. A value of only spaces counts as unset.
  std::string_view root = v ? base::TrimSpace(*v) : std::string_view();
  if (!root.empty()) {
    dir = base::U8Path(root) / "system";
  } else {
    auto appdata = sys::KnownFolderPath(sys::KnownFolder::RoamingAppData);
    if (!appdata) return base::FailWrap("application data folder", appdata.error());
    dir = *appdata / "Orvid" / "logs" / "system";
  }
  if (auto st = sys::CreateDirs(dir, 0755); !st) {
    return base::FailWrap("create " + base::PathU8(dir), st.error());
  }
  return dir;
}

ChannelQuery queryChannel(std::string_view channel) {
  std::string since = filterTime(base::Now() - std::chrono::hours(24 * kLookbackDays));
  std::string filter = "*[System[(Level=1 or Level=2) and TimeCreated[@SystemTime>='" + since + "']]]";

  sys::Command cmd;
  cmd.program = sys::ToolCommand(toolFor(channel)).program;
  cmd.args = {"qe", std::string(channel), "/q:" + filter, "/f:text", "/c:200", "/rd:true"};
  // No console window may flash up on the user's desktop.
  winexec::Hide(cmd);
  auto timeout = queryTimeout();

  ChannelQuery q;
  auto fail = [&](const base::Error& cause) {
    q.error = base::Error::WithCause(fmt::format("wevtutil {}: {}", channel, cause.text()), cause);
  };
  auto res = sys::RunCapture(cmd, timeout);
  if (!res) {
    fail(res.error());
    return q;
  }
  std::string out = sys::ConsoleOutputToUtf8(res->output);
  // The deadline is tested before the exit code, so an ended tool is reported as a timeout
  // whatever status it left.
  if (res->timed_out) {
    fail(base::Error::Kind(std::string(base::kTimeout),
                           "timed out after " + base::FormatDuration(std::chrono::nanoseconds(timeout))));
  } else if (res->exit_code != 0) {
    fail(base::Error(fmt::format("exit status {}", res->exit_code)));
  }
  // After a failure, output of only white space is dropped; after success it is kept and the
  // caller tests for blank.
  if (!q.error || !blank(out)) q.output = std::move(out);
  return q;
}

Snapshot CollectErrorSnapshot() {
  Snapshot snap;
  // These five keys are set before anything can fail, so even a snapshot without a folder carries
  // them.
  snap.meta = nlohmann::json{
      {"mode", "system"},
      {"lookback_days", kLookbackDays},
      {"levels", "Error,Critical"},
      {"channels", nlohmann::json::array({"System", "Application"})},
      {"collected_at", base::FormatRFC3339UTC(base::Now())},
  };
  auto dir = systemLogDir();
  if (!dir) {
    snap.error = dir.error();
    return snap;
  }

  std::string joined;
  for (std::string_view channel : kChannels) {
    ChannelQuery q = queryChannel(channel);
    std::string section = fmt::format("=== {} Error/Critical last {}d ===\n", channel, kLookbackDays);
    if (q.error) {
      section += "ERROR: " + q.error->text() + "\n";
      snap.meta[std::string(channel) + "_error"] = q.error->text();
    } else if (!blank(q.output)) {
      section += q.output;
      if (!section.ends_with('\n')) section += '\n';
    } else {
      section += "(no events)\n";
    }
    // The write's result is dropped: the section still reaches the joined text.
    std::filesystem::path file = *dir / fileFor(channel);
    (void)sys::WriteFileAtomic(file, base::CutUtf8Suffix(section, kMaxBytes), 0600);
    snap.meta[std::string(channel) + "_path"] = base::PathU8(file);

    // Each section ends with a newline, so this one leaves an empty line between them.
    if (!joined.empty()) joined += '\n';
    joined += section;
  }
  snap.text = std::string(base::CutUtf8Suffix(joined, kMaxBytes));
  return snap;
}

#ifdef ORVID_TEST_BUILD
namespace testing {
void SetToolForTesting(std::function<std::string(std::string_view channel)> tool) {
  std::lock_guard lk(g_test_mu);
  g_tool = std::move(tool);
}
void SetQueryTimeoutForTesting(std::chrono::milliseconds timeout) {
  std::lock_guard lk(g_test_mu);
  g_timeout = timeout;
}
}  // namespace testing
#endif

}  // namespace orvid::syslog
