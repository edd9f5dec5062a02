// Temporary: lets dependents compile against the API while it is written.
#include "internal/net/dial.h"
#include "internal/net/http.h"
#include "internal/net/proxy.h"
#include "internal/net/tls.h"
#include "internal/net/websocket.h"

namespace orvid::net {

// Empty, but it must be defined before the destructor and moves below: unique_ptr needs the
// complete type to delete it.
struct Socket::Impl {};
Socket::Socket() = default;
Socket::~Socket() = default;
Socket::Socket(Socket&&) noexcept = default;
Socket& Socket::operator=(Socket&&) noexcept = default;
Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Does not look at impl_, so it also works on a default-made or moved-from socket, where impl_ is
// null. Closed() answers true to match.
bool Socket::valid() const { return false; }
// Fails instead of returning 0 bytes, which a caller could take for the end of the stream.
base::Result<size_t> Socket::Read(const base::Context&, Deadline, void*, size_t) { return base::Fail("not implemented"); }
base::Status Socket::Write(const base::Context&, Deadline, const void*, size_t) { return base::Fail("not implemented"); }
void Socket::Close() {}
bool Socket::Closed() const { return true; }
std::string Socket::RemoteAddress() const { return {}; }
std::string Socket::LocalAddress() const { return {}; }
base::Result<std::vector<std::string>> SystemResolve(const base::Context&, const std::string&) { return base::Fail("not implemented"); }
base::Result<Socket> Dial(const base::Context&, const std::string&, const std::string&, const DialOptions&) { return base::Fail("not implemented"); }
// The options are captured by value, so the returned function can outlive the caller's copy. It
// fails only when called, because Dial does.
DialFunc DefaultDialer(DialOptions opts) { return [opts](const base::Context& c, const std::string& h, const std::string& p) { return Dial(c, h, p, opts); }; }
bool IsIPLiteral(std::string_view) { return false; }
bool IsLoopbackHost(std::string_view) { return false; }
// Plain joining: "db.test" and "443" give "db.test:443".
std::string JoinHostPort(std::string_view h, std::string_view p) { return std::string(h) + ":" + std::string(p); }
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view) { return base::Fail("not implemented"); }
base::Result<std::unique_ptr<Conn>> TlsClient(const base::Context&, Socket, const std::string&, const TlsOptions&) { return base::Fail("not implemented"); }
ProxyConfig ProxyConfig::FromEnvironment() { return {}; }
// A success holding an empty optional, not an error: callers see "no proxy for this URL" and go
// on, in line with UseProxy's false.
base::Result<std::optional<base::URL>> ProxyConfig::ProxyFor(const base::URL&) const { return std::optional<base::URL>(); }
bool ProxyConfig::UseProxy(std::string_view, std::string_view) const { return false; }
std::string Headers::Get(std::string_view) const { return {}; }
std::optional<std::string> Headers::Find(std::string_view) const { return std::nullopt; }
bool Headers::Has(std::string_view) const { return false; }
void Headers::Set(std::string n, std::string v) { items_.emplace_back(std::move(n), std::move(v)); }
void Headers::Add(std::string n, std::string v) { items_.emplace_back(std::move(n), std::move(v)); }
void Headers::Del(std::string_view) {}
// Shared by a Client and its copies through shared_ptr: copying a client copies the pointer, not
// the options.
struct Client::State { ClientOptions opts; };
Client::Client(ClientOptions opts) : s_(std::make_shared<State>(State{std::move(opts)})) {}
Client::~Client() = default;
Client::Client(const Client&) = default;
Client& Client::operator=(const Client&) = default;
// Do, Get and Post each fail on their own; Get and Post do not pass through Do.
base::Result<Response> Client::Do(const base::Context&, const Request&) const { return base::Fail("not implemented"); }
base::Result<Response> Client::Get(const base::Context&, const std::string&, Headers) const { return base::Fail("not implemented"); }
base::Result<Response> Client::Post(const base::Context&, const std::string&, std::string, std::string, Headers) const { return base::Fail("not implemented"); }
void Client::CloseIdleConnections() const {}
// The reference points into the shared State, so it stays valid while one Client with that State
// lives.
const ClientOptions& Client::options() const { return s_->opts; }
// No scaling to larger units: 1536 gives "1536 B".
std::string FormatByteSize(size_t n) { return std::to_string(n) + " B"; }
// 0 for every error, whatever it holds; CloseCode does the same.
int HandshakeStatus(const base::Error&) { return 0; }
int CloseCode(const base::Error&) { return 0; }
// Holds the headers so that response_headers() has an object to refer to; the reference ends with
// the WebSocket.
struct WebSocket::Impl { Headers h; };
WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;
// The only maker of a WebSocket here, and it fails, so the methods below have no object from it to
// run on.
base::Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const base::Context&, const std::string&, const Headers&, const WebSocketOptions&) { return base::Fail("not implemented"); }
base::Result<WsMessage> WebSocket::Read(const base::Context&) { return base::Fail("not implemented"); }
void WebSocket::SetReadDeadline(Deadline) {}
void WebSocket::SetPongHandler(std::function<void(std::string_view)>) {}
base::Status WebSocket::Write(std::string_view, bool, Deadline) { return base::Fail("not implemented"); }
base::Status WebSocket::Ping(std::string_view, Deadline) { return base::Fail("not implemented"); }
base::Status WebSocket::Close(uint16_t, std::string_view, Deadline) { return base::Fail("not implemented"); }
void WebSocket::Abort() {}
int WebSocket::status() const { return 0; }
// Reads through impl_ and so needs it non-null, unlike the methods above, which ignore it.
const Headers& WebSocket::response_headers() const { return impl_->h; }

}  // namespace orvid::net
