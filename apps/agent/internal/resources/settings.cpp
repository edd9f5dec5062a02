/*
 * Builds host names, URL patterns and zone-map key paths from the build configuration and the
 * catalogue's hosts. Nothing is cached or written: each call computes its strings afresh, and the
 * two list functions pass catalogue hosts through the trimming helpers first.
 */
#include "internal/resources/settings.h"

#include "internal/base/text.h"
#include "internal/resources/catalog.h"
#include "orvid_build_config.h"

namespace orvid::resources::settings {

std::string GovDomain() { return build::kGovDomain; }
std::string TaxLabel() { return build::kTaxLabel; }
std::string TaxDomain() { return TaxLabel() + "." + GovDomain(); }

std::string HostOnly(std::string_view host) {
  std::string h(base::TrimSpace(host));
  // A host containing "]" is returned whole, so that the colons inside a bracketed IPv6 address
  // are not taken for a port separator.
  if (auto c = h.rfind(':'); c != std::string::npos && h.find(']') == std::string::npos) h.resize(c);
  return h;
}

// The port goes first, then the text before the second dot is kept: "a.b.c.d:443" has dots at 1
// and 3, which gives "a.b".
std::string FirstTwoLabels(std::string_view host) {
  std::string h = HostOnly(host);
  auto first = h.find('.');
  if (first == std::string::npos) return h;
  auto second = h.find('.', first + 1);
  return second == std::string::npos ? h : h.substr(0, second);
}

std::vector<std::string> PrivateNetworkURLPatterns() {
  return {
      "https://[*.]" + HostOnly(hosts::CCSite()),
      "https://[*.]" + HostOnly(hosts::FundSite()),
      "https://[*.]" + TaxDomain(),
      "http://" + HostOnly(hosts::VATPortal()),
  };
}

// The backslash separates the parent domain's key from the subkey below it.
std::vector<std::string> MNSOfficialZoneMapKeys() {
  const std::string gov = GovDomain();
  const std::string tax = TaxDomain();
  return {
      gov + "\\*." + TaxLabel(),
      gov + "\\*.portal." + TaxLabel(),
      tax + "\\https://" + FirstTwoLabels(hosts::TaxBusiness()),
      tax + "\\https://" + FirstTwoLabels(hosts::TaxCabinet()),
      tax + "\\https://" + FirstTwoLabels(hosts::TaxSite()),
  };
}

}  // namespace orvid::resources::settings
