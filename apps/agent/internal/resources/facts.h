// The machine facts that readiness judges, their 30 s store, and the three
// detection caches (Avest 60 s, revocation lists 60 s, Edge 600 s).
//
// Facts that other parts of the package measure come through FactProviders:
// each provider is a plain function; one that is not built yet is left empty,
// gives a neutral value and names itself in MachineFacts::Unavailable, so the
// readiness step that reads it says so instead of pretending.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/resources/avest.h"
#include "internal/resources/crl_detect.h"

namespace orvid::resources {

// What a company's site list means for a resource's portals.
struct SiteListAdvice {
  std::string text;       // for the user; empty when the list serves them
  bool checked = true;    // false: the list could not be read here
  bool fixable = false;   // «Применить» mends it (the user's own zone map)
};

// Where msedge.exe is and its major version (0 when it cannot be told).
struct EdgeInfo {
  std::string Path;
  int Major = 0;
};

struct SecureBootInfo {
  bool Known = false;  // the state could be read
  bool Enabled = false;
  std::string Detail;  // Russian
};

struct AvestAppInitInfo {
  bool OK = false;  // the Avest library is registered and AppInit loading is on
  std::string Detail;
};

// One published revocation list compared with the local file of its name.
struct SOSFileState {
  std::string Name;
  std::string URL;  // the candidate that answered; empty when none did
  base::WallTime RemoteMod{};
  base::WallTime LocalMod{};  // zero when there is no local file
  std::string Status;         // "ok", "outdated", "absent", "unknown"
};

// The state of the background revocation-list check; all zero before the first.
// Why a list's signature cannot be checked yet, for the user.
inline constexpr const char kSOSNeedsCrypto[] =
    "сначала установите криптоПО (Авест): без него подпись списка не проверить";

struct SOSAutoSnapshot {
  bool Checking = false;
  base::WallTime CheckedAt{};
  std::string Err;  // problems of the last check, joined with "; "
  std::vector<SOSFileState> Files;
  int UpdatedN = 0;  // lists downloaded by the last check
  // A list's signature algorithm is known to no crypto provider yet: the
  // lists wait for the crypto software.
  bool NeedsCrypto = false;
  base::WallTime LastUpdate{};
  // Names of the files whose status is "outdated" or "absent", in order.
  std::vector<std::string> Outdated() const;
};

// Names of the providers, as they appear in MachineFacts::Unavailable.
namespace fact {
inline constexpr const char kEdge[] = "edge";
inline constexpr const char kIEMode[] = "ie_mode";
inline constexpr const char kSOSSnapshot[] = "sos_snapshot";
inline constexpr const char kSecureProtocols[] = "secure_protocols";
inline constexpr const char kSchannel[] = "schannel";
inline constexpr const char kSecureBoot[] = "secure_boot";
inline constexpr const char kAppInit[] = "appinit";
inline constexpr const char kRequireSigned[] = "require_signed";
inline constexpr const char kIE11[] = "ie11";
}  // namespace fact

// The IE-mode machine policies judged for one resource's own hosts.
struct IEModeFact {
  bool ok = false;
  std::string advice;      // when not: a company's site list or policy stops this portal
  bool unchecked = false;  // or that list could not be read here
  bool fixable = false;    // «Применить» mends it
};

struct MachineFacts {
  base::WallTime At{};
  bool IsWindows = true;
  EdgeInfo Edge;
  std::optional<base::Error> EdgeErr;  // set when no Edge was found
  bool IEModeOK = false;               // eschf's IE-mode machine policies are healthy
  std::string IEModeAdvice;            // when not: a company's site list lacks the portal hosts
  bool IEModeUnchecked = false;        // or that list could not be read here
  // The same for every live resource, by id: a company's list may serve one
  // portal and not another.
  std::map<std::string, IEModeFact> IEModeByResource;
  // The fact of a resource: its own entry, else eschf's fields above.
  IEModeFact IEModeFor(std::string_view resource_id) const;
  AvestInfo Avest;
  bool SOSOK = false;
  bool SOSWarn = false;
  std::string SOSDetail;
  SOSAutoSnapshot SOSSnap;
  std::uint32_t SecureProtocols = 0;
  std::string SecureProtocolsSrc;  // "HKLM Policies", "HKCU Policies", "HKLM Settings", "HKCU Settings", "missing"
  bool SchannelOK = false;
  bool SchannelNeedsReboot = false;
  SecureBootInfo SecureBoot;
  AvestAppInitInfo AppInit;
  bool RequireSigned = false;
  bool RequireSignedKnown = false;
  bool IE11OK = false;
  std::string IE11Detail;
  // Providers that are not available in this build (fact:: names).
  std::vector<std::string> Unavailable;
  bool IsUnavailable(std::string_view name) const;
};

// The measuring functions of collectMachineFacts. An empty function means
// "not available"; collection then leaves the neutral value and records the
// name in Unavailable.
struct FactProviders {
  // msedge.exe and its major version; an error when none is found.
  std::function<base::Result<EdgeInfo>()> findEdge;
  // Health of the IE-mode machine policies for a resource (called with each live resource's id).
  std::function<bool(const std::string& resource_id)> ieModeOK;
  // What an administrator must add to a company's site list for a resource;
  // empty when nothing.
  std::function<SiteListAdvice(const std::string& resource_id)> ieModeAdvice;
  // A copy of the background revocation-list check's state.
  std::function<SOSAutoSnapshot()> sosSnapshot;
  // Effective SecureProtocols mask and where it was read.
  std::function<std::pair<std::uint32_t, std::string>()> secureProtocols;
  std::function<bool()> schannelOK;
  // May remove an out-of-date Schannel stamp.
  std::function<bool()> schannelNeedsReboot;
  std::function<SecureBootInfo()> secureBoot;
  std::function<AvestAppInitInfo()> appInit;
  // (value non-zero, value readable)
  std::function<std::pair<bool, bool>()> requireSigned;
  // (found, version text)
  std::function<std::pair<bool, std::string>()> ie11;
};

// The providers this build has (facts_providers.cpp lists them).
FactProviders DefaultFactProviders();

// The store when younger than 30 s, else a fresh collection (stored).
MachineFacts SnapshotFacts();
// A fresh collection without touching the store.
MachineFacts collectMachineFacts();
// The stored facts whatever their age, without collecting; nullopt when none.
std::optional<MachineFacts> StoredFacts();

// Drops the store, the Avest and revocation-list caches and the readiness
// cache (not the Edge cache).
void InvalidateFactStore();
// Empties the readiness cache only.
void InvalidateReadinessCacheOnly();
void InvalidateAvestCache();
void InvalidateSOSDetectCache();

AvestInfo DetectAvestCached();
sosDetect DetectSOSUCDetailedCached();
// The cached Edge; "msedge.exe not found" when its path is empty.
base::Result<EdgeInfo> FindEdgeCached();
// Cached values only, whatever their age; nullopt when never loaded.
std::optional<AvestInfo> PeekAvestCache();
std::optional<sosDetect> PeekSOSDetectCache();

#ifdef ORVID_TEST_BUILD
namespace testing {
// Replaces the providers and the two detection loaders (nullptr restores
// DetectAvest / DetectSOSUCDetailed); clears every cache.
void SetFactProviders(std::optional<FactProviders> p);
void SetDetectors(std::function<AvestInfo()> avest, std::function<sosDetect()> sos);
void ResetFactCaches();
}  // namespace testing
#endif

}  // namespace orvid::resources
