#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/rustdesk/rustdesk.h"

namespace orvid::rustdesk {
namespace {

const ServerConfig kCfg{"10.0.0.5", "", "KEY", "", ""};

TEST(Toml, MergeServerKeys) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty text", "", "rendezvous_server = '10.0.0.5'\nrelay-server = '10.0.0.5:21117'\nkey = 'KEY'\n"},
      {"keys go ahead of tables", "[options]\nfoo = 'x'",
       "rendezvous_server = '10.0.0.5'\nrelay-server = '10.0.0.5:21117'\nkey = 'KEY'\n[options]\nfoo = 'x'"},
      {"replaced in place, CRLF and indentation dropped, key_pair kept",
       "  key='old'\r\nkey_pair = [1]\r\nrendezvous_server = 'a'\r\nrelay-server = 'b'",
       "key = 'KEY'\nkey_pair = [1]\r\nrendezvous_server = '10.0.0.5'\nrelay-server = '10.0.0.5:21117'"},
      {"a duplicate in one table is dropped, other keys stay",
       "key = 'a'\nother = 1\nkey = 'b'\nrendezvous_server = 'x'\nrelay-server = 'y'",
       "key = 'KEY'\nother = 1\nrendezvous_server = '10.0.0.5'\nrelay-server = '10.0.0.5:21117'"},
      {"key present only in options counts",
       "rendezvous_server = 'x'\nrelay-server = 'y'\n[options]\nkey = 'z'",
       "rendezvous_server = '10.0.0.5'\nrelay-server = '10.0.0.5:21117'\n[options]\nkey = 'KEY'"},
  };
  for (const auto& c : cases) EXPECT_EQ(mergeTOML(c.in, kCfg), c.want) << c.name;
  EXPECT_EQ(mergeTOML("", ServerConfig{}), "rendezvous_server = ''\nrelay-server = ''\nkey = ''\n");
}

TEST(Toml, EnsureOptions) {
  const std::map<std::string, std::string> one{{"approve-mode", "click"}};
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty text", "", "\n[options]\napprove-mode = 'click'"},
      {"no table, text without final line feed", "a = 1", "a = 1\n\n[options]\napprove-mode = 'click'"},
      {"rewritten in place, capital header", "[OPTIONS]\napprove-mode = 'password'\nx = 'y'",
       "[OPTIONS]\napprove-mode = 'click'\nx = 'y'"},
      {"inserted before the next table; its own entry untouched",
       "[options]\nx = 'y'\n[other]\napprove-mode = 'keep'",
       "[options]\nx = 'y'\napprove-mode = 'click'\n[other]\napprove-mode = 'keep'"},
      {"final line feed inside options", "[options]\nx = 'y'\n", "[options]\nx = 'y'\n\napprove-mode = 'click'"},
      {"duplicate entries collapse", "[options]\napprove-mode = 'a'\napprove-mode = 'b'",
       "[options]\napprove-mode = 'click'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ensureOptions(c.in, one), c.want) << c.name;
  EXPECT_EQ(ensureOptions("x\r\ny", {}), "x\r\ny");
}

TEST(Toml, TopLevelSetAndClear) {
  EXPECT_EQ(setTomlTopLevelString("", "password", "p"), "password = 'p'\n");
  EXPECT_EQ(setTomlTopLevelString("a = 1", "password", "p$1$&"), "password = 'p$1$&'\na = 1");
  EXPECT_EQ(setTomlTopLevelString("Password = 'x'\n[t]\npassword=\"y\"", "password", "n"),
            "password = 'n'\n[t]\npassword = 'n'");
  EXPECT_EQ(clearTomlTopLevelKey("a = 1\nsalt = 'x'\r\nb = 2", "salt"), "a = 1\nb = 2");
  EXPECT_EQ(clearTomlTopLevelKey("a = 1\nb = 2", "salt"), "a = 1\nb = 2");
  // A key's pattern never reaches across a line break.
  EXPECT_EQ(clearTomlTopLevelKey("salt\n= 'x'\nb = 2", "salt"), "salt\n= 'x'\nb = 2");
}

TEST(Toml, ValuesThatWouldInjectAreEscaped) {
  const std::string line = tomlKeyLine("password", "a'b\nc\"d\\");
  EXPECT_EQ(line, "password = \"a'b\\nc\\\"d\\\\\"");
  // The escaped value reads back whole, and the file keeps one line per key.
  std::string text = setTomlTopLevelString("id = 'ov1234'\n", "password", "a'b\nc\"d\\");
  EXPECT_EQ(tomlFirstValue(text, "password"), "a'b\nc\"d\\");
  EXPECT_EQ(tomlFirstValue(text, "id"), "ov1234");
  EXPECT_EQ(base::Split(text, "\n").size(), 3u);
}

TEST(Toml, Readers) {
  EXPECT_EQ(tomlFirstValue("password = ''\nsalt = 'x'", "password"), "");
  EXPECT_EQ(tomlFirstValue("password = bare#c", "password"), "bare");
  EXPECT_EQ(tomlFirstValue("password = \"dq\"", "password"), "dq");
  EXPECT_EQ(tomlFirstValue("password = 'broken", "password"), "broken");
  auto m = parseOptionsSection("a = 1\n[Options]\nApprove-Mode = click # c\nkey = 'k1'\nkey = 'k2'\n[x]\nz = 1");
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m["approve-mode"], "click");
  EXPECT_EQ(m["key"], "k2");
}

TEST(Toml, HostAndKeyOfTheFile) {
  // The service's host wins over a foreign one, in either place.
  EXPECT_EQ(parseHostFromTOML("rendezvous_server = 'rs.public.example'\n[options]\ncustom-rendezvous-server = '127.0.0.1'"),
            "127.0.0.1");
  EXPECT_EQ(parseHostFromTOML("rendezvous_server = '127.0.0.1'\n[options]\ncustom-rendezvous-server = 'x.example'"),
            "127.0.0.1");
  EXPECT_EQ(parseHostFromTOML("rendezvous_server = 'a.example'\n[options]\ncustom-rendezvous-server = 'b.example'"),
            "b.example");
  EXPECT_EQ(parseKeyFromTOML("key = 'top'\n[options]\nkey = 'opt'"), "opt");
  EXPECT_EQ(parseKeyFromTOML("key = \"'top'\"\nkey_pair = [1]"), "top");
}

TEST(Toml, KeyPairStrip) {
  EXPECT_EQ(stripTomlKeyPair("a = 1\nkey_pair = [\n  [1, [2]],\n  [3],\n]  \r\nb = 2"), "a = 1\nb = 2");
  EXPECT_EQ(stripTomlKeyPair("a = 1\nkey_pair = [\n  [1, 2],\nb = 2"), "a = 1\n");
  EXPECT_EQ(stripTomlKeyPair("a = 1\nkey_pairs = 2"), "a = 1\nkey_pairs = 2");
}

}  // namespace
}  // namespace orvid::rustdesk
