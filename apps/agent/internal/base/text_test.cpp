/*
 * Pins the text helpers to exact expected output, mainly at the edges: malformed bytes, empty
 * input, Cyrillic letters, and the extremes of durations and key lengths. The cases are
 * independent and share no state. Quoting and durations run from tables whose expected text is
 * printed on failure to identify the row.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>

namespace orvid::base {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;

TEST(Text, TrimSpaceHandlesUnicodeBlanksAndKeepsInvalidBytes) {
  EXPECT_EQ(TrimSpace(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(TrimSpace("\u00a0\u3000Привет\u2009\u00a0"), "Привет");
  EXPECT_EQ(TrimSpace("\xff \xa0"), "\xff \xa0");  // a lone 0xA0 byte is not U+00A0
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(Trim("--==x-y==--", "-="), "x-y");
  // The quotes and ё take two bytes each, so this fails if the cutset is matched by bytes.
  EXPECT_EQ(Trim("«ёлка»", "«»"), "ёлка");
}

TEST(Text, CaseMappingCoversCyrillicAndBelarusianUkrainianLetters) {
  EXPECT_EQ(ToLower("HELLO ПРИВЕТ ЁЛКА ЎІЇЄҐ Ab"), "hello привет ёлка ўіїєґ ab");
  EXPECT_EQ(ToUpper("hello привет ёлка ўіїєґ"), "HELLO ПРИВЕТ ЁЛКА ЎІЇЄҐ");
  // ß and Ω lie outside ASCII and Cyrillic, so even the capital Ω stays.
  EXPECT_EQ(ToLower("Straße \xff Ω"), "straße \xff Ω");  // unmapped and invalid pass through
  EXPECT_TRUE(EqualFold("C:\\Program Files\\ОРВИД", "c:\\program files\\орвид"));
  // Folding changes case only; ё (0x451) and е (0x435) remain different letters.
  EXPECT_FALSE(EqualFold("ё", "е"));
  EXPECT_FALSE(EqualFold("abc", "abcd"));
  EXPECT_TRUE(ContainsFold("Служба ЗАПУЩЕНА", "запущена"));
  EXPECT_TRUE(StartsWithFold("ҐАНОК", "ґа"));
  EXPECT_TRUE(EndsWithFold("setup.EXE", ".exe"));
  // The text is shorter than the suffix, so the size test must come first: 3 - 4 would wrap around
  // and make substr throw.
  EXPECT_FALSE(EndsWithFold("exe", ".exe"));
}

TEST(Text, SplitJoinFieldsReplaceFollowGoRules) {
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split("aб", ""), (V{"a", "б"}));
  EXPECT_EQ(SplitN("k=v=w", "=", 2), (V{"k", "v=w"}));
  EXPECT_EQ(SplitN("a,b", ",", 0), V{});
  EXPECT_EQ(Join({"a", "", "b"}, "/"), "a//b");
  EXPECT_EQ(Fields("  a \t b\u00a0c\n"), (V{"a", "b", "c"}));
  EXPECT_EQ(Fields(" \u3000 "), V{});
  // The replacement contains the pattern, so this would not end if inserted text were searched
  // again.
  EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
}

TEST(Text, QuoteMatchesGoPercentQ) {
  // The control-byte row passes length 3 because its first byte is NUL, which would otherwise end
  // the string at once. In the row after it, \xc3 is a lead byte with nothing following, so it is
  // escaped as malformed.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"Привет, мир ☺", "\"Привет, мир ☺\""},
      {"\u00a0\u200b\u2028", R"("\u00a0\u200b\u2028")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\U000F0000", R"("\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Text, FormatDurationMatchesGo) {
  // The nanoseconds::min() row has a magnitude that does not fit int64_t, so it fails if the sign
  // is removed in signed arithmetic.
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {24s, "24s"},        {1500ms, "1.5s"},          {250ms, "250ms"},
      {5min, "5m0s"},       {90s, "1m30s"},      {1h, "1h0m0s"},            {2h + 3min + 4500ms, "2h3m4.5s"},
      {-1s, "-1s"},         {1ns, "1ns"},        {1500ns, "1.5µs"},         {1001ms, "1.001s"},
      {100h, "100h0m0s"},   {-90min, "-1h30m0s"}, {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(Text, KeyForLogHidesShortKeysWhole) {
  EXPECT_EQ(KeyForLog("abcd1234wxyz"), "abcd…wxyz");
  // Nine characters is the shortest key shown in part, with just the "5" hidden; the next check,
  // one shorter, is masked whole.
  EXPECT_EQ(KeyForLog("123456789"), "1234…6789");
  EXPECT_EQ(KeyForLog("12345678"), "****");
  EXPECT_EQ(KeyForLog(""), "****");
  EXPECT_EQ(KeyForLog("ключ-секрет"), "ключ…крет");  // counts characters, not bytes
}

}  // namespace
}  // namespace orvid::base
