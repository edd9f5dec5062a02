#include "internal/rustdesk/password.h"

#include <gtest/gtest.h>

#include <map>

namespace orvid::rustdesk {
namespace {

TEST(Password, DrawsEveryCharacterOfTheAlphabetEvenly) {
  EXPECT_EQ(kPasswordAlphabet.size(), 57u);
  auto one = genPassword(16);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->size(), 16u);
  // 57 * 400 characters: with bytes taken modulo 57 the first 28 characters
  // would come up 5/4 as often as the rest, far outside this band.
  auto many = genPassword(57 * 400);
  ASSERT_TRUE(many);
  std::map<char, int> seen;
  for (char c : *many) {
    ASSERT_NE(kPasswordAlphabet.find(c), std::string_view::npos) << c;
    ++seen[c];
  }
  EXPECT_EQ(seen.size(), 57u);
  int first = 0, rest = 0;
  for (size_t i = 0; i < 57; ++i) (i < 28 ? first : rest) += seen[kPasswordAlphabet[i]];
  double ratio = (first / 28.0) / (rest / 29.0);
  EXPECT_GT(ratio, 0.9);
  EXPECT_LT(ratio, 1.1) << "biased draw";
  EXPECT_NE(*genPassword(16), *one);
}

}  // namespace
}  // namespace orvid::rustdesk
