#include "internal/sys/files_nofollow.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "internal/base/utf.h"
#include "internal/sys/process.h"
#include "internal/sys/secure_dir.h"
#include "internal/sys/token.h"
#include "testing/helpers.h"

namespace orvid::sys {
namespace {

namespace fs = std::filesystem;
using orvid::testing::ReadAll;
using orvid::testing::WriteAll;

// A link where the platform can make one (a symbolic link stands for a
// junction). Wine makes none: there an entry of its own under the name
// reads as a reparse point, as Windows reports a planted junction.
bool MakeLink(const fs::path& target, const fs::path& link, bool dir) {
  std::error_code ec;
  if (dir) fs::create_directory_symlink(target, link, ec);
  else fs::create_symlink(target, link, ec);
#ifdef _WIN32
  if (ec) {
    ec.clear();
    if (dir) fs::create_directory(link, ec);
    else orvid::testing::WriteAll(link, "planted");
    if (!ec) testing::MarkReparsePoint(link);
  }
#endif
  return !ec;
}

struct ClearMarks {
  ~ClearMarks() { testing::ClearReparsePoints(); }
};

// The user's folder made a link to somewhere else, on the last step or one
// before it: nothing is opened there and nothing is written where it leads.
TEST(HeldDir, AFolderReachedThroughALinkIsRefused) {
  ClearMarks marks;
  struct Case {
    const char* name;
    const char* link;  // made a link to the victim's folder
  } cases[] = {{"the adopted folder itself", "Roaming/Orvid"}, {"a folder on the way", "Roaming"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvid::testing::TempDir t;
    const fs::path victim = t.path() / "system";
    fs::create_directories(victim / "Orvid");
    WriteAll(victim / "Orvid" / "agent.json.tmp", "system's");
    fs::create_directories(t.path() / "user");
    if (std::string(c.link) == "Roaming") {
      if (!MakeLink(victim, t.path() / "user" / "Roaming", true)) GTEST_SKIP() << "no links on this host";
    } else {
      fs::create_directories(t.path() / "user" / "Roaming");
      if (!MakeLink(victim / "Orvid", t.path() / "user" / "Roaming" / "Orvid", true))
        GTEST_SKIP() << "no links on this host";
    }
    auto dir = HeldDir::Open(t.path() / "user" / "Roaming" / "Orvid");
    ASSERT_FALSE(dir);
    EXPECT_TRUE(dir.error().Is(kNotPlainFile)) << dir.error().text();
    auto read = ReadFileNoFollow(t.path() / "user" / "Roaming" / "Orvid" / "agent.json.tmp", 100);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(kNotPlainFile)) << read.error().text();
    EXPECT_EQ(ReadAll(victim / "Orvid" / "agent.json.tmp"), "system's");
  }
}

// A link planted under an entry's name inside the held folder is never
// written, read or renamed through; a delete takes the link itself.
TEST(HeldDir, ALinkInTheFolderIsNeverFollowed) {
  ClearMarks marks;
  orvid::testing::TempDir t;
  const fs::path victim = t.path() / "victim.dll";
  WriteAll(victim, "system's");
  const fs::path user = t.path() / "Orvid";
  fs::create_directories(user);
  if (!MakeLink(victim, user / "agent.json.tmp", false)) GTEST_SKIP() << "no links on this host";
  auto dir = HeldDir::Open(user);
  ASSERT_TRUE(dir) << dir.error().text();

  auto w = dir->Write("agent.json.tmp", "ours");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(kNotPlainFile)) << w.error().text();
  auto r = dir->Read("agent.json.tmp", 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kNotPlainFile)) << r.error().text();
  EXPECT_FALSE(dir->ModTime("agent.json.tmp"));
  auto mv = dir->Rename("agent.json.tmp", "agent.json");
  ASSERT_FALSE(mv);
  EXPECT_TRUE(mv.error().Is(kNotPlainFile)) << mv.error().text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(user / "agent.json")));
  auto list = dir->List();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].link);

  // A plain file renamed over a link replaces the link.
  ASSERT_TRUE(dir->Write("new.tmp", "ours"));
  ASSERT_TRUE(MakeLink(victim, user / "agent.json", false));
  ASSERT_TRUE(dir->Rename("new.tmp", "agent.json"));
  EXPECT_FALSE(fs::is_symlink(user / "agent.json"));
  EXPECT_EQ(ReadAll(user / "agent.json"), "ours");

  // The backup written beside it the same way.
  ASSERT_TRUE(MakeLink(victim, user / "agent.json.binding.bak", false));
  ASSERT_TRUE(dir->WriteAtomic("agent.json.binding.bak", "backup"));
  EXPECT_FALSE(fs::is_symlink(user / "agent.json.binding.bak"));
  EXPECT_EQ(ReadAll(user / "agent.json.binding.bak"), "backup");

  ASSERT_TRUE(dir->Remove("agent.json.tmp"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(user / "agent.json.tmp")));
  EXPECT_EQ(ReadAll(victim), "system's");
  auto after = dir->List();
  ASSERT_TRUE(after) << after.error().text();
  std::size_t left = 0;
  for (const auto& e : *after) left += e.name.find(".tmp-") != std::string::npos;
  EXPECT_EQ(left, 0u) << "no temporary file stays";
}

// The plain work of a save in the held folder, and the names it refuses.
TEST(HeldDir, WritesReadsRenamesAndRemovesPlainFiles) {
  orvid::testing::TempDir t;
  auto dir = HeldDir::Open(t.path());
  ASSERT_TRUE(dir) << dir.error().text();
  ASSERT_TRUE(dir->Write("agent.json.tmp", "longer text"));
  ASSERT_TRUE(dir->Write("agent.json.tmp", "short"));
  EXPECT_EQ(dir->Read("agent.json.tmp", 100).value_or(""), "short") << "rewritten, not appended";
  auto big = dir->Read("agent.json.tmp", 4);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(base::kTooLarge));
  auto when = dir->ModTime("agent.json.tmp");
  ASSERT_TRUE(when) << when.error().text();
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *when), std::chrono::minutes(5));
  ASSERT_TRUE(dir->Rename("agent.json.tmp", "agent.json"));
  EXPECT_EQ(ReadAll(t.path() / "agent.json"), "short");
  EXPECT_TRUE(dir->Read("agent.json.tmp", 100).error().Is(base::kNotFound));
  EXPECT_TRUE(dir->Remove("agent.json.tmp")) << "a missing entry";
  ASSERT_TRUE(dir->Remove("agent.json"));
  EXPECT_FALSE(fs::exists(t.path() / "agent.json"));
  for (const char* bad : {"..", "a/b", "a\\b", ""}) EXPECT_FALSE(dir->Write(bad, "x")) << bad;
  fs::create_directories(t.path() / "sub");
  auto folder = dir->Read("sub", 10);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().Is(kNotPlainFile)) << folder.error().text();
  EXPECT_TRUE(HeldDir::Open(t.path() / "missing").error().Is(base::kNotFound));
}

// The adopted folder must be the user's (or the system's own); another
// owner is refused.
TEST(HeldDir, AFolderOfAnotherOwnerIsRefused) {
  orvid::testing::TempDir t;
  std::string owner;
#ifdef _WIN32
  auto me = ProcessUserSid(CurrentPid());
  ASSERT_TRUE(me) << me.error().text();
  owner = *me;
#else
  // The stand-in's owner is the uid; root (the system) may hand it on.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give the folder to another uid";
  ASSERT_EQ(::chown(t.path().c_str(), 4321, static_cast<gid_t>(-1)), 0);
  owner = "S-1-22-1-4321";
#endif
  EXPECT_TRUE(HeldDir::Open(t.path(), owner));
  auto other = HeldDir::Open(t.path(), "S-1-5-21-1-2-3-1001");
  if (owner == "S-1-5-18" || owner == "S-1-5-32-544") GTEST_SKIP() << "the folder is the system's";
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(kNotPlainFile)) << other.error().text();
}

}  // namespace
}  // namespace orvid::sys
