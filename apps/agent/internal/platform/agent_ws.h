// The agent WebSocket: one connection from handshake to close, every platform
// event handed to a callback. Redialling is the caller's.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "internal/base/error.h"
#include "internal/base/signal.h"
#include "internal/net/http.h"
#include "internal/net/tls.h"

namespace orvid::platform {

// Event type and the map of exactly "probe_id" and "job_id" (empty when absent).
using AgentWSEvent = std::map<std::string, std::string>;
using AgentWSCallback = std::function<void(const std::string& type, const AgentWSEvent& event)>;

struct AgentWSOptions {
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(15);
  std::chrono::nanoseconds read_deadline = std::chrono::seconds(120);  // renewed by every message and pong
  std::chrono::nanoseconds ping_period = std::chrono::seconds(40);
  std::chrono::nanoseconds ping_write = std::chrono::seconds(5);
  size_t max_message = 1u << 20;
  net::DialFunc dial;  // empty: the platform's fallback dialer
  net::TlsOptions tls;
};

// Blocks for the whole connection. Returns the handshake, read or ping error,
// or no error when it ended because stop closed (a close frame with code 1000
// is sent then). The callback (may be empty) runs on the reading task, first
// with "connected" after the handshake, and never after this returns.
base::Status DialAgentWS(const std::string& url, const net::Headers& headers, const base::Signal& stop,
                         AgentWSCallback callback);
base::Status DialAgentWS(const std::string& url, const net::Headers& headers, const base::Signal& stop,
                         AgentWSCallback callback, const AgentWSOptions& opts);

}  // namespace orvid::platform
