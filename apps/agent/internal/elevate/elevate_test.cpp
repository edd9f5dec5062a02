/*
 * Runs the elevation logic against an intercepted shell and a pretended token, so no prompt
 * appears and no second copy starts. Tests set the token, the two environment variables and
 * sometimes the next shell failure, then look at the recorded shell calls and at the variable that
 * marks an attempt.
 */
#include "internal/elevate/elevate.h"

#include <gtest/gtest.h>

#include "internal/base/cmdline.h"
#include "internal/sys/env.h"
#include "internal/sys/process.h"
#include "internal/sys/shell.h"
#include "internal/sys/token.h"
#include "testing/helpers.h"

namespace orvid::elevate {
namespace {

using orvid::testing::ScopedEnv;

// Each test starts unelevated, not as the system account, with no recorded shell calls. TearDown
// undoes the interception and the token override, which live outside the fixture and would
// otherwise reach later tests.
class ElevateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys::testing::InterceptShell(true);
    sys::testing::ClearShellCalls();
    sys::testing::OverrideToken(false, false);
  }
  void TearDown() override {
    sys::testing::InterceptShell(false);
    sys::testing::ClearShellCalls();
    sys::testing::OverrideToken(std::nullopt, std::nullopt);
  }
  // Members are built before SetUp runs, so both variables are already unset there, whatever the
  // surrounding environment holds.
  ScopedEnv skip_{kSkipEnv, std::nullopt};
  ScopedEnv attempted_{kAttemptedEnv, std::nullopt};
};

TEST_F(ElevateTest, ShouldSkipTakesOnlyExactValues) {
  struct Case {
    std::optional<std::string> value;
    bool skip;
  } cases[] = {{"1", true}, {"true", true}, {"TRUE", false}, {"True", false},
               {" 1", false}, {"yes", false}, {"", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    ScopedEnv e(kSkipEnv, c.value);
    EXPECT_EQ(ShouldSkip(), c.skip) << c.value.value_or("<unset>");
  }
  ScopedEnv a(kAttemptedEnv, "true");
  EXPECT_FALSE(AlreadyAttempted());
  ScopedEnv b(kAttemptedEnv, "1");
  EXPECT_TRUE(AlreadyAttempted());
}

// Case is ignored but blanks are not: the argument with a leading space is neither recognised nor
// removed.
TEST_F(ElevateTest, RelaunchFlagMatchingAndStripping) {
  std::vector<std::string> args{"--install", "--ORVID-Elevated-Relaunch", " --orvid-elevated-relaunch", "x",
                                "--orvid-elevated-relaunch"};
  EXPECT_TRUE(hasRelaunchArg(args));
  EXPECT_FALSE(hasRelaunchArg({"--install", " --orvid-elevated-relaunch"}));
  EXPECT_EQ(StripRelaunchArgs(args), (std::vector<std::string>{"--install", " --orvid-elevated-relaunch", "x"}));
}

// Checks the exact text and also that it splits back. A quoted folder ending in a backslash needs
// that backslash doubled, or it would escape the closing quote; "C:\dir\" has no blanks, so it is
// neither quoted nor doubled.
TEST_F(ElevateTest, QuoteArgsSurvivesWindowsSplitting) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--install"}, "--install"},
      {{"C:\\Program Files\\x"}, "\"C:\\Program Files\\x\""},
      {{"a\"b"}, "\"a\\\"b\""},
      {{"--install", "C:\\Program Files\\x", "a\"b"}, "--install \"C:\\Program Files\\x\" \"a\\\"b\""},
      {{"C:\\Program Files\\Orvid\\"}, "\"C:\\Program Files\\Orvid\\\\\""},
      {{"", "x", ""}, "\"\" x \"\""},
      {{"say \"hi\" \\\"there\\\""}, "\"say \\\"hi\\\" \\\\\\\"there\\\\\\\"\""},
      {{"tab\there", "C:\\dir\\"}, "\"tab\there\" C:\\dir\\"},
  };
  for (const auto& c : cases) {
    std::string line = quoteArgs(c.args);
    EXPECT_EQ(line, c.want);
    // What the elevated copy will see, after its program name.
    auto split = base::SplitWindowsCommandLine("prog.exe " + line);
    // Erasing the first element of an empty list is undefined, so the test stops here if nothing
    // was split.
    ASSERT_FALSE(split.empty());
    split.erase(split.begin());
    EXPECT_EQ(split, c.args) << line;
  }
}

TEST_F(ElevateTest, RelaunchPassesFlagOnceInFront) {
  // The flag goes in twice, in different case, and must come out once, ahead of the other
  // arguments in their old order.
  ASSERT_TRUE(RelaunchElevated({"--orvid-elevated-relaunch", "--install", "--ORVID-ELEVATED-RELAUNCH", "C:\\a b"}));
  auto calls = sys::testing::ShellCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].verb, "runas");
  EXPECT_EQ(calls[0].parameters, "--orvid-elevated-relaunch --install \"C:\\a b\"");
  EXPECT_EQ(calls[0].show, 1);
  auto exe = sys::ExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(calls[0].file, exe->string());
  EXPECT_EQ(calls[0].workdir, exe->parent_path());
}

TEST_F(ElevateTest, DeclinedPromptIsReported) {
  // 5 is not above 32, so RelaunchElevated treats it as a failure and puts the number in its
  // message.
  sys::testing::FailNextShellExecute(5);
  auto st = RelaunchElevated({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "UAC/elevation rejected or failed (code 5)");
}

TEST_F(ElevateTest, EnsureElevatedNeverLoops) {
  // Already an elevated relaunch (flag in capitals): no new prompt.
  EXPECT_FALSE(EnsureElevated({"--ORVID-ELEVATED-RELAUNCH"}));
  EXPECT_TRUE(sys::testing::ShellCalls().empty());
  // The token still says unelevated, so the call passed over the relaunch and recorded the
  // attempt.
  EXPECT_EQ(sys::GetEnv(kAttemptedEnv), std::optional<std::string>("1"));

  // The environment already says it was tried.
  EXPECT_FALSE(EnsureElevated({"--install"}));
  EXPECT_TRUE(sys::testing::ShellCalls().empty());
}

TEST_F(ElevateTest, EnsureElevatedRelaunchesOnceWhenAllowed) {
  EXPECT_TRUE(EnsureElevated({"--install"}));
  ASSERT_EQ(sys::testing::ShellCalls().size(), 1u);
  // Success returns before the variable is set, which also lets the second half of this test reach
  // the shell again.
  EXPECT_EQ(sys::GetEnv(kAttemptedEnv), std::nullopt);

  // A failed relaunch marks the attempt and reports no relaunch.
  sys::testing::ClearShellCalls();
  sys::testing::FailNextShellExecute(5);
  EXPECT_FALSE(EnsureElevated({"--install"}));
  EXPECT_EQ(sys::GetEnv(kAttemptedEnv), std::optional<std::string>("1"));
}

// Both early exits must leave the shell and the attempt variable alone. The token overrides then
// show that either elevation or the system account is enough for CanWriteHKLM.
TEST_F(ElevateTest, EnsureElevatedDoesNothingWhenSkippedOrElevated) {
  {
    ScopedEnv e(kSkipEnv, "1");
    EXPECT_FALSE(EnsureElevated({}));
  }
  // The first value is the elevated state and the second the system account, as the checks below
  // tell them apart.
  sys::testing::OverrideToken(true, false);
  EXPECT_FALSE(EnsureElevated({}));
  EXPECT_TRUE(CanWriteHKLM());
  EXPECT_TRUE(sys::testing::ShellCalls().empty());
  EXPECT_EQ(sys::GetEnv(kAttemptedEnv), std::nullopt);
  sys::testing::OverrideToken(false, true);
  EXPECT_TRUE(CanWriteHKLM());
  sys::testing::OverrideToken(false, false);
  EXPECT_FALSE(CanWriteHKLM());
}

}  // namespace
}  // namespace orvid::elevate
