/*
 * Checks that the JSON helpers answer bad input with a value instead of an exception. Dumping
 * replaces broken UTF-8, parsing returns an error that gives the byte, and the typed getters
 * return nullopt or nullptr on a missing key or a wrong type.
 */
#include "internal/base/json_util.h"

#include <gtest/gtest.h>

namespace orvid::base {
namespace {

TEST(JsonUtil, DumpReplacesInvalidUtf8InsteadOfThrowing) {
  nlohmann::json j = {{"name", "ok\xff"}, {"n", 1}};
  // Keys come out sorted, so n precedes name whatever the order above. The lone 0xff becomes the
  // three bytes of U+FFFD.
  EXPECT_EQ(DumpJSON(j), "{\"n\":1,\"name\":\"ok\xef\xbf\xbd\"}");
  EXPECT_EQ(DumpJSON(nlohmann::json::array({1, 2}), 1), "[\n 1,\n 2\n]");
  EXPECT_EQ(DumpJSON(nlohmann::json("Привет")), "\"Привет\"");
}

TEST(JsonUtil, ParseReportsWhereItFailed) {
  auto ok = ParseJSON(R"({"a":[1,2]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["a"][1], 2);
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{\"a\":1} x", "\"\xff\""}) {
    auto r = ParseJSON(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("invalid JSON at byte ")) << r.error().text();
    // The library's own exception prefix must have been cut from the message.
    EXPECT_EQ(r.error().text().find("[json.exception"), std::string::npos) << r.error().text();
  }
  // Depth that would overflow the stack when dumped or copied is refused up front.
  auto deep = ParseJSON(std::string(100000, '[') + std::string(100000, ']'));
  // The depth scan stops at the 513th open bracket, so the parser never sees this text.
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().text().find("nested deeper"), std::string::npos);
  EXPECT_TRUE(ParseJSON(std::string(100, '[') + std::string(100, ']')));
  EXPECT_TRUE(ParseJSON(R"({"s":"[[[[\"[[[["})"));  // brackets inside strings do not count
}

TEST(JsonUtil, TypedGettersToleratesWrongTypes) {
  // Here u is 2^64 - 1, beyond int64, and "is" holds a digit as a string: GetInt converts neither.
  auto j = *ParseJSON(R"({"s":"x","i":-5,"u":18446744073709551615,"f":1.5,"b":true,"o":{"k":1},"n":null,"is":"7"})");
  EXPECT_EQ(GetString(j, "s"), "x");
  EXPECT_EQ(GetString(j, "i"), std::nullopt);
  EXPECT_EQ(GetString(j, "missing"), std::nullopt);
  EXPECT_EQ(GetInt(j, "i"), -5);
  EXPECT_EQ(GetInt(j, "u"), std::nullopt);  // does not fit
  EXPECT_EQ(GetInt(j, "f"), std::nullopt);
  EXPECT_EQ(GetInt(j, "is"), std::nullopt);
  EXPECT_EQ(GetInt(j, "b"), std::nullopt);
  EXPECT_EQ(GetBool(j, "b"), true);
  EXPECT_EQ(GetBool(j, "n"), std::nullopt);
  ASSERT_TRUE(GetObject(j, "o"));
  EXPECT_EQ(GetInt(*GetObject(j, "o"), "k"), 1);
  EXPECT_EQ(GetObject(j, "s"), std::nullopt);
  // A null member is present but is no object, so it reads the same as a missing one.
  EXPECT_EQ(FindObject(j, "n"), nullptr);
  // Not an object at all.
  nlohmann::json arr = nlohmann::json::array({1});
  EXPECT_EQ(GetString(arr, "s"), std::nullopt);
  EXPECT_EQ(GetInt(nlohmann::json(3), "x"), std::nullopt);
}

}  // namespace
}  // namespace orvid::base
