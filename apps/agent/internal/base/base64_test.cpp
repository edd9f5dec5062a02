/*
 * Pins the Base64 encoder and both decoders to fixed strings. The first test encodes known bytes
 * in the four forms and feeds the encoder's output back through the strict decoder. The second
 * checks that each malformed text fails with its own message after a shared prefix, and the third
 * covers the decoder that takes URL text with or without padding.
 */
#include "internal/base/base64.h"

#include <gtest/gtest.h>

namespace orvid::base {
namespace {

TEST(Base64, EncodesAllFourFormsAndDecodesThemBack) {
  // The length is given because the literal holds a zero byte, where a plain C string would end.
  // The first three bytes split into the values 62, 63, 63, 62, the two characters on which the
  // alphabets differ.
  const std::string bin("\xfb\xff\xfe\x00\x01", 5);
  EXPECT_EQ(EncodeBase64(bin, Base64Std), "+//+AAE=");
  EXPECT_EQ(EncodeBase64(bin, Base64StdRaw), "+//+AAE");
  EXPECT_EQ(EncodeBase64(bin, Base64URL), "-__-AAE=");
  EXPECT_EQ(EncodeBase64(bin, Base64URLRaw), "-__-AAE");
  EXPECT_EQ(EncodeBase64("f"), "Zg==");
  EXPECT_EQ(EncodeBase64("fo"), "Zm8=");
  EXPECT_EQ(EncodeBase64("foo"), "Zm9v");
  EXPECT_EQ(EncodeBase64(""), "");
  for (auto enc : {Base64Std, Base64StdRaw, Base64URL, Base64URLRaw}) {
    for (size_t n = 0; n <= 7; ++n) {
      // n from 0 to 5 takes that many bytes of bin; 6 and 7 give "x" and one byte plus "x".
      std::string data = bin.substr(0, n % 6) + std::string(n / 6, 'x');
      auto back = DecodeBase64(EncodeBase64(data, enc), enc);
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(*back, data);
    }
  }
}

// In "Zh==" the h is 33, binary 100001: two bits finish the byte and the remaining 0001 must be
// zero.
TEST(Base64, StrictDecodeNamesTheProblem) {
  struct Case {
    const char* text;
    Base64Encoding enc;
    const char* want_error;
  } cases[] = {
      {"Zg=", Base64Std, "not a multiple of 4"},
      {"Zg", Base64Std, "not a multiple of 4"},
      {"Zg==", Base64StdRaw, "misplaced padding"},
      {"Z===", Base64Std, "misplaced padding"},
      {"Zm=v", Base64Std, "misplaced padding"},
      {"Zh==", Base64Std, "non-zero trailing bits"},
      {"-__-", Base64Std, "unexpected '-'"},
      {"+//+", Base64URL, "unexpected '+'"},
      {"Zm9v\n", Base64StdRaw, "unexpected 0x0a"},
      {"Zm9vZ", Base64URLRaw, "truncated"},
  };
  for (const auto& c : cases) {
    auto r = DecodeBase64(c.text, c.enc);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().text().find(c.want_error), std::string::npos) << c.text << ": " << r.error().text();
    EXPECT_TRUE(r.error().text().starts_with("illegal base64 data at input byte ")) << r.error().text();
  }
}

TEST(Base64, AnyPaddingAcceptsBothButNotWrongPadding) {
  EXPECT_EQ(*DecodeBase64URLAnyPadding("-__-AAE"), std::string("\xfb\xff\xfe\x00\x01", 5));
  EXPECT_EQ(*DecodeBase64URLAnyPadding("-__-AAE="), std::string("\xfb\xff\xfe\x00\x01", 5));
  EXPECT_EQ(*DecodeBase64URLAnyPadding("Zg"), "f");
  EXPECT_FALSE(DecodeBase64URLAnyPadding("Zg="));
  EXPECT_FALSE(DecodeBase64URLAnyPadding("Zm8=="));
  EXPECT_FALSE(DecodeBase64URLAnyPadding("+//+"));
}

}  // namespace
}  // namespace orvid::base
