/*
 * Collects the machine facts and keeps them at two levels: a store of the whole result, and
 * separate caches for the slower detections beneath it. SnapshotFacts answers from the store while
 * it is fresh and otherwise runs collectMachineFacts, which asks each provider in turn and reads
 * Avest, revocation lists and Edge through their caches. Invalidation marks the store stale and
 * raises its generation, so a collection already under way cannot bring old facts back. The store
 * and the provider overrides each have their own mutex, and neither is held while facts are being
 * measured.
 */
#include "internal/resources/facts.h"

#include <algorithm>
#include <mutex>

#include "internal/resources/catalog.h"
#include "internal/resources/ttl_cache.h"

namespace orvid::resources {

using namespace std::chrono_literals;

namespace {

ttlCache<AvestInfo> avestCache(60s);
ttlCache<sosDetect> sosDetectCache(60s);
ttlCache<EdgeInfo> edgeCache(600s);

// mu guards all the other fields.
struct FactStore {
  std::mutex mu;
  MachineFacts val;
  base::MonoTime at{};
  bool valid = false;
  bool ever = false;  // something was stored once
  // Bumped by every invalidation: a collection that began before one is
  // handed to its caller but never stored.
  std::uint64_t gen = 0;
};
FactStore factStore;

// Guards the three overrides below it.
std::mutex providersMu;
std::optional<FactProviders> providersOverride;
std::function<AvestInfo()> avestLoader;
std::function<sosDetect()> sosLoader;

// Returns a copy, so the caller runs the providers without holding the lock.
FactProviders Providers() {
  std::lock_guard lk(providersMu);
  if (providersOverride) return *providersOverride;
  return DefaultFactProviders();
}

// The loader is copied under the lock and called after its release: a slow detection then blocks
// nobody, and a loader that itself reaches Providers() does not deadlock.
AvestInfo LoadAvest() {
  std::function<AvestInfo()> f;
  {
    std::lock_guard lk(providersMu);
    f = avestLoader;
  }
  return f ? f() : DetectAvest();
}

sosDetect LoadSOS() {
  std::function<sosDetect()> f;
  {
    std::lock_guard lk(providersMu);
    f = sosLoader;
  }
  return f ? f() : DetectSOSUCDetailed();
}

// A missing provider and a failed search both give an empty Path, which FindEdgeCached turns back
// into an error; the provider's own error text is not kept.
EdgeInfo LoadEdge() {
  auto find = Providers().findEdge;
  if (!find) return {};
  auto r = find();
  return r ? *r : EdgeInfo{};
}

}  // namespace

std::vector<std::string> SOSAutoSnapshot::Outdated() const {
  std::vector<std::string> out;
  for (const auto& f : Files) {
    // "unknown" is left out: a list that could not be compared is not reported as old.
    if (f.Status == "outdated" || f.Status == "absent") out.push_back(f.Name);
  }
  return out;
}

IEModeFact MachineFacts::IEModeFor(std::string_view resource_id) const {
  if (auto it = IEModeByResource.find(std::string(resource_id)); it != IEModeByResource.end()) return it->second;
  // The fallback carries no fixable mark, so that stays false.
  return IEModeFact{IEModeOK, IEModeAdvice, IEModeUnchecked};
}

bool MachineFacts::IsUnavailable(std::string_view name) const {
  return std::find(Unavailable.begin(), Unavailable.end(), name) != Unavailable.end();
}

AvestInfo DetectAvestCached() { return avestCache.get(LoadAvest); }
sosDetect DetectSOSUCDetailedCached() { return sosDetectCache.get(LoadSOS); }
std::optional<AvestInfo> PeekAvestCache() { return avestCache.peek(); }
std::optional<sosDetect> PeekSOSDetectCache() { return sosDetectCache.peek(); }

base::Result<EdgeInfo> FindEdgeCached() {
  EdgeInfo e = edgeCache.get(LoadEdge);
  if (e.Path.empty()) return base::Fail("msedge.exe not found");
  return e;
}

// Does not read or write factStore, but does go through the detection caches, so parts of a new
// collection may be as old as those caches allow.
MachineFacts collectMachineFacts() {
  const FactProviders p = Providers();
  MachineFacts f;
  f.At = base::Now();
  f.IsWindows = true;
  f.Avest = DetectAvestCached();
  sosDetect sos = DetectSOSUCDetailedCached();
  f.SOSOK = sos.OK;
  f.SOSWarn = sos.Warn;
  f.SOSDetail = sos.Detail;
  if (p.sosSnapshot) {
    f.SOSSnap = p.sosSnapshot();
  } else {
    f.Unavailable.push_back(fact::kSOSSnapshot);
  }
  if (p.findEdge) {
    if (auto e = FindEdgeCached()) {
      f.Edge = *e;
    } else {
      f.EdgeErr = e.error();
    }
  } else {
    f.Unavailable.push_back(fact::kEdge);
  }
  if (p.ieModeOK) {
    // Each portal by its own hosts: a company's list may hold one portal's.
    for (const Spec& s : LiveSpecs()) {
      IEModeFact m;
      m.ok = p.ieModeOK(s.ID);
      if (!m.ok && p.ieModeAdvice) {
        SiteListAdvice a = p.ieModeAdvice(s.ID);
        m.advice = std::move(a.text);
        // Unchecked only counts together with a text: an unread list with empty advice gives
        // false.
        m.unchecked = !m.advice.empty() && !a.checked;
        m.fixable = a.fixable;
      }
      f.IEModeByResource[s.ID] = std::move(m);
    }
    // If eschf is not among the live resources, this falls back to the fields assigned below,
    // which still hold their defaults, so the result is "not ok" without advice.
    const IEModeFact e = f.IEModeFor("eschf");
    f.IEModeOK = e.ok;
    f.IEModeAdvice = e.advice;
    f.IEModeUnchecked = e.unchecked;
  } else {
    f.Unavailable.push_back(fact::kIEMode);
  }
  if (p.secureProtocols) {
    std::tie(f.SecureProtocols, f.SecureProtocolsSrc) = p.secureProtocols();
  } else {
    f.Unavailable.push_back(fact::kSecureProtocols);
  }
  // Both functions are needed; with only one of them the whole fact is recorded as unavailable.
  if (p.schannelOK && p.schannelNeedsReboot) {
    f.SchannelOK = p.schannelOK();
    f.SchannelNeedsReboot = p.schannelNeedsReboot();
  } else {
    f.Unavailable.push_back(fact::kSchannel);
  }
  if (p.secureBoot) {
    f.SecureBoot = p.secureBoot();
  } else {
    f.Unavailable.push_back(fact::kSecureBoot);
  }
  if (p.appInit) {
    f.AppInit = p.appInit();
  } else {
    f.Unavailable.push_back(fact::kAppInit);
  }
  if (p.requireSigned) {
    std::tie(f.RequireSigned, f.RequireSignedKnown) = p.requireSigned();
  } else {
    f.Unavailable.push_back(fact::kRequireSigned);
  }
  if (p.ie11) {
    std::tie(f.IE11OK, f.IE11Detail) = p.ie11();
  } else {
    f.Unavailable.push_back(fact::kIE11);
  }
  return f;
}

// The lock is released during the collection, so two callers may collect at the same time, and the
// later one to finish is what stays stored.
MachineFacts SnapshotFacts() {
  std::uint64_t gen = 0;
  {
    std::lock_guard lk(factStore.mu);
    if (factStore.valid && base::MonoNow() - factStore.at < 30s) return factStore.val;
    gen = factStore.gen;
  }
  MachineFacts f = collectMachineFacts();
  std::lock_guard lk(factStore.mu);
  // Example: the collection began at generation 4 and an invalidation made it 5. The caller gets
  // its facts, but the next call collects again.
  if (gen != factStore.gen) return f;
  factStore.val = f;
  // The 30 s run from the end of the collection, whereas the facts' own At is taken at its
  // beginning.
  factStore.at = base::MonoNow();
  factStore.valid = true;
  factStore.ever = true;
  return f;
}

std::optional<MachineFacts> StoredFacts() {
  std::lock_guard lk(factStore.mu);
  // Tests ever and not valid, so the last facts remain readable after InvalidateFactStore.
  if (!factStore.ever) return std::nullopt;
  return factStore.val;
}

void InvalidateAvestCache() { avestCache.invalidate(); }
void InvalidateSOSDetectCache() { sosDetectCache.invalidate(); }

void InvalidateFactStore() {
  {
    std::lock_guard lk(factStore.mu);
    factStore.valid = false;
    ++factStore.gen;
  }
  avestCache.invalidate();
  sosDetectCache.invalidate();
  InvalidateReadinessCacheOnly();
}

#ifdef ORVID_TEST_BUILD
namespace testing {
// Goes further than InvalidateFactStore: it also forgets the stored facts, so StoredFacts gives
// nullopt, and empties the Edge cache.
void ResetFactCaches() {
  {
    std::lock_guard lk(factStore.mu);
    factStore.valid = false;
    factStore.ever = false;
    ++factStore.gen;
    factStore.at = {};
    factStore.val = {};
  }
  avestCache.invalidate();
  sosDetectCache.invalidate();
  edgeCache.invalidate();
  InvalidateReadinessCacheOnly();
}
void SetFactProviders(std::optional<FactProviders> p) {
  {
    std::lock_guard lk(providersMu);
    providersOverride = std::move(p);
  }
  // Comes after the swap, so that values loaded through the former providers are dropped.
  ResetFactCaches();
}
void SetDetectors(std::function<AvestInfo()> avest, std::function<sosDetect()> sos) {
  {
    std::lock_guard lk(providersMu);
    avestLoader = std::move(avest);
    sosLoader = std::move(sos);
  }
  ResetFactCaches();
}
}  // namespace testing
#endif

}  // namespace orvid::resources
