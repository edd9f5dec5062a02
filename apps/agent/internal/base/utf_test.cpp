#include "internal/base/utf.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "testing/helpers.h"

namespace orvid::base {
namespace {

TEST(Utf, Utf16RoundTripAndReplacement) {
  const std::string text = "aПривет€\U0001F600";
  EXPECT_EQ(ToUtf16(text), u"aПривет€\U0001F600");
  EXPECT_EQ(FromUtf16(ToUtf16(text)), text);
  EXPECT_EQ(Narrow(Widen(text)), text);
  // Invalid input never throws: bad bytes and lone surrogates become U+FFFD.
  EXPECT_EQ(ToUtf16("a\xff" "b\xc0\xaf"), u"a\uFFFDb\uFFFD\uFFFD");
  EXPECT_EQ(FromUtf16(std::u16string(1, char16_t(0xD800)) + u"x"), "\uFFFDx");
  EXPECT_EQ(FromUtf16(std::u16string(1, char16_t(0xDC00))), "\uFFFD");
}

TEST(Utf, ValidationAndSanitising) {
  EXPECT_TRUE(ValidUtf8("Ёлка €"));
  for (const char* bad : {"\xff", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    EXPECT_FALSE(ValidUtf8(bad)) << Quote(bad);
    EXPECT_TRUE(ValidUtf8(SanitizeUtf8(bad)));
  }
  EXPECT_EQ(SanitizeUtf8("ok\xffok"), "ok\uFFFDok");
}

TEST(Utf, CutsNeverSplitACodePoint) {
  const std::string s = "aбв";  // 1 + 2 + 2 bytes
  EXPECT_EQ(CutUtf8Prefix(s, 2), "a");
  EXPECT_EQ(CutUtf8Prefix(s, 3), "aб");
  EXPECT_EQ(CutUtf8Prefix(s, 100), s);
  EXPECT_EQ(CutUtf8Suffix(s, 3), "в");
  EXPECT_EQ(CutUtf8Suffix(s, 4), "бв");
  EXPECT_EQ(CutUtf8Suffix(s, 0), "");
}

TEST(Utf, PathsKeepNonAsciiNames) {
  testing::TempDir dir;
  std::filesystem::path p = dir.path() / U8Path("файл ü.txt");
  testing::WriteAll(p, "x");
  EXPECT_TRUE(std::filesystem::exists(U8Path(PathU8(dir.path()) + "/файл ü.txt")));
  EXPECT_EQ(PathU8(p.filename()), "файл ü.txt");
}

}  // namespace
}  // namespace orvid::base
