// Proxy choice from HTTP_PROXY / HTTPS_PROXY / NO_PROXY (and lower-case forms).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/url.h"

namespace orvid::net {

struct ProxyConfig {
  std::string http_proxy;   // for http:// and ws:// targets
  std::string https_proxy;  // for https:// and wss:// targets
  std::string no_proxy;     // comma-separated: "*", host, ".domain", domain, host:port, IP, CIDR

  // Upper-case names first, then lower-case, like other tools read them.
  static ProxyConfig FromEnvironment();

  // The proxy URL for a request to target (scheme, host, port), or nullopt for
  // a direct connection. Loopback targets are never proxied. A proxy value
  // without a scheme means http://; an unparsable one is an error.
  base::Result<std::optional<base::URL>> ProxyFor(const base::URL& target) const;
  bool UseProxy(std::string_view host, std::string_view port) const;  // NO_PROXY check only
};

}  // namespace orvid::net
