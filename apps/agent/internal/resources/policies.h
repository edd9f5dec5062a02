// Internet Explorer mode for a resource: the user side writes the site list
// and the current user's policies, the machine policies too when it may, and
// otherwise asks the LocalSystem service through pending.apply. The service
// side carries the requests out, checked against the catalogue.
#pragma once

#include <cstdint>
#include <string>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/resources/catalog.h"
#include "internal/resources/sitelist.h"
#include "internal/sys/registry.h"

namespace orvid::resources {

// LocalSystem or an elevated token.
bool CanApplyMachinePolicies();

[[nodiscard]] base::Status EnsureIEModePrepDetailed(const Spec& spec);
[[nodiscard]] base::Status EnsureIEModePrep(const Spec& spec);
// The HKLM half.
[[nodiscard]] base::Status applyMachinePolicies(const std::string& url, const Spec& spec);

// What decides IE mode in Edge for every portal: a company's Level that
// turns it off, else the first company list in Edge's order, else the
// agent's own list named by an Edge policy (machine first). One read serves
// every resource judged against it.
struct IEModePolicies {
  std::optional<std::uint32_t> level;      // effective InternetExplorerIntegrationLevel
  std::optional<CompanySiteList> company;  // the company's list Edge reads
  std::optional<std::string> own;          // else the agent's list's path
  // Whether a list of ours, left from before the company's was set (a user's
  // policy appears only once its hive is loaded), is what Edge reads first.
  bool own_above = false;
  // Whether a DWORD value of ours in the machine's policies stands above a
  // company's in a user's (level then holds the company's level).
  bool values_above = false;
  // Whether the machine's list policies hold ours only above a company's
  // list in a user's: the service moves ours beside theirs.
  bool lists_above = false;
  // Whether a list policy Edge reads (the highest root that holds entries)
  // lacks entries of ours: a Group Policy refresh rewrote the company's list
  // with its own entries only.
  bool lists_missing = false;
  std::string who;  // the user root judged ("HKU\\S-1-5-21-…"), in the service
};
// One user's view: roots as policyRootsPerUser gives them.
IEModePolicies readIEModePolicies(const std::vector<PolicyRoot>& roots);
// Over every root (in a user's process that user's view).
IEModePolicies readIEModePolicies();
// Each signed-in user's view in the service: users differ in their company
// lists and values.
std::vector<IEModePolicies> readIEModePoliciesPerUser();

bool MachinePoliciesOK(const IEModePolicies& policies, const Spec& spec);
// For every user's view.
bool MachinePoliciesOK(const Spec& spec);
// MachinePoliciesOK for a resource id; false for an unknown one.
bool MachinePoliciesOKFor(const std::string& resource_id);
// The site-list value of a root's Edge policy when IE mode is on there.
std::optional<std::string> readPolicySiteList(sys::registry::Hive root);
// The normalised SiteListHosts of spec (all live hosts when it has none).
std::vector<std::string> portalHostsFor(const Spec& spec);
// The company's site list that decides IE mode when it does not serve spec's
// portals, or could not be read (missing holds the hosts it must name);
// nothing for the agent's own list.
std::optional<ForeignSiteList> foreignSiteListGap(const IEModePolicies& policies, const Spec& spec);
// The first user's view with a gap.
std::optional<ForeignSiteList> foreignSiteListGap(const Spec& spec);
// What the administrator must do, for the user.
std::string foreignSiteListAdvice(const ForeignSiteList& gap);
// The same for a resource id; empty when there is no such gap.
std::string foreignSiteListAdviceFor(const std::string& resource_id);
bool siteListFileHealthy(const std::string& path, const Spec& spec);
bool WaitMachinePolicies(base::Duration timeout, const Spec& spec);

// Service side. ServiceApplyMachinePolicies runs every time it is called;
// ServiceApplyPendingIfNeeded runs it only when a stamp asks or a live
// resource's policies are unhealthy, and after failures waits longer each
// time (8 s doubling up to an hour) unless a new stamp arrives. Outcomes are
// logged when they change.
[[nodiscard]] base::Status ServiceApplyMachinePolicies();
[[nodiscard]] base::Status ServiceApplyPendingIfNeeded();

#ifdef ORVID_TEST_BUILD
namespace testing {
// Forgets the service poll's back-off.
void ResetServiceBackoff();
// The delay before the next attempt after the current failures (0 when none).
base::Duration ServiceBackoffDelay();
}  // namespace testing
#endif

}  // namespace orvid::resources
