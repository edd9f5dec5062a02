/*
 * Checks how command lines are quoted and recognised, when the watchdog loop logs and stops, and
 * which processes count as a live agent of the console's user. The loop runs on the test's own
 * thread with callables in place of its policy and launch steps, and ends once the stop signal is
 * closed, either beforehand or by one of those callables. The last test replaces the process list
 * and the user lookups with fakes that it has to clear again.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "internal/base/utf.h"
#include "internal/sys/session.h"
#include "internal/sys/token.h"
#include "internal/winsvc/winsvc.h"

namespace orvid::winsvc {

namespace fs = std::filesystem;

TEST(Service, CommandLines) {
  EXPECT_EQ(ServiceCommandLine(base::U8Path("C:\\Orvid\\a.exe"), false), "C:\\Orvid\\a.exe --service");
  EXPECT_EQ(ServiceCommandLine(base::U8Path("C:\\Program Files\\Orvid\\a.exe"), false),
            "\"C:\\Program Files\\Orvid\\a.exe\" --service");
  // True forces the quotes on a path without a blank; with false only the path with a blank gets
  // them.
  EXPECT_EQ(ServiceCommandLine(base::U8Path("C:\\Orvid\\a.exe"), true), "\"C:\\Orvid\\a.exe\" --service");
  // Among the arguments only the one with a blank is quoted, and its inner quotes are escaped with
  // a backslash.
  EXPECT_EQ(LaunchCommandLine(base::U8Path("C:\\P F\\a.exe"), {"--autostart", "--service-launch", "a \"b\""}),
            "\"C:\\P F\\a.exe\" --autostart --service-launch \"a \\\"b\\\"\"");
  // The match ignores case but needs the whole argument, so --service-launch does not pass for
  // --service.
  EXPECT_TRUE(IsWatchdogServiceCmdline("\"x.exe\" --Service"));
  EXPECT_FALSE(IsWatchdogServiceCmdline("x.exe --autostart --service-launch"));
  EXPECT_FALSE(IsWatchdogServiceCmdline("x.exe --autostart"));
}

TEST(Service, RunFromAConsoleSaysHowToStartIt) {
  auto st = winsvc::Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "not running as Windows service — use services.msc / sc start OrvidAgent");
}

namespace {
// Keeps each event as kind, id and text, so a warning with id 2 becomes a line starting with "W2
// ".
struct RecordingLog final : sys::eventlog::Log {
  std::mutex mu;
  std::vector<std::string> lines;
  void Info(std::uint32_t id, const std::string& t) override { Add("I", id, t); }
  void Warning(std::uint32_t id, const std::string& t) override { Add("W", id, t); }
  void Error(std::uint32_t id, const std::string& t) override { Add("E", id, t); }
  void Add(const char* k, std::uint32_t id, const std::string& t) {
    std::lock_guard lk(mu);
    lines.push_back(std::string(k) + std::to_string(id) + " " + t);
  }
};
}  // namespace

TEST(Service, WatchdogWarnsOncePerChangeOfLaunchState) {
  agentService svc(base::U8Path("agent.exe"));
  svc.firstDelay = std::chrono::milliseconds(1);
  svc.tick = std::chrono::milliseconds(5);
  std::mutex mu;
  int launches = 0, policies = 0;
  base::Signal stop;
  // The first launch's error is not logged; then nobody is logged on for a
  // while, then someone is, then nobody again.
  svc.applyPolicies = [&] {
    ++policies;
    return base::Status(base::Fail("denied"));
  };
  svc.applyPending = [] { return base::Status{}; };
  svc.launchUI = [&](const std::filesystem::path&) -> base::Status {
    std::lock_guard lk(mu);
    // Launches 1 to 5 fail, 6 to 8 succeed and 9 to 12 fail. That gives two W2 lines: one for the
    // failures after the first launch, one for the second failing run.
    int n = ++launches;
    // Closing the signal from inside a launch ends the loop without a second thread.
    if (n >= 12) stop.Close();
    if (n <= 5 || n >= 9) return base::Fail("WTSQueryUserToken: no token");
    return base::Ok();
  };
  RecordingLog log;
  svc.watchdog(stop, &log);
  // The policy step failed, yet later ticks did not repeat it.
  EXPECT_EQ(policies, 1);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"W3 eschf IE mode HKLM: denied",
                                                 "W2 launch UI: WTSQueryUserToken: no token",
                                                 "W2 launch UI: WTSQueryUserToken: no token"}));
}

TEST(Service, StopBeforeTheFirstPassDoesNothing) {
  agentService svc(base::U8Path("agent.exe"));
  int calls = 0;
  svc.applyPolicies = [&] {
    ++calls;
    return base::Status{};
  };
  svc.launchUI = [&](const std::filesystem::path&) {
    ++calls;
    return base::Status{};
  };
  base::Signal stop;
  stop.Close();
  svc.watchdog(stop, nullptr);
  // Both callables raise the same counter, so zero means neither ran.
  EXPECT_EQ(calls, 0);
}

TEST(Service, LaunchRefusesAMissingExecutable) {
  EXPECT_EQ(LaunchUIIfNeeded(base::U8Path("  ")).error().text(), "empty exe");
  EXPECT_EQ(LaunchUIIfNeeded(base::U8Path("/nonexistent/orvid-agent.exe")).error().text(),
            "exe missing: /nonexistent/orvid-agent.exe");
}

// The console's user is a standard user; an administrator typed credentials
// for an install, and an agent runs with the administrator's token on that
// desktop. It is not the user's agent: only one of the user's own counts, and
// never the watchdog itself.
TEST(Service, OnlyTheConsoleUsersOwnAgentCountsAsAlive) {
  const fs::path exe = base::U8Path(R"(C:\Program Files\Orvid\orvid-agent.exe)");
  const std::string user = "S-1-5-21-7-7-7-1001", admin = "S-1-5-21-7-7-7-500", system = "S-1-5-18";
  // Pid 40, added below, has no owner here, so its lookup fails with "access denied".
  std::map<int, std::string> owner = {{10, system}, {20, admin}, {30, user}};
  std::vector<sys::ProcessInfo> procs = {
      {.pid = 10, .image_path = base::PathU8(exe), .command_line = "\"" + base::PathU8(exe) + "\" --service",
       .session_id = 1},
      {.pid = 20, .image_path = base::PathU8(exe), .command_line = "\"" + base::PathU8(exe) + "\"", .session_id = 1},
  };
  // The fake captures procs by reference, so each later push_back shows up in the next check.
  testing::SetProcessListForTesting([&] { return base::Result<std::vector<sys::ProcessInfo>>(procs); });
  sys::testing::OverrideProcessUserSid([&](int pid) -> base::Result<std::string> {
    if (!owner.contains(pid)) return base::Fail("access denied");
    return owner[pid];
  });
  sys::session::testing::OverrideSessionUserSid([&](std::uint32_t) -> base::Result<std::string> { return user; });
  EXPECT_FALSE(uiAgentAlive(exe));
  // The user's own agent from the same file, and one whose token cannot be read.
  procs.push_back({.pid = 40, .image_path = base::PathU8(exe), .command_line = "x --autostart", .session_id = 1});
  EXPECT_FALSE(uiAgentAlive(exe));
  // A missing command line does not rule the process out when its owner matches.
  procs.push_back({.pid = 30, .image_path = base::PathU8(exe), .command_line = std::nullopt, .session_id = 1});
  EXPECT_TRUE(uiAgentAlive(exe));
  // The fakes refer to locals of this test and must be gone before those are destroyed.
  testing::SetProcessListForTesting({});
  sys::testing::OverrideProcessUserSid({});
  sys::session::testing::OverrideSessionUserSid({});
}

}  // namespace orvid::winsvc
