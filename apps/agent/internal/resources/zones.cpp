/*
 * Works out which Internet Explorer zone a portal host falls in, tells the user what company
 * policies stand in the way, and writes the user's own Trusted sites settings where those policies
 * leave room. readCompanyZones takes a snapshot of the policies; the advice functions judge hosts
 * and actions by it, and effectiveZone adds the zone maps as they are in the registry. The apply
 * functions take a fresh snapshot and skip what the policies void, still returning Ok, so Ok does
 * not prove that a value was written. Reader and writer both build zone-map paths with
 * zoneMapDomainParts, which must stay common to them.
 */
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

// The policy twin of kInternetSettingsKey. It is read under both hives and never written here.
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

void ReadZoneMapKey(Hive root, std::vector<CompanyZones::Site>& out) {
  const reg::Key key{root, std::string(kPolicyIS) + "\\ZoneMapKey"};
  for (const auto& name : reg::ListValueNames(key).value_or(std::vector<std::string>{})) {
    auto v = reg::GetString(key, name);
    if (!v) continue;
    const std::string z(base::TrimSpace(*v));
    // Only a single digit from 0 to 4 is a zone here; an entry with other data is dropped, so it
    // does not make the list count as non-empty.
    if (z.size() != 1 || z[0] < '0' || z[0] > '4') continue;
    std::string site = base::ToLower(base::TrimSpace(name)), scheme;
    if (auto at = site.find("://"); at != std::string::npos) {
      scheme = site.substr(0, at);
      site.erase(0, at + 3);
    }
    site = site.substr(0, site.find('/'));
    site = site.substr(0, site.find(':'));
    if (!site.empty()) out.push_back({std::move(site), std::move(scheme), z[0] - '0'});
  }
}

// Names are stored in upper case because setsAction and companyZoneAdvice compare them that way.
void ReadZoneActions(Hive root, bool lockdown, int zone, std::vector<CompanyZones::Action>& out) {
  const reg::Key key{root, std::string(kPolicyIS) + (lockdown ? "\\Lockdown_Zones\\" : "\\Zones\\") + std::to_string(zone)};
  for (const auto& name : reg::ListValueNames(key).value_or(std::vector<std::string>{})) {
    CompanyZones::Action a{zone, base::ToUpper(name), lockdown, std::nullopt};
    if (auto v = reg::GetDWord(key, name)) a.value = *v;
    // A value that is not a number is kept with an empty value: the policy still sets the action,
    // so the user's own value must still count as void.
    out.push_back(std::move(a));
  }
}

// The zone a zone map (ZoneMap\Domains under root) gives host for scheme:
// the most specific key of its labels with a value for the scheme or "*".
std::optional<int> MapZone(Hive root, std::string_view host, std::string_view scheme) {
  auto parts = zoneMapDomainParts(host);
  if (parts.empty()) return std::nullopt;
  if (host.starts_with("www.") && parts.front() != host) parts.push_back("www");
  std::string path = IS("ZoneMap\\Domains");
  std::optional<int> zone;
  const auto valueAt = [&](const std::string& key_path) {
    const reg::Key key{root, key_path};
    // A value for the exact scheme wins over "*" within the same key.
    for (std::string_view v : {scheme, std::string_view("*")}) {
      if (auto z = reg::GetDWord(key, v)) return std::optional<int>(static_cast<int>(*z));
    }
    return std::optional<int>();
  };
  for (const auto& p : parts) {
    path += "\\" + p;
    // A missing key ends the walk, as nothing can lie below it. A deeper value replaces a
    // shallower one, while a key without a value keeps the zone found so far.
    if (!reg::KeyExists({root, path})) break;
    if (auto z = valueAt(path)) zone = z;
  }
  return zone;
}

// The portal hosts of spec, lower case, each once.
std::vector<std::string> PortalHosts(const Spec& spec) {
  // Keeps the order of the spec's hosts, so the advice texts list them the same way each time.
  std::vector<std::string> out;
  for (const auto& e : trustedZoneHostsFor(spec)) {
    std::string host = base::ToLower(base::TrimSpace(e.substr(0, e.find('/'))));
    host = host.substr(0, host.find(':'));  // zones are per host, whatever the port
    if (!host.empty() && std::find(out.begin(), out.end(), host) == out.end()) out.push_back(std::move(host));
  }
  return out;
}

// Actions the crypto plug-in and the portals' scripts need in Trusted sites,
// with what the user reads for them.
constexpr std::pair<const char*, const char*> kPortalActions[] = {
    {"1001", "загрузка подписанных ActiveX"},
    {"1004", "загрузка неподписанных ActiveX"},
    {"1200", "запуск элементов ActiveX"},
    {"1201", "ActiveX, не помеченные как безопасные"},
    {"1208", ""}, {"1209", ""},
    {"1400", "активные сценарии"},
    {"1402", ""},
    {"1405", "сценарии ActiveX, помеченных как безопасные"},
    {"1406", ""}, {"1601", ""}, {"1604", ""}, {"1605", ""}, {"1607", ""}, {"1608", ""}, {"160A", ""},
    {"1802", ""}, {"1803", ""}, {"1804", ""}, {"1E05", ""}, {"2000", ""}, {"2001", ""}, {"2004", ""},
    {"2100", ""}, {"2101", ""}, {"2102", ""}, {"2200", ""}, {"2201", ""}, {"2301", ""},
};

}  // namespace

CompanyZones readCompanyZones() {
  CompanyZones z;
  const reg::Key machine{Hive::LocalMachine, kPolicyIS}, user{Hive::CurrentUser, kPolicyIS};
  // Any data other than 1, or no value, leaves the user's settings in force. This must be known
  // before the user's assignment list is read below.
  z.hklmOnly = reg::GetDWord(machine, "Security_HKLM_only").value_or(0) == 1;
  z.mapEdit = reg::GetDWord(machine, "Security_zones_map_edit").value_or(0) == 1 ||
              reg::GetDWord(user, "Security_zones_map_edit").value_or(0) == 1;
  ReadZoneMapKey(Hive::LocalMachine, z.map);
  if (!z.hklmOnly) ReadZoneMapKey(Hive::CurrentUser, z.map);
  for (Hive h : {Hive::LocalMachine, Hive::CurrentUser}) {
    for (int zone : {2, 3}) ReadZoneActions(h, false, zone, z.actions);
    // The locked-down zone applies to a page only while its protocol is
    // restricted in that zone (Network Protocol Lockdown).
    const reg::Key restricted{h, std::string(kPolicyIS) + "\\RestrictedProtocols\\2"};
    for (const auto& name : reg::ListValueNames(restricted).value_or(std::vector<std::string>{})) {
      // The protocol is normally the value's data; the value's name stands in when the data cannot
      // be read as a string.
      const std::string proto = base::ToLower(base::TrimSpace(reg::GetString(restricted, name).value_or(name)));
      z.lockdown = z.lockdown || proto == "https" || proto == "http";
    }
  }
  // Runs after the loop over both hives because a restriction found in either one brings in the
  // locked-down actions of both.
  if (z.lockdown) {
    for (Hive h : {Hive::LocalMachine, Hive::CurrentUser}) ReadZoneActions(h, true, 2, z.actions);
  }
  return z;
}

// The longest covering pattern wins, its "*." included: with "*.example.com" in zone 1 and
// "pay.example.com" in zone 2, host "pay.example.com" gets 2 (15 characters against 13). On equal
// length the earlier entry stays, and readCompanyZones puts the machine's entries first.
std::optional<int> CompanyZones::listedZone(std::string_view raw, std::string_view scheme) const {
  const std::string host = base::ToLower(raw);
  std::optional<int> zone;
  size_t best = 0;
  for (const auto& s : map) {
    if (!s.scheme.empty() && s.scheme != scheme) continue;
    std::string_view d = s.pattern;
    if (d.starts_with("*.")) d.remove_prefix(2);
    // The character before the suffix must be a dot, so "example.com" covers "a.example.com" but
    // not "myexample.com". With "*." removed, a wildcard also covers the bare domain.
    const bool covers = host == d || (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.');
    if (!covers || (zone && s.pattern.size() <= best)) continue;
    zone = s.zone;
    best = s.pattern.size();
  }
  return zone;
}

std::optional<int> CompanyZones::zoneOf(std::string_view host, std::string_view scheme) const {
  if (auto z = listedZone(host, scheme)) return z;
  // One usable entry is enough to put every host the list does not cover into zone 3, Internet,
  // whatever the zone maps say.
  if (!map.empty()) return 3;
  return std::nullopt;
}

// Locked-down actions are left out: they live in a separate policy key and do not void the user's
// value in the ordinary zone.
bool CompanyZones::setsAction(int zone, std::string_view name) const {
  const std::string n = base::ToUpper(name);
  return std::any_of(actions.begin(), actions.end(),
                     [&](const Action& a) { return !a.lockdown && a.zone == zone && a.name == n; });
}

EffectiveZone effectiveZone(const CompanyZones& zones, std::string_view raw) {
  const std::string host = base::ToLower(raw);
  if (auto z = zones.zoneOf(host)) return {*z, true};
  // The company flag is true even when the machine's map has no entry and the default 3 is used,
  // since a write to the user's map could not change the result.
  if (zones.hklmOnly) return {MapZone(Hive::LocalMachine, host, "https").value_or(3), true};
  if (auto z = MapZone(Hive::CurrentUser, host, "https")) return {*z, false};
  return {MapZone(Hive::LocalMachine, host, "https").value_or(3), false};
}

// Returns one advice only, the first that applies: hosts outside Trusted sites, then blocked
// actions, then the machine-only setting. An administrator who cures one may therefore see the
// next.
std::string companyZoneAdvice(const CompanyZones& zones, const Spec& spec) {
  std::vector<std::string> outside;
  for (const auto& h : PortalHosts(spec)) {
    if (auto z = zones.zoneOf(h); z && *z != 2) outside.push_back(h + " — «" + ZoneName(*z) + "»");
  }
  // Without an assignment list zoneOf has no answer for a host, so under Security_HKLM_only the
  // machine's own zone map is asked instead.
  if (zones.hklmOnly && outside.empty()) {
    for (const auto& h : PortalHosts(spec)) {
      if (const int z = effectiveZone(zones, h).zone; z != 2) outside.push_back(h + " — «" + ZoneName(z) + "»");
    }
  }
  if (!outside.empty()) {
    return "политика организации относит узлы портала не к «Надёжным сайтам» (" + base::Join(outside, ", ") +
           ") — администратору нужно внести их в «Надёжные сайты» в списке назначений зон";
  }
  // An action the company disables (or sets to a value we cannot read) in
  // Trusted sites keeps the plug-in or the portal's scripts from running;
  // a prompt still lets the user allow it.
  std::vector<std::string> kept;
  for (const auto& [name, what] : kPortalActions) {
    for (const auto& a : zones.actions) {
      // 0 (enable) and 1 (prompt) let the action run. Anything else is reported, so "1400" set to
      // 3 is listed, and so is one whose value could not be read.
      if (a.zone != 2 || a.name != name || (a.value && (*a.value == 0 || *a.value == 1))) continue;
      std::string line = a.name;
      if (*what) line += std::string(" (") + what + ")";
      if (a.lockdown) line += " в заблокированной зоне";
      // The machine's and the user's policy may set the same action; it is named once.
      if (std::find(kept.begin(), kept.end(), line) == kept.end()) kept.push_back(std::move(line));
    }
  }
  if (!kept.empty()) {
    return "политика организации запрещает в «Надёжных сайтах» действия, нужные порталу: " + base::Join(kept, ", ") +
           " — администратору нужно разрешить их";
  }
  // Reached when hosts and actions raise no objection, yet the agent's per-user zone settings
  // would still have no effect.
  if (zones.hklmOnly) {
    return "политика организации берёт настройки зон только с уровня компьютера (Security_HKLM_only) — "
           "администратору нужно настроить «Надёжные сайты» для компьютера";
  }
  return "";
}

ZoneAdvice portalZoneAdvice(const CompanyZones& zones, const Spec& spec) {
  // Company advice comes first and is marked true, because applying the settings again would not
  // cure it.
  if (auto text = companyZoneAdvice(zones, spec); !text.empty()) return {std::move(text), true};
  // The tax portal's map follows its official script's own key names.
  if (spec.ID == "mns") return {};
  // Only the user's own map can be at fault from here on, which is why the advice below carries
  // false and points to the apply button.
  std::vector<std::string> outside;
  for (const auto& h : PortalHosts(spec)) {
    if (const EffectiveZone z = effectiveZone(zones, h); z.zone != 2) outside.push_back(h + " — «" + ZoneName(z.zone) + "»");
  }
  if (outside.empty()) return {};
  return {"узлы портала не в «Надёжных сайтах» (" + base::Join(outside, ", ") + ") — нажмите «Применить»", false};
}

ZoneAdvice portalZoneAdviceFor(const std::string& resource_id) {
  // An unknown resource id gives empty advice, the same as a portal with nothing to report.
  auto spec = Get(resource_id);
  return spec ? portalZoneAdvice(readCompanyZones(), *spec) : ZoneAdvice{};
}

// Ok covers both a written value and one left to the policies; an error means that the registry
// write failed.
base::Status setZoneAction(const CompanyZones& zones, int zone, std::string_view name, std::uint32_t value) {
  if (zones.hklmOnly || zones.setsAction(zone, name)) return base::Ok();
  return regSetDWORD(Hive::CurrentUser, IS("Zones\\" + std::to_string(zone)), name, value);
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
  // Under a two-label government domain the base takes three labels: with "gov.xx", host
  // "a.b.gov.xx" gives "b.gov.xx" and "a". This keeps an entry for one office from covering the
  // whole government domain.
  if (gov.size() == 2 && labels[labels.size() - 2] == gov[0] && labels.back() == gov[1]) base_n = 3;
  if (labels.size() <= base_n) return {h};
  std::vector<std::string> base_labels(labels.end() - static_cast<long>(base_n), labels.end());
  std::vector<std::string> out{base::Join(base_labels, ".")};
  // The test lowers i before the body uses it, so the walk starts at the label just left of the
  // base and ends at index 0 without wrapping the unsigned counter.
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
  // Only a failure to create the key is reported; the results of the three writes are dropped.
  for (const char* v : {"http", "https", "*"}) (void)reg::SetDWord(key, v, 2);
  return base::Ok();
}

base::Status setTrustedSitesRequireHTTPS(bool flag) {
  const CompanyZones zones = readCompanyZones();
  if (zones.hklmOnly || zones.setsAction(2, "1609")) return base::Ok();
  return regSetDWORD(Hive::CurrentUser, IS("Zones\\2"), "1609", flag ? 1 : 0);
}

base::Status setTrustedSitesWorkplaceLevel() {
  const CompanyZones zones = readCompanyZones();
  if (zones.hklmOnly) return base::Ok();
  const reg::Key key{Hive::CurrentUser, IS("Zones\\2")};
  if (auto st = reg::CreateKey(key); !st) return st;
  // CurrentLevel is not an action, but a policy would set it in the same zone key, so setsAction
  // can test it by name, whatever the case.
  if (!zones.setsAction(2, "CurrentLevel")) (void)reg::SetDWord(key, "CurrentLevel", 0x10001);
  (void)setZoneAction(zones, 2, "2500", 3);
  return base::Ok();
}

base::Status ApplyResourceBrowserSettings(const Spec& spec) {
  const auto hosts = trustedZoneHostsFor(spec);
  // A spec without hosts fails before anything is written.
  if (hosts.empty()) return base::Fail("no trusted hosts for " + spec.ID);
  const CompanyZones company = readCompanyZones();
  // A zone map the company's policies make void is not written; readiness
  // reports what the policies keep from the portals. Security_zones_map_edit
  // only closes the Sites dialog: the user's map still counts.
  for (const auto& entry : company.userMapVoid() ? std::vector<std::string>{} : hosts) {
    std::string host = base::ToLower(base::TrimSpace(entry.substr(0, entry.find('/'))));
    // A zone-map key has no place for a port, so "example.com:8443" is stored as "example.com".
    host = host.substr(0, host.find(':'));
    if (host.empty()) continue;
    auto parts = zoneMapDomainParts(host);
    if (parts.empty()) continue;
    const std::string sub = base::Join(parts, "\\");
    // An error in the main map ends the run, with hosts already handled left in the map; the
    // EscDomains copy is best effort.
    if (auto st = writeZoneMapDomain(IS("ZoneMap\\Domains\\" + sub)); !st) return st;
    (void)writeZoneMapDomain(IS("ZoneMap\\EscDomains\\" + sub));
  }
  if (auto st = setTrustedSitesRequireHTTPS(!spec.Browser.AllowHTTPInTrusted); !st) return st;
  if (auto st = setTrustedSitesWorkplaceLevel(); !st) return st;
  // Zero means that the spec asks for no protocol set, and the user's current choice stays.
  if (spec.Browser.SecureProtocols != 0) {
    if (auto st = setIESecureProtocols(spec.Browser.SecureProtocols); !st) return st;
  }
  return base::Ok();
}

base::Status ApplyTrustedSitesActiveX() {
  const CompanyZones zones = readCompanyZones();
  // Tested here as well as in setZoneAction, so that the zone key is not even created when it
  // would have no effect.
  if (zones.hklmOnly) return base::Ok();  // the user's zone settings count for nothing
  const reg::Key key{Hive::CurrentUser, IS("Zones\\2")};
  if (auto st = reg::CreateKey(key); !st) return st;
  // These actions are set to 0, enabled. Each write stands alone and its result is dropped, so one
  // refused value does not hold back the rest. companyZoneAdvice checks policies against
  // kPortalActions, a separate list, so a change here may need one there.
  static constexpr const char* kEnabled[] = {"1001", "1004", "1200", "1201", "1208", "1209", "1400", "1402",
                                             "1405", "1601", "1604", "1605", "1607", "1608", "160A", "1802",
                                             "1803", "1804", "1A00", "1A10", "1E05", "2000", "2001", "2004",
                                             "2100", "2101", "2102", "2200", "2201", "2301"};
  // A value the company's policy sets is void: it is left unwritten.
  for (const char* a : kEnabled) (void)setZoneAction(zones, 2, a, 0);
  (void)setZoneAction(zones, 2, "2402", 3);
  (void)setZoneAction(zones, 2, "1809", 3);
  return base::Ok();
}

base::Status ApplyIEPopupBlockerOff() {
  // The main switch, and the only write here whose failure reaches the caller; the zone and
  // restriction values that follow are best effort.
  if (auto st = regSetDWORD(Hive::CurrentUser, "Software\\Microsoft\\Internet Explorer\\New Windows", "PopupMgr", 0); !st)
    return st;
  const CompanyZones zones = readCompanyZones();
  (void)setZoneAction(zones, 2, "1809", 3);
  (void)setZoneAction(zones, 3, "1809", 3);
  constexpr const char kRestrictions[] = "Software\\Policies\\Microsoft\\Internet Explorer\\Restrictions";
  (void)regSetDWORD(Hive::CurrentUser, kRestrictions, "NoPopupManagement", 1);
  // The machine-wide copy is tried only with the rights for it; without them the user's value
  // above stands alone and the result is still Ok.
  if (CanApplyMachinePolicies()) (void)regSetDWORD(Hive::LocalMachine, kRestrictions, "NoPopupManagement", 1);
  return base::Ok();
}

}  // namespace orvid::resources
