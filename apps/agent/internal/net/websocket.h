// WebSocket client (RFC 6455) over the same dial, proxy and TLS path as HTTP.
// One reader thread and one writer thread may use a WebSocket at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/conn.h"
#include "internal/net/dial.h"
#include "internal/net/http.h"
#include "internal/net/proxy.h"
#include "internal/net/tls.h"

namespace orvid::net {

struct WebSocketOptions {
  DialFunc dial;                                   // empty: DefaultDialer()
  std::optional<ProxyConfig> proxy;                // nullopt: from the environment
  TlsOptions tls;
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(15);  // connect + TLS + upgrade
  size_t max_message = 1u << 20;                   // a bigger message fails Read (kind kMessageTooLarge)
  std::string user_agent = "orvid-agent";
};

struct WsMessage {
  bool binary = false;
  std::string data;
};

// Error kinds.
inline constexpr std::string_view kBadHandshake = "websocket_bad_handshake";
inline constexpr std::string_view kMessageTooLarge = "websocket_message_too_large";
// A text message that is not UTF-8; the connection is closed with 1007.
inline constexpr std::string_view kInvalidText = "websocket_invalid_text";
inline constexpr std::string_view kWsClosed = "websocket_closed";  // close frame received

// The HTTP status of a refused handshake ("websocket: bad handshake (HTTP 401 Unauthorized)"),
// 0 when err is no such error.
int HandshakeStatus(const base::Error& err);
// The close code the peer sent (1000, 1001, ...), 0 when err is no close.
int CloseCode(const base::Error& err);

class WebSocket {
 public:
  // url: ws:// or wss://. Errors: dial/TLS errors, bad handshake with the status, time-out.
  static base::Result<std::unique_ptr<WebSocket>> Dial(const base::Context& ctx, const std::string& url,
                                                       const Headers& headers, const WebSocketOptions& opts = {});
  ~WebSocket();

  // Blocks for the next data message. Pings are answered, pongs go to the
  // pong handler; a close frame from the peer ends with kind kWsClosed and is
  // answered. Fails with "i/o timeout" (kind base::kTimeout) at the read deadline.
  base::Result<WsMessage> Read(const base::Context& ctx);
  // Thread-safe; applies to a Read already blocked, too.
  void SetReadDeadline(Deadline dl);
  // Runs on the reading thread.
  void SetPongHandler(std::function<void(std::string_view payload)> fn);

  base::Status Write(std::string_view data, bool binary = false, Deadline dl = kNoDeadline);
  base::Status Ping(std::string_view payload, Deadline dl);
  // Sends a close frame (code, no reason when empty) and closes the connection
  // without waiting for the peer's reply.
  base::Status Close(uint16_t code = 1000, std::string_view reason = {}, Deadline dl = kNoDeadline);
  // Drops the connection at once (any thread); a blocked Read fails.
  void Abort();

  int status() const;  // 101 after a successful handshake
  const Headers& response_headers() const;

  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvid::net
