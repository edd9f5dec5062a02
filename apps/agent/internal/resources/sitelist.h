// The Internet Explorer mode site list that the agent writes for the portal
// hosts, the Edge and Internet Explorer policies that point at it, and the
// host and file-URL conversions both need.
//
// A site list that the agent did not write (an organisation's list named by
// a policy) is never rewritten and its policy value is never replaced: the
// agent reports it instead, so an administrator can add the portal hosts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/resources/catalog.h"
#include "internal/sys/registry.h"

namespace orvid::resources {

// Error kind of a policy that names a site list of other origin.
inline constexpr std::string_view kForeignSiteList = "foreign_site_list";

inline constexpr const char kEdgePolicyKey[] = "Software\\Policies\\Microsoft\\Edge";
inline constexpr const char kIEEnterpriseModeKey[] = "Software\\Policies\\Microsoft\\Internet Explorer\\Main\\EnterpriseMode";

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
  std::string path;    // as the policy names it (after fileURLToPath)
  std::string reason;  // why it does not serve the portals; empty when it does
  std::vector<std::string> missing;  // portal hosts it does not name
  // False when the list could not be read here (on a web server or another
  // computer, or closed to us): Edge may still read it and find the hosts.
  bool checked = true;
};
// The lists of other origin that the HKLM and HKCU policies name, with a
// reason when one lacks a portal host or cannot be read. Only reads; network
// addresses are listed but not read.
std::vector<ForeignSiteList> foreignSiteLists(const Spec& spec);
// One such list judged against hosts.
ForeignSiteList examineForeignSiteList(const std::string& path, const std::vector<std::string>& hosts);
// The host parts of hosts that text does not contain (ignoring case).
std::vector<std::string> siteListMissingHosts(std::string_view text, const std::vector<std::string>& hosts);
// Reports (to the agent log) the foreign lists that do not serve the portals;
// writes nothing. Returns the first problem found, or nothing.
[[nodiscard]] base::Status healForeignSiteLists(const Spec& spec);

}  // namespace orvid::resources
