/*
 * Tests the agent WebSocket loop and its event handler without opening a socket: agentWSDial is
 * replaced by a lambda that plays the server, feeding events to the callback and returning how the
 * connection ended. One test calls handleAgentWSEvent directly for each kind of event; the others
 * run runAgentWS until the stop signal closes or it gives up for lack of a client. The back-off is
 * read from the retry waits in the log. Two of these tests scale time down, so that waits of up to
 * 64 s pass quickly.
 */
#include <atomic>
#include <mutex>
#include <condition_variable>
#include <regex>
#include <thread>

#include "app_test_fixture.h"
#include "internal/base/text.h"

namespace orvid::agent::testing {
namespace {

using Members = std::map<std::string, std::string>;
using namespace std::chrono_literals;

class AgentWSTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // runAgentWS returns at once when there is no client, and it also builds the URL and headers
    // from this one.
    app_->client = std::make_shared<platform::Client>(platform::NewClient("http://127.0.0.1:9"));
  }
};

TEST_F(AgentWSTest, EventsTable) {
  struct Case {
    std::string type;
    Members members;
    bool connected;  // wsConnected afterwards (it starts false)
    bool pulled;
    std::string probe;  // pendingProbeAck afterwards (it starts "old")
    bool cancelled;     // job-1 cancelled and out of pending
    int unread;         // chatUnread afterwards (support block closed)
  };
  // The type is matched exactly, so "Jobs" does nothing. An empty ID counts as a missing one: a
  // probe without it still marks the socket connected but leaves the old acknowledgement in place.
  // A job_cancel does not touch wsConnected.
  const std::vector<Case> cases = {
      {"connected", {}, true, false, "old", false, 0},
      {"hello", {}, true, true, "old", false, 0},
      {"jobs", {{"job_id", "job-1"}}, true, true, "old", false, 0},
      {"Jobs", {}, false, false, "old", false, 0},
      {"chat", {}, true, false, "old", false, 1},
      {"probe", {{"probe_id", "p-2"}}, true, false, "p-2", false, 0},
      {"probe", {{"probe_id", ""}}, true, false, "old", false, 0},
      {"probe", {}, true, false, "old", false, 0},
      {"job_cancel", {{"job_id", "job-1"}}, false, false, "old", true, 0},
      {"job_cancel", {{"job_id", ""}}, false, false, "old", false, 0},
      {"job_cancel", {}, false, false, "old", false, 0},
      {"", {}, false, false, "old", false, 0},
      {"something_else", {{"probe_id", "p-3"}, {"job_id", "job-1"}}, false, false, "old", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    {
      // Each case starts from the same state, with job-1 pending and not cancelled. The lock ends
      // with this block because the handler takes mu itself.
      std::lock_guard lk(app_->mu);
      app_->wsConnected = false;
      app_->pendingProbeAck = "old";
      app_->jobRunner.SeedForTesting("job-1", true, base::MonoNow(), false);
      app_->chatUnread = 0;
    }
    int pulls = 0;
    // The handler is called without the loop's merging of pulls around it, so the count shows
    // exactly what one event asked for.
    app_->handleAgentWSEvent(c.type, c.members, [&] { ++pulls; });
    std::lock_guard lk(app_->mu);
    EXPECT_EQ(app_->wsConnected, c.connected);
    EXPECT_EQ(pulls, c.pulled ? 1 : 0);
    EXPECT_EQ(app_->pendingProbeAck, c.probe);
    EXPECT_EQ(app_->jobRunner.Look("job-1").cancelled, c.cancelled);
    EXPECT_EQ(app_->jobRunner.Look("job-1").pending, !c.cancelled);
    EXPECT_EQ(app_->chatUnread, c.unread);
  }
  // The probe cases ask for background runs, which have to finish before the App is torn down.
  WaitTasks();
}

// The retry waits named by the loop's warnings, in order.
std::vector<std::string> RetryWaits(const std::string& log) {
  std::vector<std::string> out;
  // The match stays within one log line, and the group takes the wait alone: "agent WS: refused
  // (retry 1m4s)" gives "1m4s".
  std::regex re(R"(agent WS: [^\n]* \(retry ([0-9a-z.]+)\))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

TEST_F(AgentWSTest, BackoffDoublesOnQuickFailuresUpTo64s) {
  // 5 s scales to 100 ms: wide enough that a loaded machine does not turn a
  // quick failure into a long-lived one
  orvid::testing::ScopedEnv scale("ORVID_TEST_TIME_SCALE", "0.02");
  base::Signal stop;
  std::atomic<int> dials{0};
  std::string seen_url;
  app_->agentWSDial = [&](const std::string& url, const net::Headers& h, const base::Signal&, auto cb) -> base::Status {
    seen_url = url;
    EXPECT_EQ(h.Get("X-Device-Token"), "tok-1");
    const int n = ++dials;
    // This dial completes the handshake and lives 150 ms, past the scaled 100 ms, so it is no
    // quick failure: the wait falls from 64 s back to 2 s.
    if (n == 8) {
      cb("connected", {});
      std::this_thread::sleep_for(150ms);  // lived past the (scaled) 5 s
      return base::Fail("dropped");
    }
    if (n == 9) return base::Ok();  // a clean end: no warning, wait 2 s
    // With the signal closed, the loop returns before it logs this failure, so the tenth dial adds
    // no wait to the list.
    if (n == 10) stop.Close();
    return base::Fail("refused");
  };
  app_->runAgentWS("tok-1", "dev-1", stop, [] {});
  EXPECT_EQ(dials.load(), 10);
  EXPECT_EQ(seen_url, "ws://127.0.0.1:9/ws/agent?device_id=dev-1");
  // Dials 1 to 7 double the wait while it is below 60 s: 32 s becomes 64 s, which then stays. The
  // eighth warning shows the reset to 2 s, and the clean ninth leaves none.
  EXPECT_EQ(RetryWaits(Log()),
            (std::vector<std::string>{"2s", "4s", "8s", "16s", "32s", "1m4s", "1m4s", "2s"}));
  EXPECT_FALSE(app_->wsConnected);
}

TEST_F(AgentWSTest, AFloodOfJobNoticesIsOneListingInFlightAndOneQueued) {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> pulls{0};
  std::atomic<bool> on_reader{false};
  base::Signal stop;
  std::thread::id reader;
  app_->agentWSDial = [&](const std::string&, const net::Headers&, const base::Signal&,
                          std::function<void(const std::string&, const std::map<std::string, std::string>&)> cb) {
    // The fake dial delivers its events on the calling thread, which therefore plays the part of
    // the socket's reading task.
    reader = std::this_thread::get_id();
    cb("connected", {});
    for (int i = 0; i < 10000; ++i) cb("jobs", {});
    // Closed inside the dial, so the loop ends after this one connection.
    stop.Close();
    return base::Ok();
  };
  app_->runAgentWS("tok-1", "dev-1", stop, [&] {
    if (std::this_thread::get_id() == reader) on_reader = true;
    ++pulls;
    std::unique_lock lk(m);
    // Holds the first listing open while the flood arrives; the 10 s limit keeps a failing test
    // from hanging.
    cv.wait_for(lk, 10s, [&] { return open; });
  });
  // The loop has returned although no listing has been let through; the count may still be 0 if
  // the task has not started yet.
  EXPECT_LE(pulls.load(), 1);
  {
    std::lock_guard lk(m);
    open = true;
  }
  cv.notify_all();
  WaitTasks();
  // Of 10000 notices the first starts a listing, one more is queued behind it and the rest merge
  // into that one. The log has a line for each accepted request, so two as well.
  EXPECT_EQ(pulls.load(), 2);
  EXPECT_FALSE(on_reader.load()) << "a listing ran on the socket's reading task";
  const std::string log = Log();
  size_t lines = 0;
  for (size_t p = 0; (p = log.find("agent WS notify → pull jobs", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 2u);
}

TEST_F(AgentWSTest, SilentServerKeepsTheBackoffGrowing) {
  // Accepts, never completes the handshake, times out after the (scaled) 5 s.
  orvid::testing::ScopedEnv scale("ORVID_TEST_TIME_SCALE", "0.02");
  base::Signal stop;
  std::atomic<int> dials{0};
  app_->agentWSDial = [&](const std::string&, const net::Headers&, const base::Signal&, auto) -> base::Status {
    if (++dials == 4) stop.Close();
    // 150 ms is longer than the scaled 5 s limit, but "connected" never came, so the dial still
    // counts as a quick failure and the wait doubles.
    std::this_thread::sleep_for(150ms);
    return base::Fail("websocket handshake: i/o timeout");
  };
  app_->runAgentWS("tok-1", "dev-1", stop, [] {});
  // The fourth dial closes the signal and is not logged, which leaves three waits.
  EXPECT_EQ(RetryWaits(Log()), (std::vector<std::string>{"2s", "4s", "8s"}));
}

TEST_F(AgentWSTest, StopDuringBackoffEndsWithoutAnotherDial) {
  base::Signal stop;
  std::atomic<int> dials{0};
  app_->agentWSDial = [&](const std::string&, const net::Headers&, const base::Signal&, auto cb) -> base::Status {
    ++dials;
    cb("connected", {});
    return base::Fail("refused");
  };
  std::thread t([&] { app_->runAgentWS("tok-1", "dev-1", stop, [] {}); });
  std::this_thread::sleep_for(200ms);  // inside the 2 s wait
  const auto t0 = std::chrono::steady_clock::now();
  stop.Close();
  t.join();
  // Time is not scaled here, so about 1.8 s of the wait remain when the signal closes; ending in
  // under 1 s shows that the wait was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(dials.load(), 1);
  EXPECT_FALSE(app_->wsConnected);
}

TEST_F(AgentWSTest, NoClientNoDial) {
  app_->client.reset();
  bool dialed = false;
  app_->agentWSDial = [&](const std::string&, const net::Headers&, const base::Signal&, auto) -> base::Status {
    dialed = true;
    return base::Ok();
  };
  // This signal is never closed, so the missing client is what makes the call return.
  app_->runAgentWS("tok-1", "dev-1", base::Signal(), [] {});
  EXPECT_FALSE(dialed);
}

}  // namespace
}  // namespace orvid::agent::testing
