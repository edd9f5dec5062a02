/*
 * Registers the scheme on Windows and checks it from outside, by running reg.exe and searching its
 * printed output instead of using the registry layer that wrote it.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "internal/base/text.h"
#include "internal/protocol/scheme.h"
#include "internal/sys/process.h"
#include "internal/sys/registry.h"

namespace orvid::protocol {
namespace {

// What the shell reads: the registration seen through reg.exe.
TEST(SchemeWinTest, RegQueryShowsRegistration) {
  // The file need not exist, since registration only stores the path. The blank in it tests the
  // quoting.
  const std::string exe = "C:\\Orvid Test\\orvid-agent.exe";
  ASSERT_TRUE(RegisterSchemeAt(exe));
  sys::Command cmd;
  cmd.program = "reg";
  cmd.args = {"query", "HKCU\\Software\\Classes\\orvid", "/s"};
  cmd.hidden = true;
  // The result is checked only after the key has been deleted, because a failed ASSERT leaves the
  // test at once and would keep the registration in place.
  auto out = sys::RunCapture(cmd, std::chrono::seconds(30));
  (void)sys::registry::DeleteTree({sys::registry::Hive::CurrentUser, std::string(kSchemeKey)});
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->exit_code, 0) << out->output;
  const std::string text = sys::ConsoleOutputToUtf8(out->output);

  // One line per value: name, type and data separated by runs of blanks.
  auto hasValue = [&](std::string_view key, std::string_view name, std::string_view data) {
    // Tells whether the current line belongs to the wanted key: a line starting with HKEY_ opens a
    // new section, and value lines count until the next one.
    bool inKey = false;
    for (const std::string& raw : base::Split(base::ReplaceAll(text, "\r", ""), "\n")) {
      std::string_view line = base::TrimSpace(raw);
      if (line.starts_with("HKEY_")) {
        inKey = base::EqualFold(line, key);
        continue;
      }
      if (!inKey) continue;
      std::string want = std::string(name) + "    REG_SZ";
      if (!line.starts_with(want)) continue;
      // For a value without data, such as "URL Protocol", nothing is left after the type and the
      // comparison is with an empty string.
      if (base::TrimSpace(line.substr(want.size())) == data) return true;
    }
    return false;
  };
  const std::string root = "HKEY_CURRENT_USER\\Software\\Classes\\orvid";
  EXPECT_TRUE(hasValue(root, "(Default)", "URL:Orvid Agent Protocol")) << text;
  EXPECT_TRUE(hasValue(root, "URL Protocol", "")) << text;
  EXPECT_TRUE(hasValue(root + "\\DefaultIcon", "(Default)", exe + ",0")) << text;
  EXPECT_TRUE(hasValue(root + "\\shell\\open\\command", "(Default)", "\"" + exe + "\" \"%1\"")) << text;
}

}  // namespace
}  // namespace orvid::protocol
