#include "internal/zip/zip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "internal/base/utf.h"
#include "internal/sys/codepage.h"
#include "testing/helpers.h"
#include "testing/zip_builder.h"

namespace orvid::zip {
namespace {

using orvid::testing::ReadAll;
using orvid::testing::TempDir;

using Item = orvid::testing::ZipItem;
using orvid::testing::MakeZip;

TEST(Zip, ExtractsStoredAndDeflatedEntriesIntoTheFolder) {
  TempDir dir;
  std::string big(200000, 'r');
  auto a = Archive::Open(MakeZip({{"rustdesk.exe", big}, {"sub/", "", false}, {"sub\\readme.txt", "hi", false}}));
  ASSERT_TRUE(a) << a.error().text();
  auto files = ExtractAll(*a, dir / "out");
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(files->size(), 2u);
  EXPECT_EQ(ReadAll(dir / "out" / "rustdesk.exe"), big);
  EXPECT_EQ(ReadAll(dir / "out" / "sub" / "readme.txt"), "hi");
}

TEST(Zip, RefusesNamesThatLeaveTheFolder) {
  const char* bad[] = {"../evil.exe", "a/../../evil.exe", "..\\evil.exe", "/etc/evil", "\\evil.exe",
                       "C:evil.exe", "C:\\evil.exe", "x.exe:stream", "a//b", "...", "a/. /b", "dir./x",
                       "NUL", "con.txt", "a\tb", ""};
  for (const char* name : bad) {
    EXPECT_FALSE(SafeEntryName(name)) << name;
    TempDir dir;
    auto a = Archive::Open(MakeZip({{"ok.txt", "fine"}, {name, "payload"}}));
    EXPECT_FALSE(a) << name;
    EXPECT_FALSE(std::filesystem::exists(dir / "ok.txt"));
  }
  for (const char* name : {"rustdesk.exe", "a/b/c.dll", "dir/", "a..b", ".config/x"}) EXPECT_TRUE(SafeEntryName(name)) << name;
}

TEST(Zip, RefusesDamagedAndOversizedArchives) {
  std::string good = MakeZip({{"a.bin", std::string(5000, 'a')}, {"b.bin", std::string(5000, 'b')}});
  struct Case {
    const char* what;
    std::string data;
    Limits limits;
  };
  Limits few;
  few.max_entries = 1;
  Limits small;
  small.max_total = 6000;
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2), {}},
      {"not a zip", std::string(100, 'x'), {}},
      {"too many entries", good, few},
      {"too large unpacked", good, small},
  };
  for (const auto& c : cases) EXPECT_FALSE(Archive::Open(c.data, c.limits)) << c.what;

  // The directory is intact but an entry's body is not what it claims.
  for (const Item& it : {Item{"crc.bin", "data data", true, 0, 1}, Item{"bomb.bin", std::string(100000, 'z'), true, -50000},
                         Item{"short.bin", "12345", false, 3}}) {
    auto a = Archive::Open(MakeZip({it}));
    ASSERT_TRUE(a) << it.name;
    EXPECT_FALSE(a->Read(a->entries()[0])) << it.name;
    TempDir dir;
    EXPECT_FALSE(ExtractAll(*a, dir / "out")) << it.name;
  }
}


// Cyrillic names as each tool writes them come out as the same UTF-8 name and
// the same file, on Windows too (where a path from narrow text would be read
// in the ANSI code page).
TEST(Zip, CyrillicNamesFromEachTool) {
  const std::string want = "Папка/Файл.txt";
  // What code page 866 bytes read as in the OEM page of the machine.
  const std::string oem = sys::OEMCodePage() == 866   ? want
                          : sys::OEMCodePage() == 437 ? "Åá»¬á/öá⌐½.txt"
                                                      : "";
  struct Case {
    const char* file;
    std::string name;
  } cases[] = {{"infozip.zip", want}, {"python.zip", want}, {"unicode-extra.zip", want}, {"oem.zip", oem}};
  for (const auto& c : cases) {
    if (c.name.empty()) continue;  // an OEM page the table does not know
    TempDir dir;
    auto a = Archive::OpenFile(base::U8Path(ORVID_ZIP_FIXTURES) / c.file);
    ASSERT_TRUE(a) << c.file << ": " << a.error().text();
    ASSERT_EQ(a->entries().size(), 1u) << c.file;
    EXPECT_EQ(a->entries()[0].name, c.name) << c.file;
    auto files = ExtractAll(*a, dir / "out");
    ASSERT_TRUE(files) << c.file << ": " << files.error().text();
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ((*files)[0], (dir / "out" / base::U8Path(c.name)).lexically_normal()) << c.file;
    EXPECT_EQ(ReadAll(dir / "out" / base::U8Path(c.name)), "hi\n") << c.file;
  }
  // A name that claims UTF-8 and is not is refused, not guessed.
  std::string bad = MakeZip({{"\xD0\x9F\xFF.txt", "x"}});
  const size_t central = bad.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  bad[central + 9] = static_cast<char>(bad[central + 9] | 0x08);  // flag bit 11: "the name is UTF-8"
  auto r = Archive::Open(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "zip: entry name is not valid UTF-8");
}

}  // namespace
}  // namespace orvid::zip
