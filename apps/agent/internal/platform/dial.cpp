/*
 * Opens TCP connections to the platform by racing a connect to its host name against a delayed
 * connect to a fixed IP address, and builds HTTP clients on that dialer. A host check decides
 * whether an address is raced or dialled once. Each racer runs in its own task and reports through
 * a shared queue, from which the caller takes results until one holds a connection or all started
 * racers have failed. The first connection cancels the other racer.
 */
#include "internal/platform/dial.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "internal/base/task.h"
#include "internal/base/try_go.h"
#include "internal/base/text.h"
#include "orvid_build_config.h"

namespace orvid::platform {

Addresses Addresses::Builtin() {
  return Addresses{build::kPublicHost, build::kPublicBaseURL, build::kFallbackIP, build::kSecondServer};
}

bool IsOrvidPublicHost(std::string_view host) { return IsOrvidPublicHost(host, Addresses::Builtin()); }

bool IsOrvidPublicHost(std::string_view host, const Addresses& addrs) {
  std::string h = base::ToLower(base::TrimSpace(host));
  h = std::string(base::Trim(h, "[]"));
  if (h.empty()) return false;
  const std::string pub = base::ToLower(addrs.public_host);
  // The added dot keeps the match on label borders: "rd.platform.orvid.example" passes,
  // "evilplatform.orvid.example" does not. With an empty public host the suffix would be a bare
  // dot and match names ending in one, hence the first test.
  if (!pub.empty() && (h == pub || h.ends_with("." + pub))) return true;
  return !addrs.fallback_ip.empty() && h == base::ToLower(addrs.fallback_ip);
}

namespace {

struct DialResult {
  std::optional<net::Socket> conn;
  std::optional<base::Error> err;
};

// Room for both racers' results, so neither ever waits to hand one over.
class ResultQueue {
 public:
  void Put(DialResult r) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(r));
    }
    cv_.notify_all();
  }
  // Blocks without a time-out, so call it at most once for each result that is sure to be put.
  DialResult Take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty(); });
    DialResult r = std::move(q_.front());
    q_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DialResult> q_;
};

// Sets exactly one of the two fields, which the race loop relies on to tell a winner from a
// failure.
DialResult ToResult(base::Result<net::Socket> r) {
  DialResult out;
  if (r) {
    out.conn = std::move(*r);
  } else {
    out.err = std::move(r.error());
  }
  return out;
}

ConnectFunc ConnectOf(const IPFallbackOptions& opts) {
  if (opts.connect) return opts.connect;
  return [](const base::Context& ctx, const std::string& host, const std::string& port, const net::DialOptions& o) {
    return net::Dial(ctx, host, port, o);
  };
}

}  // namespace

base::Result<net::Socket> DialContextWithIPFallback(const base::Context& ctx, std::string_view network,
                                                    std::string_view address) {
  static const IPFallbackOptions defaults;
  return DialContextWithIPFallback(ctx, network, address, defaults);
}

base::Result<net::Socket> DialContextWithIPFallback(const base::Context& ctx, std::string_view network,
                                                    std::string_view address, const IPFallbackOptions& opts) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return base::Fail(fmt::format("dial {}: unknown network {}", network, network));
  }
  const ConnectFunc connect = ConnectOf(opts);
  auto hp = net::SplitHostPort(address);
  if (!hp) return base::FailWrap(fmt::format("dial {} {}", network, address), hp.error());
  auto [host, port] = std::move(*hp);

  // The literal test is needed because the host check also accepts the fallback address, which
  // would otherwise race against itself.
  if (net::IsIPLiteral(host) || !IsOrvidPublicHost(host, opts.addrs)) {
    net::DialOptions plain{opts.plain_timeout, opts.keep_alive, opts.resolver};
    return connect(ctx, host, port, plain);
  }

  // A child context lets the race stop its own racers without cancelling the caller's context.
  const base::Context race = ctx.WithCancel();
  // Shared ownership, because a losing task may still put its result after this function has
  // returned.
  auto queue = std::make_shared<ResultQueue>();
  net::DialOptions primary{opts.primary_timeout, opts.keep_alive, opts.resolver};
  // Only the attempts whose task started are waited for.
  int racing = 0;
  std::optional<base::Error> first_err;
  if (auto st = base::TryGo("dial-primary", [queue, race, connect, host, port, primary] {
        queue->Put(ToResult(connect(race, host, port, primary)));
      });
      st) {
    ++racing;
  } else {
    first_err = base::Error::Wrap(fmt::format("dial {}", address), st.error());
  }
  net::DialOptions fallback{opts.fallback_timeout, opts.keep_alive, opts.resolver};
  if (auto st = base::TryGo("dial-fallback", [queue, race, connect, ip = opts.addrs.fallback_ip, port, fallback,
                                              delay = opts.fallback_delay] {
        // A cancelled wait must still put a result, since the loop counts on one from each started
        // task. If the name connects after 40 ms of an 80 ms delay, the fallback never dials.
        if (!race.Sleep(delay)) {
          queue->Put(DialResult{std::nullopt, race.Err()});
          return;
        }
        queue->Put(ToResult(connect(race, ip, port, fallback)));
      });
      st) {
    ++racing;
  } else if (!first_err) {
    first_err = base::Error::Wrap(fmt::format("dial {}", address), st.error());
  }

  // If the name fails at once and the fallback connects later, the first turn keeps the error and
  // the second returns the connection. With no task started the loop is skipped and the start
  // error is returned.
  for (int taken = 1; taken <= racing; ++taken) {
    DialResult r = queue->Take();
    if (r.conn && !r.err) {
      race.Cancel();
      // A loser's connection, if it still comes, is closed with the queue
      // when its task ends.
      return std::move(*r.conn);
    }
    // Errors rank by arrival, but a failed task start was stored earlier and so takes precedence.
    if (r.err && !first_err) first_err = std::move(r.err);
  }
  race.Cancel();
  if (first_err) return base::Fail(std::move(*first_err));
  return base::Fail(fmt::format("dial {}: no route", address));
}

net::DialFunc IPFallbackDialFunc(IPFallbackOptions opts) {
  // Copies of the returned function share one set of options, which lives as long as the last
  // copy.
  auto shared = std::make_shared<const IPFallbackOptions>(std::move(opts));
  return [shared](const base::Context& ctx, const std::string& host, const std::string& port) {
    return DialContextWithIPFallback(ctx, "tcp", net::JoinHostPort(host, port), *shared);
  };
}

net::Client NewHTTPClient(std::chrono::nanoseconds timeout, size_t max_body) {
  net::ClientOptions o;
  o.dial = IPFallbackDialFunc();
  o.timeout = timeout > std::chrono::nanoseconds::zero() ? timeout : std::chrono::seconds(30);
  o.max_body = max_body;
  o.max_redirects = 10;
  // Device credentials stay with the host they were meant for.
  o.sensitive_headers = {"Authorization", "Cookie", "Proxy-Authorization", "X-Device-*"};
  return net::Client(std::move(o));
}

const net::Client& SharedHTTPClient() {
  // Built on the first call; the language makes this initialisation safe when several threads
  // arrive together.
  static const net::Client client = NewHTTPClient(std::chrono::seconds(30));
  return client;
}

}  // namespace orvid::platform
