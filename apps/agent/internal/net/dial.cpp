/*
 * Opens TCP connections by host and port and gives them back as sockets whose reads and writes
 * obey a deadline and a context. Dial checks the port, resolves the host, then hands each address
 * to ConnectOne until one connects. Read, Write and the connect first try the system call and
 * sleep in WaitReady only when it would block. Close merely marks, shuts down and wakes; the
 * handle is freed with the Impl, not under a thread that still waits on it. The rest parses and
 * joins host:port text.
 */
#include "internal/net/dial.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal/base/text.h"
#include "internal/base/thread_start.h"
#include "internal/net/sock_os.h"

namespace orvid::net {

namespace {

using Clock = std::chrono::steady_clock;

base::Error ClosedError() {
  return base::Error::Kind(std::string(kConnClosed), "use of closed network connection");
}
base::Error TimeoutError() { return base::Error::Kind(std::string(base::kTimeout), "i/o timeout"); }

// Sorts system codes into kinds that callers can test with Is: a reset counts as a closed
// connection but keeps the system's text, and a system time-out looks like a missed deadline.
base::Error OsError(int code) {
  std::string text = os::ErrorText(code);
  if (os::IsReset(code)) return base::Error::Kind(std::string(kConnClosed), text);
  if (text == "i/o timeout") return TimeoutError();
  return base::Error(text);
}

Deadline Earlier(Deadline a, const base::Context& ctx) {
  auto d = ctx.Deadline();
  return d && *d < a ? *d : a;
}

}  // namespace

std::atomic<uint64_t> g_socket_waits{0};

struct Socket::Impl {
  os::Handle h = os::kInvalid;
  std::atomic<bool> closed{false};
  std::string remote, local;
  // Shared with the callbacks that wake a wait, which may run after the socket went.
  std::shared_ptr<os::Waiter> waiter;

  ~Impl() {
    // The socket first: its tie to the waiter's event ends with it.
    if (h != os::kInvalid) os::CloseSocket(h);
    waiter.reset();
  }

  // Blocks until the socket is ready, Close() is called, ctx ends or dl passes;
  // nothing wakes it in between.
  base::Status WaitReady(bool write, const base::Context& ctx, Deadline dl) {
    dl = Earlier(dl, ctx);
    // Cleared before closed and ctx are checked below. Close sets closed before it wakes, so a
    // wake-up wiped here still shows in the flag, and a later one is left for Wait to see.
    waiter->Clear(write);
    std::weak_ptr<os::Waiter> weak = waiter;
    base::Signal done = ctx.DoneSignal();
    uint64_t cb = done.OnClose([weak, write] {
      if (auto w = weak.lock()) w->Wake(write);
    });
    // Takes the callback off again on every way out; otherwise a long-lived context would gather
    // one for each wait.
    struct Unhook {
      base::Signal& s;
      uint64_t id;
      ~Unhook() { s.RemoveOnClose(id); }
    } unhook{done, cb};
    for (;;) {
      if (closed.load()) return base::Fail(ClosedError());
      if (ctx.Done()) return base::Fail(ctx.Err());
      int ms = -1;
      if (dl != kNoDeadline) {
        auto now = Clock::now();
        if (now >= dl) return base::Fail(TimeoutError());
        // Rounded up, so the wait does not end just before the deadline; a
        // far one is waited for in day-long steps.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(dl - now) + std::chrono::milliseconds(1);
        // With 0.4 ms left the cast gives 0 and the sum 1 ms, so the loop does not spin on zero
        // waits. With 100 days left the wait is 24 hours, or 86,400,000 ms, which fits an int; the
        // loop then works out the rest anew.
        ms = static_cast<int>(std::min<std::chrono::milliseconds>(left, std::chrono::hours(24)).count());
      }
      int err = 0;
      g_socket_waits.fetch_add(1, std::memory_order_relaxed);
      int rc = waiter->Wait(write, ms, &err);
      if (rc < 0) return base::Fail(OsError(err));
      if (rc > 0) {
        // Ready, or woken: a wake-up for Close or ctx is told apart above.
        if (closed.load() || ctx.Done()) continue;
        return base::Ok();
      }
    }
  }

  std::string Prefix(const char* op) const { return std::string(op) + " tcp " + local + "->" + remote; }
};

// Defaulted here, not in the header, because unique_ptr needs the complete Impl to destroy it.
Socket::Socket() = default;
Socket::~Socket() = default;
Socket::Socket(Socket&&) noexcept = default;
Socket& Socket::operator=(Socket&&) noexcept = default;
Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// True says only that a handle exists: it stays true after Close, which leaves h in place.
bool Socket::valid() const { return impl_ && impl_->h != os::kInvalid; }

base::Result<size_t> Socket::Read(const base::Context& ctx, Deadline dl, void* buf, size_t n) {
  if (!valid()) return base::Fail(ClosedError());
  Impl& s = *impl_;
  for (;;) {
    if (s.closed.load()) return base::FailWrap(s.Prefix("read"), ClosedError());
    int err = 0;
    // Tried before any waiting, so bytes that have already arrived are returned even when dl has
    // passed. -2 is a real failure; other negative results lead to a wait and another try.
    long r = os::Recv(s.h, buf, n, &err);
    if (r >= 0) return static_cast<size_t>(r);
    if (r == -2) return base::FailWrap(s.Prefix("read"), OsError(err));
    if (auto w = s.WaitReady(false, ctx, dl); !w) return base::FailWrap(s.Prefix("read"), w.error());
  }
}

base::Status Socket::Write(const base::Context& ctx, Deadline dl, const void* buf, size_t n) {
  if (!valid()) return base::Fail(ClosedError());
  Impl& s = *impl_;
  auto* p = static_cast<const char*>(buf);
  // The system may take only part of the data: if 1000 bytes are offered and 600 accepted, the
  // next round offers the last 400. dl is a fixed point in time, so it covers all rounds together.
  // Some bytes may have gone out before a failure, and the error does not say how many.
  while (n > 0) {
    if (s.closed.load()) return base::FailWrap(s.Prefix("write"), ClosedError());
    int err = 0;
    long r = os::Send(s.h, p, n, &err);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    if (r == -2) return base::FailWrap(s.Prefix("write"), OsError(err));
    if (auto w = s.WaitReady(true, ctx, dl); !w) return base::FailWrap(s.Prefix("write"), w.error());
  }
  return base::Ok();
}

void Socket::Close() {
  if (!valid()) return;
  // exchange lets one caller through, so repeated calls do nothing more. The flag is set before
  // the wake-ups so that a woken thread finds it set; reads and writes are woken separately.
  if (!impl_->closed.exchange(true)) {
    os::Shutdown(impl_->h);
    impl_->waiter->Wake(false);
    impl_->waiter->Wake(true);
  }
}

namespace testing {
uint64_t SocketWaits() { return g_socket_waits.load(); }
}  // namespace testing

bool Socket::Closed() const { return !valid() || impl_->closed.load(); }

bool Socket::Stale() {
  if (Closed()) return true;
  int err = 0;
  return os::Poll(impl_->h, false, &err) != 0;
}

std::string Socket::RemoteAddress() const { return impl_ ? impl_->remote : std::string(); }
std::string Socket::LocalAddress() const { return impl_ ? impl_->local : std::string(); }

base::Result<std::vector<std::string>> SystemResolve(const base::Context& ctx, const std::string& host) {
  if (IsIPLiteral(host)) return std::vector<std::string>{host};
  // Held by shared_ptr because the helper thread may finish long after this call has given up, and
  // then still needs somewhere to store its answer.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Result<std::vector<std::string>> result = base::Fail("no result");
  };
  auto sh = std::make_shared<Shared>();
  // getaddrinfo cannot be interrupted: run it aside and stop waiting at the deadline.
  std::string prefix = "lookup " + host;
  std::string why;
  const bool started = base::StartDetachedThread(
      [sh, host] {
        auto r = os::Resolve(host);
        std::lock_guard lk(sh->mu);
        sh->result = std::move(r);
        sh->done = true;
        sh->cv.notify_all();
      },
      &why);
  if (!started) return base::Fail(prefix + ": cannot start resolver: " + why);
  base::Signal ended = ctx.DoneSignal();
  uint64_t cb = ended.OnClose([sh] {
    // Taking the mutex keeps the notice from falling between the caller's ctx.Done() check and its
    // wait, where it would be lost.
    std::lock_guard lk(sh->mu);
    sh->cv.notify_all();
  });
  struct Unhook {
    base::Signal& s;
    uint64_t id;
    ~Unhook() { s.RemoveOnClose(id); }
  } unhook{ended, cb};
  // Declared after unhook and so released first: the callback is removed without holding the mutex
  // it takes.
  std::unique_lock lk(sh->mu);
  for (;;) {
    if (sh->done) {
      if (!sh->result) return base::FailWrap(prefix, sh->result.error());
      return sh->result;
    }
    if (ctx.Done()) {
      base::Error e = ctx.Err();
      if (e.Is(base::kTimeout)) return base::FailWrap(prefix, TimeoutError());
      return base::FailWrap(prefix, e);
    }
    if (auto left = ctx.Remaining())
      sh->cv.wait_for(lk, *left + std::chrono::milliseconds(1));
    else
      sh->cv.wait(lk);
  }
}

namespace {

base::Result<Socket> ConnectOne(const base::Context& ctx, const std::string& ip, const std::string& port, Deadline dl,
                                const DialOptions& opts) {
  std::string addr = JoinHostPort(ip, port);
  std::string prefix = "dial tcp " + addr;
  os::Addr a;
  if (!os::ParseNumeric(ip, port, &a)) return base::Fail(prefix + ": invalid address");
  int err = 0;
  // From here on the unique_ptr owns the handle, so each early return closes it.
  auto impl = std::make_unique<Socket::Impl>();
  impl->h = os::OpenSocket(a.family, &err);
  if (impl->h == os::kInvalid) return base::FailWrap(prefix + ": socket", OsError(err));
  impl->waiter = os::Waiter::Make(impl->h, &err);
  if (!impl->waiter) return base::FailWrap(prefix + ": socket", OsError(err));
  int rc = os::StartConnect(impl->h, a);
  if (rc == os::kInProgress) {
    // A connect in progress shows its end as writability, on success and failure alike;
    // ConnectResult then tells which it was.
    if (auto w = impl->WaitReady(true, ctx, dl); !w) {
      if (w.error().Is(base::kTimeout) && !ctx.Done()) return base::FailWrap(prefix, TimeoutError());
      return base::FailWrap(prefix, w.error());
    }
    rc = os::ConnectResult(impl->h);
  }
  if (rc != 0) return base::FailWrap(prefix + ": connect", OsError(rc));
  if (opts.keep_alive.count() > 0)
    os::SetKeepAlive(impl->h,
                     std::max(1, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(opts.keep_alive).count())));
  os::SetNoDelay(impl->h);
  impl->remote = os::PeerName(impl->h);
  impl->local = os::LocalName(impl->h);
  return Socket(std::move(impl));
}

}  // namespace

base::Result<Socket> Dial(const base::Context& ctx, const std::string& host, const std::string& port,
                          const DialOptions& opts) {
  std::string addr = JoinHostPort(host, port);
  if (ctx.Done()) return base::FailWrap("dial tcp " + addr, ctx.Err());
  // The length check comes before stoi, which would throw on a number too big for int; five digits
  // give at most 99999.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(port) == 0 || std::stoi(port) > 65535)
    return base::Fail("dial tcp: address " + addr + ": invalid port");
  if (host.empty()) return base::Fail("dial tcp " + addr + ": missing host");
  Deadline dl = kNoDeadline;
  if (opts.timeout.count() > 0) dl = Clock::now() + std::chrono::duration_cast<Clock::duration>(opts.timeout);
  dl = Earlier(dl, ctx);
  base::Context dctx = dl == kNoDeadline ? ctx : ctx.WithDeadline(dl);

  std::vector<std::string> ips;
  if (IsIPLiteral(host)) {
    ips.push_back(host);
  } else {
    auto r = opts.resolver ? opts.resolver(dctx, host) : SystemResolve(dctx, host);
    if (!r) {
      // Custom resolvers answer with their own text; keep Go's "lookup HOST:" form.
      const std::string& t = r.error().text();
      if (t.starts_with("lookup ")) return base::FailWrap("dial tcp", r.error());
      return base::FailWrap("dial tcp: lookup " + host, r.error());
    }
    ips = std::move(*r);
    if (ips.empty()) return base::FailKind(std::string(base::kNotFound), "dial tcp: lookup " + host + ": no such host");
  }

  // The first failure is the one reported: if address one refuses and address two times out, the
  // caller reads of the refusal.
  std::optional<base::Error> first;
  for (size_t i = 0; i < ips.size(); ++i) {
    if (dctx.Done()) {
      if (!first) first = base::Error::Wrap("dial tcp " + addr, dctx.Err());
      break;
    }
    // Share the time left among the addresses still to try, so one silent
    // address does not use it all (but give each a fair chance).
    Deadline attempt = dl;
    if (dl != kNoDeadline && i + 1 < ips.size()) {
      auto left = dl - Clock::now();
      // With 12 s left and three addresses the first gets 4 s; if it fails at once, the second
      // gets about 6 s, half of what remains. With 20 addresses the share of 0.6 s is raised to 2
      // s, though not past dl. The last address has all that is left.
      auto share = left / static_cast<long>(ips.size() - i);
      share = std::max<Clock::duration>(share, std::chrono::seconds(2));
      attempt = std::min(dl, Clock::now() + share);
    }
    auto s = ConnectOne(dctx, ips[i], port, attempt, opts);
    if (s) return s;
    if (!first) first = s.error();
  }
  // first is set by now: ips is not empty, and a round that does not return leaves an error
  // stored.
  return base::Fail(*first);
}

DialFunc DefaultDialer(DialOptions opts) {
  return [opts = std::move(opts)](const base::Context& ctx, const std::string& host, const std::string& port) {
    return Dial(ctx, host, port, opts);
  };
}

bool IsIPLiteral(std::string_view host) {
  if (host.empty()) return false;
  os::Addr a;
  return os::ParseNumeric(std::string(host), "0", &a);
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = base::ToLower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  // The numeric test must come before the prefix test, or a name such as 127.example.test would
  // pass as loopback.
  if (!IsIPLiteral(h)) return false;
  return h.starts_with("127.") || h == "::1" || h == "0:0:0:0:0:0:0:1" || h.starts_with("::ffff:127.");
}

// A colon in host is taken as the mark of IPv6, so host must come without brackets: ::1 and 80
// give [::1]:80.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

// Only splits; the port may come back empty or not a number. The last colon divides, so ::1:80
// gives host ::1, which is turned down for want of brackets.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  std::string a(hp);
  auto fail = [&](const char* why) { return base::Fail("address " + a + ": " + why); };
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string host, port(hp.substr(colon + 1));
  if (!hp.empty() && hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // In [::1]x:80 the bracket ends at 4 and the last colon is at 6, so the x at 5 means a missing
    // port; in [::1]:80:90 position 5 is a colon, hence too many colons.
    if (end + 1 != colon) return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = std::string(hp.substr(1, end - 1));
  } else {
    host = std::string(hp.substr(0, colon));
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (host.find('[') != std::string::npos || host.find(']') != std::string::npos ||
      port.find('[') != std::string::npos || port.find(']') != std::string::npos)
    return fail("unexpected '[' or ']' in address");
  return std::make_pair(host, port);
}

}  // namespace orvid::net
