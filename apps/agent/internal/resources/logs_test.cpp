/*
 * Checks the portal logs through real files: the tests set up a testenv::World, take the folder
 * from ResourceLogDir, then write through the log calls or plant files directly and read the bytes
 * back. The World has to exist before the folder is asked for, because the expected paths lie
 * under its root.
 */
#include "internal/resources/logs.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/base/utf.h"
#include "internal/resources/test_env.h"

namespace orvid::resources {
namespace {

namespace fs = std::filesystem;

TEST(ResourceLogs, BeginAppendAndRead) {
  testenv::World world;
  const fs::path dir = base::U8Path(ResourceLogDir());
  EXPECT_EQ(dir, world.root() / "logs" / "resources");
  BeginResourceLog("mns");
  ResourceLogf("mns", "edge: {} {}", "start", 3);
  std::string text = orvid::testing::ReadAll(dir / "mns.log");
  std::smatch m;
  // regex_match has to cover the whole file, so a third line or a missing final line feed fails
  // the test.
  ASSERT_TRUE(std::regex_match(text, m,
                               std::regex(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)) BEGIN resource=mns\n)"
                                          R"(\d{4}-\S+ edge: start 3\n)")))
      << text;

  BeginResourceLog("   ");
  EXPECT_TRUE(fs::exists(dir / "unknown.log"));
  BeginResourceLog("mns");  // starts anew
  const std::string again = orvid::testing::ReadAll(dir / "mns.log");
  EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 1);

  // A log that was not yet written reads as an empty success and still carries its path.
  auto never = ReadResourceLog("eschf", 100);
  ASSERT_TRUE(never.has_value());
  EXPECT_EQ(never->text, "");
  EXPECT_EQ(base::U8Path(never->path), dir / "eschf.log");

  std::string big;
  // The letter depends on the position, so a tail cut a few bytes off would differ. The 81920-byte
  // tail starts at offset 18080, which is a 'k'.
  for (int i = 0; i < 100000; ++i) big += static_cast<char>('a' + i % 26);
  orvid::testing::WriteAll(dir / "fszn.log", big);
  auto tail = ReadResourceLog(" FSZN ", 81920);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->text, big.substr(100000 - 81920));
  // All three limits lie outside 1..524288 and fall back to 524288, more than the 100000 bytes
  // here, so the whole file returns.
  for (std::int64_t n : {0LL, -5LL, 1LL << 40}) EXPECT_EQ(ReadResourceLog("fszn", n)->text, big) << n;

  // The tail starts on a whole character, so the upload stays valid UTF-8.
  orvid::testing::WriteAll(dir / "eschf.log", "жжж");
  // Each letter takes two bytes, so the last five of six begin inside the first letter; its
  // leftover byte is skipped and four remain.
  auto ru = ReadResourceLog("eschf", 5);
  EXPECT_EQ(ru->text, "жж");
}

TEST(ResourceLogs, TrimKeepsTheTailFromALineStart) {
  testenv::World world;
  const fs::path dir = base::U8Path(ResourceLogDir());
  BeginResourceLog("eschf");
  const std::size_t header = orvid::testing::ReadAll(dir / "eschf.log").size();
  const std::string stamp = LocalRFC3339(0) + " ";
  const std::size_t lineOverhead = stamp.size() + 1;  // time, blank, text, line feed
  // Fill to exactly the limit: no trim.
  const std::size_t room = kResourceLogLimit - header - lineOverhead;
  // The two lines add room - 100 + lineOverhead and exactly 100 bytes, which with the header makes
  // the limit to the byte.
  ResourceLogLine("eschf", std::string(room - 100, 'x'));
  ResourceLogLine("eschf", std::string(100 - lineOverhead, 'y'));
  EXPECT_EQ(fs::file_size(dir / "eschf.log"), kResourceLogLimit);
  ResourceLogLine("eschf", "");  // one line more: over the limit
  const std::string kept = orvid::testing::ReadAll(dir / "eschf.log");
  // 209715 is 80 % of 262144, rounded down.
  EXPECT_LE(kept.size(), 209715u);
  EXPECT_GT(kept.size(), 0u);
  // The cut line is dropped whole: what remains begins with a time stamp.
  EXPECT_TRUE(std::regex_search(kept, std::regex(R"(^\d{4}-\d\d-\d\dT)"))) << kept.substr(0, 40);

  // No line feed after the cut point: nothing is kept.
  orvid::testing::WriteAll(dir / "one.log", std::string(300000, 'z'));
  trimResourceLog(base::PathU8(dir / "one.log"), kResourceLogLimit);
  EXPECT_EQ(fs::file_size(dir / "one.log"), 0u);
}

TEST(ResourceLogs, OnlyPlainIdsNameAFile) {
  testenv::World world;
  const fs::path dir = base::U8Path(ResourceLogDir());
  orvid::testing::WriteAll(world.root() / "logs" / "secret.log", "outside");
  // The length 5 keeps the embedded zero byte; without it the string would end at "nul" and test a
  // device name instead.
  for (const std::string& bad : std::vector<std::string>{"..", ".", "..\\secret", "../secret", "a/b", "c:x", "con", "NUL", "com1", "lpt9",
                                "a*b", "a?b", "tab\tid", std::string("nul\0x", 5), "ж"}) {
    auto r = ReadResourceLog(bad, 100);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().text().find("invalid resource id"), std::string::npos);
    // These two return nothing, so a refusal shows only in the files: secret.log unchanged and the
    // folder empty.
    BeginResourceLog(bad);
    ResourceLogLine(bad, "x");
  }
  EXPECT_EQ(orvid::testing::ReadAll(world.root() / "logs" / "secret.log"), "outside");
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 0u);
  EXPECT_TRUE(ReadResourceLog("my-portal_2", 10).has_value());
}

TEST(ResourceLogs, ListsRegularLogFilesByName) {
  testenv::World world;
  const fs::path dir = base::U8Path(ResourceLogDir());
  orvid::testing::WriteAll(dir / "MNS.log", "a");
  orvid::testing::WriteAll(dir / "eschf.LOG", "b");
  orvid::testing::WriteAll(dir / "notes.txt", "c");
  orvid::testing::WriteAll(dir / "bad id.log", "d");
  fs::create_directories(dir / "old.log");
  // Upper case sorts before lower case by byte value, hence "MNS" first.
  EXPECT_EQ(ListResourceLogIDs(), (std::vector<std::string>{"MNS", "eschf"}));
}

}  // namespace
}  // namespace orvid::resources
