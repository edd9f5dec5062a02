/*
 * Implements the client side of a WebSocket over a Conn. Dial opens the connection through the
 * proxy routes, performs the HTTP upgrade and hands any early bytes to Impl, whose Read parses
 * frames out of rbuf and answers pings and closes by itself. One thread reads, while others may
 * write, ping, move the read deadline or abort. Writers are serialised by write_mu, and once a
 * close frame has been sent no further data goes out. The first read error is final: it closes the
 * connection and is returned by each later Read.
 */
#include "internal/net/websocket.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/base/utf.h"
#include "internal/net/sha1.h"
#include "internal/net/transport.h"

namespace orvid::net {

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
enum Op : uint8_t { kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

const char* CloseName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1011: return "internal server error";
    default: return nullptr;
  }
}

// Reads the decimal digits straight after the marker, giving 0 when the marker or the digits are
// missing. From "websocket: close 1001 (going away)" with the marker "websocket: close " it gets
// 1001.
int ParseNumberAfter(const std::string& text, std::string_view marker) {
  size_t p = text.find(marker);
  if (p == std::string::npos) return 0;
  int v = 0;
  for (size_t i = p + marker.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + (text[i] - '0');
  return v;
}

}  // namespace

// Follows the chain of causes to a failed handshake and takes the status out of its text, so the
// wording "(HTTP " in Dial must stay in step with the marker here. "(HTTP 403 Forbidden)" gives
// 403.
int HandshakeStatus(const base::Error& err) {
  for (const base::Error* e = &err; e; e = e->cause())
    if (e->kind() == kBadHandshake) return ParseNumberAfter(e->text(), "(HTTP ");
  return 0;
}

// Depends on the text that Read builds for a received close frame. The "websocket: close sent"
// error has the same kind but no digits, so it gives 0.
int CloseCode(const base::Error& err) {
  for (const base::Error* e = &err; e; e = e->cause())
    if (e->kind() == kWsClosed) return ParseNumberAfter(e->text(), "websocket: close ");
  return 0;
}

struct WebSocket::Impl {
  std::unique_ptr<Conn> conn;
  // Limits the whole message, summed over its fragments; 0 means no limit.
  size_t max_message = 1u << 20;
  int status = 0;
  Headers response_headers;
  base::Context bg = base::Context::Background();

  // Read side (the reading thread only).
  std::string rbuf;
  // The error that ended reading. Once it is set, Read returns it without touching the connection.
  std::optional<base::Error> broken;

  std::atomic<Deadline::rep> read_dl{kNoDeadline.time_since_epoch().count()};
  std::mutex pong_mu;
  std::function<void(std::string_view)> on_pong;  // pong_mu

  std::mutex write_mu;
  std::mt19937 rng{std::random_device{}()};  // write_mu
  // Set under write_mu, but atomic because Read and Close look at it without that lock.
  std::atomic<bool> close_sent{false};

  Deadline ReadDeadline() const { return Deadline(Deadline::duration(read_dl.load())); }

  // Closed (and replaced) when another thread brings the read deadline
  // forward, so a read already waiting takes the new one up. A deadline put
  // off (each pong, each message) wakes nobody: the wait ends at the old one
  // and goes on to the new.
  std::mutex dl_mu;
  base::Signal dl_moved;  // dl_mu

  void SetReadDeadline(Deadline dl) {
    base::Signal old;
    {
      // The deadline and the signal change under one lock, so Need sees a matching pair. The old
      // signal is closed after the lock is released, which keeps whatever it wakes from running
      // into dl_mu.
      std::lock_guard lk(dl_mu);
      const auto next = dl.time_since_epoch().count();
      const bool sooner = next < read_dl.load();
      read_dl = next;
      if (!sooner) return;
      old = dl_moved;
      dl_moved = base::Signal();
    }
    old.Close();
  }

  // Fills rbuf to n bytes.
  base::Status Need(const base::Context& ctx, size_t n) {
    char tmp[16 * 1024];
    // A read may bring more than was asked for. The surplus stays in rbuf and belongs to the next
    // frame.
    while (rbuf.size() < n) {
      Deadline dl;
      base::Signal moved;
      {
        std::lock_guard lk(dl_mu);
        dl = ReadDeadline();
        moved = dl_moved;
      }
      if (Clock::now() >= dl) return base::FailKind(std::string(base::kTimeout), "websocket: read: i/o timeout");
      auto r = conn->Read(ctx.WithStop(moved), dl, tmp, sizeof tmp);
      if (!r) {
        // The deadline may have moved during the wait. Unless ctx itself is done, a timeout or a
        // wake-up leads back to the top, where the current deadline is checked, so an old one that
        // passed does not end the read.
        if (!ctx.Done() && (moved.Closed() || r.error().Is(base::kTimeout))) continue;
        return base::FailWrap("websocket: read", r.error());
      }
      if (*r == 0)
        return base::FailKind(std::string(kConnClosed), "websocket: close 1006 (abnormal closure): unexpected EOF");
      rbuf.append(tmp, *r);
    }
    return base::Ok();
  }

  // Sends the payload as one masked frame with the final bit set; outgoing messages are not split.
  // Building and writing happen under write_mu, so frames from several threads do not interleave.
  base::Status WriteFrame(uint8_t op, std::string_view payload, Deadline dl) {
    std::lock_guard lk(write_mu);
    if (close_sent.load() && op != kClose) return base::FailKind(std::string(kWsClosed), "websocket: close sent");
    std::string f;
    // 14 is the largest header: 2 bytes, 8 of extended length and 4 of mask.
    f.reserve(payload.size() + 14);
    f.push_back(static_cast<char>(0x80 | op));
    // Lengths below 126 fit in the second byte; 126 and 127 announce a 2-byte or 8-byte length in
    // big-endian order. A payload of 300 bytes gives 126, then 0x01 and 0x2C. The 0x80 bit marks
    // the frame as masked, which the protocol demands of clients.
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(0x80 | payload.size()));
    } else if (payload.size() <= 0xffff) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xff));
    }
    uint32_t key = rng();
    char mask[4];
    std::memcpy(mask, &key, 4);
    f.append(mask, 4);
    size_t start = f.size();
    f.append(payload);
    for (size_t i = 0; i < payload.size(); ++i) f[start + i] ^= mask[i & 3];
    // Set before the write, so even if sending fails no data frame can follow a close that may be
    // partly on the wire.
    if (op == kClose) close_sent = true;
    auto w = conn->Write(bg, dl, f.data(), f.size());
    if (!w) return base::FailWrap("websocket: write", w.error());
    return base::Ok();
  }

  // Ends the connection for a read error. A nonzero code is first sent as a close frame, high byte
  // first (1002 becomes 0x03 0xEA), with one second to get out and its own outcome ignored.
  // Timeouts come through here too, so a read that timed out cannot be resumed.
  std::unexpected<base::Error> Fail(base::Error e, int close_code) {
    if (close_code) (void)WriteFrame(kClose, std::string{static_cast<char>(close_code >> 8), static_cast<char>(close_code & 0xff)},
                                     Clock::now() + std::chrono::seconds(1));
    conn->Close();
    broken = e;
    return base::Fail(std::move(e));
  }

  // Collects frames until one message is complete. Control frames may arrive between fragments;
  // they are handled on the spot and leave msg as it is.
  base::Result<WsMessage> Read(const base::Context& ctx) {
    if (broken) return base::Fail(*broken);
    WsMessage msg;
    bool in_message = false;
    for (;;) {
      if (auto s = Need(ctx, 2); !s) return Fail(s.error(), 0);
      uint8_t b0 = static_cast<uint8_t>(rbuf[0]), b1 = static_cast<uint8_t>(rbuf[1]);
      bool fin = b0 & 0x80;
      uint8_t op = b0 & 0x0f;
      if (b0 & 0x70) return Fail(base::Error("websocket: protocol error: reserved bits set"), 1002);
      if (b1 & 0x80) return Fail(base::Error("websocket: protocol error: masked frame from server"), 1002);
      size_t hdr = 2;
      uint64_t len = b1 & 0x7f;
      // 126 and 127 mean that the real length follows in 2 or 8 bytes, so the rest of the header
      // has to be in rbuf before it can be read.
      if (len == 126) {
        if (auto s = Need(ctx, 4); !s) return Fail(s.error(), 0);
        len = (static_cast<uint8_t>(rbuf[2]) << 8) | static_cast<uint8_t>(rbuf[3]);
        hdr = 4;
      } else if (len == 127) {
        if (auto s = Need(ctx, 10); !s) return Fail(s.error(), 0);
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(rbuf[2 + i]);
        hdr = 10;
        if (len >> 63) return Fail(base::Error("websocket: protocol error: bad frame length"), 1002);
      }
      const bool control = op >= 8;
      // Control frames must not be fragmented and carry at most 125 bytes.
      if (control && (!fin || len > 125))
        return Fail(base::Error("websocket: protocol error: bad control frame"), 1002);
      if (!control) {
        if (op != kCont && op != kText && op != kBinary)
          return Fail(base::Error(fmt::format("websocket: protocol error: unknown opcode {}", op)), 1002);
        // A continuation needs a message in progress, and a text or binary opcode must not appear
        // inside one. Either mismatch ends the connection.
        if ((op == kCont) != in_message)
          return Fail(base::Error("websocket: protocol error: bad fragmentation"), 1002);
        // Refuse before reading: the size is known from the header.
        if (max_message != 0 && msg.data.size() + len > max_message)
          return Fail(base::Error::Kind(std::string(kMessageTooLarge),
                                        "websocket: message exceeds " + FormatByteSize(max_message) + " limit"),
                      1009);
      }
      if (auto s = Need(ctx, hdr + len); !s) return Fail(s.error(), 0);
      std::string payload = rbuf.substr(hdr, len);
      rbuf.erase(0, hdr + len);
      if (op == kPing) {
        // A failed pong ends the connection, unless our close has gone out already: WriteFrame
        // then refuses the pong, and reading goes on to the peer's close.
        if (auto w = WriteFrame(kPong, payload, Clock::now() + std::chrono::seconds(5)); !w && !close_sent)
          return Fail(w.error(), 0);
        continue;
      }
      if (op == kPong) {
        // The handler is copied and called without the lock, so it may call SetPongHandler itself.
        // It runs on the reading thread and holds up further reads until it returns.
        std::function<void(std::string_view)> fn;
        {
          std::lock_guard lk(pong_mu);
          fn = on_pong;
        }
        if (fn) fn(payload);
        continue;
      }
      if (op == kClose) {
        // The first two bytes are the code in big-endian order, so 0x03 0xE9 is 1001. A shorter
        // payload carries no code and is reported as 1005, a value that is not sent on the wire.
        int code = payload.size() >= 2 ? (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]) : 1005;
        std::string text = fmt::format("websocket: close {}", code);
        if (const char* n = CloseName(code)) text += fmt::format(" ({})", n);
        if (payload.size() > 2) text += ": " + base::SanitizeUtf8(payload.substr(2));
        // The closing handshake calls for an answer, but just one close per side. The peer's code
        // is echoed without its reason.
        if (!close_sent.load()) {
          std::string echo = payload.size() >= 2 ? payload.substr(0, 2) : std::string();
          (void)WriteFrame(kClose, echo, Clock::now() + std::chrono::seconds(1));
        }
        return Fail(base::Error::Kind(std::string(kWsClosed), text), 0);
      }
      // The first frame fixes the type of the message; continuations inherit it.
      if (op != kCont) {
        msg.binary = op == kBinary;
        in_message = true;
      }
      msg.data += payload;
      // Text is checked once the message is whole, since a fragment may end in the middle of a
      // character.
      if (fin) {
        // A text message must be UTF-8; the protocol's answer to one that is
        // not is a close with 1007, not a silent drop.
        if (!msg.binary && !base::ValidUtf8(msg.data))
          return Fail(base::Error::Kind(std::string(kInvalidText), "websocket: text message is not valid UTF-8"), 1007);
        return msg;
      }
    }
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Closes the connection without a close frame; call Close first for an orderly end.
WebSocket::~WebSocket() {
  if (impl_ && impl_->conn) impl_->conn->Close();
}

base::Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const base::Context& ctx, const std::string& url,
                                                         const Headers& headers, const WebSocketOptions& opts) {
  auto u = base::ParseURL(url);
  if (!u) return base::FailWrap("websocket: bad address " + base::Quote(url), u.error());
  std::string scheme = base::ToLower(u->scheme);
  bool tls;
  if (scheme == "wss" || scheme == "https")
    tls = true;
  else if (scheme == "ws" || scheme == "http")
    tls = false;
  else
    return base::Fail("websocket: bad scheme " + base::Quote(u->scheme));
  if (u->host.empty()) return base::Fail("websocket: no host in " + base::Quote(url));
  for (auto& [k, v] : headers.items())
    if (!internal::ValidHeader(k, v)) return base::Fail("websocket: invalid header field " + base::Quote(k));

  Deadline dl = kNoDeadline;
  // The earlier of the handshake timeout and the context's deadline bounds everything from proxy
  // lookup to the upgrade. A timeout of zero leaves the context's deadline alone in force.
  if (opts.handshake_timeout.count() > 0)
    dl = Clock::now() + std::chrono::duration_cast<Clock::duration>(opts.handshake_timeout);
  if (auto cd = ctx.Deadline(); cd && *cd < dl) dl = *cd;

  ProxyConfig pc = opts.proxy ? *opts.proxy : ProxyConfig::FromEnvironment();
  base::URL target = *u;
  // Route selection is given an HTTP scheme, so ws and wss addresses are treated like http and
  // https ones.
  target.scheme = tls ? "https" : "http";
  auto routes = pc.RoutesFor(target, dl);
  if (!routes) return base::Fail(routes.error());
  internal::Endpoint ep{tls, u->host, u->PortOr(tls ? "443" : "80")};
  DialFunc dial = opts.dial ? opts.dial : DefaultDialer();
  size_t used = 0;
  // The argument true asks for a tunnel even without TLS, because after the upgrade the connection
  // carries frames and no longer HTTP.
  auto oc = internal::OpenConnRoutes(ctx, dl, ep, dial, *routes, opts.tls, true, &used);
  if (!oc) return base::Fail(oc.error());

  auto impl = std::make_unique<Impl>();
  impl->conn = std::move(oc->conn);
  impl->max_message = opts.max_message;
  std::string raw_key(16, '\0');
  // The key is 16 random bytes, fresh for each handshake, which makes 24 characters in base64.
  for (auto& c : raw_key) c = static_cast<char>(impl->rng() & 0xff);
  std::string key = base::EncodeBase64(raw_key);

  Headers h;
  h.Set("Upgrade", "websocket");
  h.Set("Connection", "Upgrade");
  h.Set("Sec-WebSocket-Key", key);
  h.Set("Sec-WebSocket-Version", "13");
  if (!opts.user_agent.empty()) h.Set("User-Agent", opts.user_agent);
  for (auto& [k, v] : headers.items()) {
    // These belong to the handshake; a second value from the caller could contradict the one set
    // above, so the caller's is left out.
    if (base::EqualFold(k, "Upgrade") || base::EqualFold(k, "Connection") || base::StartsWithFold(k, "Sec-WebSocket-Key") ||
        base::EqualFold(k, "Sec-WebSocket-Version") || base::EqualFold(k, "Host"))
      continue;
    // The caller's User-Agent replaces the one from the options instead of being added beside it.
    if (base::EqualFold(k, "User-Agent")) h.Del("User-Agent");
    h.Add(k, v);
  }
  auto ans = internal::Upgrade(ctx, dl, *impl->conn, u->Authority(), u->RequestURI(), h);
  if (!ans) {
    impl->conn->Close();
    // Once the deadline has passed, whatever error came back is given a timeout as its cause, so
    // callers can test for kTimeout.
    if (ans.error().Is(base::kTimeout) || Clock::now() >= dl)
      return base::Fail(base::Error::WithCause("websocket: handshake: " + ans.error().text(),
                                               base::Error::Kind(std::string(base::kTimeout), ans.error().text())));
    return base::FailWrap("websocket: handshake", ans.error());
  }
  impl->status = ans->status;
  impl->response_headers = ans->headers;
  // Anything but 101 is a refusal. Its status goes into the text, where HandshakeStatus finds it,
  // with at most 512 bytes of the cleaned body.
  if (ans->status != 101) {
    impl->conn->Close();
    std::string text = "websocket: bad handshake (HTTP " + ans->status_text + ")";
    std::string body(base::TrimSpace(base::SanitizeUtf8(ans->body)));
    if (!body.empty()) text += ": " + std::string(base::CutUtf8Prefix(body, 512));
    return base::FailKind(std::string(kBadHandshake), text);
  }
  // The server proves that it understood this very request by returning the base64 SHA-1 of the
  // key joined with the protocol's fixed GUID. A cached or generic 101 would not match.
  std::string accept = base::EncodeBase64(Sha1(key + kGuid));
  bool upgrade_ok = base::EqualFold(base::TrimSpace(ans->headers.Get("Upgrade")), "websocket") &&
                    base::ContainsFold(ans->headers.Get("Connection"), "upgrade");
  if (!upgrade_ok || base::TrimSpace(ans->headers.Get("Sec-WebSocket-Accept")) != accept) {
    impl->conn->Close();
    return base::FailKind(std::string(kBadHandshake), "websocket: bad handshake (HTTP 101 with invalid upgrade headers)");
  }
  // The server may send frames right behind its answer. They were read along with the head and
  // would be lost if not passed on.
  impl->rbuf = std::move(ans->leftover);
  return std::make_unique<WebSocket>(std::move(impl));
}

base::Result<WsMessage> WebSocket::Read(const base::Context& ctx) { return impl_->Read(ctx); }
void WebSocket::SetReadDeadline(Deadline dl) { impl_->SetReadDeadline(dl); }
void WebSocket::SetPongHandler(std::function<void(std::string_view)> fn) {
  std::lock_guard lk(impl_->pong_mu);
  impl_->on_pong = std::move(fn);
}

base::Status WebSocket::Write(std::string_view data, bool binary, Deadline dl) {
  return impl_->WriteFrame(binary ? kBinary : kText, data, dl);
}

base::Status WebSocket::Ping(std::string_view payload, Deadline dl) {
  // The protocol's limit for control frames; the same size from the server is enforced in Read.
  if (payload.size() > 125) return base::Fail("websocket: ping payload longer than 125 bytes");
  return impl_->WriteFrame(kPing, payload, dl);
}

// Sends a close frame and then closes the connection whether or not that worked, without waiting
// for the peer's answer. A code of 0 sends an empty frame, and the reason is then dropped.
base::Status WebSocket::Close(uint16_t code, std::string_view reason, Deadline dl) {
  // After a close has been sent, by Read's echo for instance, only the connection itself is left
  // to close.
  if (impl_->close_sent.load()) {
    impl_->conn->Close();
    return base::Ok();
  }
  std::string payload;
  if (code != 0) {
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xff));
    // 123 bytes remain of the 125 after the code, and the cut does not split a character.
    payload.append(base::CutUtf8Prefix(reason, 123));
  }
  auto w = impl_->WriteFrame(kClose, payload, dl);
  impl_->conn->Close();
  return w;
}

// Sends nothing and takes no lock, so it works even while a writer holds write_mu.
void WebSocket::Abort() { impl_->conn->Close(); }
int WebSocket::status() const { return impl_->status; }
const Headers& WebSocket::response_headers() const { return impl_->response_headers; }

}  // namespace orvid::net
