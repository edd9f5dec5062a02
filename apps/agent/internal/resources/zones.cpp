#include "internal/resources/zones.h"

#include "internal/base/text.h"
#include "internal/resources/policies.h"
#include "internal/resources/protocols.h"
#include "internal/resources/settings.h"
#include "internal/resources/sitelist.h"
#include "internal/resources/taxprep.h"
#include "internal/sys/registry.h"

namespace orvid::resources {

namespace reg = sys::registry;
using reg::Hive;

namespace {

std::string IS(std::string_view sub) { return std::string(kInternetSettingsKey) + "\\" + std::string(sub); }

}  // namespace

std::vector<std::string> zoneMapDomainParts(std::string_view raw) {
  std::string h = base::ToLower(base::TrimSpace(raw));
  h = h.substr(0, h.find('/'));
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.starts_with("www.")) h.erase(0, 4);
  if (h.empty()) return {};
  auto labels = base::Split(h, ".");
  if (labels.size() <= 2) return {h};
  const auto gov = base::Split(settings::GovDomain(), ".");
  size_t base_n = 2;
  if (gov.size() == 2 && labels[labels.size() - 2] == gov[0] && labels.back() == gov[1]) base_n = 3;
  if (labels.size() <= base_n) return {h};
  std::vector<std::string> base_labels(labels.end() - static_cast<long>(base_n), labels.end());
  std::vector<std::string> out{base::Join(base_labels, ".")};
  for (size_t i = labels.size() - base_n; i-- > 0;) {
    if (!labels[i].empty()) out.push_back(labels[i]);
  }
  return out;
}

std::vector<std::string> trustedZoneHostsFor(const Spec& spec) {
  std::vector<std::string> all = spec.SiteListHosts;
  all.insert(all.end(), spec.Browser.TrustedHosts.begin(), spec.Browser.TrustedHosts.end());
  return normalizeSiteHosts(all);
}

base::Status writeZoneMapDomain(const std::string& keyPath) {
  const reg::Key key{Hive::CurrentUser, keyPath};
  if (auto st = reg::CreateKey(key); !st) return st;
  for (const char* v : {"http", "https", "*"}) (void)reg::SetDWord(key, v, 2);
  return base::Ok();
}

base::Status setTrustedSitesRequireHTTPS(bool flag) {
  return regSetDWORD(Hive::CurrentUser, IS("Zones\\2"), "1609", flag ? 1 : 0);
}

base::Status setTrustedSitesWorkplaceLevel() {
  const reg::Key key{Hive::CurrentUser, IS("Zones\\2")};
  if (auto st = reg::CreateKey(key); !st) return st;
  (void)reg::SetDWord(key, "CurrentLevel", 0x10001);
  (void)reg::SetDWord(key, "2500", 3);
  return base::Ok();
}

base::Status ApplyResourceBrowserSettings(const Spec& spec) {
  const auto hosts = trustedZoneHostsFor(spec);
  if (hosts.empty()) return base::Fail("no trusted hosts for " + spec.ID);
  for (const auto& entry : hosts) {
    std::string host = base::ToLower(base::TrimSpace(entry.substr(0, entry.find('/'))));
    if (host.empty()) continue;
    auto parts = zoneMapDomainParts(host);
    if (parts.empty()) continue;
    const std::string sub = base::Join(parts, "\\");
    if (auto st = writeZoneMapDomain(IS("ZoneMap\\Domains\\" + sub)); !st) return st;
    (void)writeZoneMapDomain(IS("ZoneMap\\EscDomains\\" + sub));
  }
  if (auto st = setTrustedSitesRequireHTTPS(!spec.Browser.AllowHTTPInTrusted); !st) return st;
  if (auto st = setTrustedSitesWorkplaceLevel(); !st) return st;
  if (spec.Browser.SecureProtocols != 0) {
    if (auto st = setIESecureProtocols(spec.Browser.SecureProtocols); !st) return st;
  }
  return base::Ok();
}

base::Status ApplyTrustedSitesActiveX() {
  const reg::Key key{Hive::CurrentUser, IS("Zones\\2")};
  if (auto st = reg::CreateKey(key); !st) return st;
  static constexpr const char* kEnabled[] = {"1001", "1004", "1200", "1201", "1208", "1209", "1400", "1402",
                                             "1405", "1601", "1604", "1605", "1607", "1608", "160A", "1802",
                                             "1803", "1804", "1A00", "1A10", "1E05", "2000", "2001", "2004",
                                             "2100", "2101", "2102", "2200", "2201", "2301"};
  for (const char* a : kEnabled) (void)reg::SetDWord(key, a, 0);
  (void)reg::SetDWord(key, "2402", 3);
  (void)reg::SetDWord(key, "1809", 3);
  return base::Ok();
}

base::Status ApplyIEPopupBlockerOff() {
  if (auto st = regSetDWORD(Hive::CurrentUser, "Software\\Microsoft\\Internet Explorer\\New Windows", "PopupMgr", 0); !st)
    return st;
  (void)regSetDWORD(Hive::CurrentUser, IS("Zones\\2"), "1809", 3);
  (void)regSetDWORD(Hive::CurrentUser, IS("Zones\\3"), "1809", 3);
  constexpr const char kRestrictions[] = "Software\\Policies\\Microsoft\\Internet Explorer\\Restrictions";
  (void)regSetDWORD(Hive::CurrentUser, kRestrictions, "NoPopupManagement", 1);
  if (CanApplyMachinePolicies()) (void)regSetDWORD(Hive::LocalMachine, kRestrictions, "NoPopupManagement", 1);
  return base::Ok();
}

}  // namespace orvid::resources
