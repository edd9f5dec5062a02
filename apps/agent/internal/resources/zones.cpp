#include "internal/resources/zones.h"

#include <algorithm>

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

constexpr const char kPolicyIS[] = "Software\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::string ZoneName(int zone) {
  switch (zone) {
    case 0: return "Мой компьютер";
    case 1: return "Местная интрасеть";
    case 2: return "Надёжные сайты";
    case 3: return "Интернет";
    case 4: return "Опасные сайты";
    default: return "зона " + std::to_string(zone);
  }
}

void ReadZoneMapKey(Hive root, std::vector<std::pair<std::string, int>>& out) {
  const reg::Key key{root, std::string(kPolicyIS) + "\\ZoneMapKey"};
  for (const auto& name : reg::ListValueNames(key).value_or(std::vector<std::string>{})) {
    auto v = reg::GetString(key, name);
    if (!v) continue;
    const std::string z(base::TrimSpace(*v));
    if (z.size() != 1 || z[0] < '0' || z[0] > '4') continue;
    std::string site = base::ToLower(base::TrimSpace(name));
    if (auto at = site.find("://"); at != std::string::npos) site.erase(0, at + 3);
    site = site.substr(0, site.find('/'));
    if (!site.empty()) out.emplace_back(std::move(site), z[0] - '0');
  }
}

// The portal hosts of spec, lower case, each once.
std::vector<std::string> PortalHosts(const Spec& spec) {
  std::vector<std::string> out;
  for (const auto& e : trustedZoneHostsFor(spec)) {
    std::string host = base::ToLower(base::TrimSpace(e.substr(0, e.find('/'))));
    host = host.substr(0, host.find(':'));  // zones are per host, whatever the port
    if (!host.empty() && std::find(out.begin(), out.end(), host) == out.end()) out.push_back(std::move(host));
  }
  return out;
}

}  // namespace

CompanyZones readCompanyZones() {
  CompanyZones z;
  const reg::Key machine{Hive::LocalMachine, kPolicyIS}, user{Hive::CurrentUser, kPolicyIS};
  z.hklmOnly = reg::GetDWord(machine, "Security_HKLM_only").value_or(0) == 1;
  z.mapEdit = reg::GetDWord(machine, "Security_zones_map_edit").value_or(0) == 1 ||
              reg::GetDWord(user, "Security_zones_map_edit").value_or(0) == 1;
  ReadZoneMapKey(Hive::LocalMachine, z.map);
  if (!z.hklmOnly) ReadZoneMapKey(Hive::CurrentUser, z.map);
  return z;
}

std::optional<int> CompanyZones::zoneOf(std::string_view raw) const {
  const std::string host = base::ToLower(raw);
  std::optional<int> zone;
  size_t best = 0;
  for (const auto& [site, z] : map) {
    std::string_view d = site;
    if (d.starts_with("*.")) d.remove_prefix(2);
    const bool covers = host == d || (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.');
    if (!covers || (zone && site.size() <= best)) continue;
    zone = z;
    best = site.size();
  }
  if (!zone && userMapVoid()) return 3;
  return zone;
}

std::string companyZoneAdvice(const CompanyZones& zones, const Spec& spec) {
  std::vector<std::string> outside;
  for (const auto& h : PortalHosts(spec)) {
    if (auto z = zones.zoneOf(h); z && *z != 2) outside.push_back(h + " — «" + ZoneName(*z) + "»");
  }
  if (!outside.empty()) {
    return "политика организации относит узлы портала не к «Надёжным сайтам» (" + base::Join(outside, ", ") +
           ") — администратору нужно внести их в «Надёжные сайты» в списке назначений зон";
  }
  if (zones.hklmOnly) {
    return "политика организации берёт настройки зон только с уровня компьютера (Security_HKLM_only) — "
           "администратору нужно настроить «Надёжные сайты» для компьютера";
  }
  return "";
}

std::string companyZoneAdviceFor(const std::string& resource_id) {
  auto spec = Get(resource_id);
  return spec ? companyZoneAdvice(readCompanyZones(), *spec) : std::string();
}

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
  const CompanyZones company = readCompanyZones();
  // Zone values the company's policies make void are not written: readiness
  // reports what the policies keep from the portals.
  for (const auto& entry : company.userMapVoid() || company.mapEdit ? std::vector<std::string>{} : hosts) {
    std::string host = base::ToLower(base::TrimSpace(entry.substr(0, entry.find('/'))));
    if (host.empty()) continue;
    auto parts = zoneMapDomainParts(host);
    if (parts.empty()) continue;
    const std::string sub = base::Join(parts, "\\");
    if (auto st = writeZoneMapDomain(IS("ZoneMap\\Domains\\" + sub)); !st) return st;
    (void)writeZoneMapDomain(IS("ZoneMap\\EscDomains\\" + sub));
  }
  if (!company.hklmOnly) {
    if (auto st = setTrustedSitesRequireHTTPS(!spec.Browser.AllowHTTPInTrusted); !st) return st;
    if (auto st = setTrustedSitesWorkplaceLevel(); !st) return st;
  }
  if (spec.Browser.SecureProtocols != 0) {
    if (auto st = setIESecureProtocols(spec.Browser.SecureProtocols); !st) return st;
  }
  return base::Ok();
}

base::Status ApplyTrustedSitesActiveX() {
  if (readCompanyZones().hklmOnly) return base::Ok();  // the user's zone settings count for nothing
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
