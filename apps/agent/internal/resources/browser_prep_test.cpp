#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <tuple>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "internal/base/text.h"
#include "internal/resources/browser_test_env.h"
#include "internal/resources/facts.h"
#include "internal/resources/netcrypto.h"
#include "internal/resources/policies.h"
#include "internal/resources/protocols.h"
#include "internal/resources/settings.h"
#include "internal/resources/sitelist.h"
#include "internal/resources/stamps.h"
#include "internal/resources/taxprep.h"
#include "internal/resources/zones.h"
#include "internal/sys/files.h"
#include "internal/sys/secure_dir.h"

namespace orvid::resources {
namespace {

using browsertest::kIS;
using browsertest::World;
namespace reg = sys::registry;
using reg::Hive;

const std::string kSchannel = "SYSTEM\\CurrentControlSet\\Control\\SecurityProviders\\SCHANNEL\\Protocols\\";
const char* const kPolIS = "Software\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::optional<std::uint32_t> DW(Hive h, const std::string& key, const char* name) {
  auto v = reg::GetDWord({h, key}, name);
  return v ? std::optional<std::uint32_t>(*v) : std::nullopt;
}

// Users' hives a test makes under HKEY_USERS, taken away however it ends
// (the Wine registry outlives the test).
struct UserHives {
  std::vector<std::string> sids;
  ~UserHives() {
    for (const auto& s : sids) (void)reg::DeleteTree({Hive::Users, s});
  }
};

Spec Live(const char* id) {
  auto s = Get(id);
  EXPECT_TRUE(s.has_value()) << id;
  return s.value_or(Spec{});
}

// A numbered list policy's values, by their numbers: every one, so a doubled
// entry past any expected count still shows.
std::vector<std::string> ListPolicy(const reg::Key& list) {
  std::vector<std::pair<int, std::string>> numbered;
  for (const auto& n : reg::ListValueNames(list).value_or(std::vector<std::string>{})) {
    if (auto v = reg::GetString(list, n)) numbered.emplace_back(std::stoi(n), *v);
  }
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::string> out;
  for (auto& [i, v] : numbered) out.push_back(std::move(v));
  return out;
}

TEST(SiteHosts, NormaliseTable) {
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{"HTTPS://Portal.Example.COM/Path/"}, {"portal.example.com/Path"}},
      {{" http://x.example.com ", "X.EXAMPLE.COM"}, {"x.example.com"}},
      {{"https://", "/", "   "}, {}},
      {{"a.example/B", "A.example/b", "b.example"}, {"a.example/B", "b.example"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeSiteHosts(c.in), c.want) << base::Join(c.in, ",");
  EXPECT_EQ(xmlEsc("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d'");
}

TEST(SiteListXML, DocumentShape) {
  const std::string x = buildSiteListXML({"a&b.example", "c.example/Path"});
  auto lines = base::Split(x, "\n");
  ASSERT_GE(lines.size(), 16u);
  EXPECT_EQ(lines[0], "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  EXPECT_TRUE(lines[1].starts_with("<site-list version=\"")) << lines[1];
  EXPECT_EQ(lines[2], "  <created-by>");
  EXPECT_EQ(lines[3], "    <tool>OrvidAgent</tool>");
  EXPECT_EQ(lines[4], "    <version>1</version>");
  EXPECT_EQ(lines[5].size(), std::string("    <date-created>2026-01-01 00:00:00</date-created>").size()) << lines[5];
  EXPECT_EQ(lines[7], "  <site url=\"a&amp;b.example\">");
  EXPECT_EQ(lines[8], "    <compat-mode>Default</compat-mode>");
  EXPECT_EQ(lines[9], "    <open-in allow-redirect=\"true\">IE11</open-in>");
  EXPECT_EQ(lines[10], "  </site>");
  EXPECT_EQ(lines[11], "  <site url=\"c.example/Path\">");
  EXPECT_EQ(lines[15], "</site-list>");
  EXPECT_TRUE(x.ends_with("</site-list>\n"));
}

TEST(SiteListXML, FileURLConversions) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"file:///C:/a/b.xml", "C:\\a\\b.xml"},
      {"  C:\\a\\b.xml ", "C:\\a\\b.xml"},
      {"file://fileserver/share/sites.xml", "\\\\fileserver\\share\\sites.xml"},
      {"\\\\srv\\share\\x.xml", "\\\\srv\\share\\x.xml"},
      {"file:////srv/share/x.xml", "\\\\srv\\share\\x.xml"},
      {" https://intranet.corp.example/ie/Sites.xml", "https://intranet.corp.example/ie/Sites.xml"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fileURLToPath(c.in), c.want) << c.in;
  EXPECT_TRUE(isNetworkPath(fileURLToPath("file://fileserver/share/sites.xml")));
  EXPECT_TRUE(isNetworkPath(fileURLToPath("http://intranet.corp.example/sites.xml")));
  EXPECT_FALSE(isNetworkPath("C:\\a\\b.xml"));
  EXPECT_TRUE(isAgentSiteList("C:\\ProgramData\\Orvid\\Edge-IEMode\\sites.xml"));
  EXPECT_FALSE(isAgentSiteList("C:\\corp\\sites.xml"));
  // The agent's own URL names the file it was made from.
  World w;
  World::SetUser(true);
  auto path = writeSiteList(Live("eschf"));
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(policyPathToFS(fileURLToPath(toFileURL(*path))), *path);
}

// %ProgramData%\Orvid is made and locked by the service or an elevated agent:
// a folder a standard user made first would be the user's to swap for a
// junction. Nor does a standard user rewrite the service's list.
TEST(MachineFolder, AStandardUserNeitherCreatesItNorRewritesTheServicesList) {
  World w;
  std::filesystem::remove_all(w.pd() / "Orvid");
  World::SetUser(false);
  for (const char* sub : {kMachineStampFolder, kMachineCryptoFolder}) {
    auto dir = machineSubfolder(sub);
    ASSERT_FALSE(dir) << sub;
    EXPECT_TRUE(base::Contains(dir.error().text(), "the OrvidAgent service creates it")) << dir.error().text();
  }
  auto refused = writeSiteList(Live("eschf"));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(std::filesystem::exists(w.pd() / "Orvid"));

  // The service's folder and list: read, never rewritten, by the user.
  World::SetService();
  auto made = writeSiteList(Live("eschf"));
  ASSERT_TRUE(made) << made.error().text();
  const std::string service_list = *sys::ReadFile(*made);
  World::SetUser(false);
  auto kept = writeSiteList(Live("eschf"));
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(*kept, *made);
  EXPECT_EQ(*sys::ReadFile(*made), service_list);
  // A list that lacks the portal's hosts is reported, not replaced.
  ASSERT_TRUE(sys::WriteFileAtomic(*made, buildSiteListXML({"other.example"})));
  const std::string other = *sys::ReadFile(*made);
  auto stale = writeSiteList(Live("eschf"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "the machine-wide site list is written by the OrvidAgent service");
  EXPECT_EQ(*sys::ReadFile(*made), other);
  EXPECT_NE(other, service_list);
}

TEST(SiteListXML, BlankProgramDataFallsBackToRoaming) {
  World w;
  orvid::testing::ScopedEnv blank("ProgramData", "  ");
  auto path = writeSiteList(Live("mns"));
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_TRUE(isAgentSiteList(base::PathU8(*path)));
  EXPECT_FALSE(base::Contains(base::PathU8(*path), base::PathU8(w.pd())));
  auto text = sys::ReadFile(*path);
  ASSERT_TRUE(text);
  for (const auto& h : AllLiveSiteHosts()) EXPECT_TRUE(base::Contains(*text, xmlEsc(h))) << h;
}

TEST(ZoneMap, SplitTable) {
  const std::string gov = settings::GovDomain();
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"a.b.example.com", {"example.com", "b", "a"}},
      {"www.example.com", {"example.com"}},
      {"EXAMPLE.com./path", {"example.com"}},
      {"intranet", {"intranet"}},
      {"x.example.org", {"example.org", "x"}},
      {"sub.dept." + gov, {"dept." + gov, "sub"}},
      {"dept." + gov, {"dept." + gov}},
      {"  ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(zoneMapDomainParts(c.in), c.want) << c.in;
}

// A company's zone policies decide the zone: a portal host they put outside
// Trusted sites (or leave out of their list, which voids the user's own map)
// and zone settings taken from the machine only are named for the user, and
// no user value they make void is written.
TEST(ZoneMap, CompanyZonePoliciesAreReadAndNotFought) {
  const std::string pol = kPolIS, map = pol + "\\ZoneMapKey";
  struct Case {
    const char* name;
    std::vector<std::tuple<Hive, std::string, std::string>> zone_map;  // root, site, zone
    std::vector<std::pair<Hive, const char*>> flags;                    // set to 1
    const char* advice;  // its start; empty: none
    std::vector<std::string> outside;  // hosts named with their zone
    bool map_written, zones_written;
  } cases[] = {
      {"none", {}, {}, "", {}, true, true},
      {"every host trusted", {{Hive::LocalMachine, "*.example.org", "2"}, {Hive::LocalMachine, "intranet", "2"}}, {}, "", {},
       false, true},
      {"one host in the Internet zone",
       {{Hive::LocalMachine, "*.example.org", "2"}, {Hive::LocalMachine, "https://login.example.org", "3"},
        {Hive::LocalMachine, "intranet", "2"}},
       {},
       "политика организации относит узлы портала не к «Надёжным сайтам» (",
       {"login.example.org — «Интернет»"},
       false,
       true},
      {"a user policy list without the portal", {{Hive::CurrentUser, "erp.corp.example", "1"}}, {},
       "политика организации относит узлы портала не к «Надёжным сайтам» (",
       {"portal.example.org — «Интернет»", "intranet — «Интернет»", "login.example.org — «Интернет»"}, false, true},
      {"machine zone settings only", {}, {{Hive::LocalMachine, "Security_HKLM_only"}},
       "политика организации относит узлы портала не к «Надёжным сайтам» (", {"intranet — «Интернет»"}, false, false},
      {"machine settings only, the portal trusted by the machine's list",
       {{Hive::LocalMachine, "*.example.org", "2"}, {Hive::LocalMachine, "intranet", "2"},
        {Hive::CurrentUser, "intranet", "4"}},
       {{Hive::LocalMachine, "Security_HKLM_only"}},
       "политика организации берёт настройки зон только с уровня компьютера (Security_HKLM_only)", {}, false, false},
      {"the map closed to users", {}, {{Hive::CurrentUser, "Security_zones_map_edit"}}, "", {}, true, true},
      {"the machine's map closed to users", {}, {{Hive::LocalMachine, "Security_zones_map_edit"}}, "", {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    for (const auto& [root, site, zone] : c.zone_map) ASSERT_TRUE(reg::SetString({root, map}, site, zone));
    for (const auto& [root, flag] : c.flags) ASSERT_TRUE(reg::SetDWord({root, pol}, flag, 1));
    Spec s = Live("fszn");
    s.SiteListHosts = {"https://www.Portal.example.org/x", "portal.example.org", "intranet:8080"};
    s.Browser.TrustedHosts = {"login.example.org"};
    s.Browser.SecureProtocols = 0;
    const std::string advice = companyZoneAdvice(readCompanyZones(), s);
    EXPECT_TRUE(advice.starts_with(c.advice)) << advice;
    EXPECT_EQ(advice.empty(), std::string_view(c.advice).empty()) << advice;
    for (const auto& o : c.outside) EXPECT_TRUE(base::Contains(advice, o)) << o << "\n" << advice;
    ASSERT_TRUE(ApplyResourceBrowserSettings(s));
    ASSERT_TRUE(ApplyTrustedSitesActiveX());
    EXPECT_EQ(DW(Hive::CurrentUser, std::string(kIS) + "\\ZoneMap\\Domains\\example.org\\portal", "*").has_value(),
              c.map_written);
    EXPECT_EQ(DW(Hive::CurrentUser, std::string(kIS) + "\\Zones\\2", "CurrentLevel").has_value(), c.zones_written);
    EXPECT_EQ(DW(Hive::CurrentUser, std::string(kIS) + "\\Zones\\2", "1200").has_value(), c.zones_written);
  }
  // The readiness line of the browser step.
  World w;
  ASSERT_TRUE(reg::SetDWord({Hive::LocalMachine, pol}, "Security_HKLM_only", 1));
  const auto advice = DefaultFactProviders().ieModeAdvice("fszn");
  EXPECT_TRUE(advice.text.starts_with("политика организации относит узлы портала не к «Надёжным сайтам»")) << advice.text;
  EXPECT_FALSE(DefaultFactProviders().ieModeOK("fszn"));
}

// Readiness judges the zone Windows applies to each portal host, whatever
// kept a write from happening: the company's list (a scheme in a name counts
// for that scheme only), the machine's map under Security_HKLM_only, the
// user's own map.
TEST(ZoneMap, ReadinessJudgesTheZoneWindowsApplies) {
  const std::string pol = kPolIS, list = pol + "\\ZoneMapKey";
  const Spec fszn = Live("fszn");
  const auto hosts = trustedZoneHostsFor(fszn);
  ASSERT_FALSE(hosts.empty());
  const auto bare = [](const std::string& h) { return h.substr(0, std::min(h.find('/'), h.find(':'))); };
  const std::string first = bare(hosts.front());
  const std::string first_key = std::string(kIS) + "\\ZoneMap\\Domains\\" + base::Join(zoneMapDomainParts(first), "\\");
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool apply;
    const char* advice;  // its start; empty: none
    bool company;
  } cases[] = {
      {"nothing applied yet", [] {}, false, "узлы портала не в «Надёжных сайтах» (", false},
      {"applied", [] {}, true, "", false},
      {"applied with the map closed to users",
       [&] { ASSERT_TRUE(reg::SetDWord({Hive::LocalMachine, pol}, "Security_zones_map_edit", 1)); }, true, "", false},
      {"the user's map puts https elsewhere", [] {}, true, "узлы портала не в «Надёжных сайтах» (", false},
      {"the company's list puts a host in the intranet",
       [&] {
         for (const auto& h : hosts) ASSERT_TRUE(reg::SetString({Hive::LocalMachine, list}, bare(h), "2"));
         ASSERT_TRUE(reg::SetString({Hive::LocalMachine, list}, first, "1"));
       },
       true, "политика организации относит узлы портала не к «Надёжным сайтам» (", true},
      {"the company's list trusts plain http only",
       [&] {
         for (const auto& h : hosts) ASSERT_TRUE(reg::SetString({Hive::LocalMachine, list}, "http://" + bare(h), "2"));
       },
       true, "политика организации относит узлы портала не к «Надёжным сайтам» (", true},
      {"machine settings only, the machine's map trusts the portal",
       [&] {
         ASSERT_TRUE(reg::SetDWord({Hive::LocalMachine, pol}, "Security_HKLM_only", 1));
         for (const auto& h : hosts) {
           const auto parts = zoneMapDomainParts(bare(h));
           ASSERT_TRUE(reg::SetDWord({Hive::LocalMachine, std::string(kIS) + "\\ZoneMap\\Domains\\" + base::Join(parts, "\\")}, "*", 2));
         }
       },
       true, "политика организации берёт настройки зон только с уровня компьютера", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.setup();
    if (c.apply) ASSERT_TRUE(ApplyResourceBrowserSettings(fszn));
    if (std::string_view(c.name) == "the user's map puts https elsewhere") {
      ASSERT_TRUE(reg::SetDWord({Hive::CurrentUser, first_key}, "https", 1));
    }
    const ZoneAdvice z = portalZoneAdviceFor("fszn");
    EXPECT_TRUE(z.text.starts_with(c.advice)) << z.text;
    EXPECT_EQ(z.text.empty(), std::string_view(c.advice).empty()) << z.text;
    if (!z.text.empty()) {
      EXPECT_EQ(z.company, c.company);
    }
    const SiteListAdvice a = DefaultFactProviders().ieModeAdvice("fszn");
    EXPECT_EQ(a.text, z.text);
    EXPECT_EQ(a.fixable, !z.text.empty() && !c.company);
    if (!z.text.empty()) {
      EXPECT_FALSE(DefaultFactProviders().ieModeOK("fszn"));
    }
  }
  (void)reg::DeleteTree({Hive::LocalMachine, std::string(kIS) + "\\ZoneMap\\Domains"});
}

// A company's URL actions for Trusted sites (and its Lockdown zone) are
// left to it: nothing they make void is written, and an action the plug-in
// needs that they disable is named for the user.
TEST(ZoneMap, CompanyZoneActionsAreReadAndLeft) {
  const std::string pol = kPolIS;
  struct Case {
    const char* name;
    Hive root;
    const char* zone_key;
    std::uint32_t value;
    const char* advice;  // a part of it; empty: none
  } cases[] = {
      {"ActiveX disabled by the machine", Hive::LocalMachine, "\\Zones\\2", 3, "1200 (запуск элементов ActiveX)"},
      {"ActiveX disabled by the user's policy", Hive::CurrentUser, "\\Zones\\2", 3, "1200 (запуск элементов ActiveX)"},
      {"ActiveX with a prompt", Hive::LocalMachine, "\\Zones\\2", 1, ""},
      {"ActiveX enabled", Hive::LocalMachine, "\\Zones\\2", 0, ""},
      {"ActiveX disabled in the locked-down zone, https restricted", Hive::LocalMachine, "\\Lockdown_Zones\\2", 3,
       "1200 (запуск элементов ActiveX) в заблокированной зоне"},
      {"ActiveX disabled in the locked-down zone, no protocol restricted", Hive::LocalMachine, "\\Lockdown_Zones\\2", 3,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    ASSERT_TRUE(reg::SetDWord({c.root, pol + c.zone_key}, "1200", c.value));
    if (base::Contains(c.name, "https restricted")) {
      ASSERT_TRUE(reg::SetString({Hive::LocalMachine, pol + "\\RestrictedProtocols\\2"}, "https", "https"));
    }
    ASSERT_TRUE(reg::SetDWord({c.root, pol + c.zone_key}, "1609", 0));
    Spec s = Live("fszn");
    s.Browser.AllowHTTPInTrusted = false;
    const std::string advice = companyZoneAdvice(readCompanyZones(), s);
    EXPECT_EQ(advice.empty(), std::string_view(c.advice).empty()) << advice;
    if (*c.advice) {
      EXPECT_TRUE(advice.starts_with("политика организации запрещает в «Надёжных сайтах» действия, нужные порталу: ")) << advice;
      EXPECT_TRUE(base::Contains(advice, c.advice)) << advice;
    }
    ASSERT_TRUE(ApplyResourceBrowserSettings(s));
    ASSERT_TRUE(ApplyTrustedSitesActiveX());
    (void)ApplyIMNSPortalPrep();  // its Schannel gate may fail here; its zone values come before it
    const std::string z2 = std::string(kIS) + "\\Zones\\2";
    const bool lockdown = base::Contains(c.zone_key, "Lockdown");
    EXPECT_EQ(DW(Hive::CurrentUser, z2, "1200").has_value(), lockdown);
    EXPECT_EQ(DW(Hive::CurrentUser, z2, "1609").has_value(), lockdown);
    EXPECT_EQ(DW(Hive::CurrentUser, z2, "1201"), 0u);
  }
}

TEST(ZoneMap, ResourceSettingsWriteTheZone) {
  World w;
  Spec s = Live("fszn");
  s.SiteListHosts = {"https://www.Portal.example.org/x", "portal.example.org", "intranet"};
  s.Browser.TrustedHosts = {"login.example.org"};
  s.Browser.SecureProtocols = 0;
  ASSERT_TRUE(ApplyResourceBrowserSettings(s));
  for (const char* sub : {"ZoneMap\\Domains\\example.org\\portal", "ZoneMap\\EscDomains\\example.org\\portal",
                          "ZoneMap\\Domains\\intranet", "ZoneMap\\Domains\\example.org\\login"}) {
    for (const char* v : {"http", "https", "*"}) EXPECT_EQ(DW(Hive::CurrentUser, std::string(kIS) + "\\" + sub, v), 2u) << sub << v;
  }
  const std::string z2 = std::string(kIS) + "\\Zones\\2";
  EXPECT_EQ(DW(Hive::CurrentUser, z2, "1609"), 0u);  // fszn allows plain HTTP
  EXPECT_EQ(DW(Hive::CurrentUser, z2, "CurrentLevel"), 0x10001u);
  EXPECT_EQ(DW(Hive::CurrentUser, z2, "2500"), 3u);
  EXPECT_FALSE(DW(Hive::CurrentUser, kIS, "SecureProtocols"));  // mask 0 leaves protocols alone
  s.Browser.AllowHTTPInTrusted = false;
  ASSERT_TRUE(ApplyResourceBrowserSettings(s));
  EXPECT_EQ(DW(Hive::CurrentUser, z2, "1609"), 1u);

  s.SiteListHosts.clear();
  s.Browser.TrustedHosts.clear();
  auto none = ApplyResourceBrowserSettings(s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no trusted hosts for fszn");
}

TEST(Protocols, BitsAreAddedAndPrecedenceHolds) {
  World w;
  // A newer protocol already on stays on.
  ASSERT_TRUE(reg::SetDWord({Hive::CurrentUser, kIS}, "SecureProtocols", 0x2800));
  ASSERT_TRUE(setIESecureProtocols(0xA80));
  EXPECT_EQ(DW(Hive::CurrentUser, kIS, "SecureProtocols"), 0x2A80u);
  EXPECT_EQ(effectiveSecureProtocols().second, "HKCU Policies");  // written too (best effort)

  ASSERT_TRUE(reg::DeleteTree({Hive::CurrentUser, kPolIS}));
  ASSERT_TRUE(reg::SetDWord({Hive::CurrentUser, kIS}, "SecureProtocols", 0xAA0));
  // A machine policy of ours from an earlier write, not yet with the bits.
  World::SetUser(true);
  ASSERT_TRUE(setIESecureProtocols(0xA80));
  ASSERT_TRUE(reg::DeleteTree({Hive::CurrentUser, kPolIS}));
  World::SetUser(false);
  ASSERT_EQ(DW(Hive::LocalMachine, kPolIS, "SecureProtocols"), 0xA80u);
  auto v = verifySecureProtocolsEffective(0xAA0);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(),
            "IE SecureProtocols=0xA80 (HKLM Policies), нужно 0xAA0; закройте все окна Edge и снова «Открыть» / «Применить»");
  EXPECT_TRUE(verifySecureProtocolsEffective(0xA80));

  browsertest::ClearBrowserKeys();
  EXPECT_EQ(effectiveSecureProtocols(), (std::pair<std::uint32_t, std::string>{0, "missing"}));
  auto missing = verifySecureProtocolsEffective(0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Contains(missing.error().text(), "=0x0 (missing), нужно 0xAA0")) << missing.error().text();

  static_assert(mergeProtocolBits(0x2000, 0xA80) == 0x2A80);
  static_assert(hasProtocolBits(0xAA0, 0xA80) && !hasProtocolBits(0xA80, 0xAA0));
}

// A SecureProtocols policy the agent did not write is the company's: a
// user's request carried out by the service leaves it, and where it lacks a
// portal's bits the user is told who must change it. Ours still takes bits.
TEST(Protocols, ACompanysPolicyIsLeftAndReported) {
  for (Hive h : {Hive::LocalMachine, Hive::CurrentUser}) {
    SCOPED_TRACE(h == Hive::LocalMachine ? "machine policy" : "user policy");
    World w;
    ASSERT_TRUE(reg::SetDWord({h, kPolIS}, "SecureProtocols", 0xA00));
    ASSERT_TRUE(queuePendingSecureProtocols(0xAA0));
    ASSERT_TRUE(queuePendingApply(Live("eschf")));
    World::SetService();
    auto svc = ServiceApplyMachinePolicies();
    EXPECT_TRUE(svc) << svc.error().text();
    World::SetUser(false);
    ASSERT_TRUE(setIESecureProtocols(0xAA0));
    EXPECT_EQ(DW(h, kPolIS, "SecureProtocols"), 0xA00u) << "the company's policy merged into";
    EXPECT_EQ(DW(Hive::CurrentUser, kIS, "SecureProtocols"), 0xAA0u);
    auto v = verifySecureProtocolsEffective(0xAA0);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().Is(kCompanyProtocols));
    EXPECT_EQ(v.error().text(), std::string("политика организации задаёт протоколы IE (SecureProtocols=0xA00, ") +
                                    (h == Hive::LocalMachine ? "HKLM" : "HKCU") +
                                    " Policies) — администратору нужно включить в ней 0xA0");
    EXPECT_TRUE(verifySecureProtocolsEffective(0x800));
    // The company's policy goes; ours written in its place takes bits later.
    ASSERT_TRUE(reg::DeleteValue({h, kPolIS}, "SecureProtocols"));
    World::SetUser(true);
    ASSERT_TRUE(setIESecureProtocols(0xA80));
    ASSERT_TRUE(setIESecureProtocols(0xAA0));
    EXPECT_EQ(DW(h, kPolIS, "SecureProtocols"), 0xAA0u);
    EXPECT_TRUE(verifySecureProtocolsEffective(0xAA0));
  }
}

TEST(Protocols, SchannelOnceAndRestartStamp) {
  World w;
  World::SetUser(true);
  EXPECT_FALSE(SchannelClientProtocolsOK());
  ASSERT_TRUE(EnsureSchannelClientProtocols());
  EXPECT_TRUE(SchannelClientProtocolsOK());
  EXPECT_FALSE(reg::KeyExists({Hive::LocalMachine, kSchannel + "SSL 3.0\\Client"}));
  EXPECT_EQ(DW(Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\WinHttp",
               "DefaultSecureProtocols"),
            0xA80u);
  EXPECT_TRUE(stampExists(kStampSchannelEnabledAt));
  resources::testing::SetBootTime(base::Now() - std::chrono::hours(1));
  EXPECT_TRUE(SchannelNeedsReboot());
  resources::testing::SetBootTime(base::Now() + std::chrono::hours(1));
  EXPECT_FALSE(SchannelNeedsReboot());
  EXPECT_FALSE(stampExists(kStampSchannelEnabledAt));
  // Already on: no new stamp.
  ASSERT_TRUE(EnsureSchannelClientProtocols());
  EXPECT_FALSE(stampExists(kStampSchannelEnabledAt));
  // DisabledByDefault wins over Enabled.
  ASSERT_TRUE(reg::SetDWord({Hive::LocalMachine, kSchannel + "TLS 1.1\\Client"}, "DisabledByDefault", 1));
  EXPECT_FALSE(SchannelClientProtocolsOK());

  World::SetUser(false);
  auto refused = EnsureSchannelClientProtocols();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "HKLM required for Schannel");
}

TEST(Protocols, ProfileWithRightsEnablesSSL3OnlyWhereTheMaskHasIt) {
  World w;
  World::SetUser(true);
  ASSERT_TRUE(ApplyWorkplaceProfile(Live("eschf")));
  EXPECT_EQ(DW(Hive::LocalMachine, kSchannel + "SSL 3.0\\Client", "Enabled"), 1u);
  EXPECT_EQ(DW(Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\WinHttp",
               "DefaultSecureProtocols"),
            0xAA0u);
  EXPECT_EQ(DW(Hive::CurrentUser, kIS, "SecureProtocols"), 0xAA0u);

  browsertest::ClearBrowserKeys();
  auto mns = ApplyWorkplaceProfile(Live("mns"));
  // Schannel was off before: the first run asks for a restart.
  ASSERT_FALSE(mns);
  EXPECT_TRUE(base::Contains(mns.error().text(), "Перезагрузите ПК один раз")) << mns.error().text();
  EXPECT_FALSE(reg::KeyExists({Hive::LocalMachine, kSchannel + "SSL 3.0\\Client"}));
  EXPECT_EQ(DW(Hive::CurrentUser, kIS, "SecureProtocols"), 0xA80u);
  resources::testing::SetBootTime(base::Now() + std::chrono::hours(1));
  EXPECT_TRUE(ApplyWorkplaceProfile(Live("mns")));
}

TEST(Stamps, ParsingTable) {
  struct Mask {
    const char* text;
    std::optional<std::uint32_t> want;
  } masks[] = {{"2688\n", 2688u}, {" 2720 ", 2720u}, {"0\n", std::nullopt}, {"word", std::nullopt},
               {"4294967296", std::nullopt}, {"-1", std::nullopt}, {"12x", std::nullopt}, {"", std::nullopt}};
  for (const auto& m : masks) EXPECT_EQ(parseStampMask(m.text), m.want) << m.text;
  EXPECT_EQ(parsePendingApplyID(" MNS \n2026-12-15T10:00:00Z\n"), "mns");
  EXPECT_EQ(parsePendingApplyID("eschf"), "eschf");
  EXPECT_EQ(parseStampUnixTime("1765792800\n"), 1765792800);
  EXPECT_EQ(parseStampUnixTime("0"), std::nullopt);
  EXPECT_EQ(parseStampUnixTime("soon"), std::nullopt);
}

TEST(Stamps, ProgramDataEmptyIsAnError) {
  World w;
  orvid::testing::ScopedEnv unset("ProgramData", "");
  auto st = queuePendingApply(Live("mns"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "ProgramData empty");
  EXPECT_FALSE(pendingApplyExists());
  // The user side reports the request it could not leave.
  auto prep = EnsureIEModePrepDetailed(Live("eschf"));
  ASSERT_FALSE(prep);
  EXPECT_TRUE(base::Contains(prep.error().text(), "ProgramData empty")) << prep.error().text();
}

TEST(MachinePolicies, UserSideThenService) {
  World w;
  const Spec eschf = Live("eschf");
  // A standard user may not write HKCU\Software\Policies: the request still goes out.
  sys::testing::FailNextRegistryWrite();
  ASSERT_TRUE(EnsureIEModePrepDetailed(eschf));
  EXPECT_EQ(readPendingApplyResourceID(), "eschf");
  EXPECT_FALSE(readPolicySiteList(Hive::LocalMachine));
  EXPECT_FALSE(WaitMachinePolicies(std::chrono::milliseconds(60), eschf));

  World::SetService();
  ASSERT_TRUE(ServiceApplyMachinePolicies());
  EXPECT_FALSE(pendingApplyExists());
  auto url = readPolicySiteList(Hive::LocalMachine);
  ASSERT_TRUE(url);
  EXPECT_TRUE(isAgentSiteList(fileURLToPath(*url)));
  for (const char* id : {"eschf", "fszn", "mns"}) EXPECT_TRUE(MachinePoliciesOK(Live(id))) << id;
  const std::string edge = "Software\\Policies\\Microsoft\\Edge";
  EXPECT_EQ(DW(Hive::LocalMachine, edge, "InternetExplorerIntegrationSiteListRefreshInterval"), 30u);
  auto list = reg::GetString({Hive::LocalMachine, edge + "\\InsecurePrivateNetworkRequestsAllowedForUrls"}, "4");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, "http://" + settings::HostOnly(hosts::VATPortal()));
  // eschf's mask has SSL 3.0: the request enables it.
  EXPECT_EQ(DW(Hive::LocalMachine, kSchannel + "SSL 3.0\\Client", "Enabled"), 1u);
  EXPECT_EQ(DW(Hive::LocalMachine, kPolIS, "SecureProtocols"), 0xAA0u);

  // Healthy and no stamps: the poll writes nothing.
  ASSERT_TRUE(reg::SetDWord({Hive::LocalMachine, kPolIS}, "SecureProtocols", 0x2A80));
  auto poll = ServiceApplyPendingIfNeeded();
  ASSERT_TRUE(poll) << poll.error().text();
  EXPECT_EQ(DW(Hive::LocalMachine, kPolIS, "SecureProtocols"), 0x2A80u);

  // Level 0 counts as no policy.
  ASSERT_TRUE(reg::SetDWord({Hive::LocalMachine, edge}, "InternetExplorerIntegrationLevel", 0));
  (void)reg::DeleteTree({Hive::CurrentUser, edge});
  EXPECT_FALSE(MachinePoliciesOK(eschf));
}

TEST(MachinePolicies, ElevatedUserVerifiesAndClearsTheRequest) {
  World w;
  World::SetUser(true);
  ASSERT_TRUE(queuePendingApply(Live("fszn")));
  ASSERT_TRUE(EnsureIEModePrepDetailed(Live("fszn")));
  EXPECT_FALSE(pendingApplyExists());
  EXPECT_TRUE(MachinePoliciesOK(Live("fszn")));
}

TEST(MachinePolicies, HealthTable) {
  World w;
  const Spec mns = Live("mns");
  const std::string host = mns.SiteListHosts.front();
  struct Case {
    std::string text;
    bool healthy;
  } cases[] = {
      {buildSiteListXML({host}), true},
      {buildSiteListXML({"other.example"}), false},
      {buildSiteListXML({host}) + "<!-- http://x -->", false},
      {"", false},
  };
  const auto file = w.root() / "list.xml";
  for (const auto& c : cases) {
    orvid::testing::WriteAll(file, c.text);
    EXPECT_EQ(siteListFileHealthy(base::PathU8(file), mns), c.healthy) << c.text;
  }
  EXPECT_FALSE(siteListFileHealthy("\\\\srv\\share\\list.xml", mns));
  // HKLM decides even when HKCU is perfect.
  World::SetUser(true);
  ASSERT_TRUE(EnsureIEModePrepDetailed(mns));
  orvid::testing::WriteAll(file, buildSiteListXML({"other.example"}));
  ASSERT_TRUE(reg::SetString({Hive::LocalMachine, kEdgePolicyKey}, "InternetExplorerIntegrationSiteList", toFileURL(file)));
  EXPECT_FALSE(MachinePoliciesOK(mns));
}

// A company's list is left as it is and judged on the portal hosts; it
// never stops the machine settings that follow it. A list the agent cannot
// read (on a web server, a share, or closed to it) is reported as not
// checked, never as lacking the hosts.
TEST(MachinePolicies, CompanySiteListIsReportedNotAStop) {
  const Spec eschf = Live("eschf");
  const std::string edge = kEdgePolicyKey;
  enum class Want { kServes, kLacks, kNotChecked };
  struct Case {
    const char* name;
    const char* address;  // empty: the local file below
    bool file, holds;
    Want want;
  } cases[] = {
      {"local list with the portal hosts", "", true, true, Want::kServes},
      {"local list lacking them", "", true, false, Want::kLacks},
      {"list on a web server", "https://intranet.corp.example/ie/sites.xml", false, false, Want::kNotChecked},
      {"list on a share", "file://fileserver/corp/sites.xml", false, false, Want::kNotChecked},
      {"local list that cannot be opened", "", false, false, Want::kNotChecked},
  };
  std::vector<std::string> hosts;
  for (const auto& h : portalHostsFor(eschf)) {
    const std::string host = h.substr(0, h.find('/'));
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const auto foreign = w.root() / "corp" / "sites.xml";
    std::filesystem::create_directories(foreign.parent_path());
    std::string corp = "<site-list version=\"7\">\r\n<site url=\"http://erp.corp.example\"><compat-mode>IE11</compat-mode>"
                       "<open-in>IE11</open-in></site>\r\n";
    if (c.holds) {
      for (const auto& h : AllLiveSiteHosts()) corp += "<site url=\"" + h + "\"><open-in>IE11</open-in></site>\r\n";
    }
    corp += "</site-list>";
    if (c.file) orvid::testing::WriteAll(foreign, corp);
    const std::string corp_url = *c.address ? std::string(c.address) : toFileURL(foreign);
    ASSERT_TRUE(reg::SetDWord({Hive::LocalMachine, edge}, "InternetExplorerIntegrationLevel", 1));
    ASSERT_TRUE(reg::SetString({Hive::LocalMachine, edge}, "InternetExplorerIntegrationSiteList", corp_url));
    ASSERT_TRUE(reg::SetString({Hive::LocalMachine, kIEEnterpriseModeKey}, "SiteList", corp_url));
    ASSERT_TRUE(reg::SetString({Hive::CurrentUser, kIEEnterpriseModeKey}, "SiteList", corp_url));
    ASSERT_TRUE(reg::SetDWord({Hive::LocalMachine, kAppInitKey64}, "RequireSignedAppInit_DLLs", 1));
    ASSERT_TRUE(reg::SetString({Hive::LocalMachine, kAppInitKey64}, "AppInit_DLLs", "C:\\Avest\\avcng.dll"));
    ASSERT_TRUE(reg::SetString({Hive::LocalMachine, kAppInitKey32}, "AppInit_DLLs", "C:\\Avest\\avcng.dll"));
    auto untouched = [&] {
      if (c.file) {
        EXPECT_EQ(orvid::testing::ReadAll(foreign), corp);
      } else {
        EXPECT_FALSE(std::filesystem::exists(foreign));
      }
    };

    // Standard user, then the service.
    ASSERT_TRUE(ApplyResourceBrowserSettings(eschf));  // the portal in the user's Trusted sites
    ASSERT_TRUE(EnsureIEModePrepDetailed(eschf));
    ASSERT_TRUE(queuePendingSchannel());
    ASSERT_TRUE(queuePendingRequireSignedOff());
    World::SetService();
    auto svc = ServiceApplyPendingIfNeeded();
    ASSERT_TRUE(svc) << svc.error().text();
    untouched();
    EXPECT_EQ(reg::GetString({Hive::LocalMachine, edge}, "InternetExplorerIntegrationSiteList").value_or(""), corp_url);
    EXPECT_EQ(reg::GetString({Hive::LocalMachine, kIEEnterpriseModeKey}, "SiteList").value_or(""), corp_url);
    EXPECT_EQ(reg::GetString({Hive::CurrentUser, kIEEnterpriseModeKey}, "SiteList").value_or(""), corp_url);
    // Every later step ran.
    EXPECT_EQ(DW(Hive::LocalMachine, edge, "InternetExplorerIntegrationReloadInIEModeAllowed"), 1u);
    EXPECT_EQ(DW(Hive::LocalMachine, kSchannel + "TLS 1.0\\Client", "Enabled"), 1u);
    EXPECT_EQ(DW(Hive::LocalMachine, kSchannel + "SSL 3.0\\Client", "Enabled"), 1u);
    EXPECT_EQ(DW(Hive::LocalMachine, kAppInitKey64, "RequireSignedAppInit_DLLs"), 0u);
    for (const char* stamp : {kStampPendingApply, kStampSchannel, kStampRequireSignedOff}) {
      EXPECT_FALSE(stampExists(stamp)) << stamp;
    }
    EXPECT_EQ(MachinePoliciesOK(eschf), c.want == Want::kServes);
    auto gap = foreignSiteListGap(eschf);
    const SiteListAdvice shown = DefaultFactProviders().ieModeAdvice("eschf");
    if (c.want == Want::kServes) {
      EXPECT_FALSE(gap.has_value());
      EXPECT_EQ(foreignSiteListAdviceFor("eschf"), "");
      EXPECT_EQ(shown.text, "");
    } else {
      ASSERT_TRUE(gap.has_value());
      EXPECT_EQ(gap->missing, hosts);
      EXPECT_EQ(gap->checked, c.want == Want::kLacks);
      EXPECT_EQ(shown.checked, c.want == Want::kLacks);
      EXPECT_EQ(shown.text, foreignSiteListAdviceFor("eschf"));
      const std::string where = fileURLToPath(corp_url);
      EXPECT_EQ(gap->path, where);
      const std::string tail = c.want == Want::kLacks ? ") — администратору нужно добавить в него узлы: "
                                                      : "), проверить его не удалось — в нём должны быть узлы: ";
      EXPECT_EQ(shown.text, "политика организации задаёт свой список сайтов IE mode (" + where + tail +
                                base::Join(hosts, ", "));
    }
    // Nothing is left for the service: the next tick writes nothing.
    (void)reg::DeleteTree({Hive::LocalMachine, kSchannel + "TLS 1.0"});
    EXPECT_TRUE(ServiceApplyPendingIfNeeded());
    EXPECT_FALSE(reg::KeyExists({Hive::LocalMachine, kSchannel + "TLS 1.0\\Client"}));

    // An elevated agent gets past the list to the rest of its preparation.
    World::SetUser(true);
    auto elevated = EnsureIEModePrepDetailed(eschf);
    EXPECT_TRUE(elevated) << elevated.error().text();
    untouched();
  }
}

// The service's start-up apply with a company's list set as a user policy
// (the signed-in user's hive), as IE's Enterprise Mode value, or as a cloud
// list: ours is never named above it, and an earlier value of ours goes.
TEST(MachinePolicies, ServiceNamesNoListAboveACompanys) {
  const std::string user = "S-1-5-21-1000-2000-3000-1001\\";
  struct Case {
    const char* name;
    Hive root;
    std::string key;
    const char* value;
    bool cloud;
  } cases[] = {
      {"a user's Edge value", Hive::Users, user + kEdgePolicyKey, "InternetExplorerIntegrationSiteList", false},
      {"the machine's IE Enterprise Mode value", Hive::LocalMachine, kIEEnterpriseModeKey, "SiteList", false},
      {"a user's IE Enterprise Mode value", Hive::Users, user + kIEEnterpriseModeKey, "SiteList", false},
      {"a cloud site list", Hive::LocalMachine, kEdgePolicyKey, "InternetExplorerIntegrationCloudSiteList", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    World::SetService();
    // Our own list first, as an earlier start-up wrote it.
    ASSERT_TRUE(ServiceApplyMachinePolicies());
    ASSERT_TRUE(readPolicySiteList(Hive::LocalMachine));
    const auto corp = w.root() / "corp" / "sites.xml";
    std::filesystem::create_directories(corp.parent_path());
    orvid::testing::WriteAll(corp, buildSiteListXML(AllLiveSiteHosts()));
    const std::string value = c.cloud ? "5d6a3f14-1c2b-4e5f-8a9b-0c1d2e3f4a5b" : toFileURL(corp);
    if (auto st = reg::SetString({c.root, c.key}, c.value, value); !st) {
      GTEST_SKIP() << "no user hive can be made here: " << st.error().text();
    }
    auto svc = ServiceApplyMachinePolicies();
    ASSERT_TRUE(svc) << svc.error().text();
    EXPECT_FALSE(reg::GetString({Hive::LocalMachine, kEdgePolicyKey}, "InternetExplorerIntegrationSiteList"));
    if (!(c.root == Hive::LocalMachine && c.key == kIEEnterpriseModeKey)) {
      EXPECT_FALSE(reg::GetString({Hive::LocalMachine, kIEEnterpriseModeKey}, "SiteList"));
    }
    EXPECT_EQ(reg::GetString({c.root, c.key}, c.value).value_or(""), value);
    EXPECT_EQ(DW(Hive::LocalMachine, kEdgePolicyKey, "InternetExplorerIntegrationLevel"), 1u);
    const Spec eschf = Live("eschf");
    if (c.cloud) {
      // Not readable here: reported, never taken for ready.
      EXPECT_FALSE(MachinePoliciesOK(eschf));
      auto gap = foreignSiteListGap(eschf);
      ASSERT_TRUE(gap);
      EXPECT_FALSE(gap->checked);
    } else {
      EXPECT_TRUE(MachinePoliciesOK(eschf));
    }
    // Nothing is left for the service to do on its next tick.
    EXPECT_TRUE(ServiceApplyPendingIfNeeded());
    EXPECT_FALSE(reg::GetString({Hive::LocalMachine, kEdgePolicyKey}, "InternetExplorerIntegrationSiteList"));
    (void)reg::DeleteTree({Hive::Users, user.substr(0, user.size() - 1)});
  }
}

// At a cold boot the service's start-up apply runs before anyone signs in, so
// a company's list set as a user policy is not there yet and ours goes into
// HKLM. Once the user's hive is loaded, Edge would read ours above theirs:
// that is not ready, and the service's next tick takes ours out.
TEST(MachinePolicies, AUserPolicyListSeenAfterTheStartUpApplyTakesOursOut) {
  const std::string user = "S-1-5-21-1000-2000-3000-1001";
  // A list that serves every portal, and one of the company's own sites
  // only: ours goes in both, the second stays the administrator's to mend.
  for (bool serves : {true, false}) {
    SCOPED_TRACE(serves ? "serves" : "lacks");
    World w;
    World::SetService();
    ASSERT_TRUE(ServiceApplyMachinePolicies());
    ASSERT_TRUE(readPolicySiteList(Hive::LocalMachine));
    const Spec eschf = Live("eschf");
    const std::vector<std::string> hosts =
        serves ? AllLiveSiteHosts() : std::vector<std::string>{"intranet.corp.example"};
    const auto corp = w.root() / "corp" / "sites.xml";
    std::filesystem::create_directories(corp.parent_path());
    orvid::testing::WriteAll(corp, buildSiteListXML(hosts));
    const reg::Key user_edge{Hive::Users, user + "\\" + kEdgePolicyKey};
    if (auto st = reg::SetString(user_edge, "InternetExplorerIntegrationSiteList", toFileURL(corp)); !st) {
      GTEST_SKIP() << "no user hive can be made here: " << st.error().text();
    }
    EXPECT_FALSE(MachinePoliciesOK(eschf)) << "our list above the company's counted as ready";
    EXPECT_EQ(foreignSiteListGap(eschf).has_value(), !serves);
    auto tick = ServiceApplyPendingIfNeeded();
    ASSERT_TRUE(tick) << tick.error().text();
    EXPECT_FALSE(reg::GetString({Hive::LocalMachine, kEdgePolicyKey}, "InternetExplorerIntegrationSiteList"));
    EXPECT_FALSE(reg::GetString({Hive::LocalMachine, kIEEnterpriseModeKey}, "SiteList"));
    EXPECT_EQ(reg::GetString(user_edge, "InternetExplorerIntegrationSiteList").value_or(""), toFileURL(corp));
    EXPECT_EQ(MachinePoliciesOK(eschf), serves);
    (void)reg::DeleteTree({Hive::Users, user});
  }
}

// On a shared PC one user's company list is no other's: each user without
// one gets our list in their own hive (a user who signs in later too), the
// machine names none above the company's, and each is judged by their own.
// A user of a PC joined to Entra ID is a user too; the service accounts'
// hives and the classes halves are nobody's.
TEST(MachinePolicies, UsersWithAndWithoutACompanyListAreJudgedEachByTheirOwn) {
  const std::string corp_user = "S-1-5-21-1000-2000-3000-1001", plain = "S-1-5-21-1000-2000-3000-1002",
                    later = "S-1-12-1-1000-2000-3000-4000";
  const std::vector<std::string> nobody = {"S-1-5-18", "S-1-5-19", "S-1-5-20", plain + "_Classes"};
  UserHives hives{{corp_user, plain, later}};
  hives.sids.insert(hives.sids.end(), nobody.begin(), nobody.end());
  World w;
  World::SetService();
  ASSERT_TRUE(ServiceApplyMachinePolicies());
  const auto corp = w.root() / "corp" / "sites.xml";
  std::filesystem::create_directories(corp.parent_path());
  orvid::testing::WriteAll(corp, buildSiteListXML({"intranet.corp.example"}));
  const reg::Key corp_edge{Hive::Users, corp_user + "\\" + kEdgePolicyKey};
  if (auto st = reg::SetString(corp_edge, "InternetExplorerIntegrationSiteList", toFileURL(corp)); !st) {
    GTEST_SKIP() << "no user hive can be made here: " << st.error().text();
  }
  ASSERT_TRUE(reg::CreateKey({Hive::Users, plain + "\\Software"}));
  for (const auto& sid : nobody) ASSERT_TRUE(reg::CreateKey({Hive::Users, sid + "\\Software"}));
  const Spec eschf = Live("eschf");
  auto ours = [](const std::string& sid) {
    return std::pair{reg::GetString({Hive::Users, sid + "\\" + kEdgePolicyKey}, "InternetExplorerIntegrationSiteList")
                         .value_or(""),
                     reg::GetString({Hive::Users, sid + "\\" + kIEEnterpriseModeKey}, "SiteList").value_or("")};
  };
  auto judged = [&] {
    std::map<std::string, bool> out;
    for (const auto& p : readIEModePoliciesPerUser()) out[p.who] = MachinePoliciesOK(p, eschf);
    return out;
  };
  for (const std::string& step : {"the tick after sign-in", "a user signing in later"}) {
    SCOPED_TRACE(step);
    if (step != "the tick after sign-in") ASSERT_TRUE(reg::CreateKey({Hive::Users, later + "\\Software"}));
    auto tick = ServiceApplyPendingIfNeeded();
    ASSERT_TRUE(tick) << tick.error().text();
    EXPECT_FALSE(reg::GetString({Hive::LocalMachine, kEdgePolicyKey}, "InternetExplorerIntegrationSiteList"));
    EXPECT_FALSE(reg::GetString({Hive::LocalMachine, kIEEnterpriseModeKey}, "SiteList"));
    EXPECT_EQ(reg::GetString(corp_edge, "InternetExplorerIntegrationSiteList").value_or(""), toFileURL(corp));
    EXPECT_EQ(ours(corp_user).second, "");
    for (const std::string& sid : {plain, later}) {
      if (sid == later && step == "the tick after sign-in") continue;
      const auto [edge, ie] = ours(sid);
      EXPECT_TRUE(isAgentSiteList(fileURLToPath(edge))) << sid << " " << edge;
      EXPECT_TRUE(isAgentSiteList(fileURLToPath(ie))) << sid << " " << ie;
    }
    for (const auto& sid : nobody) EXPECT_EQ(ours(sid), (std::pair<std::string, std::string>{})) << sid;
    auto j = judged();
    for (const auto& sid : nobody) EXPECT_FALSE(j.contains("HKU\\" + sid)) << sid;
    EXPECT_FALSE(j["HKU\\" + corp_user]);
    EXPECT_TRUE(j["HKU\\" + plain]);
    if (step != "the tick after sign-in") EXPECT_TRUE(j["HKU\\" + later]);
    auto gap = foreignSiteListGap(eschf);
    ASSERT_TRUE(gap);
    EXPECT_TRUE(gap->checked);
    EXPECT_EQ(gap->path, fileURLToPath(toFileURL(corp)));
    EXPECT_FALSE(gap->missing.empty());
  }
  // Nothing left for the service: the company's user is the administrator's to mend.
  resources::testing::ResetServiceBackoff();
  EXPECT_TRUE(ServiceApplyPendingIfNeeded());
  EXPECT_TRUE(ServiceApplyMachinePolicies());
}

// Values a company set in Edge's policies stay; the list policies get ours
// after the company's entries; a company's IE-mode level that turns IE mode
// off is reported, not fought.
TEST(MachinePolicies, CompanyEdgeValuesStay) {
  World w;
  World::SetService();
  const std::string edge = kEdgePolicyKey;
  ASSERT_TRUE(reg::SetDWord({Hive::LocalMachine, edge}, "InternetExplorerIntegrationSiteListRefreshInterval", 240));
  ASSERT_TRUE(reg::SetDWord({Hive::LocalMachine, edge}, "StartupBoostEnabled", 1));
  ASSERT_TRUE(reg::SetDWord({Hive::CurrentUser, edge}, "BackgroundModeEnabled", 1));
  ASSERT_TRUE(ServiceApplyMachinePolicies());
  ASSERT_TRUE(ServiceApplyMachinePolicies());  // twice: a company's value stays
  EXPECT_EQ(DW(Hive::LocalMachine, edge, "InternetExplorerIntegrationSiteListRefreshInterval"), 240u);
  EXPECT_EQ(DW(Hive::LocalMachine, edge, "StartupBoostEnabled"), 1u);
  // A user policy of the company's: no machine value of ours above it.
  EXPECT_FALSE(DW(Hive::LocalMachine, edge, "BackgroundModeEnabled").has_value());
  EXPECT_EQ(DW(Hive::CurrentUser, edge, "BackgroundModeEnabled"), 1u);
  for (const char* id : {"eschf", "fszn", "mns"}) EXPECT_TRUE(MachinePoliciesOK(Live(id))) << id;

  // The company turns IE mode off for its users.
  ASSERT_TRUE(reg::DeleteValue({Hive::LocalMachine, edge}, "InternetExplorerIntegrationLevel"));
  ASSERT_TRUE(reg::SetDWord({Hive::CurrentUser, edge}, "InternetExplorerIntegrationLevel", 0));
  EXPECT_TRUE(ServiceApplyMachinePolicies());
  EXPECT_FALSE(DW(Hive::LocalMachine, edge, "InternetExplorerIntegrationLevel").has_value());
  const Spec fszn = Live("fszn");
  EXPECT_FALSE(MachinePoliciesOK(fszn));
  auto gap = foreignSiteListGap(fszn);
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->companyLevel, 0u);
  EXPECT_EQ(foreignSiteListAdvice(*gap),
            "политика организации выключает IE mode в Edge (InternetExplorerIntegrationLevel=0) — администратору "
            "нужно включить его");
  // Not the service's to mend: its poll leaves it.
  resources::testing::ResetServiceBackoff();
  EXPECT_TRUE(ServiceApplyPendingIfNeeded());
  EXPECT_EQ(resources::testing::ServiceBackoffDelay(), std::chrono::seconds(0));
}

// The service's start-up apply writes its Edge values into HKLM before anyone
// signs in; a company's user policies that appear with the user's hive win
// once the next tick sees them: ours above them goes, another signed-in user
// keeps ours in their own hive, and a level that turns IE mode off is
// reported, not fought, through another start-up apply too.
TEST(MachinePolicies, CompanyUserEdgeValuesSeenAfterTheStartUpApplyWin) {
  const std::string user = "S-1-5-21-1000-2000-3000-1001", other = "S-1-5-21-1000-2000-3000-1002";
  UserHives hives{{user, other}};
  World w;
  World::SetService();
  ASSERT_TRUE(ServiceApplyMachinePolicies());
  const std::string edge = kEdgePolicyKey;
  const std::string user_edge = user + "\\" + edge, other_edge = other + "\\" + edge;
  ASSERT_EQ(DW(Hive::LocalMachine, edge, "BackgroundModeEnabled"), 0u);
  if (auto st = reg::SetDWord({Hive::Users, user_edge}, "BackgroundModeEnabled", 1); !st) {
    GTEST_SKIP() << "no user hive can be made here: " << st.error().text();
  }
  ASSERT_TRUE(reg::SetDWord({Hive::Users, user_edge}, "StartupBoostEnabled", 1));
  ASSERT_TRUE(reg::CreateKey({Hive::Users, other + "\\Software"}));
  const Spec eschf = Live("eschf");
  EXPECT_FALSE(MachinePoliciesOK(eschf)) << "ours above the company's counted as ready";
  auto tick = ServiceApplyPendingIfNeeded();
  ASSERT_TRUE(tick) << tick.error().text();
  for (const char* name : {"BackgroundModeEnabled", "StartupBoostEnabled"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(DW(Hive::LocalMachine, edge, name).has_value());
    EXPECT_EQ(DW(Hive::Users, user_edge, name), 1u);
    EXPECT_EQ(DW(Hive::Users, other_edge, name), 0u);
  }
  EXPECT_EQ(DW(Hive::LocalMachine, edge, "InternetExplorerIntegrationLevel"), 1u);
  EXPECT_TRUE(MachinePoliciesOK(eschf));

  ASSERT_TRUE(reg::SetDWord({Hive::Users, user_edge}, "InternetExplorerIntegrationLevel", 0));
  EXPECT_FALSE(MachinePoliciesOK(eschf));
  auto gap = foreignSiteListGap(eschf);
  ASSERT_TRUE(gap) << "a company's level below ours not reported";
  EXPECT_EQ(gap->companyLevel, 0u);
  resources::testing::ResetServiceBackoff();
  tick = ServiceApplyPendingIfNeeded();
  EXPECT_TRUE(tick) << tick.error().text();
  EXPECT_TRUE(ServiceApplyMachinePolicies());  // another start-up
  EXPECT_FALSE(DW(Hive::LocalMachine, edge, "InternetExplorerIntegrationLevel").has_value());
  EXPECT_FALSE(DW(Hive::LocalMachine, edge, "BackgroundModeEnabled").has_value());
  EXPECT_EQ(DW(Hive::Users, user_edge, "InternetExplorerIntegrationLevel"), 0u);
  EXPECT_EQ(DW(Hive::Users, user_edge, "BackgroundModeEnabled"), 1u);
  EXPECT_FALSE(MachinePoliciesOK(eschf));
  resources::testing::ResetServiceBackoff();
  EXPECT_TRUE(ServiceApplyPendingIfNeeded());
  EXPECT_EQ(resources::testing::ServiceBackoffDelay(), std::chrono::seconds(0));
}

// A company's machine value equal to ours (a computer GPO) is not ours: a
// user's policy of the company's beside it leaves it where it is, however
// often the service applies; a value the agent wrote goes.
TEST(MachinePolicies, ACompanysMachineValueEqualToOursStays) {
  const std::string user = "S-1-5-21-1000-2000-3000-1001";
  UserHives hives{{user}};
  World w;
  World::SetService();
  const std::string edge = kEdgePolicyKey, user_edge = user + "\\" + edge;
  ASSERT_TRUE(reg::SetDWord({Hive::LocalMachine, edge}, "BackgroundModeEnabled", 0));  // the computer GPO's
  ASSERT_TRUE(ServiceApplyMachinePolicies());
  ASSERT_EQ(DW(Hive::LocalMachine, edge, "StartupBoostEnabled"), 0u);  // ours
  if (auto st = reg::SetDWord({Hive::Users, user_edge}, "BackgroundModeEnabled", 1); !st) {
    GTEST_SKIP() << "no user hive can be made here: " << st.error().text();
  }
  ASSERT_TRUE(reg::SetDWord({Hive::Users, user_edge}, "StartupBoostEnabled", 1));
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "the tick" : "another start-up");
    resources::testing::ResetServiceBackoff();
    auto tick = pass == 0 ? ServiceApplyPendingIfNeeded() : ServiceApplyMachinePolicies();
    ASSERT_TRUE(tick) << tick.error().text();
    EXPECT_EQ(DW(Hive::LocalMachine, edge, "BackgroundModeEnabled"), 0u);
    EXPECT_FALSE(DW(Hive::LocalMachine, edge, "StartupBoostEnabled").has_value());
    EXPECT_EQ(DW(Hive::Users, user_edge, "BackgroundModeEnabled"), 1u);
  }
}

// Edge reads a list policy as numbered values: ours go after the entries a
// company put there, and once however often the service applies.
TEST(MachinePolicies, ListPoliciesTakeOursAfterTheCompanysOnce) {
  struct Case {
    const char* list;
    std::vector<std::string> company;
    std::vector<std::string> (*ours)();
  } cases[] = {
      {"PopupsAllowedForUrls", {"[*.]intranet.corp.example"}, portalPopupPatterns},
      {"InsecurePrivateNetworkRequestsAllowedForUrls", {"https://erp.corp.example", "http://10.1.2.3"},
       settings::PrivateNetworkURLPatterns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    World w;
    World::SetService();
    const reg::Key list{Hive::LocalMachine, std::string(kEdgePolicyKey) + "\\" + c.list};
    for (size_t i = 0; i < c.company.size(); ++i) ASSERT_TRUE(reg::SetString(list, std::to_string(i + 1), c.company[i]));
    ASSERT_TRUE(ServiceApplyMachinePolicies());
    ASSERT_TRUE(ServiceApplyMachinePolicies());  // twice: nothing doubled
    std::vector<std::string> want = c.company;
    for (const auto& p : c.ours()) want.push_back(p);
    EXPECT_EQ(ListPolicy(list), want);
    EXPECT_GE(want.size(), 3u);
  }
}

// Edge takes a list policy whole from the highest scope: a company's list in
// a user's hive loaded after the start-up apply is not hidden by a machine
// list of ours; ours go beside the company's entries there, and into another
// signed-in user's hive, once.
TEST(MachinePolicies, CompanyUserListPoliciesSeenAfterTheStartUpApplyAreNotHidden) {
  const std::string user = "S-1-5-21-1000-2000-3000-1001", other = "S-1-5-21-1000-2000-3000-1002";
  struct Case {
    const char* list;
    std::string company;
    std::vector<std::string> (*ours)();
  } cases[] = {
      {"PopupsAllowedForUrls", "[*.]intranet.corp.example", portalPopupPatterns},
      {"InsecurePrivateNetworkRequestsAllowedForUrls", "https://erp.corp.example", settings::PrivateNetworkURLPatterns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    UserHives hives{{user, other}};
    World w;
    World::SetService();
    ASSERT_TRUE(ServiceApplyMachinePolicies());
    const std::string sub = std::string(kEdgePolicyKey) + "\\" + c.list;
    const reg::Key machine{Hive::LocalMachine, sub}, mine{Hive::Users, user + "\\" + sub},
        theirs{Hive::Users, other + "\\" + sub};
    ASSERT_EQ(ListPolicy(machine), c.ours());
    if (auto st = reg::SetString(mine, "1", c.company); !st) {
      GTEST_SKIP() << "no user hive can be made here: " << st.error().text();
    }
    ASSERT_TRUE(reg::CreateKey({Hive::Users, other + "\\Software"}));
    EXPECT_TRUE(readIEModePolicies().lists_above);
    auto tick = ServiceApplyPendingIfNeeded();
    ASSERT_TRUE(tick) << tick.error().text();
    ASSERT_TRUE(ServiceApplyMachinePolicies());  // another start-up: nothing doubled, nothing back above
    EXPECT_FALSE(reg::KeyExists(machine)) << "a machine list above the company's";
    std::vector<std::string> want{c.company};
    for (const auto& p : c.ours()) want.push_back(p);
    EXPECT_EQ(ListPolicy(mine), want);
    EXPECT_EQ(ListPolicy(theirs), c.ours());
    EXPECT_FALSE(readIEModePolicies().lists_above);

    // Group Policy refreshes the company's list with its own entries only:
    // the next tick puts ours beside them again.
    ASSERT_TRUE(reg::DeleteTree(mine));
    ASSERT_TRUE(reg::SetString(mine, "1", c.company));
    const auto missing = [] {
      const auto views = readIEModePoliciesPerUser();
      return std::any_of(views.begin(), views.end(), [](const IEModePolicies& v) { return v.lists_missing; });
    };
    EXPECT_TRUE(missing());
    EXPECT_FALSE(MachinePoliciesOK(Live("eschf")));
    resources::testing::ResetServiceBackoff();
    tick = ServiceApplyPendingIfNeeded();
    ASSERT_TRUE(tick) << tick.error().text();
    EXPECT_EQ(ListPolicy(mine), want);
    EXPECT_FALSE(reg::KeyExists(machine));
    EXPECT_FALSE(missing());
  }
}

// Users may add files to the machine-wide folder: names planted where a
// writer of the service's files would put its temporary file block nothing.
TEST(MachinePolicies, PlantedTemporaryNamesBlockNoWrite) {
  World w;
  World::SetService();
#ifdef _WIN32
  const unsigned long pid = GetCurrentProcessId();
#else
  const long pid = static_cast<long>(::getpid());
#endif
  for (const char* name : {"sites.xml", kStampPendingApply}) {
    for (int seq = 0; seq < 400; ++seq) {
      orvid::testing::WriteAll(w.stamps() / ("." + std::string(name) + ".tmp-" + std::to_string(pid) + "-" +
                                             std::to_string(seq)),
                               "");
    }
  }
  auto list = writeSiteList(Live("eschf"));
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE(base::Contains(orvid::testing::ReadAll(*list), "<site-list"));
  ASSERT_TRUE(queuePendingApply(Live("mns")));
  EXPECT_EQ(readPendingApplyResourceID(), "mns");
}

TEST(MachinePolicies, FailingServiceApplyBacksOff) {
  World w;
  // ProgramData names a file: no stamp folder, no machine-wide list.
  orvid::testing::WriteAll(w.root() / "pdfile", "x");
  orvid::testing::ScopedEnv pd("ProgramData", base::PathU8(w.root() / "pdfile"));
  World::SetService();
  EXPECT_FALSE(ServiceApplyPendingIfNeeded());
  EXPECT_EQ(resources::testing::ServiceBackoffDelay(), std::chrono::seconds(8));
  EXPECT_TRUE(ServiceApplyPendingIfNeeded());  // backing off: nothing attempted
  base::FakeClock clock(base::Now());
  base::SetClockForTesting(&clock);
  for (int i = 0; i < 12; ++i) {
    clock.Advance(std::chrono::hours(2));
    EXPECT_FALSE(ServiceApplyPendingIfNeeded());
  }
  base::SetClockForTesting(nullptr);
  EXPECT_EQ(resources::testing::ServiceBackoffDelay(), std::chrono::hours(1));
}

// Edge's own schema for the list, and no pop-ups allowed for every site.
TEST(SiteListXML, RedirectOnOpenInAndPortalPopups) {
  World w;
  World::SetService();
  const std::string edge = kEdgePolicyKey;
  ASSERT_TRUE(ServiceApplyMachinePolicies());
  auto path = siteListPath();
  ASSERT_TRUE(path);
  const std::string x = orvid::testing::ReadAll(*path);
  EXPECT_FALSE(base::Contains(x, "<site url=\"" + AllLiveSiteHosts().front() + "\" allow-redirect")) << x;
  EXPECT_TRUE(base::Contains(x, "<site url=\"" + AllLiveSiteHosts().front() + "\">\n")) << x;
  EXPECT_TRUE(base::Contains(x, "    <open-in allow-redirect=\"true\">IE11</open-in>\n")) << x;
  EXPECT_FALSE(DW(Hive::LocalMachine, edge, "DefaultPopupsSetting").has_value());
}

// Earlier agents allowed pop-ups on every site beside their own site list;
// that value goes, a company's own stays.
TEST(SiteListXML, PopupsForEverySiteFromEarlierAgentsAreRemoved) {
  const std::string edge = kEdgePolicyKey;
  enum class List { kNone, kOurs, kCompanys };
  struct Case {
    const char* name;
    Hive root;
    std::uint32_t value;
    List list;
    bool kept;
  } cases[] = {
      {"machine, beside our list", Hive::LocalMachine, 1, List::kOurs, false},
      {"user, beside our list", Hive::CurrentUser, 1, List::kOurs, false},
      {"machine, beside a company's list", Hive::LocalMachine, 1, List::kCompanys, true},
      {"machine, no list named", Hive::LocalMachine, 1, List::kNone, true},
      {"machine, pop-ups blocked", Hive::LocalMachine, 2, List::kOurs, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto ours = siteListPath();
    ASSERT_TRUE(ours);
    const auto corp = w.root() / "corp" / "sites.xml";
    std::filesystem::create_directories(corp.parent_path());
    orvid::testing::WriteAll(corp, buildSiteListXML(AllLiveSiteHosts()));
    const reg::Key key{c.root, edge};
    ASSERT_TRUE(reg::SetDWord(key, "DefaultPopupsSetting", c.value));
    if (c.list != List::kNone) {
      ASSERT_TRUE(reg::SetDWord(key, "InternetExplorerIntegrationLevel", 1));
      ASSERT_TRUE(reg::SetString(key, "InternetExplorerIntegrationSiteList",
                                 toFileURL(c.list == List::kOurs ? *ours : corp)));
    }
    if (c.root == Hive::LocalMachine) {
      World::SetService();
      auto st = ServiceApplyMachinePolicies();
      ASSERT_TRUE(st) << st.error().text();
    } else {
      ASSERT_TRUE(EnsureIEModePrepDetailed(Live("eschf")));
    }
    EXPECT_EQ(DW(c.root, edge, "DefaultPopupsSetting"), c.kept ? std::optional<std::uint32_t>(c.value) : std::nullopt);
  }
}

TEST(ServiceSide, StampsAreRequestsNotValues) {
  World w;
  World::SetService();
  // A hostile mask alone: nothing of it is written.
  ASSERT_TRUE(writeStamp(kStampSecureProtocols, "4294967295\n"));
  ASSERT_TRUE(ServiceApplyMachinePolicies());
  for (Hive h : {Hive::LocalMachine, Hive::CurrentUser}) {
    for (const char* k : {kIS, kPolIS}) EXPECT_NE(DW(h, k, "SecureProtocols").value_or(0), 0xFFFFFFFFu) << k;
  }
  EXPECT_FALSE(stampExists(kStampSecureProtocols));
  EXPECT_FALSE(reg::KeyExists({Hive::LocalMachine, kSchannel + "SSL 3.0\\Client"}));

  // A mask that does not match the named resource is not taken either.
  ASSERT_TRUE(queuePendingApply(Live("mns")));
  ASSERT_TRUE(queuePendingSecureProtocols(0xAA0));
  ASSERT_TRUE(queuePendingSchannel());
  ASSERT_TRUE(ServiceApplyMachinePolicies());
  EXPECT_EQ(DW(Hive::LocalMachine, kPolIS, "SecureProtocols"), 0xA80u);
  EXPECT_FALSE(reg::KeyExists({Hive::LocalMachine, kSchannel + "SSL 3.0\\Client"}));
  EXPECT_TRUE(SchannelClientProtocolsOK());
  EXPECT_FALSE(pendingSchannelExists());

  // An unknown resource id gives no resource settings.
  ASSERT_TRUE(writeStamp(kStampPendingApply, "..\\..\\evil\n"));
  ASSERT_TRUE(ServiceApplyMachinePolicies());
  EXPECT_FALSE(reg::KeyExists({Hive::LocalMachine, kSchannel + "SSL 3.0\\Client"}));

  // 0 and words are no requests and stay.
  ASSERT_TRUE(writeStamp(kStampSecureProtocols, "word\n"));
  EXPECT_FALSE(pendingSecureProtocolsExists());
  ASSERT_TRUE(ServiceApplyMachinePolicies());
  EXPECT_TRUE(stampExists(kStampSecureProtocols));
}

TEST(ServiceSide, RefusesPlantedStamps) {
  World w;
  World::SetService();
  ASSERT_TRUE(secureStampDir());
  auto target = w.root() / "secret.txt";
  orvid::testing::WriteAll(target, "mns\n");
  auto stamp = *stampPath(kStampPendingApply);
  std::error_code ec;
  std::filesystem::create_hard_link(target, stamp, ec);
  if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
  EXPECT_FALSE(readServiceRequest().apply);
  EXPECT_FALSE(std::filesystem::exists(stamp));
  EXPECT_EQ(orvid::testing::ReadAll(target), "mns\n");
#ifndef _WIN32
  std::filesystem::create_symlink(target, stamp);
  EXPECT_FALSE(readServiceRequest().apply);
  EXPECT_FALSE(std::filesystem::is_symlink(stamp));
  // The folder itself may not be a link either: set aside, never followed,
  // and a folder of its own takes its place.
  std::filesystem::remove_all(w.stamps());
  std::filesystem::create_directory_symlink(w.root(), w.stamps());
  auto st = ServiceApplyMachinePolicies();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(std::filesystem::is_symlink(w.stamps()));
  EXPECT_TRUE(std::filesystem::is_directory(w.stamps()));
  EXPECT_EQ(orvid::testing::ReadAll(target), "mns\n");
#endif
}


TEST(TaxPortal, ZoneMapAndActions) {
  World w;
  World::SetUser(true);
  ASSERT_TRUE(EnsureSchannelClientProtocols());
  clearSchannelEnabledStamp();
  ASSERT_TRUE(ApplyIMNSPortalPrep());
  for (const char* map : {"Domains", "EscDomains"}) {
    for (const auto& k : settings::MNSOfficialZoneMapKeys()) {
      EXPECT_EQ(DW(Hive::CurrentUser, std::string(kIS) + "\\ZoneMap\\" + map + "\\" + k, "*"), 2u) << k;
    }
  }
  for (const char* a : {"1200", "1201", "1400", "1406", "1803"}) {
    EXPECT_EQ(DW(Hive::CurrentUser, std::string(kIS) + "\\Zones\\2", a), 0u) << a;
  }
  EXPECT_EQ(reg::GetString({Hive::CurrentUser, "Software\\Microsoft\\Internet Explorer\\Main"}, "Friendly http errors")
                .value_or(""),
            "no");
  EXPECT_EQ(DW(Hive::CurrentUser, kIS, "WarnonBadCertRecving"), 0u);

  // Without rights and without a service the gate names the service.
  World::SetUser(false);
  ASSERT_TRUE(reg::DeleteTree({Hive::LocalMachine, kSchannel + "TLS 1.0"}));
  auto st = ensureSchannelForIMNS();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Contains(st.error().text(), "нужна служба OrvidAgent")) << st.error().text();
  EXPECT_TRUE(pendingSchannelExists());
  EXPECT_EQ(readPendingApplyResourceID(), "mns");
}

TEST(NetCrypto, AppInitTable) {
  World w;
  struct Case {
    std::optional<std::string> list;
    std::optional<std::uint32_t> load;
    bool found;
    std::string detail;
  } cases[] = {
      {"C:\\PROGRA~1\\Avest\\AvCNG.dll ", 1u, true, "C:\\PROGRA~1\\Avest\\AvCNG.dll"},
      {"C:\\Avest\\avcng.dll", 0u, false, "LoadAppInit=0 AppInit=\"C:\\\\Avest\\\\avcng.dll\""},
      {"", std::nullopt, false, "LoadAppInit=0, список пуст"},
  };
  const reg::Key key{Hive::LocalMachine, kAppInitKey64};
  for (const auto& c : cases) {
    (void)reg::DeleteValue(key, "AppInit_DLLs");
    (void)reg::DeleteValue(key, "LoadAppInit_DLLs");
    if (c.list) {
      ASSERT_TRUE(reg::SetString(key, "AppInit_DLLs", *c.list));
    }
    if (c.load) {
      ASSERT_TRUE(reg::SetDWord(key, "LoadAppInit_DLLs", *c.load));
    }
    EXPECT_EQ(readAppInit(Hive::LocalMachine, kAppInitKey64), (std::pair<bool, std::string>{c.found, c.detail}));
  }
  ASSERT_TRUE(reg::SetString(key, "AppInit_DLLs", "C:\\Avest\\avcng.dll"));
  ASSERT_TRUE(reg::SetDWord(key, "LoadAppInit_DLLs", 1));
  (void)reg::DeleteTree({Hive::LocalMachine, kAppInitKey32});
  EXPECT_EQ(DetectAvestAppInit().Detail, "64: C:\\Avest\\avcng.dll");
  EXPECT_TRUE(appInitOnlyCryptoProvider("C:\\Avest\\avcng.dll,C:\\Avest\\AvCSP.dll"));
  EXPECT_FALSE(appInitOnlyCryptoProvider("C:\\Avest\\avcng.dll C:\\Tools\\hook.dll"));
  EXPECT_FALSE(appInitOnlyCryptoProvider(""));
}

TEST(NetCrypto, RequireSignedOffOnlyForTheProvider) {
  World w;
  const reg::Key k64{Hive::LocalMachine, kAppInitKey64}, k32{Hive::LocalMachine, kAppInitKey32};
  ASSERT_TRUE(reg::SetDWord(k64, "RequireSignedAppInit_DLLs", 1));
  ASSERT_TRUE(reg::SetDWord(k32, "RequireSignedAppInit_DLLs", 1));
  ASSERT_TRUE(reg::SetString(k64, "AppInit_DLLs", "C:\\Avest\\avcng.dll"));
  ASSERT_TRUE(reg::SetString(k32, "AppInit_DLLs", "C:\\Avest\\avcng.dll"));

  // A standard user leaves the request for the service.
  auto st = ensureRequireSignedAppInitOff();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "RequireSignedAppInit_DLLs=1 — служба OrvidAgent должна сбросить в 0 (иначе AvCNG не в процессе IE)");
  EXPECT_EQ(readStamp(kStampRequireSignedOff).value_or(""), "1\n");
  EXPECT_EQ(readPendingApplyResourceID(), "mns");
  World::SetService();
  ASSERT_TRUE(ServiceApplyRequireSignedOff());
  EXPECT_EQ(DW(Hive::LocalMachine, kAppInitKey64, "RequireSignedAppInit_DLLs"), 0u);
  EXPECT_EQ(DW(Hive::LocalMachine, kAppInitKey32, "RequireSignedAppInit_DLLs"), 0u);
  EXPECT_FALSE(pendingRequireSignedOffExists());

  // Another library in AppInit: signatures stay required, also for the service.
  ASSERT_TRUE(reg::SetDWord(k64, "RequireSignedAppInit_DLLs", 1));
  ASSERT_TRUE(reg::SetString(k32, "AppInit_DLLs", "C:\\Avest\\avcng.dll C:\\x\\hook.dll"));
  ASSERT_TRUE(queuePendingRequireSignedOff());
  EXPECT_FALSE(ServiceApplyRequireSignedOff());
  EXPECT_EQ(DW(Hive::LocalMachine, kAppInitKey64, "RequireSignedAppInit_DLLs"), 1u);
  World::SetUser(true);
  EXPECT_FALSE(ensureRequireSignedAppInitOff());
  EXPECT_EQ(DW(Hive::LocalMachine, kAppInitKey64, "RequireSignedAppInit_DLLs"), 1u);

  // Only the 64-bit value counts: its failed write is a failure.
  ASSERT_TRUE(reg::SetString(k32, "AppInit_DLLs", ""));
  sys::testing::FailNextRegistryWrite();
  auto failed = ensureRequireSignedAppInitOff();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("RequireSignedAppInit_DLLs=1 (AvCNG не загрузится): "))
      << failed.error().text();
  ASSERT_TRUE(ensureRequireSignedAppInitOff());
  EXPECT_EQ(requireSignedAppInit(), (std::pair<bool, bool>{false, true}));
}

TEST(NetCrypto, SecureBootAndDiagnostics) {
  World w;
  const reg::Key sb{Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\SecureBoot\\State"};
  (void)reg::DeleteTree(sb);
  EXPECT_FALSE(DetectSecureBoot().Known);
  ASSERT_TRUE(reg::SetDWord(sb, "UEFISecureBootEnabled", 1));
  auto on = DetectSecureBoot();
  EXPECT_TRUE(on.Known && on.Enabled);
  auto gate = CheckMNSNetworkCrypto();
  ASSERT_FALSE(gate);
  EXPECT_TRUE(gate.error().text().starts_with("Secure Boot Вкл. — выключите в BIOS (EDGE.pdf)")) << gate.error().text();

  std::vector<std::string> lines;
  DumpMNSLaunchDiagnostics("crypto_gate", gate.error(), [&](const std::string& l) { lines.push_back(l); });
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "phase=crypto_gate");
  EXPECT_TRUE(lines[1].starts_with("secure_boot known=true enabled=true")) << lines[1];
  EXPECT_TRUE(lines[5].ends_with("want=0xA80")) << lines[5];
  EXPECT_EQ(lines[8], "ERROR " + gate.error().text());
  (void)reg::DeleteTree(sb);
}

}  // namespace
}  // namespace orvid::resources
