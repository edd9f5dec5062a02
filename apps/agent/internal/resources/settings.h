// Names that the browser-security settings derive from the build settings:
// the government domain, the tax ministry's domain, the private-network
// patterns and the tax portal's official zone-map keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvid::resources::settings {

// Two labels, e.g. "gov.example".
std::string GovDomain();
// The tax ministry's label and its domain under GovDomain.
std::string TaxLabel();
std::string TaxDomain();
// A host without ":port".
std::string HostOnly(std::string_view host);
// The first two labels of a host ("a.b" of "a.b.c.d"); the host when shorter.
std::string FirstTwoLabels(std::string_view host);
// The four URL patterns of InsecurePrivateNetworkRequestsAllowedForUrls.
std::vector<std::string> PrivateNetworkURLPatterns();
// The five official zone-map key paths (under ZoneMap\Domains), in order.
std::vector<std::string> MNSOfficialZoneMapKeys();

}  // namespace orvid::resources::settings
