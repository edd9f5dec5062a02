/*
 * Tests the agent log from the outside: lines go in through its free functions, and the checks
 * look at the files on disk, the summary and the tails that Read returns. The log's state is
 * process-wide, so the fixture resets it around each test and points it at a fresh folder. A fake
 * clock drives the minute, ten-minute and hour windows, so hours pass without waiting. Push hooks
 * run as background tasks, hence the wait before a hook's counter is read. Logging without Init
 * opens the log too, so line counts include a start-up line.
 */
#include "internal/agentlog/agentlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "internal/agentlog/agentlog_json.h"
#include "internal/base/clock.h"
#include "internal/base/task.h"
#include "internal/base/try_go.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/sys/files.h"
#include "internal/sys/process.h"
#include "testing/helpers.h"

namespace orvid::agentlog {
namespace {

using orvid::testing::ReadAll;
using orvid::testing::WriteAll;

// Ends in LF, so after a trim the marker stands on a line of its own and the kept text starts
// right behind it.
constexpr std::string_view kMarker = "...[trimmed older lines]\n";
// 80 % of the 512 KiB session limit, rounded down: 524,288 * 0.8 = 419,430.4.
constexpr size_t kSessionKeep = 419'430;

std::vector<std::string> Lines(const std::string& text) {
  auto parts = base::Split(text, "\n");
  // Text that ends in LF splits into one empty piece too many; "a\nb\n" must count as two lines,
  // not three.
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

// Gives background tasks up to five seconds. The result is dropped, so a task that hangs shows up
// in the checks that follow, not here.
void WaitForTasks() {
  (void)base::WaitTasks(0, std::chrono::seconds(5));
}

// Gives each test a reset log, a folder of its own and a clock that moves only when told to.
class AgentLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetForTesting();
    base::SetClockForTesting(&clock_);
  }
  void TearDown() override {
    // Tasks may still log or read the clock, so they must end before the log is reset and before
    // clock_ is taken away and destroyed.
    WaitForTasks();
    testing::ResetForTesting();
    base::SetClockForTesting(nullptr);
  }
  std::filesystem::path LogDir() const { return tmp_.path() / "Orvid" / "logs"; }
  std::string File(const char* name) const { return ReadAll(LogDir() / name); }

  orvid::testing::TempDir tmp_;
  // Must be declared after tmp_, whose path it reads while being built. The blanks and the tab
  // around the path check that Init trims the override.
  orvid::testing::ScopedEnv env_{"ORVID_AGENTLOG_DIR", "  " + base::PathU8(tmp_.path()) + "\t"};
  base::FakeClock clock_;  // 2025-01-01T00:00:00Z
};

// At start session.log begins anew while detail.log is continued, so the detail file keeps earlier
// runs. The session ID is the UTC start time followed by the process ID.
TEST_F(AgentLogTest, InitLayoutSessionIdAndFirstLine) {
  std::filesystem::create_directories(LogDir());
  WriteAll(LogDir() / "session.log", "old run\n");
  WriteAll(LogDir() / "detail.log", "old detail\n");

  Init();
  Init();  // a second call changes nothing
  EXPECT_EQ(Dir(), base::PathU8(LogDir()));
  EXPECT_EQ(Path(), base::PathU8(LogDir() / "session.log"));
  const std::string id = "20250101T000000Z-" + std::to_string(sys::CurrentPid());
  EXPECT_EQ(SessionID(), id);

  // Local time has the fixed layout "YYYY-MM-DD HH:MM:SS".
  const std::string session = File("session.log");
  auto lines = Lines(session);
  ASSERT_EQ(lines.size(), 1u) << session;
  // The time stamp takes 19 characters, so the level's leading space sits at offset 19; other
  // tests cut lines there as well.
  ASSERT_GE(lines[0].size(), 20u);
  EXPECT_EQ(lines[0][4], '-');
  EXPECT_EQ(lines[0][10], ' ');
  EXPECT_EQ(lines[0][13], ':');
  EXPECT_EQ(lines[0].substr(19), " [INFO] agentlog session=" + id + " dir=" + Dir());
  // The start-up line goes to both files byte for byte, after the text that detail.log already
  // held.
  EXPECT_EQ(File("detail.log"), "old detail\n" + session);
  EXPECT_EQ(File("errors.log"), "");
}

// InitIn takes the folder from its caller and not from the environment. The fixture's override
// still names the user's folder here, so a fallback to it would empty session.log and create
// detail.log.
TEST_F(AgentLogTest, AHelpersLogInAFolderOfItsOwnLeavesTheUsersSessionWhole) {
  std::filesystem::create_directories(LogDir());
  WriteAll(LogDir() / "session.log", "the running agent's line\n");
  const auto own = tmp_.path() / "admins" / "logs";
  InitIn(own);
  Info("helper line");
  EXPECT_EQ(Dir(), base::PathU8(own));
  EXPECT_NE(ReadAll(own / "session.log").find("helper line"), std::string::npos);
  EXPECT_EQ(File("session.log"), "the running agent's line\n");
  EXPECT_FALSE(std::filesystem::exists(LogDir() / "detail.log"));
}

TEST_F(AgentLogTest, FolderUnderSystemProfileWarns) {
  // The mixed case in the folder name differs from the warning's "SYSTEM", and the folder sits in
  // the middle of the path, not at its end.
  auto root = tmp_.path() / "Windows" / "SystemProfile" / "AppData";
  orvid::testing::ScopedEnv env("ORVID_AGENTLOG_DIR", base::PathU8(root));
  Init();
  EXPECT_EQ(Dir(), base::PathU8(root / "Orvid" / "logs"));
  auto lines = Lines(ReadAll(root / "Orvid" / "logs" / "session.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with(
      " [WARN] config/logs under SYSTEM profile — UI likely launched without user environment (re-pair risk)"));
  // The warning written during Init is recorded like a later one, so the summary shows it at once.
  EXPECT_EQ(Summary().last_error_line, lines[1]);
}

TEST_F(AgentLogTest, SizeChecksRunOnEvery64thLine) {
  Init();  // line 1
  // 62 lines of 53 KiB make 3,286 KiB, just over the 3,072 KiB limit of detail.log and far over
  // the one of session.log. The number in each line keeps them from being folded as repeats.
  const std::string big(53 * 1024, 'a');
  for (int n = 2; n <= 63; ++n) Info("line {} {}", n, big);
  // 63 lines: both files are over their limits but not yet checked.
  std::string session = File("session.log");
  EXPECT_GT(session.size(), 512u * 1024);
  EXPECT_GT(File("detail.log").size(), 3u * 1024 * 1024);
  EXPECT_FALSE(session.starts_with(kMarker));

  Info("line 64 {}", big);
  session = File("session.log");
  ASSERT_TRUE(session.starts_with(kMarker));
  ASSERT_TRUE(File("detail.log").starts_with(kMarker));
  // The tail is the last whole lines that fit in 80 % of the limit.
  std::string tail = session.substr(kMarker.size());
  EXPECT_LE(tail.size(), kSessionKeep);
  // One more line would not have fit: seven lines of about 54,300 bytes make some 380,000, and an
  // eighth would pass 419,430.
  EXPECT_GT(tail.size() + big.size(), kSessionKeep);
  auto kept = Lines(tail);
  ASSERT_FALSE(kept.empty());
  // The line that sets off the check is written before the trim, so it is the last one kept.
  EXPECT_TRUE(kept.back().find("] line 64 ") != std::string::npos);
  // A line cut at its front would not have the level at offset 19.
  for (const auto& l : kept) EXPECT_EQ(l.substr(19, 8), " [INFO] ") << l.substr(0, 40);

  Info("line 65");
  std::string after = File("session.log");
  // Appending goes on behind the trimmed text and leaves it untouched.
  ASSERT_EQ(after.substr(0, session.size()), session);
  EXPECT_TRUE(after.substr(session.size()).ends_with("] line 65\n"));

  // The counter starts over: the next check is line 128.
  const std::string mid(10 * 1024, 'b');
  // About 380,000 bytes are left from the first trim; 62 lines of 10 KiB add some 635,000 and pass
  // the limit again.
  for (int n = 66; n <= 127; ++n) Info("line {} {}", n, mid);
  EXPECT_GT(File("session.log").size(), 512u * 1024);
  Info("line 128");
  EXPECT_LE(File("session.log").size(), kMarker.size() + kSessionKeep);
  // Lines that were trimmed away still count: the figure is lines logged in the session, not lines
  // in the file.
  EXPECT_EQ(Summary().session_lines, 128);
}

// Init trims files that are already too large, without waiting for the 64th line.
TEST_F(AgentLogTest, FilesOverLimitAreTrimmedAtOpen) {
  std::filesystem::create_directories(LogDir());
  // detail.log: the last 80 % hold no LF, so only the marker stays.
  WriteAll(LogDir() / "detail.log", "first\n" + std::string(3 * 1024 * 1024 + 10, 'x'));
  // errors.log: whole lines; the tail starts right after an LF.
  std::string errors;
  for (int i = 0; errors.size() <= 300 * 1024; ++i) errors += "2025-01-01 00:00:00 [WARN] old " + std::to_string(i) + "\n";
  WriteAll(LogDir() / "errors.log", errors);

  Init();
  auto detail = File("detail.log");
  ASSERT_TRUE(detail.starts_with(kMarker));
  EXPECT_EQ(Lines(detail).size(), 2u);  // marker and the init line
  EXPECT_TRUE(detail.find("agentlog session=") != std::string::npos);

  auto trimmed = File("errors.log");
  ASSERT_TRUE(trimmed.starts_with(kMarker));
  std::string tail = trimmed.substr(kMarker.size());
  // 80 % of 256 KiB, rounded down: 262,144 * 0.8 = 209,715.2.
  EXPECT_LE(tail.size(), 209'715u);
  EXPECT_TRUE(errors.ends_with(tail));
  // The byte before the kept tail in the old text is an LF, so no line was cut in half.
  EXPECT_EQ(errors[errors.size() - tail.size() - 1], '\n');
}

// Some warnings and errors are expected noise: they reach the files like others, but neither
// become the last error nor start a push. The phrases are matched with regard to case, as the
// "Agent ws" entry shows.
TEST_F(AgentLogTest, NoisePhrasesAreLoggedButNotRecorded) {
  std::atomic<int> pushes{0};
  SetPushHook([&] { pushes.fetch_add(1); });
  struct Case {
    const char* level;
    std::string message;
    bool recorded;
  };
  const Case cases[] = {
      {"WARN", "agent WS: read: connection reset", false},
      {"ERROR", "rustdesk: CONNECT DIAG blocked by 2 items", false},
      {"WARN", "ensurePortableExtracted: busy", false},
      {"WARN", "rd pipeline: setup already running", false},
      {"ERROR", "heartbeat: DNS lookup failed for host", false},
      {"INFO", "heartbeat ok", false},
      {"WARN", "Agent ws: differs in case", true},
      {"ERROR", "job 7 failed: exit 2", true},
  };
  // Carried from case to case, so a noise line must leave the error recorded before it in place.
  std::string expect_last;
  int expect_pushes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    if (std::string_view(c.level) == "INFO") InfoS(c.message);
    else if (std::string_view(c.level) == "WARN") WarnS(c.message);
    else ErrorS(c.message);
    // The hook runs in a task; without the wait, a push that should not have happened could be
    // missed.
    WaitForTasks();
    const std::string suffix = "[" + std::string(c.level) + "] " + c.message + "\n";
    EXPECT_TRUE(File("session.log").ends_with(suffix));
    EXPECT_TRUE(File("detail.log").ends_with(suffix));
    EXPECT_EQ(File("errors.log").ends_with(suffix), std::string_view(c.level) != "INFO");
    if (c.recorded) {
      expect_last = c.message;
      ++expect_pushes;
    }
    EXPECT_EQ(Summary().last_error, expect_last);
    EXPECT_EQ(pushes.load(), expect_pushes);
  }
}

TEST_F(AgentLogTest, RecordedErrorAndSummaryKeys) {
  std::atomic<int> pushes{0};
  SetPushHook([&] { pushes.fetch_add(1); });
  Init();
  // The JSON object keeps its keys sorted, so the expected lists are in alphabetical order, not in
  // the order of insertion.
  auto keys = [](const nlohmann::json& j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
  };
  using Keys = std::vector<std::string>;
  auto j = SummaryJSON();
  EXPECT_EQ(keys(j), (Keys{"log_dir", "session_id", "session_lines"}));
  EXPECT_EQ(j["session_lines"], 1);
  EXPECT_EQ(j["session_id"], SessionID());
  EXPECT_EQ(j["log_dir"], Dir());

  clock_.Set(base::WallTime(std::chrono::seconds(1741932307)));  // 2025-03-14T06:05:07Z
  // Recorded although it starts with "heartbeat:", so that prefix alone does not make a line
  // noise.
  Warn("heartbeat: {}", "timeout");
  WaitForTasks();
  EXPECT_EQ(pushes.load(), 1);
  j = SummaryJSON();
  EXPECT_EQ(keys(j), (Keys{"last_error", "last_error_at", "last_error_line", "log_dir", "session_id", "session_lines"}));
  EXPECT_EQ(j["last_error"], "heartbeat: timeout");
  EXPECT_EQ(j["last_error_at"], "2025-03-14T06:05:07Z");
  auto lines = Lines(File("session.log"));
  // last_error_line is the complete line with its local time stamp, while last_error is the bare
  // message.
  EXPECT_EQ(j["last_error_line"], lines.back());
  EXPECT_TRUE(lines.back().ends_with(" [WARN] heartbeat: timeout"));

  ClearLastError();
  EXPECT_EQ(keys(SummaryJSON()), (Keys{"log_dir", "session_id", "session_lines"}));

  // A hook that throws is reported once and does not start itself again.
  SetPushHook([&] {
    pushes.fetch_add(1);
    throw std::runtime_error("upload broke");
  });
  Error("x");
  WaitForTasks();
  // A push wrongly started by the failure line would need a moment to appear; the pause gives it
  // one before the second wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  WaitForTasks();
  // One push from the earlier warning and one from Error("x"); the line about the failed hook adds
  // none.
  EXPECT_EQ(pushes.load(), 2);
  EXPECT_TRUE(File("errors.log").ends_with("[ERROR] agentlog push hook: upload broke\n"));
}

// Starting the hook's thread can fail, and that failure is itself logged. Logging must neither
// block on its own mutex nor try another push for that line.
TEST_F(AgentLogTest, PushHookThatCannotStartIsLoggedAndLoggingGoesOn) {
  Init();
  std::atomic<int> pushes{0};
  SetPushHook([&] { pushes.fetch_add(1); });
  // Once deadlocked: the failure was logged while the log mutex was held.
  std::atomic<bool> done{false};
  // The calls run in a thread of their own, so a deadlock ends in a failed test after 500 * 10 ms
  // = 5 s and not in a hung test program.
  std::thread writer([&] {
    base::testing::FailThreadStarts("agentlog-push", 1);
    Error("first");
    Info("after");
    done = true;
  });
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!done) {
    // A joinable std::thread ends the process when destroyed, and joining a hung one would never
    // return.
    writer.detach();
    FAIL() << "logging hangs after a push hook could not start";
  }
  writer.join();
  WaitForTasks();
  const std::string errors = File("errors.log");
  EXPECT_NE(errors.find("[ERROR] first\n"), std::string::npos);
  EXPECT_NE(errors.find("[ERROR] agentlog push hook: cannot start thread"), std::string::npos);
  EXPECT_NE(File("session.log").find("[INFO] after\n"), std::string::npos);
  EXPECT_EQ(pushes.load(), 0);  // the failure line itself starts no push
}

// An exception that leaves a background task ends up in the log, named after the task, and is
// recorded like an error logged directly.
TEST_F(AgentLogTest, EscapedTaskExceptionBecomesErrorLine) {
  Init();
  base::Go("probe", [] { throw std::runtime_error("bad input"); });
  WaitForTasks();
  EXPECT_TRUE(File("errors.log").ends_with("[ERROR] task probe: uncaught exception: bad input\n"));
  EXPECT_EQ(Summary().last_error, "task probe: uncaught exception: bad input");
}

// Each thread fills its lines with a letter of its own, so bytes of two writers mixed in one line
// would show. The log is not opened beforehand: the first writer does that while the others run.
TEST_F(AgentLogTest, ConcurrentWritersKeepLinesWhole) {
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) Info("writer {} line {} {}", t, i, std::string(200, 'a' + t));
    });
  }
  for (auto& th : threads) th.join();
  // 4 * 300 lines and the start-up line make 1,201. At roughly 250 bytes each they stay below 512
  // KiB, so no trim disturbs the count.
  EXPECT_EQ(Summary().session_lines, kThreads * kEach + 1);
  auto lines = Lines(File("session.log"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach + 1));
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto& l = lines[i];
    ASSERT_TRUE(l.substr(19).starts_with(" [INFO] writer ")) << l;
    char c = l.back();
    ASSERT_TRUE(l.ends_with(" " + std::string(200, c))) << l;
  }
}

// Covers three brakes: identical lines in a row, drops of one kind, and InfoLimited with a limit
// per kind.
TEST_F(AgentLogTest, AFloodOfOneLineOrOneKindOfDropCannotPushTheLogOut) {
  Info("first");
  for (int i = 0; i < 10000; ++i) Info("same again");
  // A different line ends the run and brings out the count first: 10,000 calls less ten written
  // copies leave 9,990.
  Info("other");
  auto lines = Lines(File("session.log"));
  ASSERT_EQ(lines.size(), 1u + 1 + 10 + 1 + 1);  // start-up line, first, ten copies, the count, other
  EXPECT_TRUE(lines[1].ends_with("] first"));
  EXPECT_TRUE(lines[11].ends_with("] same again"));
  EXPECT_TRUE(lines[12].ends_with("[INFO] (the line before repeated 9990 more times)")) << lines[12];
  EXPECT_TRUE(lines[13].ends_with("] other"));
  // A minute later the same line is written again.
  for (int i = 0; i < 10; ++i) Info("other");
  clock_.Advance(std::chrono::seconds(61));
  Info("other");
  EXPECT_TRUE(File("session.log").ends_with("] other\n"));
  // copies 2-10, the count of the one not written, then the one after the minute
  EXPECT_EQ(Lines(File("session.log")).size(), lines.size() + 11);

  // Drops of one kind: one line a minute, the next one says how many were not logged.
  const size_t before = Lines(File("session.log")).size();
  for (int i = 0; i < 500; ++i) Dropped("agent ws: frame dropped", "not an event");
  EXPECT_EQ(Lines(File("session.log")).size(), before + 1);
  clock_.Advance(std::chrono::seconds(61));
  Dropped("agent ws: frame dropped", "not an event");
  Dropped("connect.pending", "damaged");  // another kind has its own minute
  auto tail = Lines(File("session.log"));
  ASSERT_EQ(tail.size(), before + 3);
  EXPECT_TRUE(tail[before].ends_with("[WARN] agent ws: frame dropped: not an event")) << tail[before];
  // 500 calls less the one written leave 499. They are reported on the next line of that kind, not
  // on a line of their own.
  EXPECT_TRUE(tail[before + 1].ends_with("[WARN] agent ws: frame dropped: not an event (499 more dropped since the last such line)"))
      << tail[before + 1];
  EXPECT_TRUE(tail[before + 2].ends_with("[WARN] connect.pending: damaged"));

  // Lines of one kind that differ (a probe's ID each): a few a minute.
  for (int i = 0; i < 20; ++i) InfoLimited("probe", 3, "probe id=" + std::to_string(i));
  // Three lines from the drops and the first three of the 20 probe lines: 3 + 3 = 6. The other 17
  // are counted into the next probe line.
  EXPECT_EQ(Lines(File("session.log")).size(), before + 6);
  clock_.Advance(std::chrono::seconds(61));
  InfoLimited("probe", 3, "probe id=20");
  EXPECT_TRUE(File("session.log").ends_with("[INFO] probe id=20 (17 more dropped since the last such line)\n"))
      << File("session.log");
}

size_t Count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Repeats are folded even when other warnings come in between, and lines that differ only in their
// numbers count as one kind. A kind that keeps coming starts one push, not one for each line
// written.
TEST_F(AgentLogTest, WarningsThatTakeTurnsFireThePushHookOnceAndAreCountedByKind) {
  std::atomic<int> pushes{0};
  SetPushHook([&] { pushes.fetch_add(1); });
  // Two hours of an offline agent whose platform, when it answers, sends a
  // bad member: every 15 s a beat, a listing and the member; a redial every minute.
  constexpr int kTicks = 2 * 60 * 4;
  for (int i = 0; i < kTicks; ++i) {
    Warn("heartbeat: dial tcp 10.0.0.{}:443: connection refused", i % 7);
    Dropped("heartbeat: answer member dropped", "wallet is not an object");
    Warn("list jobs: timeout after {}ms", 30000 + i);
    if (i % 4 == 0) Warn("agent WS: dial: connection refused (retry {})", i < 20 ? "4s" : "1m4s");
    clock_.Advance(std::chrono::seconds(15));
  }
  WaitForTasks();
  EXPECT_EQ(pushes.load(), 3) << "the beat, the listing and the member each once; the WebSocket's is noise";

  const std::string session = File("session.log");
  // Ten lines of a kind, then one every 10 minutes after the count of the others.
  EXPECT_EQ(Count(session, "] heartbeat: dial tcp 10.0.0."), 21u);
  EXPECT_EQ(Count(session, "] list jobs: timeout after "), 21u);
  // Ticks 10 to 48 are held, which makes 39; from tick 10 to tick 49 are 39 * 15 s = 9m45s. It
  // happens 11 times for each of the two kinds.
  EXPECT_EQ(Count(session, "[WARN] (the next line repeated 39 more times in 9m45s)"), 2u * 11);
  // A drop is one line a minute, with its count.
  EXPECT_EQ(Count(session, "] heartbeat: answer member dropped: wallet is not an object"), 120u);
  // 480 drops at four a minute give 120 lines, and the first has nothing held back to report.
  EXPECT_EQ(Count(session, "wallet is not an object (3 more dropped since the last such line)"), 119u);
  EXPECT_LT(Lines(session).size(), 240u) << "instead of some 1,700";

  const LogSummary sum = Summary();
  // The last drop line comes at tick 476, after the last written heartbeat and listing at tick
  // 449; held lines do not change the last error.
  EXPECT_EQ(sum.last_error, "heartbeat: answer member dropped: wallet is not an object (3 more dropped since the last such line)");
  // The recorded line must be one that can be found in the file, count included.
  EXPECT_NE(session.find(sum.last_error_line + "\n"), std::string::npos);
}

// A warning's count is a line about lines: it goes to the files, but the summary keeps pointing at
// the last real copy. Unlike a run of equal info lines, a warning's run is not ended by another
// line, only by time.
TEST_F(AgentLogTest, TheCountOfARunOfOneWarningIsNeverTheLastError) {
  std::atomic<int> pushes{0};
  SetPushHook([&] { pushes.fetch_add(1); });
  for (int i = 0; i < 15; ++i) Warn("heartbeat: timeout");
  Info("other");
  auto lines = Lines(File("session.log"));
  // Five of the fifteen are held, and "other" does not bring out their count.
  ASSERT_EQ(lines.size(), 1u + 10 + 1);  // start-up line, ten copies, other
  EXPECT_EQ(Summary().last_error, "heartbeat: timeout");

  // Once its quiet stretch is over, the next line of any kind brings the count.
  clock_.Advance(std::chrono::minutes(10));
  Info("later");
  lines = Lines(File("session.log"));
  ASSERT_EQ(lines.size(), 12u + 2);
  // The count stands alone here, so it quotes the message. When the warning itself returns, the
  // count comes just before it and says "the next line" instead.
  EXPECT_TRUE(lines[12].ends_with("[WARN] (repeated 5 more times in 0s: heartbeat: timeout)")) << lines[12];
  EXPECT_TRUE(File("errors.log").ends_with("[WARN] (repeated 5 more times in 0s: heartbeat: timeout)\n"));
  EXPECT_EQ(Summary().last_error, "heartbeat: timeout");
  // Index 10 is the tenth written copy, since index 0 is the start-up line.
  EXPECT_EQ(Summary().last_error_line, lines[10]);

  // Then the kind is written at once, and again 10 minutes later after its count.
  Warn("heartbeat: timeout");
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    // The kind gets no new allowance of ten copies: after the one just written, these three are
    // held at once.
    Warn("heartbeat: timeout");
  }
  clock_.Advance(std::chrono::seconds(596));
  Info("tick");  // a second before the stretch ends: nothing to write yet
  clock_.Advance(std::chrono::seconds(2));
  // 601 s after the last written copy, so the stretch is over. The first held copy came one second
  // into it, which gives the 10m0s in the count.
  Warn("heartbeat: timeout");
  lines = Lines(File("session.log"));
  ASSERT_EQ(lines.size(), 14u + 4) << File("session.log");
  EXPECT_TRUE(lines[14].ends_with("[WARN] heartbeat: timeout"));
  EXPECT_TRUE(lines[16].ends_with("[WARN] (the next line repeated 3 more times in 10m0s)")) << lines[16];
  EXPECT_TRUE(lines[17].ends_with("[WARN] heartbeat: timeout"));
  EXPECT_EQ(Summary().last_error_line, lines[17]);
  WaitForTasks();
  // The written copies so far, old and new, belong to one spell of the same warning and made one
  // push.
  EXPECT_EQ(pushes.load(), 1);

  // An hour without it: it is news again.
  clock_.Advance(std::chrono::minutes(61));
  Warn("heartbeat: timeout");
  WaitForTasks();
  EXPECT_EQ(pushes.load(), 2);
}

// The limit goes by file, so one damaged file that is read again and again cannot hide the report
// about another.
TEST_F(AgentLogTest, DamagedFilesHaveAMinuteEach) {
  Init();
  const std::filesystem::path a = tmp_.path() / "a.json", b = tmp_.path() / "b.json";
  WriteAll(a, std::string(2000, 'x'));
  auto big = sys::ReadFileCapped(a, 1000);
  ASSERT_FALSE(big);
  // For a file over the cap the reason is reduced to the size limit, as DroppedFile already names
  // the path; other errors keep their text.
  const std::string why = ReadFailureWhy(big.error());
  EXPECT_EQ(why, "larger than 1000 bytes");
  EXPECT_EQ(ReadFailureWhy(base::Error("open x: denied")), "open x: denied");
  const size_t before = Lines(File("session.log")).size();
  for (int i = 0; i < 3; ++i) {
    DroppedFile(a, why);
    DroppedFile(b, "not JSON");
  }
  auto tail = Lines(File("session.log"));
  ASSERT_EQ(tail.size(), before + 2);
  EXPECT_TRUE(tail[before].ends_with("[WARN] damaged file " + base::PathU8(a) + ": larger than 1000 bytes"))
      << tail[before];
  EXPECT_TRUE(tail[before + 1].ends_with("[WARN] damaged file " + base::PathU8(b) + ": not JSON")) << tail[before + 1];
}

// The mode is trimmed, matched without regard to case and has aliases; an unknown one means the
// session log. Line counts of zero or less become 500, and larger ones are capped at 5,000.
TEST_F(AgentLogTest, ReadModesAndLineCounts) {
  Init();
  for (int i = 0; i < 6000; ++i) Info("n {}", i);
  Warn("w");
  struct Case {
    std::string mode;
    int64_t lines;
    const char* want_mode;
    const char* file;
    int64_t requested;
  };
  const Case cases[] = {
      {"24h", 0, "detail", "detail.log", 500},
      {"ERRORS ", 9000, "errors", "errors.log", 5000},
      {"verbose", 10, "session", "session.log", 10},
      {"", -3, "session", "session.log", 500},
      {" Detail\n", 5000, "detail", "detail.log", 5000},
      {"error", 1, "errors", "errors.log", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto r = Read(c.mode, c.lines);
    EXPECT_EQ(r.meta.mode, c.want_mode);
    EXPECT_EQ(r.meta.path, base::PathU8(LogDir() / c.file));
    EXPECT_EQ(r.meta.requested, c.requested);
    // errors.log holds just the warning; the other two have the start-up line, 6,000 info lines
    // and the warning, 6,002 in all.
    int64_t have = std::string_view(c.file) == "errors.log" ? 1 : 6002;
    EXPECT_EQ(r.meta.lines_count, std::min(have, c.requested));
    // The returned text has no LF at its end, so one is added before counting.
    EXPECT_EQ(static_cast<int64_t>(Lines(r.text + "\n").size()), r.meta.lines_count);
    EXPECT_FALSE(r.meta.truncated);
    EXPECT_TRUE(r.text.ends_with("[WARN] w"));
    auto j = ToJSON(r.meta);
    EXPECT_EQ(j["session_id"], SessionID());
    EXPECT_EQ(j["log_dir"], Dir());
    EXPECT_EQ(j["collected_at"], "2025-01-01T00:00:00Z");
  }
}

// Read limits its text twice, by lines and then by bytes, and starts the cut text at a whole line
// where it can.
TEST_F(AgentLogTest, TailsAreCutToWholeLinesAndLF) {
  Init();
  std::filesystem::create_directories(LogDir());
  // detail.log with CR LF ends, blank lines at the end and a tail over 512 KiB.
  std::string data;
  // 2,000 entries of a little over 400 bytes make about 820,000, well over the 524,288 that Read
  // returns at most.
  for (int i = 0; i < 2000; ++i) data += "entry " + std::to_string(i) + " " + std::string(400, 'd') + "\r\n";
  data += "\r\n\r\n";
  WriteAll(LogDir() / "detail.log", data);

  auto r = Read("detail", 5000);
  // The count is of the lines selected, before the cut by bytes, and leaves out the blank lines at
  // the end.
  EXPECT_EQ(r.meta.lines_count, 2000);
  EXPECT_TRUE(r.meta.truncated);
  EXPECT_EQ(r.text.find('\r'), std::string::npos);
  ASSERT_TRUE(r.text.starts_with("...[truncated]\nentry "));
  // The 15 bytes are the marker with its LF, which comes on top of the 512 KiB.
  EXPECT_LE(r.text.size(), 15u + 512 * 1024);
  EXPECT_TRUE(r.text.ends_with("entry 1999 " + std::string(400, 'd')));
  auto lines = Lines(r.text);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("entry ") && lines[1].ends_with(" " + std::string(400, 'd'))) << lines[1];

  auto small = Read("detail", 3);
  EXPECT_FALSE(small.meta.truncated);
  EXPECT_EQ(small.text, "entry 1997 " + std::string(400, 'd') + "\nentry 1998 " + std::string(400, 'd') +
                            "\nentry 1999 " + std::string(400, 'd'));

  // A single long line of two-byte characters: the cut keeps whole characters.
  ErrorS(base::ReplaceAll(std::string(100, 'j'), "j", "ж"));
  std::string snap = SessionSnapshot(51);
  ASSERT_TRUE(snap.starts_with("...[truncated]\n"));
  EXPECT_TRUE(base::ValidUtf8(snap));
  // The last 51 bytes would begin inside a two-byte character, so one byte is dropped and 25
  // characters remain. There is no LF in that range to cut at.
  EXPECT_EQ(snap.size(), 15u + 50);
  // Zero does not ask for an empty snapshot: the last line still comes back whole.
  EXPECT_TRUE(SessionSnapshot(0).ends_with("[ERROR] " + base::ReplaceAll(std::string(100, 'j'), "j", "ж")));

  // Nothing to read before the log has files.
  testing::ResetForTesting();
  auto missing = Read("errors", 10);
  EXPECT_EQ(missing.text, "");
  EXPECT_EQ(missing.meta.lines_count, 0);
  EXPECT_FALSE(missing.meta.truncated);
}

}  // namespace
}  // namespace orvid::agentlog
