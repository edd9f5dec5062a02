// The measuring functions behind collectMachineFacts. Each line names the
// function that measures one fact; a fact whose measurement is not part of
// this build stays empty and is reported as unavailable.
#include "internal/resources/facts.h"

namespace orvid::resources {

FactProviders DefaultFactProviders() {
  FactProviders p;
  p.findEdge = nullptr;             // Edge discovery
  p.ieModeOK = nullptr;             // IE-mode machine policies
  p.sosSnapshot = nullptr;          // background revocation-list check
  p.secureProtocols = nullptr;      // effective SecureProtocols
  p.schannelOK = nullptr;           // Schannel client protocols
  p.schannelNeedsReboot = nullptr;  // Schannel enabled since the last boot
  p.secureBoot = nullptr;           // Secure Boot state
  p.appInit = nullptr;              // AppInit AvCNG registration
  p.requireSigned = nullptr;        // RequireSignedAppInit_DLLs
  p.ie11 = nullptr;                 // Internet Explorer
  return p;
}

}  // namespace orvid::resources
