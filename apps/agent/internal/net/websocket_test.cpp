/*
 * Runs the WebSocket client against local fixture servers and checks what it returns to its
 * caller. Tests dial an endpoint whose mode query selects the server's behaviour, then drive Read,
 * Write, Ping and Close on the socket they get back. Every socket that is read has a read deadline
 * first, so a lost frame ends as a failed check and not as a hang. Where the peer's view matters,
 * the connection carries a unique tag header and the test polls an HTTP endpoint for the close
 * code recorded under that tag.
 */
#include "internal/net/websocket.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "internal/net/fixture_test.h"

namespace orvid::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_ = &testfx::Get();
    // A fatal failure in SetUp makes gtest skip the test body, so no test dials servers that did
    // not start.
    ASSERT_TRUE(fx_->ok()) << fx_->error;
  }
  std::string Ws(const std::string& mode) const {
    return "ws://127.0.0.1:" + std::to_string(fx_->http) + "/ws?mode=" + mode;
  }
  // The proxy is set to a default ProxyConfig and not left as nullopt, because nullopt would take
  // proxy settings from the environment and make the result depend on the machine.
  WebSocketOptions Opts() const {
    WebSocketOptions o;
    o.proxy = ProxyConfig{};
    o.tls = testfx::TestTls();
    return o;
  }
  base::Result<std::unique_ptr<WebSocket>> Open(const std::string& url, Headers h = {}) const {
    return WebSocket::Dial(base::Context::Background(), url, h, Opts());
  }
  const testfx::Servers* fx_ = nullptr;
};

TEST_F(WebSocketTest, HandshakeHeadersAndEcho) {
  for (bool tls : {false, true}) {
    std::string url = tls ? "wss://localhost:" + std::to_string(fx_->https) + "/ws?mode=headers" : Ws("headers");
    auto ws = Open(url, {{"X-Device-ID", "dev-1"}, {"X-Device-Token", "tok-1"}});
    ASSERT_TRUE(ws) << ws.error().text();
    EXPECT_EQ((*ws)->status(), 101);
    (*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    // The deadline set above is a fixed point in time and is not renewed, so its 5 s cover this
    // message and the three echoes below together.
    auto first = (*ws)->Read(base::Context::Background());
    ASSERT_TRUE(first) << first.error().text();
    // The names were sent in mixed case but are looked up in lower case, the form in which this
    // mode reports them.
    auto h = json::parse(first->data);
    EXPECT_EQ(h.value("x-device-id", ""), "dev-1");
    EXPECT_EQ(h.value("x-device-token", ""), "tok-1");

    std::string big(70000, 'z');  // needs the 64-bit length form
    // The last payload passes its length of 3 explicitly, since a string built from the bare
    // literal would end at the leading zero byte. It is sent as binary because 0xff can't occur in
    // UTF-8 text.
    for (auto [data, binary] : {std::pair<std::string, bool>{"{\"type\":\"jobs\"}", false}, {big, false},
                                {std::string("\x00\x01\xff", 3), true}}) {
      ASSERT_TRUE((*ws)->Write(data, binary, std::chrono::steady_clock::now() + 5s));
      auto m = (*ws)->Read(base::Context::Background());
      ASSERT_TRUE(m) << m.error().text();
      EXPECT_EQ(m->data, data);
      EXPECT_EQ(m->binary, binary);
    }
  }
}

TEST_F(WebSocketTest, RefusedHandshakeCarriesTheStatus) {
  auto ws = Open(Ws("deny"), {{"X-Device-Token", "bad"}});
  ASSERT_FALSE(ws);
  EXPECT_EQ(HandshakeStatus(ws.error()), 401) << ws.error().text();
  EXPECT_TRUE(ws.error().Is(kBadHandshake));
  EXPECT_TRUE(ws.error().text().starts_with("websocket: bad handshake (HTTP 401 Unauthorized)")) << ws.error().text();

  // This dial fails at the TCP connect, before any HTTP answer exists, so the status must be 0
  // while the text is that of the dial error.
  auto refused = WebSocket::Dial(base::Context::Background(), "ws://127.0.0.1:1/ws", {}, Opts());
  ASSERT_FALSE(refused);
  EXPECT_EQ(HandshakeStatus(refused.error()), 0);
  EXPECT_EQ(refused.error().text(), "dial tcp 127.0.0.1:1: connect: connection refused");
}

TEST_F(WebSocketTest, ReadDeadlineAndItsRenewal) {
  auto ws = Open(Ws("echo"));
  ASSERT_TRUE(ws) << ws.error().text();
  auto t0 = std::chrono::steady_clock::now();
  (*ws)->SetReadDeadline(t0 + 300ms);
  // Pushed out while the read waits, as a pong handler does.
  std::thread renew([&] {
    std::this_thread::sleep_for(150ms);
    (*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 600ms);
  });
  // The counter is sampled just before the read, so that the difference taken afterwards leaves
  // out the waits of the handshake.
  const auto waits0 = testing::SocketWaits();
  auto r = (*ws)->Read(base::Context::Background());
  // The thread uses ws by reference and must be joined before the first ASSERT: a return with a
  // joinable std::thread would end the process.
  renew.join();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kTimeout)) << r.error().text();
  // The renewal comes at about 150 ms and adds 600 ms, so the read should end near 750 ms. A read
  // that kept the first deadline would end near 300 ms and fail here.
  EXPECT_GE(took, 650ms);
  EXPECT_LT(took, 3s);
  // One wait per deadline, not a re-armed slice after slice.
  EXPECT_LE(testing::SocketWaits() - waits0, 4u);

  // Brought forward while the read waits far off: it ends then.
  auto ws2 = Open(Ws("echo"));
  ASSERT_TRUE(ws2) << ws2.error().text();
  (*ws2)->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  auto t1 = std::chrono::steady_clock::now();
  std::thread sooner([&] {
    std::this_thread::sleep_for(150ms);
    (*ws2)->SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
  });
  auto r2 = (*ws2)->Read(base::Context::Background());
  sooner.join();
  took = std::chrono::steady_clock::now() - t1;
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(base::kTimeout)) << r2.error().text();
  // The new deadline falls at about 150 + 100 = 250 ms. The upper bound is far below the 30 s
  // first set, so a read that noticed the change only at its old deadline would fail.
  EXPECT_GE(took, 240ms);
  EXPECT_LT(took, 1500ms);

  // Put off again and again (a pong, a message each time): the waiting read
  // is not woken for it.
  auto ws3 = Open(Ws("echo"));
  ASSERT_TRUE(ws3) << ws3.error().text();
  (*ws3)->SetReadDeadline(std::chrono::steady_clock::now() + 300ms);
  // The renewals run for at least 50 + 100 * 2 = 250 ms and each moves the deadline to 400 ms
  // ahead. If each one woke the read, the counter would rise by about a hundred and not by the 4
  // allowed below.
  std::thread often([&] {
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 100; ++i) {
      (*ws3)->SetReadDeadline(std::chrono::steady_clock::now() + 400ms);
      std::this_thread::sleep_for(2ms);
    }
  });
  const auto waits3 = testing::SocketWaits();
  auto r3 = (*ws3)->Read(base::Context::Background());
  often.join();
  ASSERT_FALSE(r3);
  EXPECT_TRUE(r3.error().Is(base::kTimeout)) << r3.error().text();
  EXPECT_LE(testing::SocketWaits() - waits3, 4u) << "a later deadline woke the read";
}

// A reader and a writer wait on one socket at once, each for its own
// readiness, while the echo holds back until it is read: neither may take
// the other's wake-up and leave it waiting.
TEST_F(WebSocketTest, ReadAndWriteWaitOnOneSocketAtOnce) {
  auto ws = Open(Ws("echo"));
  ASSERT_TRUE(ws) << ws.error().text();
  // 48 messages of 256 KiB make 12 MiB in each direction, while each one stays at a quarter of the
  // default 1 MiB message limit.
  constexpr int kMessages = 48;
  const auto until = std::chrono::steady_clock::now() + 20s;
  (*ws)->SetReadDeadline(until);
  // The fill letter follows the index, so neighbouring messages differ and a lost or swapped one
  // shows up. The letters repeat after 26: message 26 is filled with 'a' again.
  auto message = [](int i) { return std::string(256 << 10, static_cast<char>('a' + i % 26)); };
  // Only the writer thread touches this until join, so it needs no lock; the checks read it
  // afterwards.
  base::Status wrote = base::Ok();
  std::thread writer([&] {
    for (int i = 0; i < kMessages && wrote; ++i) wrote = (*ws)->Write(message(i), true, until);
  });
  int got = 0;
  for (; got < kMessages; ++got) {
    auto m = (*ws)->Read(base::Context::Background());
    if (!m) {
      // A failure is recorded and the loop left, with no ASSERT, so that the join below is still
      // reached. The writer can't hold it up past the shared deadline.
      ADD_FAILURE() << "message " << got << ": " << m.error().text();
      break;
    }
    if (m->data != message(got)) {
      ADD_FAILURE() << "message " << got << " is not what was sent";
      break;
    }
  }
  writer.join();
  EXPECT_TRUE(wrote) << wrote.error().text();
  EXPECT_EQ(got, kMessages);
}

TEST_F(WebSocketTest, PingPongAndCloseWithCode) {
  std::string tag = "close-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  auto ws = Open(Ws("echo"), {{"X-Test-Tag", tag}});
  ASSERT_TRUE(ws) << ws.error().text();
  // The counter is atomic because this thread polls it while the reader runs. The payload is a
  // plain string and is therefore compared only after the reader is joined.
  std::atomic<int> pongs{0};
  std::string payload;
  (*ws)->SetPongHandler([&](std::string_view p) {
    payload = std::string(p);
    pongs++;
  });
  (*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  base::Result<WsMessage> end = base::Fail("not read");
  // Pongs are handled inside Read, on the reading thread, so a Read has to be in progress for the
  // handler to run at all.
  std::thread reader([&] { end = (*ws)->Read(base::Context::Background()); });
  ASSERT_TRUE((*ws)->Ping("ping", std::chrono::steady_clock::now() + 5s));
  for (int i = 0; i < 100 && pongs == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pongs.load(), 1);
  ASSERT_TRUE((*ws)->Close(1000, {}, std::chrono::steady_clock::now() + 5s));
  reader.join();
  EXPECT_FALSE(end);  // the reader ends once the connection is closed
  EXPECT_EQ(payload, "ping");
  int code = 0;
  // The server records the close in its own time, so the code is polled for up to 100 * 20 ms = 2
  // s; 0 stands for not known yet.
  for (int i = 0; i < 100 && code == 0; ++i) {
    code = json::parse(testfx::Fetch(fx_->Http("/wsclose?tag=" + tag))).value("code", 0);
    if (!code) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(code, 1000);
}

TEST_F(WebSocketTest, OversizeMessageIsRefused) {
  auto ws = Open(Ws("big"));
  ASSERT_TRUE(ws) << ws.error().text();
  (*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  auto r = (*ws)->Read(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kMessageTooLarge));
  // Opts leaves max_message at its default of 1 << 20 bytes, which is the 1 MiB named in the text.
  EXPECT_EQ(r.error().text(), "websocket: message exceeds 1 MiB limit");
  auto again = (*ws)->Read(base::Context::Background());
  EXPECT_FALSE(again);  // the connection is finished
}

TEST_F(WebSocketTest, TextThatIsNotUtf8ClosesWith1007) {
  std::string tag = "utf8-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  auto ws = Open(Ws("badutf8"), {{"X-Test-Tag", tag}});
  ASSERT_TRUE(ws) << ws.error().text();
  (*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  auto r = (*ws)->Read(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kInvalidText)) << r.error().text();
  // The test never calls Close: the code the server reports has to come from the failed Read
  // itself.
  int code = 0;
  for (int i = 0; i < 250 && code == 0; ++i) {
    code = json::parse(testfx::Fetch(fx_->Http("/wsclose?tag=" + tag))).value("code", 0);
    if (!code) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(code, 1007);
}

TEST_F(WebSocketTest, MessageRightAfterTheHandshakeIsKept) {
  // The server's first frame may arrive in the same read as the handshake answer.
  auto hello = Open(Ws("hello"));
  ASSERT_TRUE(hello) << hello.error().text();
  (*hello)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  // Bytes that the handshake read past the end of the HTTP answer must reach this first Read. If
  // they were dropped, it would wait until the deadline and fail.
  auto m = (*hello)->Read(base::Context::Background());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->data, "{\"type\":\"hello\"}");
}

}  // namespace
}  // namespace orvid::net
