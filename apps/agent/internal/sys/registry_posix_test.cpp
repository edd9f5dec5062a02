#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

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

// What another process wrote is what the next call reads, even when the
// file keeps its length; and a failed write leaves nothing behind in memory.
TEST(StandInRegistry, EachCallSeesTheFileAsItIsNow) {
  TempDir root;
  ScopedEnv env("ORVID_STANDIN_ROOT", root.path().string());
  Key k{Hive::CurrentUser, "Software\\Orvid"};
  ASSERT_TRUE(SetString(k, "Who", "aaaa"));
  ASSERT_EQ(GetString(k, "Who").value_or(""), "aaaa");
  std::string file = ReadAll(root / "registry.json");
  file.replace(file.find("aaaa"), 4, "bbbb");
  WriteAll(root / "registry.json", file);
  EXPECT_EQ(GetString(k, "Who").value_or(""), "bbbb");
  std::filesystem::remove(root / "registry.json");
  EXPECT_FALSE(KeyExists(k));
  // A change whose save fails is not seen by a later read.
  ASSERT_TRUE(SetString(k, "Who", "cccc"));
  // (a folder in place of the save's temporary file fails it, as root too)
  const auto tmp = root / ("registry.json.tmp-" + std::to_string(::getpid()));
  std::filesystem::create_directory(tmp);
  EXPECT_FALSE(SetString(k, "Who", "dddd"));
  std::filesystem::remove(tmp);
  EXPECT_EQ(GetString(k, "Who").value_or(""), "cccc");
}

}  // namespace
}  // namespace orvid::sys::registry
