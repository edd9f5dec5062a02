#include "internal/protocol/connect.h"

#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/sys/crypto.h"

namespace orvid::protocol {
namespace {

std::string B64(std::string_view s) { return base::EncodeBase64(s, base::Base64URLRaw); }

struct GrammarCase {
  std::string link;
  std::optional<ConnectRequest> want;
};

ConnectRequest Req(std::string id, std::string pw = "", std::string host = "", std::string key = "",
                   std::string dev = "", std::string sess = "") {
  return ConnectRequest{id, pw, host, key, dev, sess};
}

TEST(ParseArgTest, Grammar) {
  const std::vector<GrammarCase> cases = {
      // the four prefixes, any case
      {"ORVID://CONNECT/123", Req("123")},
      {"orvid:connect123", Req("123")},
      {"orvid:connect/123", Req("123")},
      {"orvid://connect123", Req("123")},
      {"  orvid://connect/ 123 / _ / dev  ", Req("123", "", "", "", "dev")},
      {"orvid://connect/123/_/dev-1/sess-9?host=h&key=k", Req("123", "", "h", "k", "dev-1", "sess-9")},
      {"orvid://connect/123/_/dev-1/a/b", Req("123", "", "", "", "dev-1", "a/b")},
      // password segment: raw, padded (also escaped), "_" and empty, not base64
      {"orvid://connect/123/" + B64("s3cret"), Req("123", "s3cret")},
      {"orvid://connect/123/YWI=", Req("123", "ab")},
      {"orvid://connect/123/YWI%3D", Req("123", "ab")},
      {"orvid://connect/123/!!!/dev/sess", Req("123", "", "", "", "dev", "sess")},
      {"orvid://connect/123//dev", Req("123", "", "", "", "dev")},
      {"orvid://connect/123/_?password=qp", Req("123", "qp")},
      {"orvid://connect/123/!!!?password=qp", Req("123", "qp")},
      // the path wins over the query; the query fills what the path lacks
      {"orvid://connect/123/" + B64("path") + "?password=query&device=qd&session=qs",
       Req("123", "path", "", "", "qd", "qs")},
      {"orvid://connect/123/_/pd/ps?device=qd&session=qs", Req("123", "", "", "", "pd", "ps")},
      {"orvid://connect/123?password=a+b%20c", Req("123", "a b c")},
      {"orvid://connect/123?password=one&password=two&host=h1&host=h2", Req("123", "one", "h1")},
      {"orvid://connect/123?PASSWORD=x&Host=y&other=z", Req("123")},
      {"orvid://connect/123?password=%zz&host=h", Req("123", "", "h")},
      // fragment first, then the query inside it is ignored
      {"orvid://connect/123#x?password=y", Req("123")},
      {"orvid://connect/123?host=h#key=k", Req("123", "", "h")},
      // host "connect" after user information, through the URL reader
      {"orvid://user@connect/77/" + B64("pw"), Req("77", "pw")},
      {"orvid://u:p@CONNECT/9?session=s", Req("9", "", "", "", "", "s")},
      // escaped path characters arrive decoded
      {"orvid://connect/12%2034/_/d%2F1", Req("12 34", "", "", "", "d/1")},
      {"orvid://connect/%D0%98%D0%B2%D0%B0%D0%BD", Req("Иван")},
      // no connect link
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"orvid://connect", std::nullopt},
      {"orvid://connect/?device=d", std::nullopt},
      {"orvid://show", std::nullopt},
      {"orvid://claim/abc", std::nullopt},
      {"orvid://other/123", std::nullopt},
      {"https://connect/123", std::nullopt},
      {"xorvid://connect/1", std::nullopt},
      // damaged or control text in an ID, device or session
      {"orvid://connect/12%zz", std::nullopt},
      {"orvid://connect/12%0A34", std::nullopt},
      {"orvid://connect/1%00", std::nullopt},
      {"orvid://connect/1/_/d%zz", std::nullopt},
      {"orvid://connect/1?host=a%0Db", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseArg(c.link), c.want) << c.link;
    EXPECT_EQ(isConnectRaw(c.link), c.want.has_value()) << c.link;
  }
}

TEST(ParseArgTest, ArgsTakeFirstLink) {
  auto r = ParseArgs({"--autostart", "orvid://show", "orvid://connect/1", "orvid://connect/2"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->RemoteID, "1");
  EXPECT_FALSE(ParseArgs({"--autostart", "orvid://show"}));
  EXPECT_FALSE(ParseArgs({}));
}

TEST(ParseArgTest, ShowLinks) {
  for (const char* s : {"orvid://show", "ORVID://SHOW", "  Orvid:Show \t", "orvid:show"}) {
    EXPECT_TRUE(isShowArg(s)) << s;
  }
  for (const char* s : {"orvid://show/", "orvid://showx", "orvid://connect/1", "show", ""}) {
    EXPECT_FALSE(isShowArg(s)) << s;
  }
}

TEST(BuildURITest, Forms) {
  EXPECT_EQ(BuildURI("123", "pw", "h", "k", "dev", "sess"), "orvid://connect/123/_/dev/sess");
  EXPECT_EQ(BuildURI("123", "pw", "h", "k", "dev", ""), "orvid://connect/123/_/dev");
  EXPECT_EQ(BuildURI("123", "pw", "h", "k", "", ""), "orvid://connect/123/" + B64("pw"));
  EXPECT_EQ(BuildURI("/123/", "", "h", "k", "", "sess"), "orvid://connect/123");
  EXPECT_EQ(BuildURI("1 2", "", "", "", "a/b", "%"), "orvid://connect/1%202/_/a%2Fb/%25");
}

TEST(BuildURITest, RoundTripsHostileValues) {
  const std::string longText(4000, 'x');
  const std::vector<ConnectRequest> cases = {
      Req("12 34"),
      Req("100%"),
      Req("%41%2F"),
      Req("a/b"),
      Req(".."),
      Req("."),
      Req("?x#y&z=1"),
      Req("\"quoted\" 'single'"),
      Req("Иван-ПК №5"),
      Req("a+b"),
      Req("ov1234", "p@ss w/ord?#%\"'+=&Ж"),
      Req("ov1234", longText),
      Req("1", "", "", "", "dev/1", "s 1?#%"),
      Req("1", "", "", "", "..", ".."),
      Req("1", "", "", "", "_", "a/b/c"),
      Req("1", "", "", "", "Устройство", "сеанс"),
      Req(longText + "%", "", "", "", longText, longText),
  };
  for (const auto& r : cases) {
    std::string uri = BuildURI(r);
    EXPECT_EQ(ParseArg(uri), r) << uri;
  }
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct HostileCase {
  std::string name;
  std::string link;
  std::vector<std::string> secrets;
  bool is_link;
};

TEST(RedactForLogTest, HostileLinksKeepNoSecret) {
  const std::string S = "Sekr3t-Пароль";
  const std::string tail(100 * 1024, 'A');
  const std::vector<HostileCase> cases = {
      {"overlong id", "orvid://connect/" + std::string(100 * 1024, '9') + "/" + B64(S), {S, B64(S)}, true},
      {"overlong tail", "orvid://connect/1/" + B64(S) + "/dev/" + tail, {S, B64(S)}, true},
      {"dot dot", "orvid://connect/../" + B64(S), {S, B64(S)}, true},
      {"nul in id", "orvid://connect/1%00/" + B64(S) + "?password=" + S + "%00", {S, B64(S)}, false},
      {"quoted", "\"orvid://connect/1/" + B64(S) + "\"", {S, B64(S)}, false},
      {"cyrillic", "orvid://connect/Иван/" + B64(S), {S, B64(S)}, true},
      {"repeated keys", "orvid://connect/1?password=" + S + "1&password=" + S + "2&Password=" + S +
                            "3&p%61ssword=" + S + "4",
       {S}, true},
      {"bad escapes", "orvid://connect/1%zz/" + B64(S) + "?password=" + S + "%zz", {S, B64(S)}, false},
      {"bad base64", "orvid://connect/1/" + S + "!!/dev", {S}, true},
      {"user info", "orvid://user:Sekr3tPw@connect/1", {"Sekr3tPw"}, true},
      {"escaped host", "orvid://u@%63onnect:1/1/" + B64(S), {S, B64(S)}, false},
      {"query in fragment", "orvid://connect/1#x?password=" + S, {S}, true},
      {"capitals", "ORVID:CONNECT1/" + B64(S), {S, B64(S)}, true},
      {"inside text", "open orvid://connect/1/" + B64(S) + " now", {S, B64(S)}, false},
      {"line break", "orvid://connect/1\n/" + B64(S) + "\r\n", {S, B64(S)}, true},
      {"no id", "orvid://connect//x/" + B64(S) + "?password=" + S, {S, B64(S)}, true},
      {"escaped key", "orvid://connect/1?p%61ssword=" + S, {S}, true},
      // shapes that would make a careless scan quadratic
      {"many links", Repeat("orvid://connect/1/" + B64(S) + " ", 4000), {S, B64(S)}, true},
      {"many keys", "orvid://connect/1?" + Repeat("&password=" + S, 8000), {S}, true},
      {"many tokens", "orvid:connect/1?" + Repeat("x ", 50000), {}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseArg(c.link).has_value(), c.is_link) << c.name;
    std::string red = RedactForLog(c.link);
    for (const auto& s : c.secrets) EXPECT_EQ(red.find(s), std::string::npos) << c.name << ": " << red;
    for (char ch : red) ASSERT_FALSE(static_cast<unsigned char>(ch) < 0x20) << c.name << ": " << red;
    EXPECT_LE(red.size(), 600u) << c.name;
    // past the cut the marker itself is gone
    if (!c.secrets.empty() && !red.ends_with(" bytes)")) {
      EXPECT_NE(red.find("<redacted len="), std::string::npos) << c.name << ": " << red;
    }
  }
}

TEST(RedactForLogTest, ShowsLengthAndFingerprint) {
  const std::string pw = "hunter2";
  std::string red = RedactForLog("orvid://connect/123/" + B64(pw) + "?host=h");
  EXPECT_EQ(red, "orvid://connect/123/<redacted " + sys::PasswordForLog(pw) + ">?host=h");
  EXPECT_NE(red.find("len=7 fp=" + sys::Sha256Hex(pw).substr(0, 8)), std::string::npos) << red;
  EXPECT_EQ(RedactForLog("orvid://connect/123?password=hunter2&device=d"),
            "orvid://connect/123?password=<redacted " + sys::PasswordForLog(pw) + ">&device=d");
}

TEST(RedactForLogTest, ClaimTokensAreHidden) {
  for (const char* link : {"orvid://claim/tok-SECRET-1", "ORVID:claim?tok-SECRET-1", "orvid://claim/tok-SECRET-1 --x",
                           "x orvid:claim/tok-SECRET-1\"y", "orvid://claim/?token=tok-SECRET-1&a=b"}) {
    const std::string red = RedactForLog(link);
    EXPECT_EQ(red.find("SECRET"), std::string::npos) << red;
    EXPECT_NE(red.find("<redacted "), std::string::npos) << red;
  }
  EXPECT_EQ(RedactForLog("orvid://claim/t --silent").substr(0, 14), "orvid://claim/");
  EXPECT_TRUE(RedactForLog("orvid://claim/t --silent").ends_with("> --silent"));
  EXPECT_EQ(RedactForLog("orvid://claim"), "orvid://claim");
}

TEST(RedactForLogTest, OtherArgumentsUnchanged) {
  for (const char* s : {"orvid://show", "--autostart", "orvid://connect/123/_/dev/sess",
                        "orvid://connect/123//dev", "C:\\Program Files\\Orvid\\orvid-agent.exe"}) {
    EXPECT_EQ(RedactForLog(s), s);
  }
  EXPECT_EQ(RedactForLog(std::vector<std::string>{"--silent", "orvid://connect/1/" + B64("x")}),
            (std::vector<std::string>{"--silent", "orvid://connect/1/<redacted " + sys::PasswordForLog("x") + ">"}));
}

}  // namespace
}  // namespace orvid::protocol

namespace orvid::protocol {
namespace {

// IDs a link hands on toward an API path and the log.
TEST(LinkIDTest, OnlyPlainIDsPass) {
  const std::string long_id(129, 'a');
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"sess-01_AB", true},
      {std::string(128, 'z'), true},
      {"", false},
      {long_id, false},
      {"..", false},
      {"a/../../jobs", false},
      {"a%2F..", false},
      {"a?x=1", false},
      {"a#b", false},
      {"a b", false},
      {"a\nINFO forged", false},
      {"\xD1\x81\xD0\xB5", false},
      {"a.b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSafeLinkID(c.id), c.ok) << c.id;
  // What the parser lets through still meets the check where it must.
  auto r = ParseArg("orvid://connect/123456789/_/dev/..%2F..%2Fjobs");
  ASSERT_TRUE(r);
  EXPECT_FALSE(isSafeLinkID(r->SessionID)) << r->SessionID;
}

}  // namespace
}  // namespace orvid::protocol
