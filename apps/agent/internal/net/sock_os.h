// The few socket calls that differ between Winsock and POSIX. Internal to net.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace orvid::net::os {

using Handle = intptr_t;
inline constexpr Handle kInvalid = -1;

struct Addr {
  unsigned char storage[128];
  int len = 0;
  int family = 0;
};

// Numeric host ("1.2.3.4", "::1", "fe80::1%eth0") and port into an address.
bool ParseNumeric(const std::string& host, const std::string& port, Addr* out);
// Raw address bytes (4 or 16) of a numeric host; false when not numeric.
bool IPBytes(const std::string& host, std::string* out);
// Blocking name resolution; numeric results in resolver order, IPv4 first.
// Errors: "no such host" (kind not_found) or the resolver's message.
base::Result<std::vector<std::string>> Resolve(const std::string& host);

// A non-blocking TCP socket; returns kInvalid and sets *err on failure.
Handle OpenSocket(int family, int* err);
// Starts a connect: 0 when done, kInProgress when pending, else the error code.
inline constexpr int kInProgress = -2;
int StartConnect(Handle h, const Addr& a);
// Checks at once whether the socket is readable (or writable): 1 ready, 0 not,
// -1 error (code in *err).
int Poll(Handle h, bool for_write, int* err);

// Blocks on a socket together with a wake-up object per direction, so that
// Close, a cancelled context or another thread ends a wait at once and an
// idle socket costs no wake-ups. One reader and one writer may wait at once.
class Waiter {
 public:
  // Windows ties the socket to an event here, before connect starts.
  static std::unique_ptr<Waiter> Make(Handle h, int* err);
  virtual ~Waiter() = default;
  // Ends the current or next wait of that direction; any thread.
  virtual void Wake(bool for_write) = 0;
  // Forgets an earlier Wake of that direction.
  virtual void Clear(bool for_write) = 0;
  // Waits up to timeout_ms (-1: no limit) for readiness or a Wake:
  // 1 ready or woken (which, the caller finds out), 0 time-out, -1 error (code in *err).
  virtual int Wait(bool for_write, int timeout_ms, int* err) = 0;
};
// After a connect completed: 0 or the socket's pending error.
int ConnectResult(Handle h);
// >=0 bytes, -1 would block, -2 error (code in *err).
long Recv(Handle h, void* buf, size_t n, int* err);
long Send(Handle h, const void* buf, size_t n, int* err);
void Shutdown(Handle h);
void CloseSocket(Handle h);
void SetKeepAlive(Handle h, int period_s);
void SetNoDelay(Handle h);
std::string PeerName(Handle h);
std::string LocalName(Handle h);
// Short message in Go's wording: "connection refused", "connection reset by peer", ...
std::string ErrorText(int code);
bool IsRefusedOrUnreachable(int code);
bool IsReset(int code);

}  // namespace orvid::net::os
