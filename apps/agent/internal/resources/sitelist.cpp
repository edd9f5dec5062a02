#include "internal/resources/sitelist.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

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
#include "internal/sys/files_nofollow.h"
#include "internal/sys/known_folders.h"
#include "internal/sys/token.h"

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
    auto text = sys::ReadFileCapped(path, kSiteListCap);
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

std::vector<PolicyRoot> policyRoots() {
  std::vector<PolicyRoot> out{{reg::Hive::LocalMachine, "", "HKLM", true}, {reg::Hive::CurrentUser, "", "HKCU", false}};
  if (!sys::IsLocalSystem()) return out;
  // The service's HKCU is its own; a user's policies sit in that user's hive.
  if (auto users = reg::ListSubkeys(reg::Key{reg::Hive::Users, ""})) {
    for (const auto& sid : *users) {
      if (!base::StartsWithFold(sid, "S-1-5-21-") || base::EndsWithFold(sid, "_Classes")) continue;
      out.push_back({reg::Hive::Users, sid + "\\", "HKU\\" + sid, false});
    }
  }
  return out;
}

std::vector<std::vector<PolicyRoot>> policyRootsPerUser(const std::vector<PolicyRoot>& roots) {
  std::vector<PolicyRoot> shared;
  std::vector<PolicyRoot> users;
  for (const auto& r : roots) {
    // The service's own HKCU is nobody's once users' hives are read.
    if (r.hive == reg::Hive::Users) {
      users.push_back(r);
    } else if (r.machine) {
      shared.push_back(r);
    }
  }
  if (users.empty()) return {roots};
  std::vector<std::vector<PolicyRoot>> out;
  for (const auto& u : users) {
    out.push_back(shared);
    out.back().push_back(u);
  }
  return out;
}

std::vector<CompanySiteList> companySiteLists(const std::vector<PolicyRoot>& roots, bool* ours_first) {
  std::vector<CompanySiteList> out;
  bool first_file = true;
  if (ours_first != nullptr) *ours_first = false;
  auto add = [&](CompanySiteList c) {
    for (const auto& o : out) {
      if (o.cloud == c.cloud && base::EqualFold(o.cloud ? o.value : o.path, c.cloud ? c.value : c.path)) return;
    }
    out.push_back(std::move(c));
  };
  for (const auto& r : roots) {
    auto v = reg::GetString(r.key(kEdgePolicyKey), kEdgeCloudSiteList);
    if (!v || base::TrimSpace(*v).empty()) continue;
    add({r.label + " Edge " + kEdgeCloudSiteList, std::string(base::TrimSpace(*v)), "", true});
  }
  for (auto [key, name, label] : {std::tuple{kEdgePolicyKey, "InternetExplorerIntegrationSiteList", " Edge "},
                                  std::tuple{kIEEnterpriseModeKey, "SiteList", " IE EnterpriseMode "}}) {
    for (const auto& r : roots) {
      auto v = reg::GetString(r.key(key), name);
      if (!v) continue;
      std::string path = fileURLToPath(*v);
      if (path.empty()) continue;
      const bool ours = isAgentSiteList(path);
      // A cloud list comes before every file list, and ours is never one.
      if (first_file && ours_first != nullptr) *ours_first = ours && out.empty();
      first_file = false;
      if (ours) continue;
      add({r.label + label + name, std::string(base::TrimSpace(*v)), std::move(path), false});
    }
  }
  return out;
}

std::optional<std::uint32_t> companyEdgeDWordBelowOurs(const std::vector<PolicyRoot>& roots, std::string_view name,
                                                       std::uint32_t ours) {
  bool ours_above = false;
  for (const auto& r : roots) {
    auto v = reg::GetDWord(r.key(kEdgePolicyKey), name);
    if (!v) continue;
    if (*v == ours) {
      ours_above = ours_above || r.machine;
      continue;
    }
    if (r.machine) return std::nullopt;  // the company's own machine value: nothing of ours above it
    if (ours_above) return *v;
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {
std::string ListKey(std::string_view name) { return std::string(kEdgePolicyKey) + "\\" + std::string(name); }

}  // namespace

namespace {

struct ListScopes {
  bool machine_any = false;      // the machine's list holds entries
  bool machine_company = false;  // one of them not ours
  bool user_company = false;     // a user root's list holds one not ours
};

ListScopes ScanListPolicy(const std::vector<PolicyRoot>& roots, std::string_view name,
                          const std::vector<std::string>& ours) {
  ListScopes out;
  for (const auto& r : roots) {
    const reg::Key list = r.key(ListKey(name));
    for (const auto& n : reg::ListValueNames(list).value_or(std::vector<std::string>{})) {
      auto v = reg::GetString(list, n);
      const std::string e = v ? base::ToLower(base::TrimSpace(*v)) : std::string();
      const bool theirs =
          std::none_of(ours.begin(), ours.end(), [&](const std::string& o) { return base::ToLower(o) == e; });
      if (r.machine) {
        out.machine_any = true;
        out.machine_company = out.machine_company || theirs;
      } else {
        out.user_company = out.user_company || theirs;
      }
    }
  }
  return out;
}

}  // namespace

bool ourListPolicyAboveCompanys(const std::vector<PolicyRoot>& roots, std::string_view name,
                                const std::vector<std::string>& ours) {
  const ListScopes s = ScanListPolicy(roots, name, ours);
  return s.machine_any && !s.machine_company && s.user_company;
}

std::optional<std::pair<PolicyRoot, std::uint32_t>> effectiveEdgeDWord(const std::vector<PolicyRoot>& roots,
                                                                       std::string_view name) {
  for (const auto& r : roots) {
    if (auto v = reg::GetDWord(r.key(kEdgePolicyKey), name)) return std::pair{r, *v};
  }
  return std::nullopt;
}

namespace {

base::Status ForeignError(std::string_view where, const std::string& value) {
  return base::FailKind(std::string(kForeignSiteList),
                        fmt::format("foreign site list: {} names {} (left unchanged)", where, value));
}

// Removes the value when it names one of the agent's lists: while a
// company's list is set, ours must not stand above it.
void WithdrawOurList(const reg::Key& key, std::string_view name) {
  auto cur = reg::GetString(key, name);
  if (!cur || !isAgentSiteList(fileURLToPath(*cur))) return;
  if (auto st = reg::DeleteValue(key, name); !st) {
    agentlog::Warn("our site list left in {} {}: {}", key.path, name, st.error().text());
  } else {
    agentlog::Info("our site list withdrawn from {} {}: a company's list is set", key.path, name);
  }
}

// Withdraws ours from the root written and, in the service, from each
// signed-in user's hive, where an agent of theirs may have named it.
void WithdrawOurLists(const std::vector<PolicyRoot>& roots, reg::Hive root, std::string_view key,
                      std::string_view name) {
  WithdrawOurList(reg::Key{root, std::string(key)}, name);
  for (const auto& r : roots) {
    if (r.hive == reg::Hive::Users) WithdrawOurList(r.key(key), name);
  }
}

// Names our list (url) in the site-list value key\name under root unless a
// company's list is set. When the company's lists are only users' and the
// machine's is written (the service), users differ: ours leaves the machine's
// and goes into the hive of each signed-in user without a company list.
base::Status PlaceOurList(const std::vector<PolicyRoot>& roots, const std::vector<CompanySiteList>& company,
                          reg::Hive root, std::string_view key, std::string_view name, const std::string& url) {
  if (company.empty()) return reg::SetString(reg::Key{root, std::string(key)}, name, url);
  std::vector<PolicyRoot> machine;
  for (const auto& r : roots) {
    if (r.machine) machine.push_back(r);
  }
  if (root != reg::Hive::LocalMachine || !companySiteLists(machine).empty()) {
    WithdrawOurLists(roots, root, key, name);
    return base::Ok();
  }
  WithdrawOurList(reg::Key{root, std::string(key)}, name);
  base::Status st = base::Ok();
  for (const auto& view : policyRootsPerUser(roots)) {
    const PolicyRoot& u = view.back();
    if (u.hive != reg::Hive::Users) continue;
    if (!companySiteLists(view).empty()) {
      WithdrawOurList(u.key(key), name);
    } else if (auto w = reg::SetString(u.key(key), name, url); !w) {
      agentlog::Warn("our site list for {}: {}", u.label, w.error().text());
      st = w;
    }
  }
  return st;
}

// A DWORD Edge policy written as ours unless some root holds another value:
// that one is the company's and stays. A user's policy may appear only after
// ours went into the machine's (the hive loads at sign-in): Edge takes the
// machine's value, so ours there goes, and in the service each other
// signed-in user without a value of the company's gets ours in their own
// hive instead. True when ours stands (or was written).
bool SetUnlessCompanys(const std::vector<PolicyRoot>& roots, reg::Hive root, std::string_view name, std::uint32_t ours,
                       base::Status* err = nullptr) {
  for (const auto& r : roots) {
    auto v = reg::GetDWord(r.key(kEdgePolicyKey), name);
    if (!v || *v == ours) continue;
    agentlog::Info("Edge policy {} = {} set in {} left as it is", name, *v, r.label);
    if (r.machine) return false;
    for (const auto& m : roots) {
      if (!m.machine || reg::GetDWord(m.key(kEdgePolicyKey), name).value_or(~ours) != ours) continue;
      if (auto st = reg::DeleteValue(m.key(kEdgePolicyKey), name); !st) {
        agentlog::Warn("Edge policy {} of ours left in {} above {}'s: {}", name, m.label, r.label, st.error().text());
      } else {
        agentlog::Info("Edge policy {} of ours withdrawn from {}: {} sets its own", name, m.label, r.label);
      }
    }
    if (root == reg::Hive::LocalMachine) {
      for (const auto& u : roots) {
        if (u.hive != reg::Hive::Users || reg::GetDWord(u.key(kEdgePolicyKey), name)) continue;
        if (auto st = reg::SetDWord(u.key(kEdgePolicyKey), name, ours); !st) {
          agentlog::Warn("Edge policy {} for {}: {}", name, u.label, st.error().text());
        }
      }
    }
    return false;
  }
  auto st = reg::SetDWord(reg::Key{root, kEdgePolicyKey}, name, ours);
  if (err != nullptr) *err = st;
  return static_cast<bool>(st);
}

// Appends patterns to a numbered list policy, after the entries already
// there (an administrator's, or ours from before).
base::Status AppendToList(const reg::Key& list, const std::vector<std::string>& patterns) {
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
  for (const auto& pat : patterns) {
    if (std::find(have.begin(), have.end(), base::ToLower(pat)) != have.end()) continue;
    if (auto w = reg::SetString(list, std::to_string(++last), pat); !w) st = w;
  }
  return st;
}

// Appends patterns to the list policy name under root. Edge takes a list
// policy whole from the highest scope that sets it: a machine list that
// holds only ours would hide a company's user list. While a user root holds
// a company's entries and the machine's none, ours go beside the company's in
// each user root instead (in the service every signed-in user's hive), and
// leave the machine's.
base::Status AppendListPolicy(const std::vector<PolicyRoot>& roots, reg::Hive root, std::string_view name,
                              const std::vector<std::string>& patterns) {
  const std::string sub = ListKey(name);
  const ListScopes scopes = ScanListPolicy(roots, name, patterns);
  if (root != reg::Hive::LocalMachine || scopes.machine_company || !scopes.user_company) {
    return AppendToList(reg::Key{root, sub}, patterns);
  }
  base::Status st = base::Ok();
  for (const auto& r : roots) {
    const reg::Key list = r.key(sub);
    if (r.machine) {
      if (!scopes.machine_any) continue;
      for (const auto& n : reg::ListValueNames(list).value_or(std::vector<std::string>{})) {
        if (auto d = reg::DeleteValue(list, n); !d) st = d;
      }
      // An empty list key may still count as the machine's list.
      if (reg::ListValueNames(list).value_or(std::vector<std::string>{"?"}).empty()) (void)reg::DeleteTree(list);
      agentlog::Info("Edge policy {} of ours withdrawn from {}: a user's list of the company's is set", name, r.label);
    } else if (r.hive == reg::Hive::Users || reg::KeyExists(list)) {
      if (auto w = AppendToList(list, patterns); !w) st = w;
    }
  }
  return st;
}

std::string CompanyListsText(const std::vector<CompanySiteList>& lists) {
  std::vector<std::string> parts;
  for (const auto& c : lists) parts.push_back(c.where + " = " + c.value);
  return base::Join(parts, "; ");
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
  // The roots once for every value below: in the service they walk HKEY_USERS.
  const auto roots = policyRoots();
  base::Status level = base::Ok();
  if (!SetUnlessCompanys(roots, root, kOurEdgeDWords[0].name, kOurEdgeDWords[0].value, &level) && !level) return level;
  const auto company = companySiteLists(roots);
  if (auto st = PlaceOurList(roots, company, root, kEdgePolicyKey, "InternetExplorerIntegrationSiteList", url);
      !st && company.empty()) {
    return st;
  }
  for (size_t i = 1; i < std::size(kOurEdgeDWords); ++i) {
    (void)SetUnlessCompanys(roots, root, kOurEdgeDWords[i].name, kOurEdgeDWords[i].value);
  }
  // Pop-ups for the portals only; DefaultPopupsSetting would open them for
  // every site.
  (void)AppendListPolicy(roots, root, "PopupsAllowedForUrls", portalPopupPatterns());
  // Edge reads list policies as a sub-key of numbered string values.
  (void)AppendListPolicy(roots, root, "InsecurePrivateNetworkRequestsAllowedForUrls",
                         settings::PrivateNetworkURLPatterns());
  if (!company.empty()) return ForeignError("Edge policy", CompanyListsText(company));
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
  // The list may hold an administrator's entries: ours go after them.
  return AppendListPolicy(policyRoots(), root, "PopupsAllowedForUrls", portalPopupPatterns());
}

base::Status applyIEEnterpriseMode(reg::Hive root, const std::string& url) {
  const reg::Key key{root, kIEEnterpriseModeKey};
  if (auto st = reg::CreateKey(key); !st) return st;
  const auto roots = policyRoots();
  const auto company = companySiteLists(roots);
  auto st = PlaceOurList(roots, company, root, kIEEnterpriseModeKey, "SiteList", url);
  if (!company.empty()) return ForeignError("IE EnterpriseMode", CompanyListsText(company));
  return st;
}

std::vector<ForeignSiteList> foreignSiteLists(const Spec& spec) {
  const auto hosts = siteListHostsFor(spec);
  std::vector<ForeignSiteList> out;
  for (const auto& c : companySiteLists()) {
    if (c.cloud) {
      ForeignSiteList f;
      f.path = c.value;
      f.reason = "cloud site list (not read)";
      f.checked = false;
      out.push_back(std::move(f));
      continue;
    }
    out.push_back(examineForeignSiteList(c.path, hosts));
  }
  return out;
}

namespace {

struct CachedList {
  std::uintmax_t size = 0;
  std::filesystem::file_time_type mtime{};
  // The entries, or why the file is no list to read (too large, not XML):
  // a broken list costs no more on each tick than a sound one.
  base::Result<std::vector<ieModeEntry>> entries;
};
std::mutex listCacheMu;
std::map<std::string, CachedList> listCache;

std::vector<std::string> MissingFrom(const std::vector<ieModeEntry>* entries, const std::vector<std::string>& hosts) {
  std::vector<std::string> missing;
  for (const auto& h : hosts) {
    std::string host = base::ToLower(h.substr(0, h.find('/')));
    if (host.empty() || (entries != nullptr && siteListServes(*entries, h))) continue;
    if (std::find(missing.begin(), missing.end(), host) == missing.end()) missing.push_back(host);
  }
  return missing;
}

}  // namespace

base::Result<std::vector<ieModeEntry>> readSiteListEntries(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  const auto mtime = ec ? std::filesystem::file_time_type{} : std::filesystem::last_write_time(path, ec);
  const std::string key = base::PathU8(path);
  if (!ec) {
    std::lock_guard lk(listCacheMu);
    if (auto it = listCache.find(key); it != listCache.end() && it->second.size == size && it->second.mtime == mtime) {
      return it->second.entries;
    }
  }
  // A list any user's policy may name, read by the service: never through a
  // junction or link that user planted on the way.
  auto text = sys::ReadFileNoFollow(path, kSiteListCap);
  base::Result<std::vector<ieModeEntry>> entries;
  if (text) {
    entries = parseSiteListIEEntries(*text);
  } else if (text.error().Is(base::kTooLarge)) {
    entries = base::Fail(fmt::format("larger than {} MiB", kSiteListCap >> 20));
  } else {
    return std::unexpected(text.error());  // tried again next time: access may be given
  }
  // A file changed in the last seconds may change again under the same
  // time: Windows' file times read here are whole seconds.
  if (!ec && mtime < std::filesystem::file_time_type::clock::now() - std::chrono::seconds(2)) {
    std::lock_guard lk(listCacheMu);
    if (listCache.size() >= 16) listCache.clear();
    listCache[key] = CachedList{size, mtime, entries};
  }
  return entries;
}

std::vector<std::string> siteListMissingHosts(std::string_view text, const std::vector<std::string>& hosts) {
  auto entries = parseSiteListIEEntries(text);
  return MissingFrom(entries ? &*entries : nullptr, hosts);
}

ForeignSiteList examineForeignSiteList(const std::string& path, const std::vector<std::string>& hosts) {
  ForeignSiteList f;
  f.path = path;
  if (isNetworkPath(path)) {
    f.reason = "network list (not read)";
    f.checked = false;
    return f;
  }
  auto entries = readSiteListEntries(policyPathToFS(path));
  if (!entries) {
    if (entries.error().text().starts_with("XML:")) {
      // Edge cannot read it either: nothing of it opens in IE mode.
      f.missing = MissingFrom(nullptr, hosts);
      f.reason = "not a site list (" + entries.error().text() + ")";
      return f;
    }
    f.reason = "unreadable: " + entries.error().text();
    f.checked = false;
    return f;
  }
  f.missing = MissingFrom(&*entries, hosts);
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
