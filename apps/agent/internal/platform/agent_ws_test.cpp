/*
 * Drives DialAgentWS against the simulated platform and checks what reaches the callback, how the
 * call ends and what it leaves behind. WSRun runs the blocking call on its own thread, collects
 * the events under a mutex and closes a signal when the call has returned, so a test can send,
 * wait and look from outside. The fixture supplies a fresh client, a device binding and shortened
 * intervals. Tests read the simulator's record of the socket for the facts only the peer can see:
 * the pings, the headers and the close code.
 */
#include "internal/platform/agent_ws.h"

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
#include "internal/net/websocket.h"
#include "internal/platform/client.h"
#include "internal/platform/sim_support.h"

namespace orvid::platform {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Seen {
  std::string type;
  AgentWSEvent ev;
};

// Runs DialAgentWS on a thread and collects what reaches the callback.
class WSRun {
 public:
  // The thread starts in the constructor body, when every member it touches already exists;
  // starting it in an initializer would make it depend on the order of declaration.
  WSRun(std::string url, net::Headers headers, AgentWSOptions opts) {
    thread_ = std::thread([this, url = std::move(url), headers = std::move(headers), opts] {
      auto st = DialAgentWS(url, headers, stop_, [this](const std::string& t, const AgentWSEvent& ev) {
        std::lock_guard lk(mu_);
        seen_.push_back({t, ev});
      }, opts);
      // Result and end time are written before ended_ closes, so whoever has seen ended_ closed
      // finds both filled in.
      std::lock_guard lk(mu_);
      result_ = st;
      ended_at_ = Clock::now();
      ended_.Close();
    });
  }
  // Stops the call first and then joins, so a test that leaves early through a failed ASSERT
  // neither hangs here nor destroys a joinable thread, which would terminate the process.
  ~WSRun() {
    stop_.Close();
    if (thread_.joinable()) thread_.join();
  }
  // Polls every 5 ms for an event of this type, whenever it arrived, and gives up early once the
  // call has returned.
  bool WaitFor(const std::string& type, std::chrono::milliseconds within = 5000ms) {
    const auto end = Clock::now() + within;
    while (Clock::now() < end) {
      {
        std::lock_guard lk(mu_);
        for (const auto& s : seen_)
          if (s.type == type) return true;
      }
      if (ended_.Closed()) return false;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // The call's result once it returned within the time.
  std::optional<base::Status> Result(std::chrono::milliseconds within) {
    // With 0 ms this is a plain look at whether the call is still running.
    if (!ended_.Wait(within)) return std::nullopt;
    std::lock_guard lk(mu_);
    return result_;
  }
  void Stop() { stop_.Close(); }
  // Meaningful only after Result has returned a value; until then it is the clock's epoch.
  Clock::time_point ended_at() {
    std::lock_guard lk(mu_);
    return ended_at_;
  }

 private:
  base::Signal stop_, ended_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  base::Status result_;
  Clock::time_point ended_at_;
  std::thread thread_;
};

class AgentWSTest : public testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    client = NewClient(sim.url());
    auto b = sim.AddBinding();
    dev = b["device_id"];
    token = b["device_token"];
    // scaled: the real values are 120 s and 40 s
    opts.read_deadline = 600ms;
    // Four pings fit into one read deadline (4 x 150 ms = 600 ms), so an answered connection is
    // renewed long before it runs out.
    opts.ping_period = 150ms;
  }
  // The first socket the simulator knows, or JSON null when none has connected yet.
  json Client0() {
    auto c = sim.WsClients();
    return c.empty() ? json(nullptr) : c[0];
  }
  // Waits until the simulator has seen the socket close.
  json ClosedClient() {
    // 200 rounds of 10 ms give the simulator about two seconds; null afterwards, which is why
    // callers test is_object().
    for (int i = 0; i < 200; ++i) {
      auto c = Client0();
      if (c.is_object() && c["closed"] == true) return c;
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }
  Client client;
  std::string dev, token;
  AgentWSOptions opts;
};

TEST_F(AgentWSTest, EventsReachTheCallbackAndStopClosesWith1000) {
  // Counted before the connection exists, to be compared once WSRun has joined its thread at the
  // end of the inner block.
  const int tasks = base::RunningTasks();
  {
    WSRun run(client.AgentWSURL(dev, token), client.AgentWSHeaders(dev, token), opts);
    ASSERT_TRUE(run.WaitFor("hello"));
    EXPECT_EQ(sim.WsSend({{"message", {{"probe_id", "p1"}}}}), 1);      // no type
    EXPECT_EQ(sim.WsSend({{"message", {{"type", ""}}}}), 1);            // empty type
    EXPECT_EQ(sim.WsSend({{"raw", "not json {"}}), 1);
    EXPECT_EQ(sim.WsSend({{"raw", "[1,2]"}}), 1);
    EXPECT_EQ(sim.WsSend({{"message", {{"type", "jobs"}}}}), 1);
    // Sent as a binary frame, with a job_id that is a number and an unknown member: the number
    // must arrive as empty text and the extra member not at all.
    EXPECT_EQ(sim.WsSend({{"message", {{"type", "probe"}, {"probe_id", "p9"}, {"job_id", 7}, {"x", 1}}}, {"binary", true}}), 1);
    // One task reads the messages in order, so once this last one has arrived the five before it
    // have been dealt with.
    ASSERT_TRUE(run.WaitFor("probe"));
    // the malformed messages neither arrived nor ended the connection
    auto seen = run.seen();
    // connected, hello, jobs and probe; the four malformed messages add nothing.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].type, "connected");
    EXPECT_TRUE(seen[0].ev.empty());
    EXPECT_EQ(seen[1].type, "hello");
    EXPECT_EQ(seen[2].type, "jobs");
    EXPECT_EQ(seen[2].ev, (AgentWSEvent{{"job_id", ""}, {"probe_id", ""}}));
    EXPECT_EQ(seen[3].ev, (AgentWSEvent{{"job_id", ""}, {"probe_id", "p9"}}));

    // pongs keep the connection past several read deadlines
    std::this_thread::sleep_for(1500ms);
    // The 1500 ms of sleep are two and a half read deadlines of 600 ms, so only renewal can have
    // kept the call running.
    EXPECT_FALSE(run.Result(0ms).has_value()) << "ended although the platform answered pings";
    // Some ten pings are due in that time; asking for three leaves room for a slow machine.
    EXPECT_GE(Client0()["pings"].get<int>(), 3);

    run.Stop();
    auto st = run.Result(3000ms);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(*st) << st->error().text();
  }
  auto c = ClosedClient();
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c["close_code"], 1000);
  EXPECT_EQ(c["headers"]["X-Device-Token"], token);
  EXPECT_TRUE(testing::TasksSettle(tasks)) << "the reading task is left behind";
}

TEST_F(AgentWSTest, SilentPeerEndsAtTheReadDeadline) {
  sim.Script({{"path", "/ws/agent"}, {"ws_silent", true}});
  const auto started = Clock::now();
  WSRun run(client.AgentWSURL(dev, token), client.AgentWSHeaders(dev, token), opts);
  auto st = run.Result(5000ms);
  ASSERT_TRUE(st.has_value()) << "the silent connection did not end";
  ASSERT_FALSE(*st);
  EXPECT_TRUE(st->error().Is(base::kTimeout)) << st->error().text();
  const auto lived = run.ended_at() - started;
  // The clock started before the handshake, so about 600 ms is the least to expect; 50 ms are
  // allowed for timer tolerance.
  EXPECT_GE(lived, 550ms);
  EXPECT_LT(lived, 2500ms);
  EXPECT_GE(Client0()["pings"].get<int>(), 2) << "pings were sent, unanswered";
  ASSERT_EQ(run.seen().size(), 1u);
  EXPECT_EQ(run.seen()[0].type, "connected");
}

TEST_F(AgentWSTest, ReadingTaskThatCannotStartEndsTheConnection) {
  // The name must equal the one DialAgentWS gives its reading task, otherwise the thread starts
  // normally and the test proves nothing.
  base::testing::FailThreadStarts("agent-ws-read", 1);
  auto st = std::make_shared<std::optional<base::Status>>();
  std::thread t([=, this] {
    *st = DialAgentWS(client.AgentWSURL(dev, token), client.AgentWSHeaders(dev, token), base::Signal(),
                      [](const std::string&, const AgentWSEvent&) {}, opts);
  });
  for (int i = 0; i < 300 && !st->has_value(); ++i) std::this_thread::sleep_for(10ms);
  if (!st->has_value()) {
    // Joining would hang with the call, and destroying a joinable thread would terminate the
    // process, so the failure path lets it go.
    t.detach();
    FAIL() << "the connection lives on with nobody reading it";
  }
  t.join();
  ASSERT_FALSE(**st);
  EXPECT_NE((*st)->error().text().find("cannot start thread"), std::string::npos) << (*st)->error().text();
  EXPECT_TRUE(ClosedClient().is_object());
}

TEST_F(AgentWSTest, RefusedHandshakeNeverCallsBack) {
  WSRun run(client.AgentWSURL(dev, token), client.AgentWSHeaders(dev, "wrong-token"), opts);
  auto st = run.Result(5000ms);
  ASSERT_TRUE(st.has_value());
  ASSERT_FALSE(*st);
  EXPECT_EQ(net::HandshakeStatus(st->error()), 401) << st->error().text();
  EXPECT_TRUE(run.seen().empty());
}

TEST_F(AgentWSTest, DialsLeaveNothingOnTheBindingsStopSignal) {
  // An offline PC redials for months with one binding-long stop signal.
  base::Signal stop;
  // The first 50 dials are refused during the handshake, the next 50 go to a local port where no
  // platform listens, so both kinds of failed dial are covered.
  for (int i = 0; i < 50; ++i) {
    auto st = DialAgentWS(client.AgentWSURL(dev, token), client.AgentWSHeaders(dev, "wrong-token"), stop,
                          [](const std::string&, const AgentWSEvent&) {}, opts);
    ASSERT_FALSE(st);
  }
  for (int i = 0; i < 50; ++i) {
    auto st = DialAgentWS("ws://127.0.0.1:1/ws/agent", {}, stop, [](const std::string&, const AgentWSEvent&) {}, opts);
    ASSERT_FALSE(st);
  }
  // Every dial ties stop to its handshake context; a registration that outlived its dial would be
  // counted here.
  EXPECT_EQ(stop.PendingCallbacks(), 0u);
}

TEST_F(AgentWSTest, OversizedMessageEndsTheConnection) {
  // A ping every millisecond meets the close that the refusal sends; the
  // size, not the closed connection, must still be what ended it.
  for (auto period : {150ms, 1ms}) {
    SCOPED_TRACE(period.count());
    opts.ping_period = period;
    WSRun run(client.AgentWSURL(dev, token), client.AgentWSHeaders(dev, token), opts);
    ASSERT_TRUE(run.WaitFor("hello"));
    // the agent may drop the socket before the simulator has written it all
    sim.WsSend({{"raw", std::string((1 << 20) + 1, 'x')}});
    // The message is 1048577 bytes, one more than the default max_message of 1 << 20.
    auto st = run.Result(5000ms);
    ASSERT_TRUE(st.has_value());
    ASSERT_FALSE(*st);
    EXPECT_TRUE(st->error().Is(net::kMessageTooLarge)) << st->error().text();
  }
}

}  // namespace
}  // namespace orvid::platform
