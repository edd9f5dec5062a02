/*
 * Runs small shell scripts in place of wevtutil to reach cases the real tool gives no control
 * over: a hang, blank output, a missing final newline and output over the size limit. Each script
 * is written to the temporary folder that also receives the log files, and the fixture clears the
 * overrides after each test because they are process-wide.
 */
#include "internal/syslog/syslog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "internal/base/utf.h"
#include "testing/helpers.h"

namespace orvid::syslog {
namespace {

class SyslogScriptTest : public ::testing::Test {
 protected:
  void TearDown() override {
    testing::SetToolForTesting(nullptr);
    testing::SetQueryTimeoutForTesting(std::chrono::milliseconds(0));
  }
  std::string Script(const std::string& body) {
    // One file name is reused, so a later script replaces the earlier one.
    auto p = tmp_.path() / "tool.sh";
    orvid::testing::WriteAll(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  // Declared before env_, whose initializer needs its path; destruction runs the other way round,
  // env_ first.
  orvid::testing::TempDir tmp_;
  orvid::testing::ScopedEnv env_{"ORVID_AGENTLOG_DIR", tmp_.path().string()};
};

TEST_F(SyslogScriptTest, HungToolIsEndedAtTheDeadline) {
  // exec makes the shell become sleep, so there is one process to end and no child keeps the
  // output open. The 10-second bound below lies well under the 30 seconds a full sleep would take.
  std::string tool = Script("echo started; exec sleep 30");
  testing::SetToolForTesting([tool](std::string_view) { return tool; });
  testing::SetQueryTimeoutForTesting(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto q = queryChannel("Application");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(q.error);
  EXPECT_EQ(q.error->text(), "wevtutil Application: timed out after 300ms");
  EXPECT_TRUE(q.error->Is(base::kTimeout));
  EXPECT_EQ(q.output, "started\n");  // kept: it is not blank
}

// The awk case doubles a 2-byte letter 18 times: 2 × 262,144 = 524,288 bytes, and the newline
// makes 524,289, one over the limit even before the heading.
TEST_F(SyslogScriptTest, SectionsAndFilesAreCutAtCharacterBoundaries) {
  struct Case {
    std::string body;
    std::string want_section_tail;
  };
  const Case cases[] = {
      {"exit 0", "(no events)\n"},
      {"printf '  \\n\\t'", "(no events)\n"},
      {"printf 'Event[0]:\\n  Level: Error'", "Event[0]:\n  Level: Error\n"},
      // One line of 2^18 two-byte characters: an odd byte count from the end
      // would start inside a character, in the file and in the joined text.
      {"awk 'BEGIN{s=\"ж\"; for(i=0;i<18;i++) s=s s; print s}'", "жж\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string tool = Script(c.body);
    testing::SetToolForTesting([tool](std::string_view) { return tool; });
    Snapshot s = CollectErrorSnapshot();
    ASSERT_FALSE(s.error);
    EXPECT_FALSE(s.meta.contains("System_error"));
    std::string sys = orvid::testing::ReadAll(tmp_.path() / "system" / "errors.log");
    std::string app = orvid::testing::ReadAll(tmp_.path() / "system" / "application.log");
    EXPECT_TRUE(sys.ends_with(c.want_section_tail));
    EXPECT_TRUE(app.ends_with(c.want_section_tail));
    EXPECT_TRUE(s.text.ends_with(c.want_section_tail));
    EXPECT_LE(sys.size(), 524'288u);
    EXPECT_LE(s.text.size(), 524'288u);
    EXPECT_TRUE(base::ValidUtf8(sys));
    EXPECT_TRUE(base::ValidUtf8(s.text));
  }
}

TEST(SyslogPosixTest, BlankOverrideUsesTheAppDataLogFolder) {
  orvid::testing::TempDir tmp;
  orvid::testing::ScopedEnv dir("ORVID_AGENTLOG_DIR", "  ");
  orvid::testing::ScopedEnv appdata("APPDATA", tmp.path().string());
  auto got = systemLogDir();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, tmp.path() / "Orvid" / "logs" / "system");
  EXPECT_TRUE(std::filesystem::is_directory(*got));
}

}  // namespace
}  // namespace orvid::syslog
