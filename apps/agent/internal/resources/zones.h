// The current user's Trusted sites zone for a resource: its hosts in the zone
// map, the zone relaxed for the crypto plug-in (ActiveX, scripts, mixed
// content, protected mode off), and Internet Explorer's pop-up blocker off.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/resources/catalog.h"

namespace orvid::resources {

// Zone-map key parts of a host: its base (last two labels, three under the
// government domain), then the remaining labels right to left.
std::vector<std::string> zoneMapDomainParts(std::string_view host);
// SiteListHosts and Browser.TrustedHosts, normalised.
std::vector<std::string> trustedZoneHostsFor(const Spec& spec);

// A company's zone policies (Software\Policies\…\Internet Settings): the
// Site to Zone Assignment List (ZoneMapKey, the machine's and, unless
// Security_HKLM_only, the user's), Security_HKLM_only,
// Security_zones_map_edit and the URL actions set for the zones (Zones\N,
// Lockdown_Zones\2 while RestrictedProtocols\2 names http or https, the
// machine's and the user's).
struct CompanyZones {
  struct Site {
    std::string pattern;  // lower case, no scheme
    std::string scheme;   // empty: every scheme
    int zone = 3;
  };
  std::vector<Site> map;
  bool hklmOnly = false;  // the user's zone map and zone settings are void
  bool mapEdit = false;   // users may not change the zone map (their map still counts)
  struct Action {
    int zone = 2;
    std::string name;    // as the value is named, e.g. "1200"
    bool lockdown = false;
    std::optional<std::uint32_t> value;  // empty: set but not a number
  };
  std::vector<Action> actions;
  bool lockdown = false;  // the portals' protocols are restricted in Trusted sites: its locked-down zone applies
  // The user's own zone map counts for nothing.
  bool userMapVoid() const { return !map.empty() || hklmOnly; }
  // A listed site (the most specific pattern for the scheme), when the list
  // decides host.
  std::optional<int> listedZone(std::string_view host, std::string_view scheme = "https") const;
  // The zone the policies put host in, when they decide it: a listed site,
  // else the Internet zone while a list voids every other map.
  std::optional<int> zoneOf(std::string_view host, std::string_view scheme = "https") const;
  // The company sets this action of a zone, so the user's value of it is void.
  bool setsAction(int zone, std::string_view name) const;
};
CompanyZones readCompanyZones();
// The zone Windows applies to host for https: the company's list, else the
// machine's zone map under Security_HKLM_only, else the user's map (the
// machine's where the user's has no entry), else the Internet zone.
struct EffectiveZone {
  int zone = 3;
  bool company = false;  // the company's policies decide it, the agent cannot mend it
};
EffectiveZone effectiveZone(const CompanyZones& zones, std::string_view host);
// For the user, what the company's zone policies keep from spec's portals:
// hosts outside Trusted sites, zone settings taken from the machine only, or
// the ActiveX and scripting actions the company disables in Trusted sites.
// Empty when they leave the portals to the agent's settings.
std::string companyZoneAdvice(const CompanyZones& zones, const Spec& spec);
// The company's advice, else the portal hosts the user's own map leaves
// outside Trusted sites (company false: «Применить» mends that).
struct ZoneAdvice {
  std::string text;
  bool company = false;
};
ZoneAdvice portalZoneAdvice(const CompanyZones& zones, const Spec& spec);
ZoneAdvice portalZoneAdviceFor(const std::string& resource_id);
// The zone action value, unless the company's policies set that action.
base::Status setZoneAction(const CompanyZones& zones, int zone, std::string_view name, std::uint32_t value);

// Writes no zone map entry the company's policies make void, and no zone
// setting while they take zone settings from the machine only.
[[nodiscard]] base::Status ApplyResourceBrowserSettings(const Spec& spec);
// keyPath under HKCU: http, https and * set to 2.
[[nodiscard]] base::Status writeZoneMapDomain(const std::string& keyPath);
[[nodiscard]] base::Status setTrustedSitesRequireHTTPS(bool flag);
[[nodiscard]] base::Status setTrustedSitesWorkplaceLevel();
[[nodiscard]] base::Status ApplyTrustedSitesActiveX();
[[nodiscard]] base::Status ApplyIEPopupBlockerOff();

}  // namespace orvid::resources
