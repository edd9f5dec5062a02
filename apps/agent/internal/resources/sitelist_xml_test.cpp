#include "internal/resources/sitelist_xml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "internal/base/utf.h"
#include "internal/resources/sitelist.h"
#include "testing/helpers.h"

namespace orvid::resources {
namespace {

// Every document of the first two tests passes `xmllint --noout`.
const char* const kV2Head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<site-list version=\"12\">\n";

std::string V2(const std::string& sites) { return kV2Head + sites + "</site-list>\n"; }

// The text in UTF-16 of either order, with a byte-order mark or without.
std::string Utf16(const std::string& utf8, bool big_endian, bool mark = true) {
  std::string out = mark ? (big_endian ? "\xFE\xFF" : "\xFF\xFE") : "";
  for (const char16_t u : base::ToUtf16(utf8)) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

TEST(SiteListReader, WhichHostsOpenInIEMode) {
  struct Case {
    const char* name;
    std::string xml;
    bool site, eds1;  // portal.corp.example as a whole, and its /eds1 pages
  } cases[] = {
      {"v.2 IE11", V2("<site url=\"portal.corp.example\"><open-in>IE11</open-in></site>"), true, true},
      {"v.2 another port", V2("<site url=\"portal.corp.example:8443\"><open-in>IE11</open-in></site>"), false, false},
      {"v.2 the default port", V2("<site url=\"portal.corp.example:443\"><open-in>IE11</open-in></site>"), true, true},
      {"v.2 https on the default port",
       V2("<site url=\"https://portal.corp.example:443/\"><open-in>IE11</open-in></site>"), true, true},
      {"v.2 plain http's default port", V2("<site url=\"http://portal.corp.example:80\"><open-in>IE11</open-in></site>"),
       true, true},
      {"v.2 plain http's port without its scheme",
       V2("<site url=\"portal.corp.example:80\"><open-in>IE11</open-in></site>"), false, false},
      {"v.2 scheme, case and a path",
       V2("<site url=\"HTTP://Portal.Corp.Example/EDS1/\">\n  <compat-mode>Default</compat-mode>\n"
          "  <open-in allow-redirect=\"true\"> ie11 </open-in>\n</site>"),
       false, true},
      {"v.2 another path", V2("<site url=\"portal.corp.example/eds10\"><open-in>IE11</open-in></site>"), false, false},
      {"v.2 a parent domain", V2("<site url=\"corp.example\"><open-in>IE11</open-in></site>"), true, true},
      {"v.2 a host spelt with character references",
       V2("<site url=\"&#112;ortal.corp.ex&#x61;mple\"><open-in>IE11</open-in></site>"), true, true},
      {"v.2 IE11 in CDATA", V2("<site url=\"portal.corp.example\"><open-in><![CDATA[IE11]]></open-in></site>"), true, true},
      {"v.2 open-in None", V2("<site url=\"portal.corp.example\"><open-in>None</open-in></site>"), false, false},
      {"v.2 open-in MSEdge", V2("<site url=\"portal.corp.example\"><open-in>MSEdge</open-in></site>"), false, false},
      {"v.2 no open-in", V2("<site url=\"portal.corp.example\"><compat-mode>IE8Enterprise</compat-mode></site>"), false, false},
      {"v.2 only in a comment",
       V2("<!-- <site url=\"portal.corp.example\"><open-in>IE11</open-in></site> -->\n"
          "<site url=\"erp.corp.example\"><open-in>IE11</open-in></site>"),
       false, false},
      {"v.2 longer hosts",
       V2("<site url=\"myportal.corp.example\"><open-in>IE11</open-in></site>\n"
          "<site url=\"portal.corp.example.evil\"><open-in>IE11</open-in></site>"),
       false, false},
      {"v.2 the host as text, not as a site",
       V2("<site url=\"erp.corp.example\"><open-in>IE11</open-in><comment>portal.corp.example</comment></site>"), false, false},
      {"v.1 emie domain",
       "<rules version=\"1\"><emie><domain exclude=\"false\">portal.corp.example</domain></emie></rules>", true, true},
      {"v.1 docMode domain",
       "<rules version=\"1\"><docMode><domain docMode=\"9\">portal.corp.example</domain></docMode></rules>", true, true},
      {"v.1 excluded domain",
       "<rules version=\"1\"><emie><domain exclude=\"true\">portal.corp.example</domain></emie></rules>", false, false},
      {"v.1 excluded domain with an included path",
       "<rules version=\"1\"><emie><domain exclude=\"true\">portal.corp.example<path exclude=\"false\">/eds1</path>"
       "</domain></emie></rules>",
       false, true},
      // What Windows PowerShell 5.1 writes (Out-File, >): UTF-16LE with a
      // mark, the declaration unchanged.
      {"v.2 UTF-16LE with a mark, declared UTF-8",
       Utf16(V2("<site url=\"portal.corp.example\"><open-in>IE11</open-in></site>"), false), true, true},
      {"v.2 UTF-16BE with a mark",
       Utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><site-list version=\"1\"><site url=\"portal.corp.example\">"
             "<open-in>IE11</open-in></site></site-list>",
             true),
       true, true},
      {"v.1 UTF-16LE without a mark",
       Utf16("<?xml version=\"1.0\" encoding=\"utf-16\"?><rules version=\"1\"><emie><domain>portal.corp.example"
             "</domain></emie></rules>",
             false, false),
       true, true},
      {"v.2 windows-1251 with Cyrillic text",
       "<?xml version=\"1.0\" encoding=\"windows-1251\"?><site-list version=\"1\"><!-- \xCF\xEE\xF0\xF2\xE0\xEB -->"
       "<site url=\"portal.corp.example\"><open-in>IE11</open-in></site></site-list>",
       true, true},
      // The most specific entry decides, as in Edge.
      {"v.2 a path kept in Edge below an IE11 site",
       V2("<site url=\"portal.corp.example\"><open-in>IE11</open-in></site>\n"
          "<site url=\"portal.corp.example/eds1\"><open-in>None</open-in></site>"),
       true, false},
      {"v.2 a host's path in MSEdge below an IE11 domain",
       V2("<site url=\"portal.corp.example/EDS1\"><open-in>MSEdge</open-in></site>\n"
          "<site url=\"corp.example\"><open-in>IE11</open-in></site>"),
       true, false},
      {"v.2 a host in Edge below an IE11 domain",
       V2("<site url=\"corp.example\"><open-in>IE11</open-in></site>\n"
          "<site url=\"portal.corp.example\"><compat-mode>Default</compat-mode></site>"),
       false, false},
      {"v.2 an IE11 path below a site kept in Edge",
       V2("<site url=\"portal.corp.example\"><open-in>None</open-in></site>\n"
          "<site url=\"portal.corp.example/eds1\"><open-in>IE11</open-in></site>"),
       false, true},
      {"v.1 an excluded path below an included domain",
       "<rules version=\"1\"><emie><domain>portal.corp.example<path exclude=\"true\">/eds1</path></domain></emie>"
       "</rules>",
       true, false},
      {"v.1 an excluded host below an included domain",
       "<rules version=\"1\"><emie><domain>corp.example</domain><domain exclude=\"true\">portal.corp.example</domain>"
       "</emie></rules>",
       false, false},
      {"v.1 doNotTransition",
       "<rules version=\"1\"><emie><domain doNotTransition=\"true\">portal.corp.example</domain></emie></rules>", false, false},
  };
  for (const auto& c : cases) {
    auto entries = parseSiteListIEEntries(c.xml);
    ASSERT_TRUE(entries) << c.name << ": " << entries.error().text();
    EXPECT_EQ(siteListServes(*entries, "portal.corp.example"), c.site) << c.name;
    EXPECT_EQ(siteListServes(*entries, "portal.corp.example/eds1"), c.eds1) << c.name;
    EXPECT_EQ(siteListMissingHosts(c.xml, {"portal.corp.example", "portal.corp.example/eds1"}).empty(), c.site && c.eds1)
        << c.name;
  }
}

TEST(SiteListReader, EntriesAndPaths) {
  auto e = parseSiteListIEEntries(
      V2("<site url=\"a.example/x/\"><open-in>IE11</open-in></site><site url=\"b.example&amp;c\"><open-in>IE11</open-in>"
         "</site>"));
  ASSERT_TRUE(e);
  ASSERT_EQ(e->size(), 2u);
  EXPECT_EQ((*e)[0].host, "a.example");
  EXPECT_EQ((*e)[0].path, "/x");
  EXPECT_EQ((*e)[1].host, "b.example&c");
  // The agent's own document reads back with every host.
  const std::vector<std::string> hosts = {"vat.example", "www.vat.example", "vat.example/mainPage"};
  EXPECT_TRUE(siteListMissingHosts(buildSiteListXML(hosts), hosts).empty());
}

// No list to judge: XML that is not well-formed (xmllint refuses these too),
// an entity that the reader does not expand (a list then never means more
// than it spells), and a document of another kind.
TEST(SiteListReader, BrokenDocumentsAreErrors) {
  const char* cases[] = {
      "",
      "portal.corp.example",
      "<site-list><site url=\"portal.corp.example\"><open-in>IE11</open-in></site>",  // no end
      "<site-list><site url=\"portal.corp.example\"><open-in>IE11</site></open-in></site-list>",
      "<site-list><site url=portal.corp.example><open-in>IE11</open-in></site></site-list>",
      "<site-list><site url=\"a\" url=\"b\"/></site-list>",
      "<!DOCTYPE s [<!ENTITY h \"portal.corp.example\">]><site-list><site url=\"&h;\"><open-in>IE11</open-in></site>"
      "</site-list>",
      "<html><body>portal.corp.example</body></html>",
      // Character references that name no character, or are no number.
      "<site-list><site url=\"portal.corp.example&#x110000;\"><open-in>IE11</open-in></site></site-list>",
      "<site-list><site url=\"portal.corp.example&#4294967297;\"><open-in>IE11</open-in></site></site-list>",
      "<site-list><site url=\"portal.corp.example&#xD800;\"><open-in>IE11</open-in></site></site-list>",
      "<site-list><site url=\"portal.corp.example&#0;\"><open-in>IE11</open-in></site></site-list>",
      "<site-list><site url=\"portal.corp.example&#1x;\"><open-in>IE11</open-in></site></site-list>",
      "<site-list><site url=\"portal.corp.example&#x;\"><open-in>IE11</open-in></site></site-list>",
      "<site-list></site-list><site-list></site-list>",
      // Comments a strict reader refuses: "--" within, "--->" at the end.
      "<site-list><!--- old portals ---><site url=\"portal.corp.example\"><open-in>IE11</open-in></site></site-list>",
      "<!-- a -- b --><site-list><site url=\"portal.corp.example\"><open-in>IE11</open-in></site></site-list>",
      "<site-list><site url=\"portal.corp.example\"><open-in>IE11</open-in></site>\x01</site-list>",
  };
  for (const char* c : cases) {
    auto e = parseSiteListIEEntries(c);
    EXPECT_FALSE(e) << c;
    EXPECT_EQ(siteListMissingHosts(c, {"portal.corp.example"}), std::vector<std::string>{"portal.corp.example"}) << c;
  }
}

// A list Windows PowerShell 5.1 saved in a code page (Set-Content: CP1251,
// -Encoding OEM: CP866) with Cyrillic text under a UTF-8 declaration or none
// is no XML to a strict reader, nor to Edge: it serves nothing, and says why.
// The same text declared in its code page, and a comment that only begins
// with a third dash, are sound.
TEST(SiteListReader, AListInACodePageItDoesNotDeclareServesNothing) {
  orvid::testing::TempDir tmp;
  const std::string site = "<site url=\"portal.corp.example\"><open-in>IE11</open-in></site>";
  const std::string cp1251 = "<!-- \xCF\xEE\xF0\xF2\xE0\xEB\xFB -->", cp866 = "<!-- \x8F\xAE\xE0\xE2\xA0\xAB\xEB -->";
  struct Case {
    std::string text;
    bool sound;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<site-list version=\"1\">" + cp1251 + site + "</site-list>", false},
      {"<site-list version=\"1\">" + cp866 + site + "</site-list>", false},
      {"<?xml version=\"1.0\" encoding=\"us-ascii\"?><site-list version=\"1\">" + cp1251 + site + "</site-list>", false},
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"?><site-list version=\"1\">" + cp1251 + site + "</site-list>", true},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?><site-list version=\"1\"><!--- old -->" + site + "</site-list>", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = parseSiteListIEEntries(c.text);
    EXPECT_EQ(e.has_value(), c.sound) << (e ? "" : e.error().text());
    const auto file = tmp.path() / ("sites" + std::to_string(++n) + ".xml");
    orvid::testing::WriteAll(file, c.text);
    const ForeignSiteList f = examineForeignSiteList(base::PathU8(file), {"portal.corp.example"});
    EXPECT_TRUE(f.checked);
    if (c.sound) {
      EXPECT_EQ(f.reason, "");
    } else {
      EXPECT_EQ(f.missing, std::vector<std::string>{"portal.corp.example"});
      EXPECT_TRUE(f.reason.starts_with("not a site list (XML: ")) << f.reason;
    }
  }
}

// A list in an encoding the reader does not know is no empty list: Edge may
// read it, so it counts as not checked, and so does a declaration of UTF-16
// over 8-bit text.
TEST(SiteListReader, AListInAnEncodingNotReadIsNotChecked) {
  orvid::testing::TempDir tmp;
  const std::string body = "<site-list version=\"1\"><site url=\"portal.corp.example\"><open-in>IE11</open-in></site></site-list>";
  const std::string cases[] = {
      std::string("\xFF\xFE\x00\x00", 4) + "<\0\0\0",  // UTF-32LE
      "<?xml version=\"1.0\" encoding=\"EBCDIC-US\"?>" + body,
      "<?xml version='1.0' encoding = 'UTF-16'?>" + body,
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    const auto file = tmp.path() / ("sites" + std::to_string(++n) + ".xml");
    auto e = parseSiteListIEEntries(c);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().text().starts_with("encoding: ")) << e.error().text();
    orvid::testing::WriteAll(file, c);
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    const ForeignSiteList f = examineForeignSiteList(base::PathU8(file), {"portal.corp.example"});
    EXPECT_FALSE(f.checked) << f.reason;
    EXPECT_TRUE(f.reason.starts_with("unreadable: encoding: ")) << f.reason;
  }
}

// The service judges a company's list on every tick: the file is read again
// only when its size or time changes, a broken one no more often than a
// sound one, and always while its time is recent (file times may be whole
// seconds).
TEST(SiteListReader, AListFileIsReadAgainWhenItChanges) {
  using namespace std::chrono_literals;
  orvid::testing::TempDir tmp;
  const auto file = tmp.path() / "sites.xml";
  const std::string sound = V2("<site url=\"portal.corp.example\"><open-in>IE11</open-in></site>");
  std::string broken = sound;
  broken.replace(broken.find("</site-list>"), 12, "<site-list/>");  // the same size, never closed
  ASSERT_EQ(broken.size(), sound.size());
  auto serves = [&] {
    auto e = readSiteListEntries(file);
    return e ? std::optional<bool>(siteListServes(*e, "portal.corp.example")) : std::nullopt;
  };
  const auto now = std::filesystem::file_time_type::clock::now();
  const auto t = now - 1h;
  struct Step {
    const char* name;
    std::string text;
    std::filesystem::file_time_type at;
    std::optional<bool> want;
  } steps[] = {
      {"broken", broken, t, std::nullopt},
      {"mended, the same size and time: the verdict kept", sound, t, std::nullopt},
      {"a later time", sound, t + 2s, true},
      {"broken again, the same size and time", broken, t + 2s, true},
      {"a later time again", broken, t + 4s, std::nullopt},
      {"another size", sound + "\n", t + 4s, true},
      {"broken, written just now", broken + "\n", now, std::nullopt},
      {"mended within the same second", sound + "\n", now, true},
  };
  for (const auto& s : steps) {
    orvid::testing::WriteAll(file, s.text);
    std::filesystem::last_write_time(file, s.at);
    EXPECT_EQ(serves(), s.want) << s.name;
  }
}

// A company's list past the cap is not read: its verdict is that it could
// not be checked, and nothing of it counts as served.
TEST(SiteListReader, AListPastTheCapIsNotRead) {
  orvid::testing::TempDir tmp;
  const auto file = tmp.path() / "sites.xml";
  std::string big = V2("<site url=\"portal.corp.example\"><open-in>IE11</open-in></site>");
  big.insert(big.find("</site-list>"), std::string(kSiteListCap, ' '));
  orvid::testing::WriteAll(file, big);
  auto e = readSiteListEntries(file);
  ASSERT_FALSE(e) << "a list past the cap was read";
  EXPECT_EQ(e.error().text(), "larger than 8 MiB");
  const ForeignSiteList f = examineForeignSiteList(base::PathU8(file), {"portal.corp.example"});
  EXPECT_FALSE(f.checked);
  EXPECT_EQ(f.reason, "unreadable: larger than 8 MiB");
}

}  // namespace
}  // namespace orvid::resources
