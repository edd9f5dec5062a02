// Every TCP connection of the agent comes from a dial function.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/conn.h"

namespace orvid::net {

// An owned, connected TCP socket. The OS handle stays behind the pimpl.
class Socket final : public Conn {
 public:
  Socket();
  ~Socket() override;
  Socket(Socket&&) noexcept;
  Socket& operator=(Socket&&) noexcept;

  bool valid() const;
  base::Result<size_t> Read(const base::Context& ctx, Deadline dl, void* buf, size_t n) override;
  base::Status Write(const base::Context& ctx, Deadline dl, const void* buf, size_t n) override;
  void Close() override;
  bool Closed() const override;
  bool Stale() override;
  std::string RemoteAddress() const override;
  std::string LocalAddress() const;

  struct Impl;
  explicit Socket(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

namespace testing {
// Waits that sockets have begun in the OS so far (each blocked read or write
// makes one, plus one per wake-up).
uint64_t SocketWaits();
}  // namespace testing

// Resolves a host name to numeric addresses ("127.0.0.1", "::1"), honouring ctx.
using Resolver = std::function<base::Result<std::vector<std::string>>(const base::Context& ctx, const std::string& host)>;

// Dials host:port. Errors read like "dial tcp 127.0.0.1:1: connect: connection refused".
using DialFunc = std::function<base::Result<Socket>(const base::Context& ctx, const std::string& host, const std::string& port)>;

struct DialOptions {
  std::chrono::nanoseconds timeout = std::chrono::seconds(12);  // whole dial, resolution included; <=0: none
  std::chrono::nanoseconds keep_alive = std::chrono::seconds(30);  // TCP keep-alive period; <=0: off
  Resolver resolver;  // empty: the system resolver
};

// The system resolver (getaddrinfo on a helper thread so the deadline holds).
// Error: "lookup HOST: no such host" (kind base::kNotFound) and similar.
base::Result<std::vector<std::string>> SystemResolve(const base::Context& ctx, const std::string& host);

// Resolves (numeric hosts skip the resolver) and connects to each address in
// turn until one answers, within ctx and opts.timeout.
base::Result<Socket> Dial(const base::Context& ctx, const std::string& host, const std::string& port,
                          const DialOptions& opts = {});
DialFunc DefaultDialer(DialOptions opts = {});

// Host literal tests and host:port helpers (IPv6 in brackets).
bool IsIPLiteral(std::string_view host);
bool IsLoopbackHost(std::string_view host);  // "localhost", 127.0.0.0/8, ::1
std::string JoinHostPort(std::string_view host, std::string_view port);
// "h:p", "[v6]:p". Error "address X: missing port in address" like Go.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace orvid::net
