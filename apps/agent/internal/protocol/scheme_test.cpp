/*
 * Registers the scheme and reads the keys back through the same registry layer, comparing type and
 * text of the values. Each test begins without the scheme key: natively the registry root is a
 * fresh temporary folder, and the destructor deletes the tree.
 */
#include "internal/protocol/scheme.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/base/utf.h"
#include "internal/sys/registry.h"
#include "testing/helpers.h"

namespace orvid::protocol {
namespace {

namespace reg = sys::registry;

// An empty name gives the scheme key itself, without a trailing backslash.
reg::Key Sub(std::string_view sub) {
  std::string path(kSchemeKey);
  if (!sub.empty()) path += "\\" + std::string(sub);
  return {reg::Hive::CurrentUser, path};
}

// Natively the registry stand-in lives in a private folder; under Wine the
// test prefix's own HKCU is used and the key is removed afterwards.
class SchemeTest : public ::testing::Test {
 protected:
  SchemeTest() {
#ifndef _WIN32
    standin_.emplace("ORVID_STANDIN_ROOT", root_.path().string());
#endif
  }
  ~SchemeTest() override {
    // Faults are cleared first so that a leftover one cannot hit the deletion. The members still
    // exist here, so the deletion goes to the private folder.
    sys::testing::ClearRegistryFaults();
    (void)reg::DeleteTree(Sub(""));
  }

  orvid::testing::TempDir root_;
  // Declared after root_, so the variable is restored before the folder it points to is removed.
  std::optional<orvid::testing::ScopedEnv> standin_;
};

// The folder name mixes Cyrillic letters with a blank, to test both the UTF-8 conversion and the
// quoting.
std::filesystem::path TestExe(const orvid::testing::TempDir& dir) { return dir.path() / base::U8Path("Орвид Agent") / "orvid-agent.exe"; }

TEST_F(SchemeTest, WritesAllValues) {
  const std::filesystem::path exe = TestExe(root_);
  ASSERT_TRUE(RegisterSchemeAt(exe));
  const std::string path = base::PathU8(exe);

  EXPECT_EQ(reg::GetDefault(Sub("")).value_or("?"), "URL:Orvid Agent Protocol");
  auto proto = reg::GetValue(Sub(""), "URL Protocol");
  // The shell recognises a URL scheme by the presence of this value, so it must exist although its
  // text is empty.
  ASSERT_TRUE(proto);
  EXPECT_EQ(proto->type, reg::ValueType::String);
  EXPECT_EQ(proto->text, "");
  EXPECT_EQ(reg::GetDefault(Sub("DefaultIcon")).value_or("?"), path + ",0");
  auto cmd = reg::GetValue(Sub("shell\\open\\command"), "");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->type, reg::ValueType::String);
  EXPECT_EQ(cmd->text, "\"" + path + "\" \"%1\"");

  // a later start re-points the scheme
  const std::filesystem::path other = root_.path() / "other.exe";
  ASSERT_TRUE(RegisterSchemeAt(other));
  EXPECT_EQ(reg::GetDefault(Sub("shell\\open\\command")).value_or("?"), "\"" + base::PathU8(other) + "\" \"%1\"");
}

TEST_F(SchemeTest, RelativePathIsMadeAbsolute) {
  ASSERT_TRUE(RegisterSchemeAt("orvid-agent.exe"));
  auto cmd = reg::GetDefault(Sub("shell\\open\\command"));
  ASSERT_TRUE(cmd);
  const std::string want = base::PathU8(std::filesystem::absolute("orvid-agent.exe"));
  EXPECT_EQ(*cmd, "\"" + want + "\" \"%1\"");
}

TEST_F(SchemeTest, Failures) {
  EXPECT_FALSE(RegisterSchemeAt(""));
  // The fault hits the creation of the scheme key, the first write, so the command key must never
  // be reached.
  sys::testing::FailNextRegistryWrite();
  EXPECT_FALSE(RegisterSchemeAt(TestExe(root_)));
  EXPECT_FALSE(reg::KeyExists(Sub("shell\\open\\command")));
}

}  // namespace
}  // namespace orvid::protocol
