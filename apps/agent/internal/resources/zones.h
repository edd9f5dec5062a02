// The current user's Trusted sites zone for a resource: its hosts in the zone
// map, the zone relaxed for the crypto plug-in (ActiveX, scripts, mixed
// content, protected mode off), and Internet Explorer's pop-up blocker off.
#pragma once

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
// Security_HKLM_only, the user's), Security_HKLM_only and
// Security_zones_map_edit.
struct CompanyZones {
  std::vector<std::pair<std::string, int>> map;  // site pattern (lower case, no scheme), zone
  bool hklmOnly = false;  // the user's zone map and zone settings are void
  bool mapEdit = false;   // users may not change the zone map
  // The user's own zone map counts for nothing.
  bool userMapVoid() const { return !map.empty() || hklmOnly; }
  // The zone the policies put host in, when they decide it: a listed site
  // (the most specific pattern), else the Internet zone while the user's own
  // map is void.
  std::optional<int> zoneOf(std::string_view host) const;
};
CompanyZones readCompanyZones();
// For the user, what the company's zone policies keep from spec's portals:
// hosts outside Trusted sites, or zone settings taken from the machine only.
// Empty when they leave the portals to the agent's settings.
std::string companyZoneAdvice(const CompanyZones& zones, const Spec& spec);
std::string companyZoneAdviceFor(const std::string& resource_id);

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
