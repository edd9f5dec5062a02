// Connection set-up and raw exchanges shared by the HTTP client and the
// WebSocket dialer. Internal to net; Beast stays in http.cpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/url.h"
#include "internal/net/conn.h"
#include "internal/net/dial.h"
#include "internal/net/http.h"
#include "internal/net/tls.h"

namespace orvid::net::internal {

struct Endpoint {
  bool tls = false;
  std::string host;  // the requested host: TLS verifies against it
  std::string port;
};

struct OpenedConn {
  std::unique_ptr<Conn> conn;
  bool via_http_proxy = false;  // plain request through a proxy: absolute-form target
};

// Dials ep directly or through proxy (CONNECT for TLS, or always when
// tunnel is set), then TLS for ep.tls. dl bounds the whole set-up.
// *proxy_unreachable tells a proxy that could not be dialled (the next route
// may serve) from one that answered and refused.
base::Result<OpenedConn> OpenConn(const base::Context& ctx, Deadline dl, const Endpoint& ep, const DialFunc& dial,
                                  const std::optional<base::URL>& proxy, const TlsOptions& tls, bool tunnel,
                                  bool* proxy_unreachable = nullptr);

// Opens a connection over the first of routes that can be reached: a proxy
// that cannot be dialled gives way to the next route, within its share of
// the time left. *used is the index of the route taken.
base::Result<OpenedConn> OpenConnRoutes(const base::Context& ctx, Deadline dl, const Endpoint& ep, const DialFunc& dial,
                                        const std::vector<std::optional<base::URL>>& routes, const TlsOptions& tls,
                                        bool tunnel, size_t* used);

struct UpgradeAnswer {
  int status = 0;
  std::string status_text;  // "101 Switching Protocols"
  Headers headers;
  std::string body;      // for refusals, at most a few KiB
  std::string leftover;  // bytes after the answer head (the first frames)
};

// Sends a GET with the given headers and reads the answer head (and a short
// body for refusals).
base::Result<UpgradeAnswer> Upgrade(const base::Context& ctx, Deadline dl, Conn& conn, const std::string& host_header,
                                    const std::string& target, const Headers& headers);

// "Basic base64(user:password)" from a URL's user info; empty when none.
std::string BasicAuth(const base::URL& u);
// A header name/value fit for the wire (no CR, LF or NUL; token name).
bool ValidHeader(std::string_view name, std::string_view value);

}  // namespace orvid::net::internal
