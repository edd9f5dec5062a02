// The Internet Explorer mode site list that the agent writes for the portal
// hosts, the Edge and Internet Explorer policies that point at it, and the
// host and file-URL conversions both need.
//
// A site list that the agent did not write (an organisation's list named by
// a policy of the machine or of a user, Edge's or Internet Explorer's, or a
// cloud site list) is never rewritten, and while one is set the agent names
// no list of its own in any policy: Edge takes machine policy over user
// policy and its own value over Internet Explorer's, so ours would win over
// the company's. The agent reports it instead, so an administrator can add
// the portal hosts. Other Edge values a company set are left as they are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/resources/catalog.h"
#include "internal/resources/sitelist_xml.h"
#include "internal/sys/registry.h"

namespace orvid::resources {

// Error kind of a policy that names a site list of other origin.
inline constexpr std::string_view kForeignSiteList = "foreign_site_list";

inline constexpr const char kEdgePolicyKey[] = "Software\\Policies\\Microsoft\\Edge";
inline constexpr const char kIEEnterpriseModeKey[] = "Software\\Policies\\Microsoft\\Internet Explorer\\Main\\EnterpriseMode";
inline constexpr const char kEdgeCloudSiteList[] = "InternetExplorerIntegrationCloudSiteList";
// A site list larger than this is not read (Edge's own lists are far smaller).
inline constexpr std::uintmax_t kSiteListCap = 8u << 20;

// A place policies live in: the machine's, the current user's, and in the
// service (LocalSystem, whose own HKCU is nobody's) every signed-in user's
// hive under HKEY_USERS. Machine first.
struct PolicyRoot {
  sys::registry::Hive hive;
  std::string prefix;  // "" or "S-1-5-21-…\\" under HKEY_USERS
  std::string label;   // "HKLM", "HKCU", "HKU\\S-1-5-21-…"
  bool machine = false;
  sys::registry::Key key(std::string_view path) const { return {hive, prefix + std::string(path)}; }
};
std::vector<PolicyRoot> policyRoots();
// The roots one user's Edge reads: the machine's and the current user's, or
// in the service, for each signed-in user, the machine's and that user's
// hive. Every root when no user's hive is loaded.
std::vector<std::vector<PolicyRoot>> policyRootsPerUser(const std::vector<PolicyRoot>& roots);

// A company's site list named by a policy.
struct CompanySiteList {
  std::string where;  // e.g. "HKCU Edge InternetExplorerIntegrationSiteList"
  std::string value;  // as the policy gives it
  std::string path;   // the file (fileURLToPath); empty for a cloud list
  bool cloud = false;
};
// Every company list the policies under roots name, in the order Edge
// decides by: cloud lists, then Edge's site-list values, then Internet
// Explorer's Enterprise Mode values, each machine before user. The agent's
// own lists are left out. A caller that reads more than this takes roots once.
// ours_first, when given, says whether the list Edge reads first is one of
// ours (left from before a company's was set).
std::vector<CompanySiteList> companySiteLists(const std::vector<PolicyRoot>& roots = policyRoots(),
                                              bool* ours_first = nullptr);
// The DWORD Edge policies the agent writes, with its values, in the order
// written; the IE-mode level first.
struct EdgeDWord {
  const char* name;
  std::uint32_t value;
};
inline constexpr EdgeDWord kOurEdgeDWords[] = {
    {"InternetExplorerIntegrationLevel", 1},
    {"InternetExplorerIntegrationReloadInIEModeAllowed", 1},
    {"InternetExplorerIntegrationTestingAllowed", 1},
    {"InternetExplorerIntegrationSiteListRefreshInterval", 30},
    {"BackgroundModeEnabled", 0},
    {"StartupBoostEnabled", 0},
};
// Whether the root's Edge DWORD policy name holds the value the agent
// recorded writing there.
bool edgeDWordIsOurs(const PolicyRoot& r, std::string_view name);
// The company's value of an Edge DWORD policy in a user root while a machine
// root holds ours above it (Edge reads ours then): a user's hive loaded after
// the service wrote. A machine value equal to ours counts as ours only when
// the agent recorded writing it.
std::optional<std::uint32_t> companyEdgeDWordBelowOurs(const std::vector<PolicyRoot>& roots, std::string_view name,
                                                       std::uint32_t ours);
// Whether a machine root's list policy name holds ours only (or nothing)
// while a user root holds a company's entries: Edge would read the machine's
// whole and never the company's.
// Whether the list policy name that Edge reads (the first root whose list
// holds entries) lacks one of ours, or no root holds one.
bool listPolicyLacksOurs(const std::vector<PolicyRoot>& roots, std::string_view name,
                         const std::vector<std::string>& ours);
bool ourListPolicyAboveCompanys(const std::vector<PolicyRoot>& roots, std::string_view name,
                                const std::vector<std::string>& ours);
// The first of roots that holds the DWORD Edge policy, with its value.
std::optional<std::pair<PolicyRoot, std::uint32_t>> effectiveEdgeDWord(const std::vector<PolicyRoot>& roots,
                                                                       std::string_view name);

// "scheme-less host[/path]" entries: host lower case, path as given,
// duplicates (ignoring case) dropped, order of first appearance kept.
std::vector<std::string> normalizeSiteHosts(const std::vector<std::string>& list);
// The entry without a leading "https://" or "http://" (any case).
std::string stripURLProtocol(std::string_view s);
// & < > " as entities, in one pass.
std::string xmlEsc(std::string_view text);

// The site-list hosts of eschf, fszn and mns, normalised.
std::vector<std::string> AllLiveSiteHosts();

std::string buildSiteListXML(const std::vector<std::string>& hosts);
// <ProgramData>\Orvid\edge-iemode (the roaming folder when ProgramData is
// blank); created.
[[nodiscard]] base::Result<std::filesystem::path> siteListDir();
[[nodiscard]] base::Result<std::filesystem::path> siteListPath();
// Writes the agent's list (through a temporary file and a rename) and
// returns its path.
[[nodiscard]] base::Result<std::filesystem::path> writeSiteList(const Spec& spec);
// The same document at <roaming>\Orvid\edge-iemode\sites.xml.
[[nodiscard]] base::Result<std::filesystem::path> writeSiteListUserFallback(const Spec& spec);
// The hosts a list written for spec holds.
std::vector<std::string> siteListHostsFor(const Spec& spec);

// "file:///C:/a/b.xml" for C:\a\b.xml.
std::string toFileURL(const std::filesystem::path& path);
// Inverse of toFileURL; "file://host/share/x" gives "\\host\share\x"; a plain
// path and an http(s) address come back unchanged.
std::string fileURLToPath(std::string_view value);
// A UNC path or an address of another computer: never read or written.
bool isNetworkPath(std::string_view path);
// The path text of a policy as this platform's file path (identity on Windows).
std::filesystem::path policyPathToFS(std::string_view path);
// One of the agent's own lists (a folder Orvid\edge-iemode in the path).
bool isAgentSiteList(std::string_view path);

// The Edge policy values under root. A site-list policy that already names
// another origin's list is left as it is and gives an error of kind
// kForeignSiteList after the other values are written.
[[nodiscard]] base::Status applyEdgeIEModePolicies(sys::registry::Hive root, const std::string& url);
// The portal hosts as Edge URL patterns, and their addition to root's
// PopupsAllowedForUrls list (entries already there are kept).
std::vector<std::string> portalPopupPatterns();
[[nodiscard]] base::Status allowPortalPopups(sys::registry::Hive root);
// Removes DefaultPopupsSetting = 1 under root when root's site-list policy
// already names the agent's own list: earlier agents wrote both.
void dropOurDefaultPopups(sys::registry::Hive root);
// Internet Explorer's EnterpriseMode SiteList, with the same rule.
[[nodiscard]] base::Status applyIEEnterpriseMode(sys::registry::Hive root, const std::string& url);

struct ForeignSiteList {
  std::string path;    // as the policy names it (after fileURLToPath); a cloud list's id
  std::string reason;  // why it does not serve the portals; empty when it does
  std::vector<std::string> missing;  // portal hosts it does not name
  // False when the list could not be read here (on a web server or another
  // computer, or closed to us): Edge may still read it and find the hosts.
  bool checked = true;
  // Set when a company's InternetExplorerIntegrationLevel turns IE mode off
  // (anything but 1): no site list helps then.
  std::optional<std::uint32_t> companyLevel;
};
// The company lists (companySiteLists), each with a reason when it lacks a
// portal host or cannot be read. Only reads; network addresses and cloud
// lists are listed but not read.
std::vector<ForeignSiteList> foreignSiteLists(const Spec& spec);
// The IE-mode entries of a list file, read through kSiteListCap and kept
// while the file's size and time stay the same (the service judges the
// lists on every tick).
[[nodiscard]] base::Result<std::vector<ieModeEntry>> readSiteListEntries(const std::filesystem::path& path);
// One such list judged against hosts.
ForeignSiteList examineForeignSiteList(const std::string& path, const std::vector<std::string>& hosts);
// The host parts of hosts that the list text does not send to Internet
// Explorer mode (every one of them when the text is no site list).
std::vector<std::string> siteListMissingHosts(std::string_view text, const std::vector<std::string>& hosts);
// Reports (to the agent log) the foreign lists that do not serve the portals;
// writes nothing. Returns the first problem found, or nothing.
[[nodiscard]] base::Status healForeignSiteLists(const Spec& spec);

}  // namespace orvid::resources
