#include "internal/platform/dial.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/task.h"
#include "internal/base/try_go.h"
#include "internal/platform/sim_support.h"

namespace orvid::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Addresses TestAddresses() {
  return Addresses{"platform.orvid.example", "https://platform.orvid.example", "192.0.2.10", "192.0.2.11"};
}

TEST(IsOrvidPublicHost, ComparesWholeNames) {
  const Addresses a = TestAddresses();
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"platform.orvid.example", true},
      {"  PLATFORM.Orvid.Example ", true},
      {"rd.platform.orvid.example", true},
      {"192.0.2.10", true},
      {"[192.0.2.10]", true},
      {"192.0.2.100", false},  // contains the fallback address
      {"192.0.2.1", false},
      {"192.0.2.11", false},
      {"evilplatform.orvid.example", false},
      {"platform.orvid.example.evil.test", false},
      {"orvid.example", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOrvidPublicHost(c.host, a), c.want) << c.host;
}

TEST(NewHTTPClient, TimeOutDefaultsToThirtySeconds) {
  EXPECT_EQ(NewHTTPClient(0s).options().timeout, 30s);
  EXPECT_EQ(NewHTTPClient(-5s).options().timeout, 30s);
  EXPECT_EQ(NewHTTPClient(12s).options().timeout, 12s);
  EXPECT_EQ(NewHTTPClient(12s).options().max_body, kMaxAnswerBytes);
  EXPECT_TRUE(static_cast<bool>(NewHTTPClient(1s).options().dial));
}

// One recorded connect of the dialer.
struct Call {
  std::string host;
  std::chrono::nanoseconds timeout;
  std::chrono::milliseconds at;
  bool cancelled = false;  // the connect saw its context end
  std::optional<std::chrono::milliseconds> connected;  // when it returned a connection
};

enum class Behave { Real, FailNow, FailLate, HangThenFail, HangThenConnect };

class DialTest : public testing::SimTest {
 protected:
  // A dialer for the host "platform.test" with the fallback 127.0.0.1: the
  // ordinary connect (to the name) and the fallback connect behave as told.
  IPFallbackOptions Options(Behave primary, Behave fallback, bool resolves = true) {
    IPFallbackOptions o;
    o.addrs = Addresses{"platform.test", "https://platform.test", "127.0.0.1", "127.0.0.2"};
    o.resolver = [resolves](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
      if (!resolves && host == "platform.test") return base::FailKind(std::string(base::kNotFound), "lookup platform.test: no such host");
      return std::vector<std::string>{"127.0.0.1"};
    };
    o.connect = [this, primary, fallback](const base::Context& ctx, const std::string& host, const std::string& port,
                                          const net::DialOptions& d) -> base::Result<net::Socket> {
      // the fallback racer is told apart by its 8 s time-out: a plain dial may go to 127.0.0.1 too
      const bool is_fallback = d.timeout == 8s;
      const Behave b = is_fallback ? fallback : primary;
      size_t idx;
      {
        std::lock_guard lk(mu_);
        calls_.push_back({host, d.timeout, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_)});
        idx = calls_.size() - 1;
      }
      auto mark_cancelled = [&] {
        std::lock_guard lk(mu_);
        calls_[idx].cancelled = true;
      };
      auto r = Run(b, ctx, host, port, d, is_fallback, mark_cancelled);
      if (r) {
        std::lock_guard lk(mu_);
        calls_[idx].connected = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
      }
      return r;
    };
    return o;
  }
  template <typename Mark>
  static base::Result<net::Socket> Run(Behave b, const base::Context& ctx, const std::string& host,
                                       const std::string& port, const net::DialOptions& d, bool is_fallback,
                                       Mark mark_cancelled) {
    switch (b) {
      case Behave::Real:
        return net::Dial(ctx, host, port, d);
      case Behave::FailNow:
        return base::Fail(is_fallback ? "fallback refused" : "primary refused");
      case Behave::FailLate:
        ctx.Sleep(200ms);
        return base::Fail(is_fallback ? "fallback late" : "primary late");
      case Behave::HangThenFail:
        ctx.DoneSignal().Wait(5s);
        mark_cancelled();
        return base::Fail(ctx.Err());
      case Behave::HangThenConnect:
        ctx.DoneSignal().Wait(5s);
        mark_cancelled();
        // a connect that completes although it was given up: the clean-up must drop it
        return net::Dial(base::Context::Background(), "127.0.0.1", port, net::DialOptions{});
    }
    return base::Fail("unreachable");
  }
  std::vector<Call> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  void Begin() { start_ = Clock::now(); }

  std::mutex mu_;
  std::vector<Call> calls_;
  Clock::time_point start_ = Clock::now();
};

TEST_F(DialTest, RaceOutcomes) {
  struct Case {
    const char* name;
    Behave primary, fallback;
    bool resolves;
    bool want_conn;
    const char* want_err;     // when no connection
    size_t want_calls;        // connects made in the end
    bool primary_cancelled;   // the ordinary connect was given up
    // A real connect may take longer than 80 ms on a loaded machine; where
    // the ordinary connect must win, the fallback waits longer.
    std::chrono::milliseconds fallback_delay = 80ms;
  } cases[] = {
      {"name does not resolve, fallback wins", Behave::Real, Behave::Real, false, true, "", 2, false},
      {"ordinary connect wins, fallback never dials", Behave::Real, Behave::Real, true, true, "", 1, false, 2500ms},
      {"fallback wins while the ordinary connect hangs", Behave::HangThenFail, Behave::Real, true, true, "", 2, true},
      {"a given-up ordinary connect that still connects", Behave::HangThenConnect, Behave::Real, true, true, "", 2,
       true},
      {"both fail: the first failure by arrival", Behave::FailLate, Behave::FailNow, true, false, "fallback refused", 2,
       false},
      {"both fail: the ordinary one first", Behave::FailNow, Behave::FailLate, true, false, "primary refused", 2,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu_);
      calls_.clear();
    }
    const int tasks = base::RunningTasks();
    auto opts = Options(c.primary, c.fallback, c.resolves);
    opts.fallback_delay = c.fallback_delay;
    Begin();
    auto r = DialContextWithIPFallback(base::Context::Background(), "tcp", "platform.test:" + sim.port(), opts);
    const auto took = Clock::now() - start_;
    ASSERT_EQ(r.has_value(), c.want_conn) << (r ? "" : r.error().text());
    if (r) {
      EXPECT_EQ(r->RemoteAddress(), "127.0.0.1:" + sim.port());
      // Timed from the winner's connect, not from the start: a starved
      // machine may make the connect itself slow, but the race must hand
      // the winner over at once, never waiting out the ordinary connect.
      auto calls = Calls();
      std::optional<std::chrono::milliseconds> won;
      for (const auto& k : calls)
        if (k.connected && (!won || *k.connected < *won)) won = k.connected;
      ASSERT_TRUE(won.has_value());
      EXPECT_LT(took - *won, 1000ms) << "the winner came at " << won->count() << " ms";
    } else {
      EXPECT_EQ(r.error().text(), c.want_err);
    }
    r = base::Fail("dropped");  // close our connection before counting tasks
    ASSERT_TRUE(testing::TasksSettle(tasks)) << "a racer or the clean-up task is left behind";
    auto calls = Calls();
    ASSERT_EQ(calls.size(), c.want_calls);
    EXPECT_EQ(calls[0].host, "platform.test");
    EXPECT_EQ(calls[0].timeout, 1500ms);
    if (calls.size() > 1) {
      EXPECT_EQ(calls[1].host, "127.0.0.1");
      EXPECT_EQ(calls[1].timeout, 8s);
      EXPECT_GE(calls[1].at, 75ms) << "the fallback must wait its 80 ms";
      EXPECT_LT(calls[1].at, 1500ms) << "the fallback must not wait out the ordinary connect";
    }
    EXPECT_EQ(calls[0].cancelled, c.primary_cancelled);
  }
}

TEST_F(DialTest, CallerCancellationEndsTheRace) {
  const int tasks = base::RunningTasks();
  const auto opts = Options(Behave::HangThenFail, Behave::HangThenFail);
  base::Context ctx = base::Context::Background().WithCancel();
  base::Go("cancel-soon", [ctx] {
    std::this_thread::sleep_for(150ms);
    ctx.Cancel();
  });
  Begin();
  auto r = DialContextWithIPFallback(ctx, "tcp", "platform.test:" + sim.port(), opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::kCancelled)) << r.error().text();
  EXPECT_LT(Clock::now() - start_, 1000ms);
  EXPECT_TRUE(testing::TasksSettle(tasks));
}

TEST_F(DialTest, OtherAddressesAreDialledPlainly) {
  struct Case {
    std::string address;
    bool want_conn;
  } cases[] = {
      {"127.0.0.1:" + sim.port(), true},             // the fallback address itself
      {"localhost:" + sim.port(), true},             // another host
      {"evilplatform.test:" + sim.port(), true},     // merely contains the public host
      {"platform.test.evil:" + sim.port(), true},
      {"[::1]:1", false},                            // numeric IPv6: plain, whatever it gives
      {"platform.test", false},                      // no port: an error, no connect at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    {
      std::lock_guard lk(mu_);
      calls_.clear();
    }
    // the fallback would fail: only a plain connect can give a connection here
    auto r = DialContextWithIPFallback(base::Context::Background(), "tcp", c.address,
                                       Options(Behave::Real, Behave::FailNow));
    EXPECT_EQ(r.has_value(), c.want_conn) << (r ? "" : r.error().text());
    auto calls = Calls();
    if (c.address == "platform.test") {
      EXPECT_TRUE(calls.empty());
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().text().find("missing port"), std::string::npos) << r.error().text();
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].timeout, 12s);
  }
}

}  // namespace
}  // namespace orvid::platform

namespace orvid::platform {
namespace {

// A racer whose task cannot start is an error (or leaves the other racer),
// never a wait for a result that cannot come.
TEST_F(DialTest, RacerThatCannotStartIsNotWaitedFor) {
  struct Case {
    const char* name;
    std::vector<std::string> unstartable;
    bool want_conn;
  } cases[] = {
      {"neither starts", {"dial-primary", "dial-fallback"}, false},
      {"only the fallback starts", {"dial-primary"}, true},
      {"only the ordinary connect starts", {"dial-fallback"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& n : c.unstartable) base::testing::FailThreadStarts(n, 1);
    const auto opts = Options(Behave::Real, Behave::Real);
    auto done = std::make_shared<std::atomic<int>>(0);  // 1: connected, 2: failed
    auto err = std::make_shared<std::string>();
    std::thread t([=, this] {
      auto r = DialContextWithIPFallback(base::Context::Background(), "tcp", "platform.test:" + sim.port(), opts);
      if (!r) *err = r.error().text();
      *done = r ? 1 : 2;
    });
    for (int i = 0; i < 300 && *done == 0; ++i) std::this_thread::sleep_for(10ms);
    if (*done == 0) {
      t.detach();
      base::testing::FailThreadStarts("dial-primary", 0);
      base::testing::FailThreadStarts("dial-fallback", 0);
      FAIL() << "the dial waits for a racer that never started";
    }
    t.join();
    EXPECT_EQ(*done == 1, c.want_conn) << *err;
    if (!c.want_conn) {
      EXPECT_NE(err->find("cannot start thread"), std::string::npos) << *err;
    }
  }
}

}  // namespace
}  // namespace orvid::platform
