#include "internal/net/proxy.h"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "internal/base/clock.h"

#include "internal/base/text.h"
#include "internal/base/try_go.h"
#include "internal/net/dial.h"
#include "internal/net/sock_os.h"

namespace orvid::net {

namespace {

std::string Env(const char* upper, const char* lower) {
  for (const char* n : {upper, lower}) {
    const char* v = std::getenv(n);
    if (v && *v) return v;
  }
  return {};
}

// "10.0.0.0/8" style entry containing ip?
bool InCidr(std::string_view entry, const std::string& ip) {
  size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return false;
  std::string net, addr;
  if (!os::IPBytes(std::string(entry.substr(0, slash)), &net) || !os::IPBytes(ip, &addr)) return false;
  // An IPv4 address written as IPv4-mapped IPv6 compares as IPv4.
  auto unmap = [](std::string& b) {
    static const std::string prefix("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);
    if (b.size() == 16 && b.compare(0, 12, prefix) == 0) b = b.substr(12);
  };
  unmap(net);
  unmap(addr);
  if (net.size() != addr.size()) return false;
  std::string_view bits_text = entry.substr(slash + 1);
  if (bits_text.empty() || bits_text.size() > 3) return false;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  if (bits > static_cast<int>(net.size()) * 8) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((net[byte] >> bit) & 1) != ((addr[byte] >> bit) & 1)) return false;
  }
  return true;
}

// Case-insensitive match with '*' for any run of characters.
bool WildMatch(std::string_view pat, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pat.size() && base::ToLower(pat.substr(p, 1)) == base::ToLower(text.substr(t, 1))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

// Entries of a Windows list, separated by ';', ',' or blanks.
std::vector<std::string> WinListItems(std::string_view list) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : list) {
    if (c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Internet Options bypass list: "<local>" (names without a dot), wildcards,
// entries with a scheme or a port.
bool Bypassed(std::string_view list, const std::string& host, const std::string& port) {
  for (std::string entry : WinListItems(list)) {
    if (base::ToLower(entry) == "<local>") {
      if (host.find('.') == std::string::npos && !IsIPLiteral(host)) return true;
      continue;
    }
    if (size_t sep = entry.find("://"); sep != std::string::npos) entry = entry.substr(sep + 3);
    if (WildMatch(entry, host) || WildMatch(entry, host + ":" + port)) return true;
  }
  return false;
}

// The routes for a target of scheme ("http" or "https") in a WinHTTP proxy list
// ("h:p", "http=h:p;https=h:p") or an auto-config answer ("PROXY h:p; DIRECT"),
// in the list's order: each proxy that can be spoken, and a DIRECT (nullopt)
// ends the list. A list without a usable entry means direct.
base::Result<std::vector<std::optional<base::URL>>> PickFromList(std::string_view list, const std::string& scheme) {
  std::vector<std::optional<base::URL>> out;
  auto items = WinListItems(list);
  for (size_t i = 0; i < items.size(); ++i) {
    std::string item = items[i];
    std::string kw = base::ToLower(item);
    if (kw == "direct") {
      out.emplace_back();
      return out;
    }
    if (kw == "proxy" || kw == "http" || kw == "https" || kw == "socks" || kw == "socks4" || kw == "socks5") {
      if (i + 1 >= items.size()) break;
      std::string addr = items[++i];
      if (kw != "proxy" && kw != "http") continue;  // only HTTP proxies are spoken
      item = addr;
    } else if (size_t eq = item.find('='); eq != std::string::npos) {
      if (base::ToLower(item.substr(0, eq)) != scheme) continue;
      item = item.substr(eq + 1);
    }
    if (size_t sep = item.find("://"); sep != std::string::npos) {
      if (base::ToLower(item.substr(0, sep)) != "http") continue;
      item = item.substr(sep + 3);
    }
    auto u = base::ParseURL("http://" + item);
    if (!u || u->host.empty()) {
      if (out.empty()) return base::Fail("invalid proxy address " + base::Quote(item));
      break;  // the routes before it still serve
    }
    out.emplace_back(std::move(*u));
  }
  if (out.empty()) out.emplace_back();
  return out;
}

constexpr base::Duration kSystemProxyMaxAge = std::chrono::seconds(60);
// Bounds a script run that no request waits for any more.
constexpr std::chrono::milliseconds kAutoProxyMaxTime = std::chrono::seconds(30);

struct SystemCache {
  std::mutex mu;
  std::optional<base::MonoTime> read_at;
  SystemProxySettings settings;
  std::map<std::string, std::pair<base::MonoTime, std::optional<std::string>>> auto_answers;
};

SystemCache& Cache() {
  static SystemCache c;
  return c;
}

SystemProxySettings CachedSettings() {
  SystemCache& c = Cache();
  std::lock_guard lk(c.mu);
  base::MonoTime now = base::MonoNow();
  if (!c.read_at || now - *c.read_at >= kSystemProxyMaxAge) {
    c.settings = sysproxy::Read();
    c.read_at = now;
    c.auto_answers.clear();
  }
  return c.settings;
}

// One script run for a URL at a time; a caller that stops waiting leaves it
// running, and its answer is cached for the next request.
struct AutoLookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> answer;
};

std::mutex g_inflight_mu;
std::map<std::string, std::shared_ptr<AutoLookup>> g_inflight;

std::optional<std::string> CachedAutoAnswer(const std::string& url, const SystemProxySettings& s, Deadline dl) {
  SystemCache& c = Cache();
  {
    std::lock_guard lk(c.mu);
    auto it = c.auto_answers.find(url);
    if (it != c.auto_answers.end() && base::MonoNow() - it->second.first < kSystemProxyMaxAge) return it->second.second;
  }
  // A script download or WPAD search can take long: it runs aside, and the
  // request goes on without it at its deadline.
  // The wait ends at the request's own deadline, not a whole millisecond
  // short of it, so a request left without time cannot slip through.
  const Deadline until = std::min(dl, std::chrono::steady_clock::now() + kAutoProxyMaxTime);
  if (until <= std::chrono::steady_clock::now()) return std::nullopt;
  std::shared_ptr<AutoLookup> look;
  bool start = false;
  {
    std::lock_guard lk(g_inflight_mu);
    auto& slot = g_inflight[url];
    if (!slot) {
      slot = std::make_shared<AutoLookup>();
      start = true;
    }
    look = slot;
  }
  if (start) {
    // A task like any other: named in the exit line while it still runs.
    auto started = base::TryGo(
        "proxy script", [look, url, s] {
          auto answer = sysproxy::AutoProxyFor(url, s.auto_config_url, s.auto_detect, kAutoProxyMaxTime);
          {
            SystemCache& cache = Cache();
            std::lock_guard lk(cache.mu);
            if (cache.auto_answers.size() >= 64) cache.auto_answers.clear();
            cache.auto_answers[url] = {base::MonoNow(), answer};
          }
          {
            std::lock_guard lk(g_inflight_mu);
            g_inflight.erase(url);
          }
          std::lock_guard lk(look->mu);
          look->answer = std::move(answer);
          look->done = true;
          look->cv.notify_all();
        });
    if (!started) {
      std::lock_guard lk(g_inflight_mu);
      g_inflight.erase(url);
      return std::nullopt;
    }
  }
  std::unique_lock lk(look->mu);
  if (!look->cv.wait_until(lk, until, [&] { return look->done; })) return std::nullopt;
  return look->answer;
}

}  // namespace

base::Result<std::vector<std::optional<base::URL>>> RoutesFromSystem(
    const SystemProxySettings& s, const base::URL& target,
    const std::function<std::optional<std::string>(const std::string& url)>& auto_answer) {
  using Routes = std::vector<std::optional<base::URL>>;
  const std::string scheme = base::ToLower(target.scheme);
  const bool secure = scheme == "https" || scheme == "wss";
  const std::string web_scheme = secure ? "https" : "http";
  std::string host = base::ToLower(target.host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = target.PortOr(base::DefaultPort(scheme));
  if (host.empty() || IsLoopbackHost(host)) return Routes{std::nullopt};
  if (s.auto_detect || !s.auto_config_url.empty()) {
    // The script sees the address as a browser would ask for it.
    std::string url = web_scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port + "/";
    if (auto answer = auto_answer(url)) return PickFromList(*answer, web_scheme);
    // No script found or it failed: Windows goes on with the fixed proxy.
  }
  if (!base::TrimSpace(s.proxy).empty()) {
    if (Bypassed(s.bypass, host, port)) return Routes{std::nullopt};
    return PickFromList(s.proxy, web_scheme);
  }
  if (!base::TrimSpace(s.default_proxy).empty()) {
    if (Bypassed(s.default_bypass, host, port)) return Routes{std::nullopt};
    return PickFromList(s.default_proxy, web_scheme);
  }
  return Routes{std::nullopt};
}

base::Result<std::optional<base::URL>> ProxyFromSystem(
    const SystemProxySettings& s, const base::URL& target,
    const std::function<std::optional<std::string>(const std::string& url)>& auto_answer) {
  auto routes = RoutesFromSystem(s, target, auto_answer);
  if (!routes) return base::Fail(routes.error());
  return routes->front();
}

void ResetSystemProxyCacheForTesting() {
  SystemCache& c = Cache();
  std::lock_guard lk(c.mu);
  c.read_at.reset();
  c.auto_answers.clear();
}

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.http_proxy = Env("HTTP_PROXY", "http_proxy");
  c.https_proxy = Env("HTTPS_PROXY", "https_proxy");
  c.no_proxy = Env("NO_PROXY", "no_proxy");
  c.use_system = c.http_proxy.empty() && c.https_proxy.empty();
  return c;
}

bool ProxyConfig::UseProxy(std::string_view host_in, std::string_view port) const {
  std::string host = base::ToLower(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return true;
  if (IsLoopbackHost(host)) return false;
  bool is_ip = IsIPLiteral(host);
  for (const std::string& raw : base::Split(no_proxy, ",")) {
    std::string entry = base::ToLower(base::TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return false;
    if (is_ip && InCidr(entry, host)) return false;
    std::string ehost = entry, eport;
    if (auto hp = SplitHostPort(entry); hp) {
      ehost = hp->first;
      eport = hp->second;
    } else if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
      ehost = entry.substr(1, entry.size() - 2);
    }
    if (!eport.empty() && eport != port) continue;
    if (IsIPLiteral(ehost)) {
      std::string a, b;
      if (is_ip && os::IPBytes(ehost, &a) && os::IPBytes(host, &b) && a == b) return false;
      continue;
    }
    if (ehost.starts_with("*.")) ehost = ehost.substr(1);
    if (ehost.starts_with(".")) {
      // ".example.com" matches sub-domains only.
      if (host.ends_with(ehost)) return false;
      continue;
    }
    if (host == ehost || (host.size() > ehost.size() && host.ends_with(ehost) &&
                          host[host.size() - ehost.size() - 1] == '.'))
      return false;
  }
  return true;
}

base::Result<std::optional<base::URL>> ProxyConfig::ProxyFor(const base::URL& target, Deadline dl) const {
  auto routes = RoutesFor(target, dl);
  if (!routes) return base::Fail(routes.error());
  return routes->front();
}

base::Result<std::vector<std::optional<base::URL>>> ProxyConfig::RoutesFor(const base::URL& target, Deadline dl) const {
  using Routes = std::vector<std::optional<base::URL>>;
  const std::string scheme = base::ToLower(target.scheme);
  const std::string& raw = (scheme == "https" || scheme == "wss") ? https_proxy : http_proxy;
  if (raw.empty() && !use_system) return Routes{std::nullopt};
  if (!UseProxy(target.host, target.PortOr(base::DefaultPort(scheme)))) return Routes{std::nullopt};
  if (raw.empty()) {
    SystemProxySettings s = CachedSettings();
    return RoutesFromSystem(s, target, [&s, dl](const std::string& url) { return CachedAutoAnswer(url, s, dl); });
  }
  std::string text(base::TrimSpace(raw));
  auto u = base::ParseURL(text);
  // "host:port" without a scheme means an HTTP proxy.
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5")) {
    auto u2 = base::ParseURL("http://" + text);
    if (u2 && !u2->host.empty()) u = std::move(u2);
  }
  if (!u || u->host.empty()) return base::Fail("invalid proxy address " + base::Quote(text));
  if (u->scheme != "http")
    return base::Fail("proxy scheme " + base::Quote(u->scheme) + " is not supported (only http)");
  return Routes{std::move(*u)};
}

}  // namespace orvid::net
