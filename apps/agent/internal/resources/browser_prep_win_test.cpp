// The browser settings as Windows' own reg.exe sees them after a workplace
// preparation of each live resource with machine rights.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "internal/base/text.h"
#include "internal/resources/browser_test_env.h"
#include "internal/resources/policies.h"
#include "internal/resources/protocols.h"
#include "internal/resources/settings.h"
#include "internal/resources/sitelist.h"
#include "internal/resources/stamps.h"
#include "internal/resources/zones.h"
#include "internal/sys/process.h"

namespace orvid::resources {
namespace {

using namespace std::chrono_literals;

// Type and data stay as the text reg.exe prints, so a DWORD is compared in its hexadecimal form:
// an interval of 30 has to be expected as "0x1e".
struct RegValue {
  std::string type, data;
};

// Every value of a key as "reg query" prints it; empty when reg ends with 1
// (no such key) for a key that may be missing. For a key the test had
// written (written), reg's 1 is no missing value but a failed query: it fails
// the test with what reg said. A run that did not end so fails it likewise.
std::map<std::string, RegValue> RegQuery(const std::string& key, bool written = false) {
  sys::Command cmd;
  cmd.program = "reg.exe";
  cmd.args = {"query", key};
  auto r = sys::RunCapture(cmd, 60s);
  std::map<std::string, RegValue> out;
  // The test for a missing result comes first, because the later operands and the message below
  // read fields of r that exist only when the run itself succeeded.
  if (!r || r->timed_out || (r->exit_code != 0 && (written || r->exit_code != 1))) {
    // ADD_FAILURE does not stop the test. The caller goes on with an empty map, so ExpectRows then
    // also reports each of that key's rows as missing.
    ADD_FAILURE() << "reg query " << key << ": "
                  << (!r ? r.error().text()
                         : (r->timed_out ? std::string("timed out, ") : std::string()) + "exit " +
                               std::to_string(r->exit_code) + ": " + sys::ConsoleOutputToUtf8(r->output));
    return out;
  }
  if (r->exit_code != 0) return out;
  // Four blanks separate name, type and data. The lazy first group stops at the first REG_ word
  // set off that way, so a name with single blanks such as "Friendly http errors" is taken whole.
  // The line "    Enabled    REG_DWORD    0x1" yields Enabled, REG_DWORD and 0x1. Key headings
  // start without the indent and do not match, and a trailing carriage return stays out of the
  // data.
  static const std::regex kLine(R"(^ {4}(.*?) {4}(REG_[A-Z_]+) {4}(.*?)\r?$)");
  for (const auto& line : base::Split(sys::ConsoleOutputToUtf8(r->output), "\n")) {
    std::smatch m;
    // Windows ignores case in value names, so the map is keyed in lower case and a lookup has to
    // lower its name too, as ExpectRows does.
    if (std::regex_match(line, m, kLine)) out[base::ToLower(m[1].str())] = {m[2].str(), m[3].str()};
  }
  return out;
}

// The key is handed to reg.exe as it stands, so it carries the short root HKCU or HKLM. The type
// must match exactly, while name and data are compared without regard to case.
struct PolicyRow {
  std::string key, name, type, data;  // data empty: only present
};

// Runs reg.exe once per distinct key and checks that key's rows against the cached answer.
// Failures here are not fatal, so one run lists the wrong rows together. A failed query is cached
// as an empty map and is not repeated within the call.
void ExpectRows(const std::vector<PolicyRow>& rows, const std::string& what) {
  std::map<std::string, std::map<std::string, RegValue>> cache;
  for (const auto& r : rows) {
    if (!cache.contains(r.key)) cache[r.key] = RegQuery(r.key, true);
    const auto& values = cache[r.key];
    auto it = values.find(base::ToLower(r.name));
    if (it == values.end()) {
      ADD_FAILURE() << what << ": " << r.key << " \\ " << r.name << " missing";
      continue;
    }
    EXPECT_EQ(it->second.type, r.type) << what << ": " << r.key << " \\ " << r.name;
    if (!r.data.empty()) EXPECT_TRUE(base::EqualFold(it->second.data, r.data)) << what << ": " << r.key << " \\ " << r.name << " = " << it->second.data;
  }
}

const std::string kCU = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// Ends in a backslash, so a protocol name follows directly; kCU has none, so what is appended to
// it starts with one.
const std::string kSch = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\SecurityProviders\\SCHANNEL\\Protocols\\";

// The zone map is per host: a port never names a key.
std::string ZoneParts(const std::string& entry) {
  // The path is cut before the port, and an entry without either passes unchanged because substr
  // accepts npos as a length. "host.test:8080/a" becomes "host.test:8080", then "host.test".
  const std::string host = entry.substr(0, entry.find('/'));
  return base::Join(zoneMapDomainParts(host.substr(0, host.find(':'))), "\\");
}
std::string ZoneKey(const std::string& host) { return kCU + "\\ZoneMap\\Domains\\" + ZoneParts(host); }

// World comes first because its constructor sets a standard user and clears the keys;
// SetUser(true) must follow it to give the preparation machine rights.
TEST(BrowserPrepWin, RegistryAfterEachResource) {
  browsertest::World w;
  browsertest::World::SetUser(true);
  testing::SetBootTime(base::Now() + std::chrono::hours(1));  // no restart pending
  // Rows expected after each of the three resources. The two site list rows leave data empty, so
  // only their presence and type are checked.
  const std::vector<PolicyRow> common = {
      {"HKLM\\Software\\Policies\\Microsoft\\Edge", "InternetExplorerIntegrationLevel", "REG_DWORD", "0x1"},
      {"HKLM\\Software\\Policies\\Microsoft\\Edge", "InternetExplorerIntegrationSiteList", "REG_SZ", ""},
      {"HKLM\\Software\\Policies\\Microsoft\\Edge", "StartupBoostEnabled", "REG_DWORD", "0x0"},
      {"HKCU\\Software\\Policies\\Microsoft\\Edge", "InternetExplorerIntegrationSiteListRefreshInterval", "REG_DWORD", "0x1e"},
      {"HKLM\\Software\\Policies\\Microsoft\\Edge\\InsecurePrivateNetworkRequestsAllowedForUrls", "3", "REG_SZ",
       "https://[*.]" + settings::TaxDomain()},
      {"HKLM\\Software\\Policies\\Microsoft\\Internet Explorer\\Main\\EnterpriseMode", "SiteList", "REG_SZ", ""},
      {"HKCU\\Software\\Microsoft\\Internet Explorer\\New Windows", "PopupMgr", "REG_DWORD", "0x0"},
      {"HKLM\\Software\\Policies\\Microsoft\\Internet Explorer\\Restrictions", "NoPopupManagement", "REG_DWORD", "0x1"},
      {kCU, "CertificateRevocation", "REG_DWORD", "0x0"},
      {kCU, "WarnonBadCertRecving", "REG_DWORD", "0x0"},
      {kSch + "TLS 1.0\\Client", "Enabled", "REG_DWORD", "0x1"},
      {kSch + "TLS 1.1\\Client", "DisabledByDefault", "REG_DWORD", "0x0"},
      {"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\WinHttp", "EnableInsecureTlsFallback",
       "REG_DWORD", "0x1"},
  };
  // ssl3 tells whether the SSL 3.0 client key must hold values after the preparation. It is
  // separate from rows because a row cannot express that something is absent.
  struct Case {
    const char* id;
    std::vector<PolicyRow> rows;
    bool ssl3;
  };
  const Spec fszn = *Get("fszn");
  // The rows index into the lists of the catalog and of settings, so reordering those lists
  // changes which host is checked. In SecureProtocols, 0xa80 is TLS 1.0 (0x80), 1.1 (0x200) and
  // 1.2 (0x800) together; 0xaa0 adds SSL 3.0 (0x20), which is why ssl3 is true beside it.
  const Case cases[] = {
      {"eschf",
       {{ZoneKey(Get("eschf")->SiteListHosts[0]), "https", "REG_DWORD", "0x2"},
        {kCU + "\\Zones\\2", "1609", "REG_DWORD", "0x0"},
        {kCU + "\\Zones\\2", "1001", "REG_DWORD", "0x0"},
        {kCU + "\\Zones\\2", "2402", "REG_DWORD", "0x3"},
        {kCU + "\\Zones\\2", "CurrentLevel", "REG_DWORD", "0x10001"},
        {kCU, "SecureProtocols", "REG_DWORD", "0xaa0"},
        {"HKLM\\Software\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", "SecureProtocols", "REG_DWORD",
         "0xaa0"},
        {kSch + "SSL 3.0\\Client", "Enabled", "REG_DWORD", "0x1"},
        {"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\WinHttp", "DefaultSecureProtocols",
         "REG_DWORD", "0xaa0"}},
       true},
      {"fszn",
       {{ZoneKey(fszn.Browser.TrustedHosts[0]), "*", "REG_DWORD", "0x2"},
        {kCU + "\\ZoneMap\\EscDomains\\" + ZoneParts(fszn.SiteListHosts[2]), "http", "REG_DWORD",
         "0x2"},
        {kCU + "\\Zones\\2", "2500", "REG_DWORD", "0x3"}},
       true},
      {"mns",
       {{"HKCU\\Software\\Microsoft\\Internet Explorer\\BrowserEmulation", "MSCompatibilityMode", "REG_DWORD", "0x0"},
        {"HKCU\\Software\\Microsoft\\Internet Explorer\\Main", "Friendly http errors", "REG_SZ", "no"},
        {kCU + "\\ZoneMap\\Domains\\" + settings::MNSOfficialZoneMapKeys()[0], "*", "REG_DWORD", "0x2"},
        {kCU + "\\ZoneMap\\EscDomains\\" + settings::MNSOfficialZoneMapKeys()[4], "*", "REG_DWORD", "0x2"},
        {kCU + "\\Zones\\3", "160A", "REG_DWORD", "0x0"},
        {kCU + "\\Zones\\2", "1406", "REG_DWORD", "0x0"},
        {kCU, "SecureProtocols", "REG_DWORD", "0xa80"}},
       false},
  };
  for (const auto& c : cases) {
    // Without this, keys left by the previous resource could satisfy the next one's rows, and the
    // SSL 3.0 key made for eschf and fszn would fail mns.
    browsertest::ClearBrowserKeys();
    const Spec spec = *Get(c.id);
    auto prep = EnsureIEModePrepDetailed(spec);
    // An ASSERT leaves the whole test body, so a failed preparation also skips the remaining
    // resources.
    ASSERT_TRUE(prep) << c.id << ": " << prep.error().text();
    auto profile = ApplyWorkplaceProfile(spec);
    ASSERT_TRUE(profile) << c.id << ": " << profile.error().text();
    ExpectRows(common, c.id);
    ExpectRows(c.rows, c.id);
    // Queried without the written flag, since for mns a missing key is the expected outcome and
    // must not count as a failed query.
    EXPECT_EQ(!RegQuery(kSch + "SSL 3.0\\Client").empty(), c.ssl3) << c.id;
    auto list = siteListPath();
    ASSERT_TRUE(list);
    // The program's own check has to agree with what reg.exe has just shown.
    EXPECT_TRUE(MachinePoliciesOK(spec)) << c.id;
  }
}

}  // namespace
}  // namespace orvid::resources
