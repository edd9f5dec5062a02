// Connections to the platform: a dial function that races the ordinary connect
// against the platform's fixed address, and the HTTP clients built on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/dial.h"
#include "internal/net/http.h"

namespace orvid::platform {

// The platform's built-in addresses; tests hand in other values.
struct Addresses {
  std::string public_host;      // a domain name
  std::string public_base_url;  // "https://" + public_host in a real deployment
  std::string fallback_ip;      // fixed IPv4 address dialled when the name fails
  std::string second_ip;        // the second (legacy) server address
  static Addresses Builtin();
};

// True for the public host, any sub-domain of it, and the fallback address.
bool IsOrvidPublicHost(std::string_view host);
bool IsOrvidPublicHost(std::string_view host, const Addresses& addrs);

// One TCP connect with the given timeout, keep-alive and resolver.
using ConnectFunc = std::function<base::Result<net::Socket>(const base::Context& ctx, const std::string& host,
                                                             const std::string& port, const net::DialOptions& opts)>;

struct IPFallbackOptions {
  Addresses addrs = Addresses::Builtin();
  net::Resolver resolver;  // empty: the system resolver
  ConnectFunc connect;     // empty: net::Dial
  std::chrono::nanoseconds plain_timeout = std::chrono::seconds(12);
  std::chrono::nanoseconds primary_timeout = std::chrono::milliseconds(1500);
  std::chrono::nanoseconds fallback_delay = std::chrono::milliseconds(80);
  std::chrono::nanoseconds fallback_timeout = std::chrono::seconds(8);
  std::chrono::nanoseconds keep_alive = std::chrono::seconds(30);
};

// Dials network ("tcp") address ("host:port"). Platform host names race the
// ordinary connect against the fallback address; everything else, numeric
// addresses included, is dialled plainly. The race leaves no task behind.
base::Result<net::Socket> DialContextWithIPFallback(const base::Context& ctx, std::string_view network,
                                                    std::string_view address);
base::Result<net::Socket> DialContextWithIPFallback(const base::Context& ctx, std::string_view network,
                                                    std::string_view address, const IPFallbackOptions& opts);
// The same as a dial function for the HTTP and WebSocket clients.
net::DialFunc IPFallbackDialFunc(IPFallbackOptions opts = {});

// Largest answer body the platform clients accept.
inline constexpr size_t kMaxAnswerBytes = 8u << 20;

// An HTTP client on DialContextWithIPFallback: total time-out per request
// (30 s when timeout <= 0), keep-alive pool, proxy from the environment, and
// device headers never carried across a redirect to another host.
net::Client NewHTTPClient(std::chrono::nanoseconds timeout, size_t max_body = kMaxAnswerBytes);

// The one kept-alive client of the platform calls (30 s per request): every
// call to the platform shares its connections, so an idle agent opens none.
const net::Client& SharedHTTPClient();

}  // namespace orvid::platform
