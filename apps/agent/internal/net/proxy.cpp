#include "internal/net/proxy.h"

#include <cstdlib>

#include "internal/base/text.h"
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

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.http_proxy = Env("HTTP_PROXY", "http_proxy");
  c.https_proxy = Env("HTTPS_PROXY", "https_proxy");
  c.no_proxy = Env("NO_PROXY", "no_proxy");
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

base::Result<std::optional<base::URL>> ProxyConfig::ProxyFor(const base::URL& target) const {
  const std::string scheme = base::ToLower(target.scheme);
  const std::string& raw = (scheme == "https" || scheme == "wss") ? https_proxy : http_proxy;
  if (raw.empty()) return std::optional<base::URL>();
  if (!UseProxy(target.host, target.PortOr(base::DefaultPort(scheme)))) return std::optional<base::URL>();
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
  return std::optional<base::URL>(std::move(*u));
}

}  // namespace orvid::net
