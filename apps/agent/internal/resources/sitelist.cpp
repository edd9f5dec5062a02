#include "internal/resources/sitelist.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "internal/agentlog/agentlog.h"
#include "internal/base/clock.h"
#include "internal/base/rfc3339.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/elevate/elevate.h"
#include "internal/resources/settings.h"
#include "internal/resources/stamps.h"
#include "internal/sys/env.h"
#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"

namespace orvid::resources {

namespace reg = sys::registry;

std::string stripURLProtocol(std::string_view s) {
  if (base::StartsWithFold(s, "https://")) return std::string(s.substr(8));
  if (base::StartsWithFold(s, "http://")) return std::string(s.substr(7));
  return std::string(s);
}

std::vector<std::string> normalizeSiteHosts(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : list) {
    std::string e = stripURLProtocol(base::TrimSpace(raw));
    if (!e.empty() && e.back() == '/') e.pop_back();
    if (e.empty()) continue;
    size_t slash = e.find('/');
    std::string host = base::ToLower(e.substr(0, slash));
    if (slash != std::string::npos) host += e.substr(slash);
    if (!seen.insert(base::ToLower(host)).second) continue;
    out.push_back(std::move(host));
  }
  return out;
}

std::string xmlEsc(std::string_view text) { return base::XMLEscape(text); }

std::vector<std::string> AllLiveSiteHosts() {
  std::vector<std::string> all;
  for (const Spec& s : LiveSpecs()) all.insert(all.end(), s.SiteListHosts.begin(), s.SiteListHosts.end());
  return normalizeSiteHosts(all);
}

std::vector<std::string> siteListHostsFor(const Spec& spec) {
  auto hosts = AllLiveSiteHosts();
  if (hosts.empty()) hosts = normalizeSiteHosts(spec.SiteListHosts);
  return hosts;
}

std::string buildSiteListXML(const std::vector<std::string>& hosts) {
  const auto now = base::Now();
  const auto unix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += fmt::format("<site-list version=\"{}\">\n", unix);
  x += "  <created-by>\n    <tool>OrvidAgent</tool>\n    <version>1</version>\n";
  x += "    <date-created>" + base::FormatUTC(now) + "</date-created>\n  </created-by>\n";
  for (const auto& h : hosts) {
    // Edge's v.2 schema reads allow-redirect on open-in, not on site.
    x += "  <site url=\"" + xmlEsc(h) + "\">\n";
    x += "    <compat-mode>Default</compat-mode>\n    <open-in allow-redirect=\"true\">IE11</open-in>\n  </site>\n";
  }
  x += "</site-list>\n";
  return x;
}

namespace {

base::Result<std::filesystem::path> RoamingListDir() {
  auto roaming = sys::KnownFolderPath(sys::KnownFolder::RoamingAppData);
  if (!roaming) return std::unexpected(roaming.error());
  return *roaming / "Orvid" / "edge-iemode";
}

base::Result<std::filesystem::path> WriteListAt(base::Result<std::filesystem::path> dir, const Spec& spec) {
  if (!dir) return std::unexpected(dir.error());
  auto hosts = siteListHostsFor(spec);
  if (hosts.empty()) return base::Fail("empty site list hosts");
  if (auto st = sys::CreateDirs(*dir, 0755); !st) return std::unexpected(st.error());
  auto path = *dir / "sites.xml";
  if (auto st = sys::WriteFileAtomic(path, buildSiteListXML(hosts), 0644); !st) return std::unexpected(st.error());
  return path;
}

}  // namespace

namespace {

bool MachineWideList() {
  auto pd = sys::GetEnv("ProgramData");
  return pd && !base::TrimSpace(*pd).empty();
}

}  // namespace

base::Result<std::filesystem::path> siteListDir() {
  if (MachineWideList()) return machineSubfolder(kMachineStampFolder);
  auto dir = RoamingListDir();
  if (!dir) return dir;
  if (auto st = sys::CreateDirs(*dir, 0755); !st) return std::unexpected(st.error());
  return dir;
}

base::Result<std::filesystem::path> siteListPath() {
  auto dir = siteListDir();
  if (!dir) return dir;
  return *dir / "sites.xml";
}

base::Result<std::filesystem::path> writeSiteList(const Spec& spec) {
  if (MachineWideList() && !elevate::CanWriteHKLM()) {
    // The machine-wide list is the service's file: a standard user cannot
    // replace it, and need not while it serves the portals.
    auto dir = siteListDir();
    if (!dir) return dir;
    auto path = *dir / "sites.xml";
    auto hosts = siteListHostsFor(spec);
    if (hosts.empty()) return base::Fail("empty site list hosts");
    auto text = sys::ReadFile(path);
    if (text && !text->empty() && siteListMissingHosts(*text, hosts).empty()) return path;
    return base::Fail("the machine-wide site list is written by the OrvidAgent service");
  }
  return WriteListAt(siteListDir(), spec);
}

base::Result<std::filesystem::path> writeSiteListUserFallback(const Spec& spec) {
  return WriteListAt(RoamingListDir(), spec);
}

std::string toFileURL(const std::filesystem::path& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  std::string p = base::PathU8(ec ? path : abs);
  p = base::ReplaceAll(p, "\\", "/");
  // POSIX stand-in paths begin with "/" already.
  if (!p.empty() && p.front() == '/') p.erase(p.begin());
  return "file:///" + p;
}

std::string fileURLToPath(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  // A list on a web server is an address, not a path.
  if (base::StartsWithFold(v, "http://") || base::StartsWithFold(v, "https://")) return std::string(v);
  bool host_form = false;
  if (v.starts_with("file:////")) {
    // file:////host/share/x, the other spelling of a share.
    v.remove_prefix(9);
    host_form = !v.empty();
  } else if (v.starts_with("file:///")) {
    v.remove_prefix(8);
  } else if (v.starts_with("file://")) {
    // file://host/share/x names a share on another computer.
    v.remove_prefix(7);
    host_form = !v.empty();
  }
  std::string p = base::ReplaceAll(v, "/", "\\");
  if (host_form) {
    while (!p.empty() && p.front() == '\\') p.erase(p.begin());
    return "\\\\" + p;
  }
  if (p.size() > 1 && p[0] == '\\' && p[1] != '\\') p.erase(p.begin());
  return p;
}

bool isNetworkPath(std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  if (p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/')) return true;
  return base::StartsWithFold(p, "http://") || base::StartsWithFold(p, "https://");
}

std::filesystem::path policyPathToFS(std::string_view path) {
#ifdef _WIN32
  return base::U8Path(path);
#else
  std::string p = base::ReplaceAll(path, "\\", "/");
  if (!p.empty() && p.front() != '/') p.insert(p.begin(), '/');
  return base::U8Path(p);
#endif
}

bool isAgentSiteList(std::string_view path) {
  std::string p = base::ReplaceAll(base::ToLower(path), "/", "\\");
  return base::Contains(p, "\\orvid\\edge-iemode\\");
}

namespace {

// A site-list value under root that names a list other than the agent's.
std::optional<std::string> ForeignValue(const reg::Key& key, std::string_view name) {
  auto cur = reg::GetString(key, name);
  if (!cur) return std::nullopt;
  std::string path = fileURLToPath(*cur);
  if (path.empty() || isAgentSiteList(path)) return std::nullopt;
  return std::string(base::TrimSpace(*cur));
}

base::Status ForeignError(std::string_view where, const std::string& value) {
  return base::FailKind(std::string(kForeignSiteList),
                        fmt::format("foreign site list: {} names {} (left unchanged)", where, value));
}

}  // namespace

void dropOurDefaultPopups(reg::Hive root) {
  const reg::Key key{root, kEdgePolicyKey};
  auto popups = reg::GetDWord(key, "DefaultPopupsSetting");
  if (!popups || *popups != 1) return;
  // Earlier agents wrote 1 beside their own site list; with a company's
  // list the setting is the company's.
  auto list = reg::GetString(key, "InternetExplorerIntegrationSiteList");
  if (!list || !isAgentSiteList(fileURLToPath(*list))) return;
  if (auto st = reg::DeleteValue(key, "DefaultPopupsSetting"); !st) {
    agentlog::Warn("Edge policy DefaultPopupsSetting left by an earlier agent: {}", st.error().text());
  }
}

base::Status applyEdgeIEModePolicies(reg::Hive root, const std::string& url) {
  const reg::Key key{root, kEdgePolicyKey};
  if (auto st = reg::CreateKey(key); !st) return base::FailWrap("edge policy key", st.error());
  // Judged by the list named before this write: only then is it a sign of us.
  dropOurDefaultPopups(root);
  if (auto st = reg::SetDWord(key, "InternetExplorerIntegrationLevel", 1); !st) return st;
  const auto foreign = ForeignValue(key, "InternetExplorerIntegrationSiteList");
  if (!foreign) {
    if (auto st = reg::SetString(key, "InternetExplorerIntegrationSiteList", url); !st) return st;
  }
  (void)reg::SetDWord(key, "InternetExplorerIntegrationReloadInIEModeAllowed", 1);
  (void)reg::SetDWord(key, "InternetExplorerIntegrationTestingAllowed", 1);
  (void)reg::SetDWord(key, "InternetExplorerIntegrationSiteListRefreshInterval", 30);
  // Pop-ups for the portals only; DefaultPopupsSetting would open them for
  // every site.
  (void)allowPortalPopups(root);
  (void)reg::SetDWord(key, "BackgroundModeEnabled", 0);
  (void)reg::SetDWord(key, "StartupBoostEnabled", 0);
  // Edge reads list policies as a sub-key of numbered string values.
  const reg::Key list{root, std::string(kEdgePolicyKey) + "\\InsecurePrivateNetworkRequestsAllowedForUrls"};
  const auto patterns = settings::PrivateNetworkURLPatterns();
  for (size_t i = 0; i < patterns.size(); ++i) (void)reg::SetString(list, std::to_string(i + 1), patterns[i]);
  if (foreign) return ForeignError("Edge policy", *foreign);
  return base::Ok();
}

std::vector<std::string> portalPopupPatterns() {
  std::vector<std::string> out;
  for (const auto& h : AllLiveSiteHosts()) {
    std::string host = h.substr(0, h.find('/'));
    if (!host.empty() && std::find(out.begin(), out.end(), host) == out.end()) out.push_back(host);
  }
  return out;
}

base::Status allowPortalPopups(reg::Hive root) {
  const reg::Key list{root, std::string(kEdgePolicyKey) + "\\PopupsAllowedForUrls"};
  // The list may hold an administrator's entries: add ours after them.
  std::vector<std::string> have;
  int last = 0;
  if (auto names = reg::ListValueNames(list)) {
    for (const auto& n : *names) {
      int i = 0;
      auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), i);
      if (ec == std::errc() && p == n.data() + n.size()) last = std::max(last, i);
      if (auto v = reg::GetString(list, n)) have.push_back(base::ToLower(base::TrimSpace(*v)));
    }
  }
  base::Status st = base::Ok();
  for (const auto& pat : portalPopupPatterns()) {
    if (std::find(have.begin(), have.end(), pat) != have.end()) continue;
    if (auto w = reg::SetString(list, std::to_string(++last), pat); !w) st = w;
  }
  return st;
}

base::Status applyIEEnterpriseMode(reg::Hive root, const std::string& url) {
  const reg::Key key{root, kIEEnterpriseModeKey};
  if (auto st = reg::CreateKey(key); !st) return st;
  if (auto foreign = ForeignValue(key, "SiteList")) return ForeignError("IE EnterpriseMode", *foreign);
  return reg::SetString(key, "SiteList", url);
}

std::vector<ForeignSiteList> foreignSiteLists(const Spec& spec) {
  std::vector<std::string> paths;
  for (reg::Hive root : {reg::Hive::LocalMachine, reg::Hive::CurrentUser}) {
    for (auto [key, name] : {std::pair{kEdgePolicyKey, "InternetExplorerIntegrationSiteList"},
                             std::pair{kIEEnterpriseModeKey, "SiteList"}}) {
      auto v = reg::GetString(reg::Key{root, key}, name);
      if (!v) continue;
      std::string p = fileURLToPath(*v);
      if (p.empty() || isAgentSiteList(p)) continue;
      bool dup = false;
      for (const auto& q : paths) dup = dup || base::EqualFold(q, p);
      if (!dup) paths.push_back(p);
    }
  }
  const auto hosts = siteListHostsFor(spec);
  std::vector<ForeignSiteList> out;
  for (const auto& p : paths) out.push_back(examineForeignSiteList(p, hosts));
  return out;
}

std::vector<std::string> siteListMissingHosts(std::string_view text, const std::vector<std::string>& hosts) {
  const std::string lower = base::ToLower(text);
  std::vector<std::string> missing;
  for (const auto& h : hosts) {
    std::string host = base::ToLower(h.substr(0, h.find('/')));
    if (host.empty() || base::Contains(lower, host)) continue;
    if (std::find(missing.begin(), missing.end(), host) == missing.end()) missing.push_back(host);
  }
  return missing;
}

ForeignSiteList examineForeignSiteList(const std::string& path, const std::vector<std::string>& hosts) {
  ForeignSiteList f{path, "", {}};
  if (isNetworkPath(path)) {
    f.reason = "network list (not read)";
    f.checked = false;
    return f;
  }
  auto text = sys::ReadFile(policyPathToFS(path));
  if (!text) {
    f.reason = "unreadable: " + text.error().text();
    f.checked = false;
    return f;
  }
  f.missing = siteListMissingHosts(*text, hosts);
  if (!f.missing.empty()) f.reason = "lacks " + base::Join(f.missing, ", ");
  return f;
}

base::Status healForeignSiteLists(const Spec& spec) {
  base::Status first = base::Ok();
  for (const auto& f : foreignSiteLists(spec)) {
    if (f.reason.empty()) continue;
    agentlog::Warn("foreign site list {}: {}; left unchanged, add the portal hosts to it", f.path, f.reason);
    if (first) first = base::FailKind(std::string(kForeignSiteList), "foreign site list " + f.path + ": " + f.reason);
  }
  return first;
}

}  // namespace orvid::resources
