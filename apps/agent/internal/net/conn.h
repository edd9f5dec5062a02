// Byte streams with deadlines: the plain TCP socket and the TLS stream both
// look like this to HTTP and WebSocket code.
#pragma once

#include <chrono>
#include <cstddef>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace orvid::net {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// Error kinds of transport failures (besides base::kTimeout / base::kCancelled).
inline constexpr std::string_view kConnClosed = "conn_closed";  // peer closed / reset / local Close()

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads 1..n bytes; 0 means the peer closed cleanly. Fails with kind
  // base::kTimeout ("i/o timeout") at dl, or with the context's error when ctx
  // ends. A time-out consumes nothing: the call may be repeated.
  virtual base::Result<size_t> Read(const base::Context& ctx, Deadline dl, void* buf, size_t n) = 0;
  virtual base::Status Write(const base::Context& ctx, Deadline dl, const void* buf, size_t n) = 0;
  // Safe from any thread; a Read or Write blocked in another thread fails at once.
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
  // An idle connection that has become readable (peer closed it, or sent
  // something unasked) is not fit for reuse.
  virtual bool Stale() = 0;
  // "ip:port" of the peer.
  virtual std::string RemoteAddress() const = 0;
};

}  // namespace orvid::net
