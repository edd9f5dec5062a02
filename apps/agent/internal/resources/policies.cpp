/*
 * Sets up IE mode for the portals: writes a site list, points the Edge and IE policies at it, and
 * verifies the result by reading the registry back. A process with HKLM rights applies the machine
 * part itself; another one queues a stamp, which the service's periodic call finds and serves,
 * with growing pauses after failures. Policy readings are gathered into one snapshot per view, on
 * which both the health check and the search for a company's gap work. A company's own list is
 * reported and left in place, so that particular error travels through the apply steps without
 * stopping them.
 */
#include "internal/resources/policies.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/agentlog/agentlog.h"
#include "internal/base/text.h"
#include "internal/elevate/elevate.h"
#include "internal/resources/netcrypto.h"
#include "internal/resources/protocols.h"
#include "internal/resources/settings.h"
#include "internal/resources/sitelist.h"
#include "internal/resources/stamps.h"
#include "internal/sys/files.h"
#include "internal/sys/files_nofollow.h"

namespace orvid::resources {

using namespace std::chrono_literals;

namespace reg = sys::registry;
using reg::Hive;

bool CanApplyMachinePolicies() { return elevate::CanWriteHKLM(); }

// Ok has two meanings. With HKLM rights the policies were written and verified, or a company's
// policy stands in the way and was logged. Without them only the request was queued, and a caller
// that needs the policies in force can poll with WaitMachinePolicies.
base::Status EnsureIEModePrepDetailed(const Spec& spec) {
  auto list = writeSiteList(spec);
  if (!list) {
    // The user's own copy serves when the regular list cannot be written; without either there is
    // no URL to put into a policy.
    list = writeSiteListUserFallback(spec);
    if (!list) return base::FailWrap("site list", list.error());
  }
  const std::string url = toFileURL(*list);
  // A standard user may not write HKCU\Software\Policies; the service still
  // gets its request below, so these two are best effort.
  if (auto st = applyEdgeIEModePolicies(Hive::CurrentUser, url); !st) {
    agentlog::Warn("HKCU Edge policies: {}", st.error().text());
  }
  if (auto st = applyIEEnterpriseMode(Hive::CurrentUser, url); !st) {
    agentlog::Warn("HKCU IE EnterpriseMode: {}", st.error().text());
  }
  if (CanApplyMachinePolicies()) {
    // A company's site list is left alone and reported by readiness and
    // launch; it must not stop the zones, protocols and Schannel that follow.
    if (auto st = applyMachinePolicies(url, spec); !st && !st.error().Is(kForeignSiteList)) return st;
    // Reading back decides, not the success of the writes. A mismatch that a company's policy
    // explains is logged and passes; any other mismatch is an error and leaves the pending stamp
    // in place.
    if (const auto pol = readIEModePolicies(); !MachinePoliciesOK(pol, spec)) {
      auto gap = foreignSiteListGap(pol, spec);
      if (!gap) return base::Fail("HKLM policies written but verification failed");
      agentlog::Warn("foreign site list {}: {}; left unchanged", gap->path, gap->reason);
    }
    clearPendingApply();
    return base::Ok();
  }
  // Failing to queue is an error, because this process has no other way to get the machine
  // policies applied.
  if (auto st = queuePendingApply(spec); !st) return base::FailWrap("service request", st.error());
  (void)healForeignSiteLists(spec);
  return base::Ok();
}

base::Status EnsureIEModePrep(const Spec& spec) { return EnsureIEModePrepDetailed(spec); }

// Returns Ok, a kForeignSiteList status once both keys have been attempted, or the first other
// error at once. Callers must tell the foreign case apart, as it does not mean that the apply
// broke off.
base::Status applyMachinePolicies(const std::string& given_url, const Spec& spec) {
  std::string url = given_url;
  // The freshly written list takes precedence; the caller's URL stays in use only if this write
  // fails.
  if (auto list = writeSiteList(spec)) url = toFileURL(*list);
  (void)healForeignSiteLists(spec);
  // A foreign list is reported after both keys are written, never a stop.
  base::Status foreign = base::Ok();
  if (auto st = applyEdgeIEModePolicies(Hive::LocalMachine, url); !st) {
    if (!st.error().Is(kForeignSiteList)) return base::FailWrap("HKLM Edge policies", st.error());
    foreign = st;
  }
  if (auto st = applyIEEnterpriseMode(Hive::LocalMachine, url); !st) {
    if (!st.error().Is(kForeignSiteList)) return base::FailWrap("HKLM IE EnterpriseMode", st.error());
    // The condition holds while foreign is still Ok, so a finding from the Edge step is not
    // replaced by the IE one.
    if (foreign) foreign = st;
  }
  return foreign;
}

std::optional<std::string> readPolicySiteList(Hive root) {
  const reg::Key key{root, kEdgePolicyKey};
  auto level = reg::GetDWord(key, "InternetExplorerIntegrationLevel");
  // A list has no effect while the level is absent or 0, so it is not reported then.
  if (!level || *level == 0) return std::nullopt;
  auto list = reg::GetString(key, "InternetExplorerIntegrationSiteList");
  if (!list || base::TrimSpace(*list).empty()) return std::nullopt;
  return *list;
}

bool siteListFileHealthy(const std::string& path, const Spec& spec) {
  // Network paths are turned down before any read, so this check does not go out to a share.
  if (path.empty() || isNetworkPath(path)) return false;
  auto text = sys::ReadFileNoFollow(policyPathToFS(path), kSiteListCap);
  if (!text || text->empty()) return false;
  if (base::Contains(*text, "http://") || base::Contains(*text, "https://")) return false;
  std::string key;
  if (!spec.SiteListHosts.empty()) {
    key = base::ToLower(stripURLProtocol(spec.SiteListHosts.front()));
  } else if (auto all = AllLiveSiteHosts(); !all.empty()) {
    key = all.front();
  } else {
    key = base::ToLower(hosts::VATPortal());
  }
  // Drops the path part: "portal/app" becomes "portal". Without a slash the whole string stays.
  key = key.substr(0, key.find('/'));
  return base::Contains(base::ToLower(*text), key);
}

std::vector<std::string> portalHostsFor(const Spec& spec) {
  auto hosts = normalizeSiteHosts(spec.SiteListHosts);
  // A spec without hosts of its own is held against the hosts of all live portals.
  if (hosts.empty()) hosts = AllLiveSiteHosts();
  return hosts;
}

IEModePolicies readIEModePolicies() { return readIEModePolicies(policyRoots()); }

std::vector<IEModePolicies> readIEModePoliciesPerUser() {
  std::vector<IEModePolicies> out;
  for (const auto& view : policyRootsPerUser(policyRoots())) {
    out.push_back(readIEModePolicies(view));
    // Only a view that ends in an HKEY_USERS root gets a name; otherwise who stays empty, and the
    // service's messages then mention no user. The view must hold at least one root for back() to
    // be valid.
    if (view.back().hive == Hive::Users) out.back().who = view.back().label;
  }
  return out;
}

// Builds the snapshot that MachinePoliciesOK and foreignSiteListGap judge. It describes what will
// hold after the service has removed our values from above a company's, so the level may differ
// from the one in effect now.
IEModePolicies readIEModePolicies(const std::vector<PolicyRoot>& roots) {
  IEModePolicies d;
  if (auto l = effectiveEdgeDWord(roots, "InternetExplorerIntegrationLevel")) d.level = l->second;
  // What stands once the service takes ours from above a company's value.
  for (const auto& v : kOurEdgeDWords) {
    auto company = companyEdgeDWordBelowOurs(roots, v.name, v.value);
    if (!company) continue;
    d.values_above = true;
    // Recognises the integration level by its address, so it must remain the first entry of
    // kOurEdgeDWords and v must remain a reference. Example: our 1 above a company's 0 gives level
    // 0 with values_above set, and the level is then reported as the company's gap.
    if (&v == &kOurEdgeDWords[0]) d.level = *company;
  }
  d.lists_above = ourListPolicyAboveCompanys(roots, "PopupsAllowedForUrls", portalPopupPatterns()) ||
                  ourListPolicyAboveCompanys(roots, "InsecurePrivateNetworkRequestsAllowedForUrls",
                                             settings::PrivateNetworkURLPatterns());
  bool ours_first = false;
  if (auto company = companySiteLists(roots, &ours_first); !company.empty()) {
    d.company = company.front();
    d.own_above = ours_first;
    // With a company's list present, own stays unset; own_above tells that ours is still read
    // first.
    return d;
  }
  for (const auto& r : roots) {
    auto v = reg::GetString(r.key(kEdgePolicyKey), "InternetExplorerIntegrationSiteList");
    if (v && !base::TrimSpace(*v).empty()) {
      // The first non-blank value in the order of the roots wins.
      d.own = fileURLToPath(*v);
      break;
    }
  }
  return d;
}

namespace {

// An empty reason means that the list serves the portals. A cloud list cannot be opened from here,
// so it gets a reason and checked=false, and counts as a gap.
ForeignSiteList Judge(const CompanySiteList& c, const Spec& spec) {
  if (c.cloud) {
    ForeignSiteList f;
    f.path = "облачный список " + c.value;
    f.reason = "cloud site list (not read)";
    f.checked = false;
    return f;
  }
  return examineForeignSiteList(c.path, portalHostsFor(spec));
}

}  // namespace

bool MachinePoliciesOK(const IEModePolicies& d, const Spec& spec) {
  // Only 1 opens sites in IE mode inside Edge; absent means not applied yet.
  if (!d.level || *d.level != 1 || d.values_above) return false;
  // A company's list serves when it sends the portal hosts to IE mode, whatever else it holds.
  // Not while Edge reads a list of ours before it.
  if (d.company) return !d.own_above && Judge(*d.company, spec).reason.empty();
  // Without a company's list, ours must be both set in a policy and healthy on disk.
  return d.own && siteListFileHealthy(*d.own, spec);
}

bool MachinePoliciesOK(const Spec& spec) {
  const auto views = readIEModePoliciesPerUser();
  // One user's view that fails is enough to make the whole answer false.
  return std::all_of(views.begin(), views.end(), [&](const IEModePolicies& p) { return MachinePoliciesOK(p, spec); });
}

// Tells what only the administrator can change from what the service can still put right. An
// absent level is no gap, since it means not applied yet, and neither is our list standing above a
// company's. The level is checked before the list, because a list is of no use while the level is
// wrong.
std::optional<ForeignSiteList> foreignSiteListGap(const IEModePolicies& d, const Spec& spec) {
  if (d.level && *d.level != 1) {
    ForeignSiteList f;
    f.reason = fmt::format("InternetExplorerIntegrationLevel={} set by a policy", *d.level);
    f.companyLevel = *d.level;
    return f;
  }
  if (!d.company) return std::nullopt;
  auto f = Judge(*d.company, spec);
  if (f.reason.empty()) return std::nullopt;
  if (f.missing.empty()) {
    // Not readable here: every portal host is what the administrator must check.
    for (const auto& h : portalHostsFor(spec)) {
      std::string host = h.substr(0, h.find('/'));
      // Two entries such as "portal/a" and "portal/b" give one host, named once in the advice.
      if (std::find(f.missing.begin(), f.missing.end(), host) == f.missing.end()) f.missing.push_back(host);
    }
  }
  return f;
}

std::optional<ForeignSiteList> foreignSiteListGap(const Spec& spec) {
  for (const auto& p : readIEModePoliciesPerUser()) {
    // The first gap found is returned, so gaps in later users' views are not part of the answer.
    if (auto gap = foreignSiteListGap(p, spec)) return gap;
  }
  return std::nullopt;
}

std::string foreignSiteListAdvice(const ForeignSiteList& gap) {
  // The level case comes first because such a gap carries no path and no hosts to name.
  if (gap.companyLevel) {
    return fmt::format(
        "политика организации выключает IE mode в Edge (InternetExplorerIntegrationLevel={}) — администратору нужно "
        "включить его",
        *gap.companyLevel);
  }
  if (!gap.checked) {
    return "политика организации задаёт свой список сайтов IE mode (" + gap.path +
           "), проверить его не удалось — в нём должны быть узлы: " + base::Join(gap.missing, ", ");
  }
  return "политика организации задаёт свой список сайтов IE mode (" + gap.path +
         ") — администратору нужно добавить в него узлы: " + base::Join(gap.missing, ", ");
}

std::string foreignSiteListAdviceFor(const std::string& resource_id) {
  auto spec = Get(resource_id);
  // An unknown id and a portal without a gap both give an empty text.
  if (!spec) return "";
  auto gap = foreignSiteListGap(*spec);
  return gap ? foreignSiteListAdvice(*gap) : std::string();
}

bool MachinePoliciesOKFor(const std::string& resource_id) {
  auto spec = Get(resource_id);
  return spec && MachinePoliciesOK(*spec);
}

// Polls until the policies verify or the time is up. The check after the loop catches a change
// that landed during the last sleep, and makes a zero timeout still test once.
bool WaitMachinePolicies(base::Duration timeout, const Spec& spec) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (MachinePoliciesOK(spec)) return true;
    std::this_thread::sleep_for(pollStep());
  }
  return MachinePoliciesOK(spec);
}

// Does the whole machine part in one pass: protocols, site list and policies, Schannel, then the
// signature demand, and verifies at the end for each view and live portal. The stamp folder must
// be secured before the request is read from it. A failed policy write returns before the apply
// stamp is cleared, so that request stays pending.
base::Status ServiceApplyMachinePolicies() {
  const auto live = LiveSpecs();
  if (live.empty()) return base::Fail("no live resource specs");
  if (!CanApplyMachinePolicies()) return base::Fail("service apply requires LocalSystem/elevated, have neither");
  // Users may only add files to the stamp folder; until that holds no stamp is trusted.
  if (auto st = secureStampDir(); !st) return base::FailWrap("stamp folder", st.error());
  const ServiceRequest req = readServiceRequest();
  if (req.secureProtocols != 0) {
    (void)setIESecureProtocols(req.secureProtocols);
    // Cleared only if the request was read from that stamp; the protocols value alone does not
    // prove that one was there.
    if (req.secureProtocolsStamp) clearPendingSecureProtocols();
  }
  const Spec& first = live.front();
  // The first live spec is used for writing, while the verification below covers all of them.
  auto list = writeSiteList(first);
  if (!list) return std::unexpected(list.error());
  if (auto st = applyMachinePolicies(toFileURL(*list), first); !st && !st.error().Is(kForeignSiteList)) return st;
  clearPendingApply();
  (void)EnsureSchannelClientProtocols();
  if (req.ssl3) (void)EnsureSchannelSSL3Client();
  clearPendingSchannel();
  (void)ServiceApplyRequireSignedOff();
  // Each signed-in user by their own policies: one user's company list is
  // no other's.
  for (const auto& pol : readIEModePoliciesPerUser()) {
    const std::string who = pol.who.empty() ? "" : " (" + pol.who + ")";
    for (const Spec& s : live) {
      if (MachinePoliciesOK(pol, s)) continue;
      if (auto gap = foreignSiteListGap(pol, s)) {
        // Only the administrator can mend it; the service has done its part.
        agentlog::Warn("foreign site list {} for {}{}: {}; left unchanged", gap->path, s.ID, who, gap->reason);
        continue;
      }
      // The apply stamp is already gone here, but the periodic call tries again, because it also
      // checks the policies themselves.
      return base::Fail("machine policy verify failed for " + s.ID + who + " after service apply");
    }
  }
  return base::Ok();
}

namespace {

constexpr base::Duration kBackoffFirst = 8s;
constexpr base::Duration kBackoffMax = 1h;

// State kept between the service's ticks, guarded by mu. next matters only while failures is above
// zero. stamps_seen is the newest request time already taken up, and outcome keeps a repeated
// result from being logged again.
struct Backoff {
  std::mutex mu;
  int failures = 0;
  base::MonoTime next{};
  std::string outcome;  // of the last attempt
  std::filesystem::file_time_type stamps_seen{};
};
Backoff& B() {
  // Created on first use and shared by the whole process.
  static Backoff b;
  return b;
}

// Doubles from 8 s per failure: 1 gives 8 s, 2 gives 16 s, 9 gives 2048 s, and 10 would give 4096
// s and is cut to 1 h. The loop stops at the maximum, so a large count cannot overflow the
// duration.
base::Duration DelayAfter(int failures) {
  if (failures <= 0) return base::Duration::zero();
  base::Duration d = kBackoffFirst;
  for (int i = 1; i < failures && d < kBackoffMax; ++i) d *= 2;
  return std::min(d, kBackoffMax);
}

// The newest modification time of the request stamps present.
std::optional<std::filesystem::file_time_type> NewestStamp() {
  std::optional<std::filesystem::file_time_type> newest;
  for (const char* name : {kStampPendingApply, kStampSecureProtocols, kStampSchannel, kStampRequireSignedOff}) {
    auto p = stampPath(name);
    if (!p) continue;
    std::error_code ec;
    auto t = std::filesystem::last_write_time(*p, ec);
    // A stamp that does not exist sets ec and is passed over; with none present the result is
    // empty.
    if (!ec && (!newest || t > *newest)) newest = t;
  }
  return newest;
}

}  // namespace

// The service's periodic entry. Work is due when a stamp exists or when a reading shows something
// the service can put right. Ok can also mean that nothing was attempted, for lack of rights or
// because the pause after a failure still runs.
base::Status ServiceApplyPendingIfNeeded() {
  if (!CanApplyMachinePolicies()) return base::Ok();
  const auto newest = NewestStamp();
  bool need = pendingApplyExists() || pendingSchannelExists() || pendingSecureProtocolsExists() ||
              pendingRequireSignedOffExists();
  if (!need) {
    // A company's list that lacks the hosts is not the service's to mend.
    // Read once for every portal: this runs on each of the service's ticks.
    for (const auto& pol : readIEModePoliciesPerUser()) {
      // A list of ours read before the company's goes whether theirs serves or not.
      need = need || pol.own_above || pol.values_above || pol.lists_above;
      // A portal that fails its check counts only if no company gap explains it; otherwise the
      // service would reapply on each tick without effect.
      for (const Spec& s : LiveSpecs()) need = need || (!MachinePoliciesOK(pol, s) && !foreignSiteListGap(pol, s));
    }
  }
  Backoff& b = B();
  {
    std::lock_guard lk(b.mu);
    if (!need) {
      if (b.failures > 0) agentlog::Info("machine policies: healthy again");
      // A healthy reading ends the series of failures, so the next problem is handled without a
      // pause. Clearing the outcome lets the same error text be logged again later.
      b.failures = 0;
      b.outcome.clear();
      return base::Ok();
    }
    // A stamp newer than the last one seen cuts the pause short, so a user's new request need not
    // wait up to an hour. A stamp left over from a failed attempt is not new and does not defeat
    // the pause.
    const bool new_request = newest && *newest > b.stamps_seen;
    if (b.failures > 0 && base::MonoNow() < b.next && !new_request) return base::Ok();
    if (newest) b.stamps_seen = *newest;
  }
  // Runs without the mutex, which is held only around the state before and after it.
  auto st = ServiceApplyMachinePolicies();
  std::lock_guard lk(b.mu);
  const std::string outcome = st ? "ok" : st.error().text();
  // Only a changed outcome is logged: a failure that repeats with the same text gives one line.
  if (outcome != b.outcome) {
    if (st) {
      agentlog::Info("machine policies applied");
    } else {
      agentlog::Warn("machine policies: {}", outcome);
    }
    b.outcome = outcome;
  }
  if (st) {
    b.failures = 0;
  } else {
    ++b.failures;
    // failures is raised first, so the first failure already waits 8 s.
    b.next = base::MonoNow() + std::chrono::duration_cast<base::MonoTime::duration>(DelayAfter(b.failures));
  }
  return st;
}

#ifdef ORVID_TEST_BUILD
namespace testing {
void ResetServiceBackoff() {
  Backoff& b = B();
  std::lock_guard lk(b.mu);
  b.failures = 0;
  b.next = {};
  b.outcome.clear();
  // Without this, stamps written by a later test could look already seen and would not cut a pause
  // short.
  b.stamps_seen = {};
}
base::Duration ServiceBackoffDelay() {
  Backoff& b = B();
  std::lock_guard lk(b.mu);
  // The full pause for the current count, not the time left: 32 s after three failures, zero after
  // none.
  return DelayAfter(b.failures);
}
}  // namespace testing
#endif

}  // namespace orvid::resources
