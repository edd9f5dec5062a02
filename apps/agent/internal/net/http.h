// HTTP/1.1 client: dial-function based, keep-alive pool, proxy from the
// environment, total time-outs, capped bodies, careful redirects.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/dial.h"
#include "internal/net/proxy.h"
#include "internal/net/tls.h"

namespace orvid::net {

// Ordered header list; names compare without regard to ASCII case.
class Headers {
 public:
  using Pair = std::pair<std::string, std::string>;
  Headers() = default;
  Headers(std::initializer_list<Pair> items) : items_(items) {}
  // First value, empty when missing.
  std::string Get(std::string_view name) const;
  std::optional<std::string> Find(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string name, std::string value);  // replaces all values
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<Pair>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<Pair> items_;
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http:// or https://
  Headers headers;
  std::string body;  // sent with Content-Length when non-empty or when the method is POST/PUT/PATCH
  // When set, the answer body is handed over in pieces instead of kept in
  // Response::body (the size cap still applies). An error aborts the request.
  std::function<base::Status(std::string_view chunk)> on_body;
  // Called with the final answer's status and headers before its body is read.
  std::function<void(int status, const Headers& headers)> on_header;
};

struct Response {
  int status = 0;            // 200
  std::string status_text;   // "200 OK"
  Headers headers;
  std::string body;
  std::string url;           // final URL after redirects
};

// Error kinds.
inline constexpr std::string_view kBodyTooLarge = "body_too_large";
inline constexpr std::string_view kTooManyRedirects = "too_many_redirects";

struct ClientOptions {
  DialFunc dial;                                          // empty: DefaultDialer()
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);  // total per Do (redirects included); <=0: none
  std::optional<ProxyConfig> proxy;                       // nullopt: ProxyConfig::FromEnvironment() at construction
  TlsOptions tls;
  size_t max_body = 8u << 20;                             // 0: unlimited
  int max_redirects = 10;                                 // 0: redirects are returned as they are
  // Headers not carried across a redirect to another scheme+host+port; a
  // trailing "*" matches a prefix. Case-insensitive.
  std::vector<std::string> sensitive_headers = {"Authorization", "Cookie", "Proxy-Authorization", "X-Device-*"};
  std::string user_agent = "orvid-agent";                 // empty: no User-Agent header
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(90);  // pooled connection lifetime when idle
  size_t max_idle_per_host = 4;
};

// Safe to share between threads; copies share one pool.
class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&);
  Client& operator=(const Client&);

  // Errors read like Go's: `Get "https://h/x": dial tcp 1.2.3.4:443: connect: connection refused`,
  // `Post "URL": context deadline exceeded (Client.Timeout exceeded while awaiting headers)` (or
  // "while connecting", "while sending the request", "while reading body"),
  // `Get "URL": response body exceeds 8 MiB limit`. A non-2xx status is no error.
  base::Result<Response> Do(const base::Context& ctx, const Request& req) const;
  base::Result<Response> Get(const base::Context& ctx, const std::string& url, Headers headers = {}) const;
  base::Result<Response> Post(const base::Context& ctx, const std::string& url, std::string content_type,
                              std::string body, Headers headers = {}) const;

  void CloseIdleConnections() const;
  const ClientOptions& options() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// "8 MiB", "1 MiB", "512 KiB", "100 B": how size limits appear in errors.
std::string FormatByteSize(size_t n);

}  // namespace orvid::net
