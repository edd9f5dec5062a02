// The only place with Beast: HTTP/1.1 framing over a Conn.
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/net/http.h"
#include "internal/net/transport.h"

namespace orvid::net {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- Headers

std::optional<std::string> Headers::Find(std::string_view name) const {
  // Names compare without regard to case, and the first match in insertion order wins; values of a
  // repeated field after that one are reached through items().
  for (auto& [k, v] : items_)
    if (base::EqualFold(k, name)) return v;
  return std::nullopt;
}
std::string Headers::Get(std::string_view name) const { return Find(name).value_or(""); }
bool Headers::Has(std::string_view name) const { return Find(name).has_value(); }
// Replaces every value held under the name, whatever its case, and puts the new one at the end of
// the list.
void Headers::Set(std::string name, std::string value) {
  Del(name);
  items_.emplace_back(std::move(name), std::move(value));
}
// Keeps earlier values of the same name, which repeated fields such as Set-Cookie need.
void Headers::Add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
void Headers::Del(std::string_view name) {
  std::erase_if(items_, [&](const Pair& p) { return base::EqualFold(p.first, name); });
}

// Uses a larger unit only when it divides evenly, so a limit is printed exactly: 65536 gives "64
// KiB", 1048576 gives "1 MiB", but 1536 stays "1536 bytes".
std::string FormatByteSize(size_t n) {
  if (n >= (1u << 20) && n % (1u << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n >= 1024 && n % 1024 == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

namespace {

// ---------------------------------------------------------------- Beast adapter

// A SyncStream over a Conn; remembers the Conn's own error so callers can
// report it instead of Beast's generic code.
class ConnStream {
 public:
  ConnStream(Conn& c, const base::Context& ctx, Deadline dl) : c_(c), ctx_(ctx), dl_(dl) {}

  template <class MBS>
  size_t read_some(const MBS& bufs, beast::error_code& ec) {
    // Fills just the first non-empty buffer with a single Conn::Read. A short read is fine for
    // Beast, which calls again while it needs more, whereas going on to the next buffer could
    // block with data already in hand.
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = c_.Read(ctx_, dl_, b.data(), b.size());
      if (!r) {
        err_ = r.error();
        // Beast only needs a code that stops it; the Conn's real error waits in err_ for ErrorFor.
        ec = r.error().Is(base::kTimeout) ? boost::asio::error::timed_out : boost::asio::error::connection_reset;
        return 0;
      }
      // A read of 0 bytes is the peer's orderly end. Beast turns eof into end_of_stream before a
      // message has begun and into partial_message in the middle of one, and ErrorFor tells the
      // two apart.
      if (*r == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      read_ += *r;
      return *r;
    }
    return 0;
  }
  template <class MBS>
  size_t read_some(const MBS& bufs) {
    beast::error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class CBS>
  size_t write_some(const CBS& bufs, beast::error_code& ec) {
    ec = {};
    size_t total = 0;
    // Sends the buffers one after the other and counts each as fully sent once Write succeeds, so
    // it relies on Write sending the whole piece or failing. On failure the count covers the
    // buffers before the failed one.
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (auto w = c_.Write(ctx_, dl_, b.data(), b.size()); !w) {
        err_ = w.error();
        ec = w.error().Is(base::kTimeout) ? boost::asio::error::timed_out : boost::asio::error::connection_reset;
        return total;
      }
      total += b.size();
    }
    return total;
  }
  template <class CBS>
  size_t write_some(const CBS& bufs) {
    beast::error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  size_t bytes_read() const { return read_; }
  // The error to report for a failed Beast call.
  base::Error ErrorFor(const beast::error_code& ec) const {
    // The Conn's own error comes first: it keeps kinds such as time-out and cancellation, which
    // RoundTrip and DoRequest test for. The codes below it arise when the transport worked but the
    // answer ended early or did not parse.
    if (err_) return *err_;
    if (ec == bhttp::error::end_of_stream) return base::Error::Kind(std::string(kConnClosed), "EOF");
    if (ec == bhttp::error::partial_message) return base::Error::Kind(std::string(kConnClosed), "unexpected EOF");
    if (ec == bhttp::error::header_limit) return base::Error("response header too large");
    return base::Error("malformed HTTP response: " + ec.message());
  }

 private:
  // Both are references, so the connection and the context must outlive this adapter. It is made
  // anew for each exchange, which also starts err_ and read_ afresh.
  Conn& c_;
  const base::Context& ctx_;
  Deadline dl_;
  std::optional<base::Error> err_;
  size_t read_ = 0;
};

// Decides whether RoundTrip may repeat a request that was fully written. The match is exact and
// upper case; POST, PATCH and unknown methods count as not repeatable.
bool IsIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" || method == "DELETE" ||
         method == "TRACE";
}

// 300 and 304 are left out, so such answers go back to the caller even when they carry a Location.
bool IsRedirect(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Gives the verb that starts error texts: "POST" becomes "Post". An empty method reads as "Get",
// matching DoRequest's default, and the early return keeps s[0] valid.
std::string OpName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string s = base::ToLower(method);
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}


// scheme://host:port, lower-cased: what "the same host" means for credentials.
std::string Origin(const base::URL& u) {
  // Filling in the scheme's default port makes an http URL without a port equal to the same host
  // with port 80. A change of scheme or port is a different origin even on the same host.
  return base::ToLower(u.scheme) + "://" + base::ToLower(u.host) + ":" + u.PortOr(base::DefaultPort(base::ToLower(u.scheme)));
}

bool IsSensitive(std::string_view name, const std::vector<std::string>& list) {
  for (auto& pat : list) {
    // A trailing star makes the entry a prefix: "X-Auth-*" covers "x-auth-token". A lone star
    // leaves an empty prefix and so covers every header.
    if (!pat.empty() && pat.back() == '*') {
      if (base::StartsWithFold(name, std::string_view(pat).substr(0, pat.size() - 1))) return true;
    } else if (base::EqualFold(name, pat)) {
      return true;
    }
  }
  return false;
}

struct Exchange {
  Response resp;
  bool reusable = false;
};

// Where an exchange was when it stopped: a timeout says which part ran out.
enum class Phase { kConnecting, kSending, kAwaitingHeaders, kReadingBody };

const char* PhaseText(Phase p) {
  switch (p) {
    case Phase::kConnecting: return "connecting";
    case Phase::kSending: return "sending the request";
    case Phase::kAwaitingHeaders: return "awaiting headers";
    case Phase::kReadingBody: return "reading body";
  }
  return "awaiting headers";
}

struct WireRequest {
  std::string method;
  std::string target;  // origin-form or absolute-form
  std::string host_header;
  Headers headers;
  // Borrowed from the Hop being sent, which must stay alive and unchanged until the last attempt
  // is over.
  const std::string* body = nullptr;
  bool send_length = false;
};

void FillRequest(bhttp::request<bhttp::string_body>& req, const WireRequest& w) {
  auto verb = bhttp::string_to_verb(w.method);
  // Beast's enum lacks extension methods; those are sent by their text.
  if (verb == bhttp::verb::unknown)
    req.method_string(w.method);
  else
    req.method(verb);
  req.target(w.target);
  req.version(11);
  req.set(bhttp::field::host, w.host_header);
  // insert, unlike set, keeps repeated fields. RoundTrip has already removed Host, Content-Length
  // and Transfer-Encoding, so these cannot double or contradict the ones written here.
  for (auto& [k, v] : w.headers.items()) req.insert(k, v);
  if (w.body) req.body() = *w.body;
  // An empty body with send_length still writes "Content-Length: 0", which tells the server that
  // no body follows.
  if (w.send_length) req.set(bhttp::field::content_length, std::to_string(w.body ? w.body->size() : 0));
}

void CopyHeaders(const bhttp::fields& f, Headers& out) {
  for (auto& h : f) out.Add(std::string(h.name_string()), std::string(h.value()));
}

// One request and its answer on conn. *written tells whether the whole
// request went out, *any_byte whether any answer byte arrived: together they
// say whether the server may have acted on it.
base::Result<Exchange> DoExchange(Conn& conn, const base::Context& ctx, Deadline dl, const WireRequest& w,
                                  size_t max_body, bool discard_redirect_body, const Request& hooks,
                                  bool* written, bool* any_byte, Phase* phase) {
  const auto& on_body = hooks.on_body;
  ConnStream s(conn, ctx, dl);
  *written = false;
  *any_byte = false;
  *phase = Phase::kSending;
  beast::error_code ec;
  {
    // The inner scope frees the request, with its copy of the body, before the wait for the
    // answer.
    bhttp::request<bhttp::string_body> req;
    FillRequest(req, w);
    bhttp::write(s, req, ec);
    if (ec) return base::Fail(s.ErrorFor(ec));
    *written = true;
  }
  *phase = Phase::kAwaitingHeaders;
  // Beast reads no more than the buffer's free room (at least 512 bytes): a
  // buffer sized for the headers alone would read a large body in 512-byte
  // pieces, one system call each.
  beast::flat_buffer buf;
  buf.reserve(64 * 1024);
  std::optional<bhttp::response_parser<bhttp::buffer_body>> p;
  for (;;) {
    // A parser takes one message, so each interim answer needs a fresh one. buf stays outside the
    // loop because it may already hold the start of the next answer.
    p.emplace();
    p->header_limit(64 * 1024);
    // Beast's own limit is switched off since the loop below counts the bytes, with a different
    // cap for redirects and an error that names the limit.
    p->body_limit(std::numeric_limits<std::uint64_t>::max());
    // An answer to HEAD may announce a length but has no body; without skip the parser would wait
    // for one.
    if (w.method == "HEAD") p->skip(true);
    bhttp::read_header(s, buf, *p, ec);
    *any_byte = s.bytes_read() > 0;
    if (ec) return base::Fail(s.ErrorFor(ec));
    int st = static_cast<int>(p->get().result_int());
    // Interim answers (100 Continue, 103 Early Hints) precede the real one.
    if (st >= 100 && st < 200 && st != 101) continue;
    break;
  }
  Exchange ex;
  auto& msg = p->get();
  ex.resp.status = static_cast<int>(msg.result_int());
  ex.resp.status_text = fmt::format("{} {}", ex.resp.status, std::string(msg.reason()));
  CopyHeaders(msg.base(), ex.resp.headers);

  const bool redirect_body = discard_redirect_body && IsRedirect(ex.resp.status);
  // While redirects are followed, the hooks do not see redirect answers, so on_header and on_body
  // get nothing from the hops in between.
  if (!redirect_body && hooks.on_header) hooks.on_header(ex.resp.status, ex.resp.headers);
  // A redirect's body is read and dropped up to 64 KiB, so that the connection can serve the next
  // hop. For other answers a max_body of 0 means no cap.
  const size_t limit = redirect_body ? 64 * 1024 : max_body;
  size_t total = 0;
  bool reusable = true;
  *phase = Phase::kReadingBody;
  char chunk[16 * 1024];
  while (!p->is_done()) {
    msg.body().data = chunk;
    msg.body().size = sizeof chunk;
    bhttp::read(s, buf, *p, ec);
    // need_buffer means that chunk is full and more body follows, so it is no failure.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return base::Fail(s.ErrorFor(ec));
    // After the read, size holds the room left: with 6384 of 16384 bytes free, 10000 arrived.
    size_t n = sizeof chunk - msg.body().size;
    total += n;
    // Checked before the piece is handed on, so on_body never receives bytes past the cap. With a
    // cap of 20000, a first full piece of 16384 passes and a second one fails at 32768
    // undelivered.
    if (limit != 0 && total > limit) {
      if (redirect_body) {  // nobody reads it: just do not reuse the connection
        reusable = false;
        break;
      }
      return base::FailKind(std::string(kBodyTooLarge), "response body exceeds " + FormatByteSize(max_body) + " limit");
    }
    if (n == 0 || redirect_body) continue;
    if (on_body) {
      // An error from the hook ends the exchange and is returned as it is; RoundTrip then closes
      // the connection, as unread body may still be on it.
      if (auto r = on_body(std::string_view(chunk, n)); !r) return base::Fail(r.error());
    } else {
      ex.resp.body.append(chunk, n);
    }
  }
  // A connection goes back to the pool only at a clean message boundary. A body that ends with the
  // connection (need_eof) leaves nothing to reuse, and bytes left in buf would be lost with it
  // although they belong to whatever comes next on the wire.
  ex.reusable = reusable && p->keep_alive() && !p->need_eof() && buf.size() == 0 &&
                !base::EqualFold(w.headers.Get("Connection"), "close");
  return ex;
}

// CONNECT host:port through the proxy connection.
base::Status Tunnel(Conn& conn, const base::Context& ctx, Deadline dl, const std::string& authority,
                    const base::URL& proxy) {
  ConnStream s(conn, ctx, dl);
  beast::error_code ec;
  bhttp::request<bhttp::empty_body> req(bhttp::verb::connect, authority, 11);
  req.set(bhttp::field::host, authority);
  // The proxy's credentials travel in the CONNECT alone; what is sent through the tunnel
  // afterwards does not carry them.
  if (auto auth = internal::BasicAuth(proxy); !auth.empty()) req.set(bhttp::field::proxy_authorization, auth);
  bhttp::write(s, req, ec);
  if (ec) return base::Fail(s.ErrorFor(ec));
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::empty_body> p;
  p.skip(true);  // a CONNECT answer has no body to wait for
  bhttp::read_header(s, buf, p, ec);
  if (ec) return base::Fail(s.ErrorFor(ec));
  int st = static_cast<int>(p.get().result_int());
  if (st != 200) return base::Fail(fmt::format("proxy refused CONNECT {}: {} {}", authority, st, std::string(p.get().reason())));
  // Bytes read past the header sit in buf, while the TLS layer will read from the connection
  // itself and would miss them. Failing here beats a handshake that breaks for no visible reason.
  if (buf.size() != 0) return base::Fail("proxy sent data before the tunnel was used");
  return base::Ok();
}

}  // namespace

// ---------------------------------------------------------------- shared helpers

namespace internal {

std::string BasicAuth(const base::URL& u) {
  // An empty result means "send no header". A password that is present but empty still counts, so
  // a user name alone or an empty password alone produces credentials; user "a" with password "b"
  // gives "Basic YTpi".
  if (u.user.empty() && !u.password) return {};
  return "Basic " + base::EncodeBase64(u.user + ":" + u.password.value_or(""));
}

// Names must be plain ASCII without spaces, controls or separators. Values are refused for CR, LF
// and NUL alone, since a line break would end the field and start another one. DoRequest also puts
// the method through the name rule, because it is written into the request line.
bool ValidHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= ' ' || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == 0) return false;
  return true;
}

base::Result<OpenedConn> OpenConnRoutes(const base::Context& ctx, Deadline dl, const Endpoint& ep, const DialFunc& dial,
                                        const std::vector<std::optional<base::URL>>& routes, const TlsOptions& tls,
                                        bool tunnel, size_t* used) {
  // Tries the routes in order and reports through used which one the result belongs to. routes
  // must not be empty; on the last one more is false, so the loop always returns there.
  for (size_t i = 0;; ++i) {
    const bool more = i + 1 < routes.size();
    DialFunc d = dial;
    if (more && routes[i] && dl != kNoDeadline) {
      // A silent proxy must leave the routes after it some time.
      const auto share = std::max<Clock::duration>((dl - Clock::now()) / static_cast<long>(routes.size() - i),
                                                   std::chrono::seconds(2));
      // The time left is split over the routes still to try: with 30 s and three routes the first
      // proxy gets 10 s, and what it does not use passes to the others. The 2 s minimum can exceed
      // what remains, hence the min with dl.
      const Deadline cut = std::min(dl, Clock::now() + share);
      d = [&dial, cut](const base::Context& c, const std::string& h, const std::string& p) {
        return dial(c.WithDeadline(cut), h, p);
      };
    }
    // Set only when the proxy itself could not be dialled. A proxy that answers but refuses the
    // CONNECT, or a failed TLS handshake behind it, is a final result and does not move on to the
    // next route.
    bool unreachable = false;
    auto oc = OpenConn(ctx, dl, ep, d, routes[i], tls, tunnel, &unreachable);
    if (oc || !more || !unreachable || ctx.Done() || Clock::now() >= dl) {
      *used = i;
      return oc;
    }
  }
}

base::Result<OpenedConn> OpenConn(const base::Context& ctx, Deadline dl, const Endpoint& ep, const DialFunc& dial,
                                  const std::optional<base::URL>& proxy, const TlsOptions& tls, bool tunnel,
                                  bool* proxy_unreachable) {
  // Folds the deadline into the context, because the dialer and the TLS handshake take no separate
  // one.
  base::Context dctx = dl == kNoDeadline ? ctx : ctx.WithDeadline(dl);
  OpenedConn out;
  if (proxy) {
    auto sock = dial(dctx, proxy->host, proxy->PortOr("80"));
    if (!sock) {
      if (proxy_unreachable) *proxy_unreachable = true;
      return base::FailWrap("proxyconnect tcp", sock.error());
    }
    // Plain HTTP without a tunnel leaves the proxy connection as it is. via_http_proxy tells
    // RoundTrip to send the absolute URL and the proxy credentials with each request.
    if (!ep.tls && !tunnel) {
      out.conn = std::make_unique<Socket>(std::move(*sock));
      out.via_http_proxy = true;
      return out;
    }
    base::Status t = base::Ok();
    // Beast may throw while it builds or sends the CONNECT; caught here, the failure still carries
    // the proxy prefix.
    try {
      t = Tunnel(*sock, dctx, dl, JoinHostPort(ep.host, ep.port), *proxy);
    } catch (const std::exception& e) {
      t = base::Fail(e.what());
    }
    if (!t) return base::FailWrap("proxyconnect tcp", t.error());
    if (!ep.tls) {
      out.conn = std::make_unique<Socket>(std::move(*sock));
      return out;
    }
    // The name given to TLS is the target's, not the proxy's, as the handshake runs through the
    // tunnel with the target.
    auto c = TlsClient(dctx, std::move(*sock), ep.host, tls);
    if (!c) return base::Fail(c.error());
    out.conn = std::move(*c);
    return out;
  }
  auto sock = dial(dctx, ep.host, ep.port);
  if (!sock) return base::Fail(sock.error());
  if (!ep.tls) {
    out.conn = std::make_unique<Socket>(std::move(*sock));
    return out;
  }
  auto c = TlsClient(dctx, std::move(*sock), ep.host, tls);
  if (!c) return base::Fail(c.error());
  out.conn = std::move(*c);
  return out;
}

base::Result<UpgradeAnswer> UpgradeImpl(const base::Context& ctx, Deadline dl, Conn& conn, const std::string& host_header,
                                        const std::string& target, const Headers& headers) {
  ConnStream s(conn, ctx, dl);
  beast::error_code ec;
  bhttp::request<bhttp::empty_body> req(bhttp::verb::get, target, 11);
  req.set(bhttp::field::host, host_header);
  for (auto& [k, v] : headers.items()) req.insert(k, v);
  bhttp::write(s, req, ec);
  if (ec) return base::Fail(s.ErrorFor(ec));
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> p;
  p.header_limit(64 * 1024);
  bhttp::read_header(s, buf, p, ec);
  if (ec) return base::Fail(s.ErrorFor(ec));
  UpgradeAnswer a;
  a.status = static_cast<int>(p.get().result_int());
  a.status_text = fmt::format("{} {}", a.status, std::string(p.get().reason()));
  CopyHeaders(p.get().base(), a.headers);
  if (a.status == 101) {
    // The server may send its first frames right behind the 101, and the header read may have
    // taken them into buf. They are handed over as leftover, since they can no longer be read from
    // the connection.
    auto d = buf.data();
    a.leftover.assign(static_cast<const char*>(d.data()), d.size());
    return a;
  }
  // A refusal's body helps the log; keep it short and do not wait long for it.
  p.body_limit(4096);
  // A read error here does not fail the call: the refusal's status and headers are already known
  // and matter more than its body, which then stays empty unless the size limit was what stopped
  // the read.
  if (!p.is_done()) {
    bhttp::read(s, buf, p, ec);
    if (!ec || ec == bhttp::error::body_limit) a.body = p.get().body();
  }
  return a;
}

base::Result<UpgradeAnswer> Upgrade(const base::Context& ctx, Deadline dl, Conn& conn, const std::string& host_header,
                                    const std::string& target, const Headers& headers) {
  try {
    return UpgradeImpl(ctx, dl, conn, host_header, target, headers);
  } catch (const std::exception& e) {
    return base::Fail(std::string("websocket: handshake: ") + e.what());
  }
}

}  // namespace internal

// ---------------------------------------------------------------- Client

struct Client::State {
  ClientOptions opts;
  ProxyConfig proxy;
  // A connection between two requests. It is moved out by Take while in use, so no two requests
  // share one; since dates from its last return to the pool.
  struct Idle {
    std::unique_ptr<Conn> conn;
    bool via_http_proxy = false;
    Clock::time_point since;
  };
  std::mutex mu;
  // Keyed by RoundTrip's key_for. Each list runs from the oldest return at the front to the newest
  // at the back, an order that both Take and Put rely on.
  std::map<std::string, std::vector<Idle>> idle;  // guarded by mu

  std::optional<Idle> Take(const std::string& key) {
    std::vector<std::unique_ptr<Conn>> drop;
    std::optional<Idle> got;
    {
      std::lock_guard lk(mu);
      auto it = idle.find(key);
      if (it == idle.end()) return std::nullopt;
      auto& v = it->second;
      // Starts with the connection returned last, the one least likely to have been dropped by the
      // server, and discards expired or stale ones on the way. An idle_timeout of 0 or less turns
      // expiry off.
      while (!v.empty()) {
        Idle e = std::move(v.back());
        v.pop_back();
        bool expired = opts.idle_timeout.count() > 0 && Clock::now() - e.since > opts.idle_timeout;
        if (expired || e.conn->Stale()) {
          drop.push_back(std::move(e.conn));
          continue;
        }
        got = std::move(e);
        break;
      }
      // Without this the map would keep an empty list for each host ever used.
      if (v.empty()) idle.erase(it);
    }
    // Closed after the lock is released, so a slow close does not hold up other requests.
    for (auto& c : drop) c->Close();
    return got;
  }

  void Put(const std::string& key, std::unique_ptr<Conn> c, bool via_http_proxy) {
    std::lock_guard lk(mu);
    auto& v = idle[key];
    // A full list gives up its oldest entry for the new one. The max keeps one connection per key
    // even when max_idle_per_host is 0, and ensures that front() exists here.
    if (v.size() >= std::max<size_t>(1, opts.max_idle_per_host)) {
      v.front().conn->Close();
      v.erase(v.begin());
    }
    v.push_back(Idle{std::move(c), via_http_proxy, Clock::now()});
  }
};

Client::Client(ClientOptions opts) : s_(std::make_shared<State>()) {
  if (!opts.dial) opts.dial = DefaultDialer();
  // Must come before the move of opts below. A given proxy config, even an empty one, keeps the
  // environment out.
  s_->proxy = opts.proxy ? *opts.proxy : ProxyConfig::FromEnvironment();
  s_->opts = std::move(opts);
}
Client::~Client() = default;
// Copies share the State, and with it the connection pool and the options; the pool lives until
// the last copy is gone.
Client::Client(const Client&) = default;
Client& Client::operator=(const Client&) = default;
const ClientOptions& Client::options() const { return s_->opts; }

void Client::CloseIdleConnections() const {
  std::map<std::string, std::vector<State::Idle>> old;
  {
    std::lock_guard lk(s_->mu);
    // Empties the pool in one step and closes outside the lock. Connections in use are not in the
    // map, so running requests go on and may put theirs back afterwards.
    old.swap(s_->idle);
  }
  for (auto& [k, v] : old)
    for (auto& e : v) e.conn->Close();
}

namespace {

// The request as the current hop sends it. DoRequest rewrites it after each redirect, while the
// caller's Request stays untouched as the source for the headers.
struct Hop {
  std::string method;
  base::URL url;
  Headers headers;
  std::string body;
  bool has_body = false;
};

base::Result<Exchange> RoundTrip(Client::State& st, const base::Context& ctx, Deadline dl, const Hop& hop,
                                 bool follow, const Request& hooks, Phase* phase) {
  *phase = Phase::kConnecting;
  const ClientOptions& o = st.opts;
  const std::string scheme = base::ToLower(hop.url.scheme);
  internal::Endpoint ep{scheme == "https", hop.url.host, hop.url.PortOr(base::DefaultPort(scheme))};
  // The proxy script is asked within the request's time.
  auto routes = st.proxy.RoutesFor(hop.url, dl);
  if (!routes) return base::Fail(routes.error());
  // The proxy and its credentials are part of the key, so a connection opened through one proxy or
  // login is not reused for another route to the same host.
  auto key_for = [&](const std::optional<base::URL>& p) {
    std::string k = scheme + "://" + JoinHostPort(base::ToLower(ep.host), ep.port);
    if (p) k += "|" + p->Authority() + "|" + internal::BasicAuth(*p);
    return k;
  };
  // Points into routes, which therefore must not change while the loop runs. It is set again
  // whenever a connection is chosen, so the key and the credentials below belong to the route in
  // use.
  const std::optional<base::URL>* proxy = &routes->front();

  WireRequest w;
  w.method = hop.method;
  w.host_header = hop.url.Authority();
  w.headers = hop.headers;
  if (!o.user_agent.empty() && !w.headers.Has("User-Agent")) w.headers.Set("User-Agent", o.user_agent);
  w.body = &hop.body;
  w.send_length = hop.has_body;
  // Framing and host come from FillRequest. A caller's Transfer-Encoding would contradict the
  // body, which is sent whole with its length.
  w.headers.Del("Content-Length");
  w.headers.Del("Host");
  w.headers.Del("Transfer-Encoding");

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> conn;
    bool via_http_proxy = false, reused = false;
    // The pool serves the first attempt only: another idle connection may have been dropped for
    // the same reason as the one that just failed, so the second attempt dials.
    if (attempt == 0) {
      // A kept connection on a later route is preferred to dialling an earlier one.
      for (const auto& r : *routes) {
        if (auto idle = st.Take(key_for(r))) {
          conn = std::move(idle->conn);
          via_http_proxy = idle->via_http_proxy;
          reused = true;
          proxy = &r;
          break;
        }
      }
    }
    if (!conn) {
      *phase = Phase::kConnecting;
      size_t used = 0;
      auto oc = internal::OpenConnRoutes(ctx, dl, ep, o.dial, *routes, o.tls, false, &used);
      if (!oc) return base::Fail(oc.error());
      conn = std::move(oc->conn);
      via_http_proxy = oc->via_http_proxy;
      proxy = &(*routes)[used];
    }
    const std::string key = key_for(*proxy);
    // A plain HTTP proxy needs the absolute URL to know where to forward; a direct or tunnelled
    // server gets path and query.
    w.target = via_http_proxy ? hop.url.String() : hop.url.RequestURI();
    // Removed on each attempt, as a retry may take another route. This also drops a value set by
    // the caller, so proxy credentials come from the proxy URL alone and do not reach the target
    // server.
    w.headers.Del("Proxy-Authorization");
    if (via_http_proxy)
      if (auto auth = internal::BasicAuth(**proxy); !auth.empty()) w.headers.Set("Proxy-Authorization", auth);
    bool written = false, any_byte = false;
    auto ex = DoExchange(*conn, ctx, dl, w, o.max_body, follow, hooks, &written, &any_byte, phase);
    if (ex) {
      if (ex->reusable)
        st.Put(key, std::move(conn), via_http_proxy);
      else
        conn->Close();
      return ex;
    }
    conn->Close();
    // A kept-alive connection the server dropped meanwhile: try once afresh,
    // unless the server may have taken a request that must not run twice (a
    // chat message, a job report): one that was written out in full.
    const base::Error& e = ex.error();
    // A POST whose writing broke off on a reused connection is sent again, and one written in full
    // is not; a GET is repeated in both cases as long as no answer byte arrived. Time-outs and
    // cancellation are excluded because a new connection would not help them. A fresh connection
    // that fails is not retried either.
    if (reused && attempt == 0 && !any_byte && (!written || IsIdempotent(w.method)) && !e.Is(base::kTimeout) &&
        !e.Is(base::kCancelled) && !ctx.Done() && Clock::now() < dl)
      continue;
    return ex;
  }
}

}  // namespace

namespace {
base::Result<Response> DoRequest(Client::State& st, const base::Context& ctx, const Request& req);
}  // namespace

// Beast and the allocator may throw; callers get an error instead.
base::Result<Response> Client::Do(const base::Context& ctx, const Request& req) const {
  try {
    return DoRequest(*s_, ctx, req);
  } catch (const std::exception& e) {
    return base::Fail(OpName(req.method) + " " + base::Quote(req.url) + ": " + e.what());
  }
}

namespace {
base::Result<Response> DoRequest(Client::State& st, const base::Context& ctx, const Request& req) {
  const ClientOptions& o = st.opts;
  const std::string op = OpName(req.method);
  auto fail = [&](const std::string& url, const base::Error& e) {
    return base::FailWrap(op + " " + base::Quote(url), e);
  };

  auto u = base::ParseURL(req.url);
  if (!u) return fail(req.url, u.error());
  std::string scheme = base::ToLower(u->scheme);
  if (scheme != "http" && scheme != "https")
    return fail(req.url, base::Error("unsupported protocol scheme " + base::Quote(u->scheme)));
  if (u->host.empty()) return fail(req.url, base::Error("no Host in request URL"));
  std::string method = req.method.empty() ? "GET" : req.method;
  if (!internal::ValidHeader(method, "")) return fail(req.url, base::Error("invalid method " + base::Quote(method)));
  for (auto& [k, v] : req.headers.items())
    if (!internal::ValidHeader(k, v)) return fail(req.url, base::Error("invalid header field " + base::Quote(k)));

  Deadline client_dl = kNoDeadline;
  // Computed once, before the first hop, so the time-out covers the whole chain of redirects and
  // retries rather than each hop.
  if (o.timeout.count() > 0) client_dl = Clock::now() + std::chrono::duration_cast<Clock::duration>(o.timeout);
  Deadline dl = client_dl;
  if (auto cd = ctx.Deadline(); cd && *cd < dl) dl = *cd;
  auto timeout_text = [&](const std::string& url, const base::Error& e, Phase phase) {
    // Blames the client's time-out only if it was the tighter limit and has really run out. When
    // the context's deadline came first or the context is done, the error is reported without that
    // text.
    if (client_dl != kNoDeadline && dl == client_dl && Clock::now() >= client_dl && !ctx.Done()) {
      base::Error t = base::Error::Kind(std::string(base::kTimeout),
                                        e.text() + " (Client.Timeout exceeded while " + PhaseText(phase) + ")");
      return base::FailWrap(op + " " + base::Quote(url), base::Error::WithCause(t.text(), e));
    }
    return fail(url, e);
  };

  const base::URL original = *u;
  bool left_origin = false;  // once a hop leaves the first host, credentials stay off
  // POST, PUT and PATCH count as having a body even when it is empty, so they announce a length of
  // 0.
  Hop hop{method, *u, req.headers, req.body, !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH"};
  // With max_redirects at 0 a redirect is an ordinary answer: it goes to the caller with its body,
  // after the hooks have seen it.
  const bool follow = o.max_redirects > 0;
  for (int redirects = 0;;) {
    std::string url_text = hop.url.String();
    Phase phase = Phase::kConnecting;
    auto ex = RoundTrip(st, ctx, dl, hop, follow, req, &phase);
    if (!ex) {
      // A body refused for its size is that, even if the clock ran out meanwhile.
      if (!ex.error().Is(kBodyTooLarge) && (ex.error().Is(base::kTimeout) || Clock::now() >= dl))
        return timeout_text(url_text, ex.error(), phase);
      return fail(url_text, ex.error());
    }
    Response& r = ex->resp;
    r.url = url_text;
    std::string loc = r.headers.Get("Location");
    if (!follow || !IsRedirect(r.status) || loc.empty()) return std::move(r);
    // A relative Location is resolved against the hop that sent it, not against the first URL.
    auto next = base::ResolveReference(hop.url, loc);
    if (!next) return fail(url_text, base::Error::Wrap("failed to parse Location header " + base::Quote(loc), next.error()));
    std::string ns = base::ToLower(next->scheme);
    if ((ns != "http" && ns != "https") || next->host.empty())
      return fail(next->String(), base::Error("unsupported protocol scheme " + base::Quote(next->scheme)));
    // With a maximum of 10 the tenth redirect is still followed and the eleventh fails.
    if (++redirects > o.max_redirects)
      return base::FailWrap(op + " " + base::Quote(next->String()),
                            base::Error::Kind(std::string(kTooManyRedirects), fmt::format("stopped after {} redirects", o.max_redirects)));
    // 301/302/303 turn into GET without body; 307/308 repeat the request as is.
    if (r.status == 301 || r.status == 302 || r.status == 303) {
      // HEAD stays HEAD, since turning it into GET would fetch a body nobody asked for.
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.body.clear();
      hop.has_body = false;
      hop.headers.Del("Content-Type");
    }
    // Credentials go only where the caller sent them, and not back there
    // after a detour: the other host chose where the next hop goes.
    if (Origin(*next) != Origin(original)) left_origin = true;
    // Rebuilt from the caller's headers on each hop, so the filters always see the full set. Going
    // from host A to B and back to A leaves left_origin set, and the sensitive headers stay off on
    // the return.
    hop.headers = Headers();
    for (auto& [k, v] : req.headers.items()) {
      // has_body does not come back once a 301, 302 or 303 cleared it, so a later 307 sends no
      // Content-Type either.
      if (!hop.has_body && base::EqualFold(k, "Content-Type")) continue;
      if (left_origin && IsSensitive(k, o.sensitive_headers)) continue;
      hop.headers.Add(k, v);
    }
    hop.url = std::move(*next);
  }
}

}  // namespace

base::Result<Response> Client::Get(const base::Context& ctx, const std::string& url, Headers headers) const {
  Request r;
  r.url = url;
  r.headers = std::move(headers);
  return Do(ctx, r);
}

base::Result<Response> Client::Post(const base::Context& ctx, const std::string& url, std::string content_type,
                                    std::string body, Headers headers) const {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = std::move(headers);
  // Replaces a Content-Type among the caller's headers; an empty content_type leaves that one in
  // force.
  if (!content_type.empty()) r.headers.Set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return Do(ctx, r);
}

}  // namespace orvid::net
