// The current user's Trusted sites zone for a resource: its hosts in the zone
// map, the zone relaxed for the crypto plug-in (ActiveX, scripts, mixed
// content, protected mode off), and Internet Explorer's pop-up blocker off.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/resources/catalog.h"

namespace orvid::resources {

// Zone-map key parts of a host: its base (last two labels, three under the
// government domain), then the remaining labels right to left.
std::vector<std::string> zoneMapDomainParts(std::string_view host);
// SiteListHosts and Browser.TrustedHosts, normalised.
std::vector<std::string> trustedZoneHostsFor(const Spec& spec);

[[nodiscard]] base::Status ApplyResourceBrowserSettings(const Spec& spec);
// keyPath under HKCU: http, https and * set to 2.
[[nodiscard]] base::Status writeZoneMapDomain(const std::string& keyPath);
[[nodiscard]] base::Status setTrustedSitesRequireHTTPS(bool flag);
[[nodiscard]] base::Status setTrustedSitesWorkplaceLevel();
[[nodiscard]] base::Status ApplyTrustedSitesActiveX();
[[nodiscard]] base::Status ApplyIEPopupBlockerOff();

}  // namespace orvid::resources
