// Proxy choice from HTTP_PROXY / HTTPS_PROXY / NO_PROXY (and lower-case forms),
// else from the Windows proxy settings.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/url.h"
#include "internal/net/conn.h"
#include "internal/net/sysproxy.h"

namespace orvid::net {

struct ProxyConfig {
  std::string http_proxy;   // for http:// and ws:// targets
  std::string https_proxy;  // for https:// and wss:// targets
  std::string no_proxy;     // comma-separated: "*", host, ".domain", domain, host:port, IP, CIDR
  // When the environment names no proxy: the one Windows is configured with
  // (NO_PROXY still applies to it).
  bool use_system = false;

  // Upper-case names first, then lower-case, like other tools read them.
  static ProxyConfig FromEnvironment();

  // The proxy URL for a request to target (scheme, host, port), or nullopt for
  // a direct connection. Loopback targets are never proxied. A proxy value
  // without a scheme means http://; an unparsable one is an error.
  // A proxy script is asked within dl (past it the request goes on as if
  // there were no script).
  base::Result<std::optional<base::URL>> ProxyFor(const base::URL& target, Deadline dl = kNoDeadline) const;
  // Every route to try in turn (a script's "PROXY a; DIRECT"): the next one
  // serves when a proxy cannot be reached. Never empty; nullopt is direct.
  base::Result<std::vector<std::optional<base::URL>>> RoutesFor(const base::URL& target, Deadline dl = kNoDeadline) const;
  bool UseProxy(std::string_view host, std::string_view port) const;  // NO_PROXY check only
};

// The proxy the Windows settings give for target, in the order Windows uses
// them: the auto-config answer (asked through auto_answer, only when auto-detect
// or a script is configured), else the fixed proxy of Internet Options with its
// bypass list, else the WinHTTP default, else direct.
base::Result<std::optional<base::URL>> ProxyFromSystem(
    const SystemProxySettings& s, const base::URL& target,
    const std::function<std::optional<std::string>(const std::string& url)>& auto_answer);

base::Result<std::vector<std::optional<base::URL>>> RoutesFromSystem(
    const SystemProxySettings& s, const base::URL& target,
    const std::function<std::optional<std::string>(const std::string& url)>& auto_answer);

// Drops the cached Windows answers (tests only).
void ResetSystemProxyCacheForTesting();

}  // namespace orvid::net
