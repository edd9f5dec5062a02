#include <gtest/gtest.h>

#include "internal/resources/sitelist.h"
#include "internal/sys/files_nofollow.h"
#include "internal/sys/secure_dir.h"
#include "testing/helpers.h"

namespace orvid::resources {
namespace {

namespace fs = std::filesystem;

// A link the platform can make, or (Wine makes none) an entry of its own
// under the name that reads as a reparse point, as Windows reports one.
bool Plant(const fs::path& target, const fs::path& link, bool dir) {
  std::error_code ec;
  if (dir) fs::create_directory_symlink(target, link, ec);
  else fs::create_symlink(target, link, ec);
#ifdef _WIN32
  if (ec) {
    ec.clear();
    if (dir) {
      fs::create_directory(link, ec);
      if (!ec) fs::copy_file(target / "sites.xml", link / "sites.xml", ec);
    } else {
      fs::copy_file(target, link, ec);
    }
    if (!ec) sys::testing::MarkReparsePoint(link);
  }
#endif
  return !ec;
}

// A company list that a user's policy names, at a path the user shaped: a
// folder on the way, or the file itself, is a link to a list the user may
// not read. The service, which reads as LocalSystem, reads nothing through
// it, and the list counts as not checked; the same list at its own path
// still reads.
TEST(SiteListLinks, AListReachedThroughAPlantedLinkIsNotRead) {
  struct Case {
    const char* name;
    bool folder;
  } cases[] = {{"a folder on the way", true}, {"the list file itself", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvid::testing::TempDir t;
    const fs::path guarded = t.path() / "guarded" / "sites.xml";
    fs::create_directories(guarded.parent_path());
    orvid::testing::WriteAll(guarded, "<site-list version=\"3\">\r\n<site url=\"erp.corp.example\"><open-in>IE11</open-in>"
                                      "</site>\r\n</site-list>");
    fs::create_directories(t.path() / "lists");
    const fs::path named = c.folder ? t.path() / "lists" / "corp" / "sites.xml" : t.path() / "lists" / "sites.xml";
    if (!Plant(c.folder ? guarded.parent_path() : guarded, c.folder ? named.parent_path() : named, c.folder))
      GTEST_SKIP() << "no links on this host";
    auto through = readSiteListEntries(named);
    sys::testing::ClearReparsePoints();
    ASSERT_FALSE(through);
    EXPECT_TRUE(through.error().Is(sys::kNotPlainFile)) << through.error().text();
    auto direct = readSiteListEntries(guarded);
    ASSERT_TRUE(direct) << direct.error().text();
    EXPECT_FALSE(direct->empty());
  }
}

}  // namespace
}  // namespace orvid::resources
