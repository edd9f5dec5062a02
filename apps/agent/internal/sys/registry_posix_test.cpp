#include <gtest/gtest.h>

#include "internal/sys/registry.h"
#include "testing/helpers.h"

namespace orvid::sys::registry {
namespace {

using orvid::testing::ReadAll;
using orvid::testing::ScopedEnv;
using orvid::testing::TempDir;
using orvid::testing::WriteAll;

TEST(StandInRegistry, PersistsUnderRootAndKeepsHivesApart) {
  TempDir root;
  ScopedEnv env("ORVID_STANDIN_ROOT", root.path().string());
  Key cu{Hive::CurrentUser, "Software\\Orvid"};
  Key lm{Hive::LocalMachine, "Software\\Orvid"};
  ASSERT_TRUE(SetString(cu, "Where", "user"));
  ASSERT_TRUE(SetString(lm, "Where", "machine"));
  std::string file = ReadAll(root / "registry.json");
  EXPECT_NE(file.find("\"machine\""), std::string::npos) << file;
  EXPECT_EQ(GetString(cu, "Where").value_or(""), "user");
  EXPECT_EQ(GetString(lm, "Where").value_or(""), "machine");

  // The 32-bit view of HKLM\Software is its own subtree.
  Key lm32{Hive::LocalMachine, "Software\\Orvid", View::Force32};
  EXPECT_FALSE(KeyExists(lm32));
  ASSERT_TRUE(SetDWord(lm32, "Bits", 32));
  EXPECT_TRUE(KeyExists(Key{Hive::LocalMachine, "Software\\WOW6432Node\\Orvid"}));
  EXPECT_FALSE(GetDWord(lm, "Bits"));

  // Another root is another registry.
  TempDir other;
  ScopedEnv env2("ORVID_STANDIN_ROOT", other.path().string());
  EXPECT_FALSE(KeyExists(cu));
}

TEST(StandInRegistry, DamagedFileIsAnErrorNotACrash) {
  TempDir root;
  ScopedEnv env("ORVID_STANDIN_ROOT", root.path().string());
  Key k{Hive::CurrentUser, "Software\\Orvid"};
  for (const char* text : {"{not json", "[]", R"({"hives":{"HKCU":{"name":1}}})",
                           R"({"hives":{"HKCU":{"name":"HKCU","values":[{"name":"v","type":"REG_DWORD","data":"x"}],"subkeys":[{"name":"Software","values":[],"subkeys":[{"name":"Orvid","values":[{"name":"v","type":"REG_DWORD","data":"x"}],"subkeys":[]}]}]}}})"}) {
    WriteAll(root / "registry.json", text);
    EXPECT_FALSE(GetDWord(k, "v")) << text;
    EXPECT_FALSE(KeyExists(Key{Hive::CurrentUser, "Software\\Nope"})) << text;
  }
  // A write does not overwrite a file it could not read.
  WriteAll(root / "registry.json", "{not json");
  EXPECT_FALSE(SetString(k, "v", "x"));
  EXPECT_EQ(ReadAll(root / "registry.json"), "{not json");
}

}  // namespace
}  // namespace orvid::sys::registry
