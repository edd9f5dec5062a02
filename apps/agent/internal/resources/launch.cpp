/*
 * Opens a resource's portal through a chain of gates, where the first failure returns at once with
 * a message for the user. Launch resolves the id in the catalogue, checks Edge, IE mode, the site
 * list or machine policies and the workplace profile, then the needs of single portals, and last
 * starts Edge on the resource's profile directory. Failures go through Fail, which leaves opened
 * false and status empty. The only state kept here is the length of the policy wait, behind its
 * own mutex.
 */
#include "internal/resources/launch.h"

#include <mutex>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/resources/catalog.h"
#include "internal/resources/edge.h"
#include "internal/resources/facts.h"
#include "internal/resources/logs.h"
#include "internal/resources/netcrypto.h"
#include "internal/resources/policies.h"
#include "internal/resources/protocols.h"
#include "internal/resources/sos.h"
#include "internal/resources/stamps.h"
#include "orvid_build_config.h"

namespace orvid::resources {

using namespace std::chrono_literals;

namespace {

std::mutex waitMu;
std::optional<base::Duration> policyWait;

// The value is copied out under the lock, so the long wait that uses it runs without holding
// waitMu.
base::Duration PolicyWait() {
  std::lock_guard lk(waitMu);
  return policyWait.value_or(12s);
}

// Takes the outcome by value, so the id set so far travels with the error.
LaunchOutcome Fail(LaunchOutcome o, base::Error e, std::string help = {}) {
  o.err = std::move(e);
  o.help = std::move(help);
  return o;
}

}  // namespace

std::string edgeDownloadURL() { return build::kEdgeDownloadURL; }
std::string taxEdgeInstructionsURL() { return "http://" + hosts::TaxDocs() + "/docs/lk/EDGE.pdf"; }
std::string ccSoftwareURL() { return std::string(build::kCCScheme) + "://" + hosts::CCSite() + "/pki/info/software/"; }

LaunchOutcome Launch(const std::string& idIn) {
  LaunchOutcome out;
  out.id = idIn;
  // The lookup ignores case and outer blanks: " ESCHF " is looked up as "eschf", while out.id
  // keeps the text as passed.
  const std::string norm = base::ToLower(base::TrimSpace(idIn));
  auto found = Get(norm);
  // A stub and an unknown id both land here; the scan tells them apart, so that a stub gets its
  // "soon" message under its catalogue id.
  if (!found || found->Stub) {
    for (const auto& s : Catalog()) {
      if (s.ID == norm && s.Stub) {
        out.id = s.ID;
        return Fail(out, base::Error(s.Title + ": ресурс скоро будет доступен"));
      }
    }
    return Fail(out, base::Error("неизвестный ресурс: " + idIn));
  }
  const Spec spec = *found;
  const std::string& T = spec.Title;
  const std::string& id = spec.ID;
  auto log = [&](const std::string& line) { ResourceLogLine(id, line); };

  // Empties the log, so it holds this launch alone. The returns above come first and leave the
  // logs untouched.
  BeginResourceLog(id);
  ResourceLogf(id, "Launch start url={} (без remote-debugging — IE mode)", spec.URL);

  auto edge = FindEdge();
  if (!edge) {
    ResourceLogf(id, "ERROR edge: {}", edge.error().text());
    return Fail(out, base::Error(T + ": Microsoft Edge не найден — установите Edge"), edgeDownloadURL());
  }
  // A zero on either side switches the check off. With a minimum of 100, major 99 stops here while
  // major 0 goes on.
  if (spec.MinEdgeMajor > 0 && edge->major > 0 && edge->major < spec.MinEdgeMajor) {
    ResourceLogf(id, "ERROR edge major={} need={}", edge->major, spec.MinEdgeMajor);
    return Fail(out, base::Error(fmt::format("{}: нужен Microsoft Edge ≥{} (сейчас {})", T, spec.MinEdgeMajor, edge->major)),
                edgeDownloadURL());
  }
  if (auto st = EnsureIEModePrepDetailed(spec); !st) {
    ResourceLogf(id, "ERROR IE mode: {}", st.error().text());
    return Fail(out, base::Error::Wrap(T + ": подготовка IE mode", st.error()));
  }
  // One reading serves both questions below, so they judge the same state. It follows the IE mode
  // preparation in order to see whatever that step wrote.
  const auto policies = readIEModePolicies();
  if (auto gap = foreignSiteListGap(policies, spec)) {
    if (gap->checked) {
      // The company's list decides and lacks the portal: no service can mend that.
      ResourceLogf(id, "ERROR foreign site list {}: {}", gap->path, gap->reason);
      return Fail(out, base::Error(T + ": " + foreignSiteListAdvice(*gap)));
    }
    // Edge may read what we cannot; the service cannot change it either, so
    // waiting for the policies would only delay the portal.
    ResourceLogf(id, "WARN foreign site list {} not checked ({}); it must name {}", gap->path, gap->reason,
                 base::Join(gap->missing, ", "));
  } else if (!MachinePoliciesOK(policies, spec)) {
    (void)queuePendingApply(spec);
    // Blocks the caller for up to PolicyWait(). The result of queueing is ignored because this
    // wait decides whether the policies arrived.
    if (!WaitMachinePolicies(PolicyWait(), spec)) {
      ResourceLogf(id, "ERROR machine policies timeout");
      return Fail(out, base::Error(T + ": политики Edge (HKLM) ещё не применены службой OrvidAgent — проверьте что служба запущена"));
    }
  }
  if (auto st = ApplyWorkplaceProfile(spec); !st) {
    ResourceLogf(id, "ERROR workplace: {}", st.error().text());
    // Dumped on failure too, so the log shows the protocol state that the failed step left behind.
    dumpLaunchSecureProtocols(spec, log);
    if (id == "mns") DumpMNSLaunchDiagnostics("workplace_fail", st.error(), log);
    return Fail(out, base::Error::Wrap(T + ": преднастройка браузера", st.error()));
  }
  dumpLaunchSecureProtocols(spec, log);
  if (id == "mns") {
    if (auto st = CheckMNSNetworkCrypto(); !st) {
      DumpMNSLaunchDiagnostics("crypto_gate", st.error(), log);
      return Fail(out, base::Error::Wrap(T, st.error()), taxEdgeInstructionsURL());
    }
    DumpMNSLaunchDiagnostics("pre_launch", std::nullopt, log);
  }
  // Starts the list check before the Avest gate, so even a launch that ends there has begun it.
  // Launch does not look at any result.
  if (id == "fszn" || id == "eschf") SOSBackgroundCheck(true, nullptr);
  if (spec.RequireAvest) {
    const AvestInfo a = DetectAvestCached();
    ResourceLogf(id, "avest ok={} plugin={} pcm={} detail={}", a.OK, a.HasPlugin, a.HasPCM, a.Detail);
    // The detector's own address wins; an empty one falls back to the general software page, so
    // help is never empty here.
    if (!a.OK) {
      ResourceLogf(id, "ERROR avest missing");
      return Fail(out, base::Error(T + ": не найден Авест (AvCSP/плагин) — установите криптоПО с " + hosts::CCSite()),
                  a.CTAURL.empty() ? ccSoftwareURL() : a.CTAURL);
    }
  }
  auto dir = ProfileDir(spec.ProfileName);
  if (!dir) {
    ResourceLogf(id, "ERROR profile: {}", dir.error().text());
    // Passed on unwrapped, so unlike the steps around it this message carries no resource title.
    return Fail(out, dir.error());
  }
  if (auto st = LaunchEdgeProfile(edge->path, base::PathU8(*dir), spec.URL, "Orvid " + T, log); !st) {
    ResourceLogf(id, "ERROR launch edge: {}", st.error().text());
    return Fail(out, base::Error::Wrap(T + ": запуск Edge", st.error()));
  }
  ResourceLogf(id, "opened OK (window verified)");
  out.opened = true;
  out.status = "ok";
  return out;
}

#ifdef ORVID_TEST_BUILD
namespace testing {
// A wait already running keeps its length, since Launch reads the value once when the wait begins.
void SetLaunchPolicyWait(std::optional<base::Duration> d) {
  std::lock_guard lk(waitMu);
  policyWait = d;
}
}  // namespace testing
#endif

}  // namespace orvid::resources
