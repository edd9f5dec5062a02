// The measuring functions behind collectMachineFacts. Each line names the
// function that measures one fact; a fact whose measurement is not part of
// this build stays empty and is reported as unavailable.
#include "internal/resources/edge.h"
#include "internal/resources/facts.h"
#include "internal/resources/netcrypto.h"
#include "internal/resources/policies.h"
#include "internal/resources/protocols.h"
#include "internal/resources/sos.h"
#include "internal/resources/zones.h"

namespace orvid::resources {

FactProviders DefaultFactProviders() {
  FactProviders p;
  p.findEdge = []() -> base::Result<EdgeInfo> {  // Edge discovery
    auto e = FindEdge();
    if (!e) return std::unexpected(e.error());
    return EdgeInfo{e->path, e->major};
  };
  p.ieModeOK = [](const std::string& id) {  // IE-mode machine policies, and the company's zones leaving the portal
    return MachinePoliciesOKFor(id) && portalZoneAdviceFor(id).text.empty();
  };
  p.ieModeAdvice = [](const std::string& id) -> SiteListAdvice {  // a company's site list or zones keeping the portal
    auto spec = Get(id);
    auto gap = spec ? foreignSiteListGap(*spec) : std::nullopt;
    if (!gap) {
      ZoneAdvice z = portalZoneAdviceFor(id);
      const bool fixable = !z.text.empty() && !z.company;
      return {std::move(z.text), true, fixable};
    }
    return {foreignSiteListAdvice(*gap), gap->checked};
  };
  p.sosSnapshot = SOSCheckSnapshotRead;                  // background revocation-list check
  p.secureProtocols = effectiveSecureProtocols;          // effective SecureProtocols
  p.schannelOK = SchannelClientProtocolsOK;              // Schannel client protocols
  p.schannelNeedsReboot = SchannelNeedsReboot;           // Schannel enabled since the last boot
  p.secureBoot = DetectSecureBoot;                       // Secure Boot state
  p.appInit = DetectAvestAppInit;                        // AppInit AvCNG registration
  p.requireSigned = requireSignedAppInit;                // RequireSignedAppInit_DLLs
  p.ie11 = DetectIE11Feature;                            // Internet Explorer
  return p;
}

}  // namespace orvid::resources
