// Server settings: the platform's answer with a cache, the address written
// into the copy, the accepted host set and the trusted key fingerprint.
#include <fmt/format.h>

#include <cctype>
#include <set>
#include <sstream>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "internal/agentlog/agentlog.h"
#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/net/dial.h"
#include "internal/platform/dial.h"
#include "internal/rustdesk/internal.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/rustdesk/testing.h"
#include "internal/sys/files.h"
#include "orvid_build_config.h"

namespace orvid::rustdesk {
namespace {

// Gets the rendezvous server, relay and key from the platform and writes them into the copy's
// RustDesk2.toml. A fetch goes through a short-lived cache and falls back to the last good answer,
// then to the built-in defaults. Host names are turned into addresses before writing, and names
// and addresses counted as ours are remembered on disk so that a later check of the file
// recognises them. Applying runs in order: fetch, resolve, write with the copy stopped, read the
// file back, then set or clear the trusted key fingerprint. The settings cache and the host data
// have separate mutexes, and neither is held during a network call.
constexpr auto kFreshFor = std::chrono::seconds(600);
constexpr auto kFallbackFor = std::chrono::seconds(120);
constexpr auto kWarnEvery = std::chrono::seconds(300);
constexpr auto kResolveFor = std::chrono::seconds(300);
constexpr size_t kBodyExcerpt = 200;

std::mutex g_cfg_mu;  // the settings cache, the last good answer, the warning time
std::optional<ServerConfig> g_cfg;
base::MonoTime g_cfg_at{};
std::optional<ServerConfig> g_last_good;
base::MonoTime g_warn_at{};

std::mutex g_res_mu;  // the resolved-address entry and the accepted host set
std::string g_res_name, g_res_addr;
base::MonoTime g_res_at{};
std::set<std::string> g_accepted;
bool g_accepted_loaded = false;  // g_res_mu: the file read into the set

// The hosts counted as ours outlive a restart of the agent: a name that does
// not resolve at the next start must not turn the copy into "not ours".
Path AcceptedHostsFile() {
  if (BundleRoot().empty()) return {};
  auto d = configDir();
  return d ? *d / ".orvid_accepted_hosts" : Path();
}

// The caller holds g_res_mu. The flag is set before the file is looked for, so a missing or
// unreadable file is not tried again until the flag is reset.
void LoadAcceptedLocked() {
  if (g_accepted_loaded) return;
  g_accepted_loaded = true;
  const Path f = AcceptedHostsFile();
  if (f.empty()) return;
  auto text = sys::ReadFileCapped(f);
  if (!text) return;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    std::string h(base::TrimSpace(line));
    if (!h.empty() && h.size() < 256) g_accepted.insert(base::ToLower(h));
  }
}

// The caller holds g_res_mu and has loaded the set first: the whole file is replaced, so hosts not
// yet read from it would be lost. A failed write is only logged, and the host stays accepted in
// memory.
void SaveAcceptedLocked() {
  const Path f = AcceptedHostsFile();
  if (f.empty() || !sys::Exists(f.parent_path())) return;
  std::string out;
  for (const auto& h : g_accepted) out += h + "\n";
  if (auto st = sys::WriteFileAtomic(f, out, 0600); !st) agentlog::Warn("accepted hosts: {}", st.error().text());
}

std::shared_mutex g_trust_mu;
std::string g_trusted_fp;

std::mutex g_resolver_mu;
std::function<base::Result<std::vector<std::string>>(const std::string&)> g_resolver;

bool IsIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  // The bound is <= so that a trailing dot is seen: for "1.2.3.4." the last pass starts at i = 8,
  // the size, finds an empty part and returns false.
  while (i <= s.size()) {
    size_t j = s.find('.', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view p = s.substr(i, j - i);
    if (p.empty() || p.size() > 3) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    i = j + 1;
    if (j == s.size()) break;
  }
  return parts == 4;
}

bool IsIPv6(std::string_view s) {
  int colons = 0;
  for (char c : s) {
    if (c == ':') ++colons;
    else if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '.')) return false;
  }
  return colons >= 2;
}

bool IsIPLiteral(std::string_view s) { return IsIPv4(s) || IsIPv6(s); }


// host[:port], [v6][:port] or a bare v6 literal; the host keeps its case.
std::pair<std::string, std::string> SplitHostPort(std::string_view text) {
  // The returned port keeps its colon: "[::1]:21117" gives {"::1", ":21117"}. When anything else
  // follows the bracket, the whole text comes back as the host, brackets included.
  if (text.starts_with("[")) {
    size_t close = text.find(']');
    if (close != std::string_view::npos) {
      std::string_view after = text.substr(close + 1);
      std::string host(text.substr(1, close - 1));
      if (after.starts_with(":") && AllDigits(after.substr(1))) return {host, std::string(after)};
      if (after.empty()) return {host, ""};
    }
    return {std::string(text), ""};
  }
  size_t colon = text.rfind(':');
  // The first and the last colon must be the same one, so a bare "fe80::1" is not cut at its last
  // group. A colon at position 0 leaves no host before it and is not split either.
  if (colon != std::string_view::npos && colon >= 1 && text.find(':') == colon && AllDigits(text.substr(colon + 1))) {
    return {std::string(text.substr(0, colon)), std::string(text.substr(colon))};
  }
  return {std::string(text), ""};
}

// Brackets are added only when a port follows, since the port could not be told from the last
// group otherwise: "::1" and ":21117" give "[::1]:21117", while "::1" alone stays bare.
std::string WithSuffix(const std::string& addr, const std::string& suffix) {
  if (!suffix.empty() && IsIPv6(addr)) return "[" + addr + "]" + suffix;
  return addr + suffix;
}

// Quotes, spaces, backslashes and line breaks are all outside this set, so a host that passes
// cannot end its quoted TOML value and start another line. Empty text fails too, which is why the
// caller tests for empty first.
bool SafeHostText(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '_')) return false;
  }
  return true;
}

bool SafeKeyText(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '+' || c == '/' || c == '=' || c == '-' || c == '_')) return false;
  }
  return true;
}

// One limit is shared by all fetch warnings: after any of them, the next 300 seconds are silent
// whatever the reason. A zero g_warn_at means none was given yet.
void WarnFetch(const std::string& line) {
  {
    std::lock_guard lk(g_cfg_mu);
    const auto now = base::MonoNow();
    if (g_warn_at != base::MonoTime{} && now - g_warn_at < kWarnEvery) return;
    g_warn_at = now;
  }
  agentlog::Warn("{}", line);
}

base::Result<std::vector<std::string>> Resolve(const std::string& name) {
  {
    // The replacement resolver runs with g_resolver_mu held, so it must not call SetResolver
    // itself.
    std::lock_guard lk(g_resolver_mu);
    if (g_resolver) return g_resolver(name);
  }
  auto ctx = base::Context::Background().WithTimeout(std::chrono::milliseconds(300));
  return net::SystemResolve(ctx, name);
}

// The fallback of a failed fetch: the last good answer, else the defaults.
ServerConfig Fallback() {
  std::lock_guard lk(g_cfg_mu);
  return g_last_good ? *g_last_good : DefaultServerConfig();
}

}  // namespace

ServerConfig DefaultServerConfig() {
  ServerConfig c;
  c.Host = build::kRDServer;
  c.Relay = relayFor(c.Host);
  c.Key = build::kRDKey;
  c.DownloadURL = "/downloads/rustdesk-windows.exe";
  return c;
}

std::string FixedRendezvousAddress() { return build::kRDFixedIP; }

// The entry's age is set back instead of storing a lifetime: for 120 s the time is moved back by
// 600 - 120 = 480 s, so the 600 s test in FetchServerConfig fails 120 s from now. Lifetimes above
// 600 s count as 600. It takes g_cfg_mu, so the caller must not hold it.
void cacheServerConfig(std::chrono::nanoseconds lifetime, const ServerConfig& c) {
  std::lock_guard lk(g_cfg_mu);
  g_cfg = c;
  auto now = base::MonoNow();
  if (lifetime < kFreshFor) now -= std::chrono::duration_cast<base::MonoTime::duration>(kFreshFor - lifetime);
  g_cfg_at = now;
}

// The accepted hosts file itself stays. With the loaded flag cleared the next lookup reads it
// again, which is how a test plays a restart.
void resetServerConfigCacheForTesting() {
  {
    std::lock_guard lk(g_cfg_mu);
    g_cfg.reset();
    g_last_good.reset();
    g_cfg_at = {};
    g_warn_at = {};
  }
  std::lock_guard lk(g_res_mu);
  g_res_name.clear();
  g_res_addr.clear();
  g_res_at = {};
  g_accepted.clear();
  g_accepted_loaded = false;
}

ServerConfig FetchServerConfig(const std::string& api_base) {
  {
    std::lock_guard lk(g_cfg_mu);
    // An entry without a key is never served from the cache. The lock is dropped before the
    // request, so two callers that both find a stale entry may both fetch, and the later one to
    // finish sets the cache.
    if (g_cfg && !g_cfg->Key.empty() && base::MonoNow() - g_cfg_at < kFreshFor) return *g_cfg;
  }
  std::string base_url(base::TrimRight(base::TrimSpace(api_base), "/"));
  const std::string url = base_url + "/api/public/rustdesk-config";
  // Over the platform calls' kept-alive connection: a client of its own would
  // open one at every fetch, its connection gone idle since the last.
  auto res = platform::SharedHTTPClient().Get(base::Context::Background().WithTimeout(std::chrono::seconds(12)), url);
  // The fallback is cached as well, for 120 s, so a failing platform is not asked again at every
  // call. It leaves g_last_good as it was.
  auto fallback = [&](const std::string& warn) {
    WarnFetch(warn);
    ServerConfig c = Fallback();
    cacheServerConfig(kFallbackFor, c);
    return c;
  };
  if (!res) return fallback(fmt::format("FetchServerConfig fallback on http error: {}", res.error().text()));
  if (res->status >= 300) {
    std::string body(base::TrimSpace(res->body));
    std::string excerpt(base::CutUtf8Prefix(body, kBodyExcerpt));
    if (excerpt.size() < body.size()) excerpt += "…";
    return fallback(fmt::format("FetchServerConfig fallback on HTTP {}: {}", res->status, base::ReplaceAll(excerpt, "\n", " ")));
  }
  // With exceptions turned off, a bad body gives a discarded value instead of a throw. Valid JSON
  // that is not an object, such as an array, is refused too, since the fields are looked up by
  // name.
  nlohmann::json j = nlohmann::json::parse(res->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return fallback("FetchServerConfig fallback on JSON error: not a JSON object");
  }
  // A missing field, a null or any other non-string reads as empty and so takes the default
  // further down.
  auto text = [&](const char* k) -> std::string {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  ServerConfig got;
  got.Host = std::string(base::TrimSpace(text("host")));
  got.Relay = std::string(base::TrimSpace(text("relay")));
  got.Key = std::string(base::TrimSpace(text("key")));
  got.DownloadURL = text("download_url");
  got.PortableZipURL = text("portable_zip_url");
  // A field that could not stand in the copy's configuration is refused, not
  // written: it falls back like a missing one.
  std::vector<std::string> refused;
  // A refused field is emptied on its own; the other fields of the same answer are still used.
  if (!got.Host.empty() && !SafeHostText(got.Host)) refused.push_back("host"), got.Host.clear();
  if (!got.Relay.empty() && !SafeHostText(got.Relay)) refused.push_back("relay"), got.Relay.clear();
  if (!got.Key.empty() && !SafeKeyText(got.Key)) refused.push_back("key"), got.Key.clear();
  if (!refused.empty()) {
    WarnFetch(fmt::format("FetchServerConfig: refused malformed {} from platform", base::Join(refused, ",")));
  }
  const ServerConfig d = DefaultServerConfig();
  if (got.Host.empty()) got.Host = d.Host;
  // An absent relay becomes the default relay and is not derived from the fetched host:
  // "rd.partner.example" without a relay gets the built-in server's.
  if (got.Relay.empty()) got.Relay = d.Relay;
  if (got.Key.empty()) got.Key = d.Key;
  addAcceptedHost(got.Host);
  {
    std::lock_guard lk(g_cfg_mu);
    // Stored after the defaults are filled in, so a later fallback returns exactly what this call
    // returned.
    g_last_good = got;
  }
  cacheServerConfig(kFreshFor, got);
  return got;
}

// The form in which hosts are compared: no quotes, no port, lower case. " 'RD.Example:21116' "
// gives "rd.example". The second trim takes spaces that stood inside the quotes.
std::string hostPart(std::string_view text) {
  std::string_view t = base::Trim(base::TrimSpace(text), "'\"");
  t = base::TrimSpace(t);
  return base::ToLower(SplitHostPort(t).first);
}

std::string relayFor(std::string_view address) {
  auto [host, port] = SplitHostPort(base::TrimSpace(address));
  if (host.empty()) return {};
  return WithSuffix(host, ":21117");
}

void addAcceptedHost(std::string_view host) {
  std::string h = hostPart(host);
  if (h.empty()) return;
  std::lock_guard lk(g_res_mu);
  LoadAcceptedLocked();
  // The file is rewritten only when the host is new to the set, so repeated fetches of the same
  // host do not touch the disk.
  if (g_accepted.insert(h).second) SaveAcceptedLocked();
}

// Takes g_res_mu after the built-in hosts are checked; the mutex is not recursive, so no caller
// may hold it.
bool IsOurRendezvousHost(std::string_view host) {
  const std::string h = hostPart(host);
  if (h.empty()) return false;
  if (h == hostPart(build::kRDServer) || h == hostPart(build::kRDFixedIP)) return true;
  std::lock_guard lk(g_res_mu);
  LoadAcceptedLocked();
  return g_accepted.contains(h);
}

// Gives the address to write for a host, keeping its port. IP literals come back as given, and an
// empty text stands for the built-in server.
std::string preferredRendezvousHost(std::string_view raw) {
  std::string text(base::TrimSpace(raw));
  if (text.empty()) text = build::kRDServer;
  auto [name, suffix] = SplitHostPort(text);
  if (IsIPLiteral(name)) return text;
  const std::string key = base::ToLower(name);
  {
    std::lock_guard lk(g_res_mu);
    // There is one entry, for the last name looked up. The port is not part of it, so "name:1" and
    // "name:2" share the address and each gets its own port back.
    if (g_res_name == key && base::MonoNow() - g_res_at < kResolveFor) return WithSuffix(g_res_addr, suffix);
  }
  std::string chosen;
  auto addrs = Resolve(name);
  if (!addrs || addrs->empty()) {
    // The fixed address is cached below like a resolved one, so a failed lookup is not repeated
    // for 300 s.
    chosen = FixedRendezvousAddress();
    agentlog::Warn("DNS lookup failed for {} — writing rendezvous IP {} (client DNS broken)", name, chosen);
  } else {
    chosen = addrs->front();
    // The first IPv4 address wins; without one, the first address of any kind is kept.
    for (const auto& a : *addrs) {
      if (IsIPv4(a)) {
        chosen = a;
        break;
      }
    }
  }
  // Asked before the lock is taken, because IsOurRendezvousHost locks g_res_mu itself.
  const bool ours = IsOurRendezvousHost(name);
  {
    std::lock_guard lk(g_res_mu);
    g_res_name = key;
    g_res_addr = chosen;
    g_res_at = base::MonoNow();
    // What a name of ours resolved to is ours too.
    LoadAcceptedLocked();
    // The file will hold this address and not the name. Without the entry, a check after the DNS
    // answer changes would no longer count the address already written as ours.
    if (ours && g_accepted.insert(base::ToLower(chosen)).second) SaveAcceptedLocked();
  }
  return WithSuffix(chosen, suffix);
}

std::string normalizeKey(std::string_view key) {
  return std::string(base::TrimSpace(base::Trim(base::TrimSpace(key), "'\"")));
}

bool keysMatch(std::string_view a, std::string_view b) {
  std::string x = normalizeKey(a), y = normalizeKey(b);
  // Two empty keys do not match, so a file without a key never passes for an expected key that is
  // empty.
  return !x.empty() && x == y;
}

// Only the length is judged, after quotes and outer spaces are gone: 40 to 68 characters
// inclusive.
bool keyLooksValid(std::string_view key) {
  size_t n = normalizeKey(key).size();
  return n >= 40 && n <= 68;
}

// The first and last four characters, so that "abcdefghij" gives "abcd…ghij". Only outer spaces
// are trimmed here, so a key that may carry quotes goes through normalizeKey first.
std::string KeyFingerprint(std::string_view key) {
  std::string_view k = base::TrimSpace(key);
  if (k.size() < 8) return "(short)";
  return std::string(k.substr(0, 4)) + "…" + std::string(k.substr(k.size() - 4));
}

// The first value of the result is the match, the second whether the file could be read. An empty
// expected key is a mismatch with readable true, and so is a foreign host; only a missing or empty
// file gives readable false.
ConfigCheck ServiceConfigCheck(const std::string& expected_host, const std::string& expected_key) {
  const std::string want = normalizeKey(expected_key);
  if (want.empty()) return {false, true};
  auto text = readServiceConfigTOML();
  if (!text || text->empty()) return {false, false};
  // The file's host may be any of ours and need not equal expected_host, since one may be a name
  // and the other the address it resolved to.
  if (expected_host.empty() || IsOurRendezvousHost(parseHostFromTOML(*text))) {
    return {keysMatch(parseKeyFromTOML(*text), want), true};
  }
  return {false, true};
}

UserNetwork readUserNetwork(const std::string& expected_host, const std::string& expected_key) {
  auto text = readServiceConfigTOML();
  if (!text || text->empty()) return {};
  UserNetwork u;
  u.host = parseHostFromTOML(*text);
  // The host is filled in even when ok is false, so the caller can still see which server the file
  // names.
  u.ok = keysMatch(parseKeyFromTOML(*text), expected_key) && (expected_host.empty() || IsOurRendezvousHost(u.host));
  return u;
}

void SetTrustedServiceKeyFP(std::string_view fp) {
  std::unique_lock lk(g_trust_mu);
  g_trusted_fp = std::string(base::TrimSpace(fp));
}

std::string TrustedServiceKeyFP() {
  std::shared_lock lk(g_trust_mu);
  return g_trusted_fp;
}

bool KeyTrustMatches(std::string_view key) {
  const std::string k = normalizeKey(key);
  std::shared_lock lk(g_trust_mu);
  // An empty stored fingerprint matches no key, so clearing it withdraws the trust.
  return !k.empty() && !g_trusted_fp.empty() && KeyFingerprint(k) == g_trusted_fp;
}

base::Result<std::string> applyServerOptionsMode(std::string_view text, const ServerConfig& c) {
  std::string relay = c.Relay.empty() ? relayFor(c.Host) : c.Relay;
  return tomlWithOptions(text, {{"custom-rendezvous-server", c.Host}, {"relay-server", relay}, {"key", c.Key}});
}

base::Result<std::string> buildRustDesk2ContentMode(const ServerConfig& c) {
  if (c.Host.empty() || c.Key.empty()) return base::Fail("empty host/key");
  ServerConfig x = c;
  if (x.Relay.empty()) x.Relay = relayFor(x.Host);
  // The server is written at the top level first, then applyServerOptionsMode repeats it under
  // [options] with the names used there.
  std::string text = tomlKeyLine("rendezvous_server", x.Host) + "\n" + tomlKeyLine("relay-server", x.Relay) + "\n" +
                     tomlKeyLine("key", x.Key) + "\n";
  return applyServerOptionsMode(text, x);
}

namespace {

// The file with the server written in. Text that is damaged, or that cannot
// take the entries, is started afresh (afresh says why).
struct ServerText {
  std::string text, afresh;
};
// Tries to merge into the present text and starts afresh only if it is damaged or one of the two
// merge steps fails. An empty file is also written fresh, but with afresh left empty, as nothing
// was lost.
base::Result<ServerText> WithServer(const EditText& cur, const ServerConfig& c) {
  std::string afresh = cur.damaged;
  if (afresh.empty() && !cur.text.empty()) {
    auto merged = tomlMergeServer(cur.text, c);
    if (merged) merged = applyServerOptionsMode(*merged, c);
    if (merged) return ServerText{std::move(*merged), ""};
    afresh = merged.error().text();
  }
  auto fresh = buildRustDesk2ContentMode(c);
  if (!fresh) return std::unexpected(fresh.error());
  return ServerText{std::move(*fresh), afresh};
}

// The copy reads the file only at start and saves its memory over it: a
// change is written with the copy stopped; an unchanged file is left alone.
base::Status WriteServerSettings(const ServerConfig& c, std::string_view what) {
  auto p = rustDesk2Path();
  if (!p) return std::unexpected(p.error());
  clearRustDesk2ReadOnly();
  // The file as it is and as it would be; the caller holds the files' lock.
  auto edit = [&]() -> base::Result<std::pair<EditText, ServerText>> {
    auto cur = readForEdit(*p);
    if (!cur) return std::unexpected(cur.error());
    auto next = WithServer(*cur, c);
    if (!next) return std::unexpected(next.error());
    return std::pair{std::move(*cur), std::move(*next)};
  };
  {
    // A first pass to see whether a write is needed at all. The lock ends with this block, because
    // the callback below takes it again.
    std::lock_guard lk(ConfigFilesLock());
    auto e = edit();
    if (!e) return std::unexpected(e.error());
    // A file that has to be started afresh is written even if the copy would read the same values
    // from it.
    if (e->second.afresh.empty() && copyReadsSame(e->first.text, e->second.text)) return base::Ok();
  }
  return WriteWhileStopped(what, [&]() -> base::Status {
    clearRustDesk2ReadOnly();
    // Read again: the stopped copy may have saved over the file meanwhile.
    std::lock_guard lk(ConfigFilesLock());
    auto e = edit();
    if (!e) return std::unexpected(e.error());
    if (!e->second.afresh.empty()) agentlog::Warn("RustDesk2.toml is damaged ({}) — written afresh", e->second.afresh);
    return sys::WriteFileInPlace(*p, e->second.text, 0600);
  });
}

}  // namespace

bool copyReadsSame(std::string_view cur, std::string_view next) {
  // The copy saves the file in its own layout and drops top-level keys it
  // does not know: only what it reads counts, or every pass would restart it.
  const auto a = parseOptionsSection(cur), b = parseOptionsSection(next);
  // The comparison goes one way: each option in next must stand in cur with the same value, while
  // options found only in cur do not count as a change.
  for (const auto& [k, v] : b) {
    auto it = a.find(k);
    if (it == a.end() || it->second != v) return false;
  }
  return tomlFirstValue(cur, "rendezvous_server") == tomlFirstValue(next, "rendezvous_server");
}

base::Status WriteServerKeyLocal(const std::string& host, const std::string& key) {
  const std::string addr = preferredRendezvousHost(base::TrimSpace(host));
  const std::string k(base::TrimSpace(key));
  if (addr.empty() || k.empty()) return base::Fail("empty host/key");
  return WriteServerSettings(ServerConfig{addr, relayFor(addr), k, "", ""}, "server settings");
}

base::Status ReassertOurServer(const std::string& api_base) {
  // A failed fetch does not stop the write, since it returns the last good settings or the
  // defaults.
  ServerConfig c = FetchServerConfig(api_base);
  if (c.Host.empty() || c.Key.empty()) c = DefaultServerConfig();
  return WriteServerKeyLocal(c.Host, c.Key);
}

ApplyResult applyConfig(const std::string& api_base, bool inbound) {
  ServerConfig c = FetchServerConfig(api_base);
  c.Host = preferredRendezvousHost(c.Host);
  // A relay on the built-in server is written as an address too, like the host. A relay elsewhere
  // stays as the platform gave it.
  if (c.Relay.empty() || base::Contains(base::ToLower(c.Relay), base::ToLower(build::kRDServer))) {
    c.Relay = relayFor(preferredRendezvousHost(build::kRDServer));
  }
  Status st = Detect();
  if (!st.Installed || !isPortableImage(base::U8Path(st.Path))) {
    return {st, base::Error("Orvid RD portable image not ready")};
  }
  (void)ensureBundleDirs();
  if (auto w = WriteServerSettings(c, "server settings"); !w) {
    // A deferred write is not a failure yet: the check below reads the file as it stands and
    // decides.
    if (!w.error().Is(kDeferred)) return {st, w.error()};
  }
  ConfigCheck chk = ServiceConfigCheck(c.Host, c.Key);
  const bool ok = chk.readable && chk.match;
  if (inbound) (void)EnsureServerRunning();
  std::string msg;
  if (ok) {
    msg = "Сервер " + c.Host + " записан в Orvid RD";
    SetTrustedServiceKeyFP(KeyFingerprint(normalizeKey(c.Key)));
  } else {
    msg = "Не удалось записать host+key в Orvid RD sandbox";
    // Clears the fingerprint of an earlier success, so KeyTrustMatches accepts no key until a
    // later apply succeeds.
    SetTrustedServiceKeyFP("");
  }
  // Detected again, because the write and the server start above may have changed what the first
  // Detect saw.
  st = refreshIDIfMissing(Detect());
  if (ok) {
    st.ServiceKeyVerified = true;
    // Ready needs an inbound request, a running service and an ID. Without one of them the
    // settings still count as written: the status is "configured" and no error is returned.
    if (inbound && st.ServiceOK && !st.ID.empty()) {
      st.Ready = true;
      st.Status = "ready";
    } else {
      st.Status = "configured";
    }
    st.Message = msg;
    InvalidateDetectCache();
    return {st, std::nullopt};
  }
  st = GateReadyOnAPIKey(c.Host, c.Key, st);
  st.Message = msg;
  return {st, base::Error(msg)};
}

namespace testing {
// An empty function brings back the system lookup.
void SetResolver(std::function<base::Result<std::vector<std::string>>(const std::string&)> fn) {
  std::lock_guard lk(g_resolver_mu);
  g_resolver = std::move(fn);
}
}  // namespace testing

}  // namespace orvid::rustdesk
