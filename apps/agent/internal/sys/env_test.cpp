/*
 * Exercises the environment functions as one sequence on a single variable, then resolves each
 * listed known folder. The steps of the first test depend on each other: every check reads the
 * value left by the SetEnv or UnsetEnv before it, and the variable is gone at the end.
 */
#include "internal/sys/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/sys/known_folders.h"

namespace orvid::sys {
namespace {

TEST(Env, SetGetUnsetAndList) {
  const std::string name = "ORVID_SYS_ENV_TEST";
  // Non-ASCII text tests the UTF-8 handling, and the '=' inside the value tests that the listing
  // splits at the first one.
  ASSERT_TRUE(SetEnv(name, "значение=1"));
  EXPECT_EQ(GetEnv(name).value_or(""), "значение=1");
  bool listed = false;
  for (const auto& [k, v] : Environment()) listed |= (k == name && v == "значение=1");
  EXPECT_TRUE(listed);
  // The C runtime sees the same environment.
  ASSERT_TRUE(SetEnv(name, "plain"));
  ASSERT_NE(std::getenv(name.c_str()), nullptr);
  EXPECT_STREQ(std::getenv(name.c_str()), "plain");
  ASSERT_TRUE(SetEnv(name, ""));
  // Compared as an optional, since value_or("") could not tell an empty variable from an unset
  // one.
  EXPECT_EQ(GetEnv(name), std::optional<std::string>(""));
  ASSERT_TRUE(UnsetEnv(name));
  EXPECT_EQ(GetEnv(name), std::nullopt);
  EXPECT_EQ(std::getenv(name.c_str()), nullptr);
  EXPECT_FALSE(SetEnv("A=B", "x"));
  EXPECT_FALSE(SetEnv("", "x"));
}

TEST(KnownFolders, AllResolveToAbsolutePaths) {
  for (KnownFolder f : {KnownFolder::RoamingAppData, KnownFolder::LocalAppData, KnownFolder::ProgramFiles,
                        KnownFolder::ProgramData, KnownFolder::Temp, KnownFolder::Desktop,
                        KnownFolder::StartMenuPrograms, KnownFolder::System32}) {
    auto p = KnownFolderPath(f);
    ASSERT_TRUE(p) << static_cast<int>(f) << ": " << p.error().text();
    EXPECT_TRUE(p->is_absolute()) << p->string();
  }
}

}  // namespace
}  // namespace orvid::sys
