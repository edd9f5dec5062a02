#include "internal/base/url.h"

#include <gtest/gtest.h>

namespace orvid::base {
namespace {

TEST(URL, ParsesAuthorityPathQueryFragment) {
  auto u = ParseURL("HTTPS://us%40r:p%3Aw@Example.com:8443/a%20b/c%2Fd?x=1&y#fr%20ag");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->user, "us@r");
  EXPECT_EQ(u->password, "p:w");
  EXPECT_EQ(u->host, "Example.com");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a b/c/d");
  EXPECT_EQ(u->raw_path, "/a%20b/c%2Fd");
  EXPECT_EQ(u->EscapedPath(), "/a%20b/c%2Fd");
  EXPECT_EQ(u->raw_query, "x=1&y");
  EXPECT_EQ(u->fragment, "fr ag");
  EXPECT_EQ(u->RequestURI(), "/a%20b/c%2Fd?x=1&y");
  EXPECT_EQ(u->String(), "https://us%40r:p%3Aw@Example.com:8443/a%20b/c%2Fd?x=1&y#fr%20ag");
}

TEST(URL, OpaqueAndHierarchicalCustomScheme) {
  auto op = ParseURL("orvid:connect/123?pw=x");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->scheme, "orvid");
  EXPECT_EQ(op->opaque, "connect/123");
  EXPECT_EQ(op->host, "");
  EXPECT_EQ(op->raw_query, "pw=x");
  EXPECT_EQ(op->String(), "orvid:connect/123?pw=x");

  auto h = ParseURL("orvid://connect/123");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->host, "connect");
  EXPECT_EQ(h->path, "/123");
  EXPECT_EQ(h->PortOr("443"), "443");
  EXPECT_EQ(h->String(), "orvid://connect/123");
}

TEST(URL, IPv6HostsLoseBracketsAndGetThemBack) {
  auto u = ParseURL("http://[::1]:8080/x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->port, "8080");
  EXPECT_EQ(u->Authority(), "[::1]:8080");
  EXPECT_EQ(u->String(), "http://[::1]:8080/x");
  auto z = ParseURL("http://[fe80::1%25eth0]/");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->host, "fe80::1%eth0");
}

TEST(URL, RejectsMalformedInput) {
  for (const char* bad : {
           "http://host/%zz", "http://host/%4", "http://host:80a/", "http://host:65536/", "http://[::1/",
           "http://[::1]x/", "http://a b/", "http://ho\\st/", "http://host/\x01", "http://host/\n",
           ":foo", "1:2/x", "-x:y", "http://u%zz@h/", "http://h/#%zz",
       }) {
    auto u = ParseURL(bad);
    EXPECT_FALSE(u) << bad << " -> " << (u ? u->String() : "");
    if (!u) {
      EXPECT_TRUE(u.error().text().starts_with("parse URL \"")) << u.error().text();
    }
  }
  // Relative references with a colon after the first segment are fine.
  EXPECT_TRUE(ParseURL("./a:b"));
  EXPECT_TRUE(ParseURL("/a:b"));
}

TEST(URL, ResolveReferenceFollowsRfc3986Examples) {
  auto base = ParseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct Case {
    const char *ref, *want;
  } cases[] = {
      {"g:h", "g:h"},          {"g", "http://a/b/c/g"},   {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},    {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"}, {".", "http://a/b/c/"},  {"..", "http://a/b/"},
      {"../..", "http://a/"},   {"../../../g", "http://a/g"}, {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"}, {"https://x:1/p", "https://x:1/p"},
  };
  for (const auto& c : cases) {
    auto r = ResolveReference(*base, c.ref);
    ASSERT_TRUE(r) << c.ref;
    EXPECT_EQ(r->String(), c.want) << c.ref;
  }
  EXPECT_EQ(ResolveReference(*ParseURL("https://h:8443/a/b"), "c")->Authority(), "h:8443");
  EXPECT_FALSE(ResolveReference(*base, "http://h/%zz"));
}

TEST(URL, EscapingRoundTripsAndDecodesStrictly) {
  EXPECT_EQ(PathEscape("a b/c?d;e,f+g=h:i@j$k&l~m"), "a%20b%2Fc%3Fd%3Be%2Cf+g=h:i@j$k&l~m");
  EXPECT_EQ(PathEscape("файл"), "%D1%84%D0%B0%D0%B9%D0%BB");
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(*QueryUnescape("a+b%26"), "a b&");
  EXPECT_EQ(*PathUnescape("a+b%2F"), "a+b/");
  EXPECT_EQ(*PathUnescape("nul%00"), std::string("nul\0", 4));  // kept; callers decide
  for (const char* bad : {"%", "%2", "%g0", "abc%"}) {
    EXPECT_FALSE(PathUnescape(bad)) << bad;
    EXPECT_FALSE(QueryUnescape(bad)) << bad;
  }
  for (const std::string& s : std::vector<std::string>{"", "a b", "ä+%/?#&=;", std::string("\x00\xff", 2)}) {
    EXPECT_EQ(*PathUnescape(PathEscape(s)), s);
    EXPECT_EQ(*QueryUnescape(QueryEscape(s)), s);
  }
}

TEST(URL, ParseQueryKeepsOrderAndFailsOnBadInput) {
  auto q = ParseQuery("b=2&a=1&b=3&empty=&flag&&x=a+b%21");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Get("b"), "2");
  EXPECT_EQ(q->All("b"), (std::vector<std::string>{"2", "3"}));
  EXPECT_TRUE(q->Has("flag"));
  EXPECT_EQ(q->Find("empty"), "");
  EXPECT_EQ(q->Find("missing"), std::nullopt);
  EXPECT_EQ(q->Get("x"), "a b!");
  EXPECT_EQ(q->items().front().first, "b");
  q->Set("b", "z z");
  q->Del("flag");
  EXPECT_EQ(q->Encode(), "a=1&empty=&x=a+b%21&b=z+z");
  EXPECT_FALSE(ParseQuery("a=%zz"));
  EXPECT_FALSE(ParseQuery("a=1;b=2"));
}

}  // namespace
}  // namespace orvid::base
