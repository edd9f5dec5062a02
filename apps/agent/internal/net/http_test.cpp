/*
 * Drives Client end to end against the local servers of testfx and checks connection reuse,
 * retries, the body cap, redirects, proxy routes, time limits, certificate checks and error texts.
 * The tests build their own clients from ClientOpts(), so no pooled connection passes from one
 * test to the next. What the client did is judged from the server's side: /echo returns the
 * request it received, /conns counts the connections that carried an X-Test-Tag value, and
 * /proxylog lists what the proxy was asked. The system proxy settings and their cache belong to
 * the whole process, so the test that changes them has to put them back.
 */
#include "internal/net/http.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "internal/base/url.h"
#include "internal/net/fixture_test.h"
#include "internal/net/sysproxy.h"
#include "testing/helpers.h"

namespace orvid::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

ClientOptions ClientOpts() {
  ClientOptions o;
  // With nullopt here the Client would call ProxyConfig::FromEnvironment() when constructed, and
  // the results would depend on the machine.
  o.proxy = ProxyConfig{};  // tests never use the machine's proxy
  o.tls = testfx::TestTls();
  return o;
}

// The test name alone would not do: a test that loops over cases would add up the connections of
// earlier rounds. The static counter gives each call its own tag, such as "BodySizeCap1" and then
// "BodySizeCap2". It must be called while a test is running, since current_test_info() is null
// otherwise.
std::string Tag() {
  static int n = 0;
  return ::testing::UnitTest::GetInstance()->current_test_info()->name() + std::to_string(++n);
}

// Asks through testfx::Fetch rather than the Client under test, so the question takes no
// connection from that client's pool. An unreadable answer or a missing count gives -1, which
// cannot match an expected 1 or 2.
int Conns(const std::string& tag) {
  auto j = json::parse(testfx::Fetch(testfx::Get().Http("/conns?tag=" + tag)), nullptr, false);
  return j.is_discarded() ? -1 : j.value("count", -1);
}

// A failed request gives an empty object, on which a check that a header is absent would pass;
// callers therefore assert the result first. Lookups in the JSON respect case, hence the
// lower-case names in the tests.
json EchoHeaders(const base::Result<Response>& r) {
  if (!r) return json::object();
  return json::parse(r->body, nullptr, false).value("headers", json::object());
}

class HttpTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use fx_
  // without checking it. The servers are not owned by the fixture.
  void SetUp() override {
    fx_ = &testfx::Get();
    ASSERT_TRUE(fx_->ok()) << fx_->error;
  }
  const testfx::Servers* fx_ = nullptr;
};

TEST_F(HttpTest, KeepAliveReusesOneConnection) {
  for (bool tls : {false, true}) {
    Client c(ClientOpts());
    std::string tag = Tag();
    std::string url = tls ? fx_->Https("/echo") : fx_->Http("/echo");
    // Odd rounds post a body and even rounds do not, so both kinds of exchange must leave the
    // connection ready for the next one. Round 7 posts "n=7" and must read "n=7" back; bytes left
    // over from round 6 would break that.
    for (int i = 0; i < 100; ++i) {
      Request req;
      req.method = i % 2 ? "POST" : "GET";
      req.url = url;
      req.headers.Set("X-Test-Tag", tag);
      if (i % 2) req.body = "n=" + std::to_string(i);
      auto r = c.Do(base::Context::Background(), req);
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(r->status, 200);
      if (i % 2) {
        ASSERT_EQ(json::parse(r->body).value("body", ""), "n=" + std::to_string(i));
      }
    }
    EXPECT_EQ(Conns(tag), 1) << (tls ? "https" : "http");
  }
}

// A server that speaks TLS 1.3 only; it sends session tickets after the
// handshake, which the reads on the kept connection must take in stride.
TEST_F(HttpTest, Tls13OnlyServer) {
  if (testfx::TlsClientLacks13()) GTEST_SKIP() << "this TLS client has no TLS 1.3";
  Client c(ClientOpts());
  std::string tag = Tag();
  for (int i = 0; i < 3; ++i) {
    Request req;
    req.url = "https://localhost:" + std::to_string(fx_->https13) + "/echo";
    req.headers.Set("X-Test-Tag", tag);
    auto r = c.Do(base::Context::Background(), req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
  }
  // The first request does the handshake and the next two read after it. A count of 1 shows that
  // the tickets were not mistaken for a broken connection, which would have led to a new one.
  EXPECT_EQ(Conns(tag), 1);
}

TEST_F(HttpTest, ConnectionClosedByServerIsDroppedFromThePool) {
  Client c(ClientOpts());
  std::string tag = Tag();
  Headers h{{"X-Test-Tag", tag}};
  auto first = c.Get(base::Context::Background(), fx_->Http("/drop"), h);
  ASSERT_TRUE(first) << first.error().text();
  // Without the pause the second request could go out before the close arrives, and would then
  // test a connection dying during use instead of one found dead in the pool.
  std::this_thread::sleep_for(400ms);  // the server has closed the idle connection by now
  auto second = c.Get(base::Context::Background(), fx_->Http("/echo"), h);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->status, 200);
  // One connection for /drop and a new one for /echo.
  EXPECT_EQ(Conns(tag), 2);
}

TEST_F(HttpTest, ReusedConnectionDyingBeforeTheAnswerIsRetriedOnlyWhenSafe) {
  // The server took the whole request, then dropped the connection unanswered:
  // a GET is asked again on a new connection, a POST (it may have been acted
  // on: a chat message, a job report) is not sent twice.
  struct Case {
    const char* method;
    bool retried;
  } cases[] = {{"GET", true}, {"HEAD", true}, {"PUT", true}, {"POST", false}, {"PATCH", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method);
    Client c(ClientOpts());
    std::string tag = Tag();
    Headers h{{"X-Test-Tag", tag}};
    // Puts a connection in the new client's pool, so that the request under test goes out on a
    // reused one.
    auto first = c.Get(base::Context::Background(), fx_->Http("/kill-on-reuse"), h);
    ASSERT_TRUE(first) << first.error().text();
    Request req;
    req.method = k.method;
    req.url = fx_->Http("/kill-on-reuse");
    req.headers = h;
    // PUT carries a body and is still retried: what counts is that repeating the method has the
    // same effect, not whether there is a body.
    if (std::string_view(k.method) != "GET" && std::string_view(k.method) != "HEAD") req.body = "beat";
    auto second = c.Do(base::Context::Background(), req);
    EXPECT_EQ(second.has_value(), k.retried) << (second ? second->body : second.error().text());
    // A retry adds a second connection to the first. Without one, the failed request was the last
    // use of the first connection, so the count stays at 1.
    EXPECT_EQ(Conns(tag), k.retried ? 2 : 1);
  }
}

// The limit itself still fits: 1048576 bytes pass a 1 MiB cap and 1048577 do not. A chunked answer
// announces no total length, so there the cap has to be applied while reading.
TEST_F(HttpTest, BodySizeCap) {
  struct Case {
    size_t max_body;
    size_t n;
    bool chunked;
    const char* err;  // nullptr: fits
  } cases[] = {
      {1u << 20, (1u << 20) + 1, false, "response body exceeds 1 MiB limit"},
      {1u << 20, 2u << 20, true, "response body exceeds 1 MiB limit"},
      {1u << 20, 1u << 20, false, nullptr},
      {1000, 1000, true, nullptr},
      {1000, 1001, false, "response body exceeds 1000 bytes limit"},
      {0, 9u << 20, false, nullptr},  // 0: unlimited
  };
  // The unlimited case below asks for 9 MiB, more than this default, so it would fail if 0 fell
  // back to the default.
  EXPECT_EQ(ClientOptions{}.max_body, 8u << 20);
  for (auto& k : cases) {
    ClientOptions o = ClientOpts();
    o.max_body = k.max_body;
    Client c(o);
    std::string url = fx_->Http("/big?n=" + std::to_string(k.n) + (k.chunked ? "&chunked=1" : ""));
    auto r = c.Get(base::Context::Background(), url);
    if (k.err) {
      ASSERT_FALSE(r) << url;
      EXPECT_EQ(r.error().text(), "Get \"" + url + "\": " + k.err);
      EXPECT_TRUE(r.error().Is(kBodyTooLarge));
    } else {
      ASSERT_TRUE(r) << url << ": " << r.error().text();
      EXPECT_EQ(r->body.size(), k.n);
    }
  }
}

TEST_F(HttpTest, BodyCanBeStreamed) {
  Client c(ClientOpts());
  Request req;
  req.url = fx_->Http("/big?n=300000&chunked=1");
  size_t got = 0;
  // Sizes are added up because the number and length of the pieces are up to the client.
  req.on_body = [&](std::string_view chunk) {
    got += chunk.size();
    return base::Ok();
  };
  auto r = c.Do(base::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(got, 300000u);
  EXPECT_TRUE(r->body.empty());
}

TEST_F(HttpTest, RedirectsKeepCredentialsOnlyOnTheSameHost) {
  Client c(ClientOpts());
  // X-Other is the control: it matches no entry of sensitive_headers, so it must survive each
  // redirect. Both X-Device names are covered by the prefix entry "X-Device-*".
  Headers creds{{"X-Device-Token", "tok"}, {"X-Device-ID", "dev"}, {"Authorization", "Bearer b"},
                {"Cookie", "c=1"}, {"X-Other", "kept"}};
  // The target is escaped because it can hold a query of its own, as in the way back below.
  auto go = [&](const std::string& to) {
    return c.Get(base::Context::Background(), fx_->Http("/redirect?to=" + base::QueryEscape(to)), creds);
  };
  auto same = go("/echo");
  ASSERT_TRUE(same) << same.error().text();
  auto hs = EchoHeaders(same);
  EXPECT_EQ(hs.value("x-device-token", ""), "tok");
  EXPECT_EQ(hs.value("x-device-id", ""), "dev");
  EXPECT_EQ(hs.value("authorization", ""), "Bearer b");
  EXPECT_EQ(same->url, fx_->Http("/echo"));

  // Another port is another host.
  auto other = go(fx_->Http2("/echo"));
  ASSERT_TRUE(other) << other.error().text();
  auto ho = EchoHeaders(other);
  EXPECT_FALSE(ho.contains("x-device-token"));
  EXPECT_FALSE(ho.contains("x-device-id"));
  EXPECT_FALSE(ho.contains("authorization"));
  EXPECT_FALSE(ho.contains("cookie"));
  EXPECT_EQ(ho.value("x-other", ""), "kept");

  // Through the other host and back: that host chose the way back, so the
  // credentials stay off.
  auto back = go(fx_->Http2("/redirect?to=" + base::QueryEscape(fx_->Http("/echo"))));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->url, fx_->Http("/echo"));
  auto hb = EchoHeaders(back);
  EXPECT_FALSE(hb.contains("x-device-token"));
  EXPECT_FALSE(hb.contains("x-device-id"));
  EXPECT_FALSE(hb.contains("authorization"));
  EXPECT_EQ(hb.value("x-other", ""), "kept");
}

// 302 and 303 turn a POST into a GET without a body, while 307 and 308 repeat the method and the
// body unchanged.
TEST_F(HttpTest, RedirectMethodsAndLimit) {
  Client c(ClientOpts());
  struct Case {
    int code;
    const char* method;
    const char* body;
  } cases[] = {{303, "GET", ""}, {302, "GET", ""}, {307, "POST", "payload"}, {308, "POST", "payload"}};
  for (auto& k : cases) {
    auto r = c.Post(base::Context::Background(),
                    fx_->Http("/redirect?code=" + std::to_string(k.code) + "&to=%2Fecho"), "text/plain", "payload");
    ASSERT_TRUE(r) << r.error().text();
    auto j = json::parse(r->body);
    EXPECT_EQ(j.value("method", ""), k.method) << k.code;
    EXPECT_EQ(j.value("body", ""), k.body) << k.code;
  }
  auto loop = c.Get(base::Context::Background(), fx_->Http("/loop"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text(), "Get \"" + fx_->Http("/loop") + "\": stopped after 10 redirects");
  EXPECT_TRUE(loop.error().Is(kTooManyRedirects));

  ClientOptions o = ClientOpts();
  o.max_redirects = 0;  // the caller sees the redirect itself
  // /loop redirects to itself. With the default limit that ended in an error above; with 0 the
  // first 302 comes back as an ordinary response, its relative Location untouched.
  auto raw = Client(o).Get(base::Context::Background(), fx_->Http("/loop"));
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_EQ(raw->status, 302);
  EXPECT_EQ(raw->headers.Get("location"), "/loop");
}

TEST_F(HttpTest, ProxyAbsoluteFormConnectAndBypass) {
  auto log_size = [&] { return json::parse(testfx::Fetch(fx_->Http("/proxylog"))).size(); };
  // Fetches the log anew at each call, so it must be read before the next request goes through the
  // proxy.
  auto last = [&] { return json::parse(testfx::Fetch(fx_->Http("/proxylog"))).back(); };
  std::string proxy = "127.0.0.1:" + std::to_string(fx_->proxy);

  ClientOptions o = ClientOpts();
  o.proxy = ProxyConfig{proxy, "http://user:secret@" + proxy, ""};
  Client c(o);
  // The host must not be a loopback name, because UseProxy sends those direct.
  std::string plain = "http://proxied.test:" + std::to_string(fx_->http) + "/echo";
  auto r = c.Get(base::Context::Background(), plain);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(json::parse(r->body).value("host", ""), "proxied.test:" + std::to_string(fx_->http));
  EXPECT_EQ(last().value("method", ""), "GET");
  EXPECT_EQ(last().value("target", ""), plain);

  auto s = c.Get(base::Context::Background(), fx_->Https("/echo", "proxied.test"));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->status, 200);
  EXPECT_EQ(last().value("method", ""), "CONNECT");
  EXPECT_EQ(last().value("target", ""), "proxied.test:" + std::to_string(fx_->https));
  EXPECT_TRUE(last().value("auth", false));

  auto refused = c.Get(base::Context::Background(), "https://refused.test/x");
  // A 403 from the proxy to CONNECT means no tunnel to the target, so it is an error here,
  // although a 403 from the target itself would be a normal response.
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("403 Forbidden"), std::string::npos) << refused.error().text();

  // NO_PROXY and loopback go direct.
  size_t before = log_size();
  ClientOptions d = ClientOpts();
  d.proxy = ProxyConfig{proxy, proxy, "proxied.test"};
  // Without the proxy the client has to connect to proxied.test itself, and this dialer takes that
  // name to the local server.
  d.dial = testfx::LoopbackDialer();
  auto direct = Client(d).Get(base::Context::Background(), fx_->Https("/echo", "proxied.test"));
  ASSERT_TRUE(direct) << direct.error().text();
  // The loopback host is not in the bypass list; UseProxy lets it go direct before looking at the
  // list.
  auto loop = Client(d).Get(base::Context::Background(), fx_->Http("/echo"));
  ASSERT_TRUE(loop) << loop.error().text();
  EXPECT_EQ(log_size(), before);
}

#ifndef _WIN32
// Windows' proxy script: its answer is waited for only within the request's
// time, and a "PROXY a; DIRECT" answer goes direct when a cannot be reached.
TEST_F(HttpTest, ProxyScriptWithinTheDeadlineAndItsFallThrough) {
  // FromEnvironment sets use_system only when both proxy variables are empty, in either spelling.
  // NO_PROXY is cleared too, as UseProxy applies it before the system settings are consulted.
  orvid::testing::ScopedEnv a("HTTPS_PROXY", std::nullopt), b("https_proxy", std::nullopt);
  orvid::testing::ScopedEnv e("HTTP_PROXY", std::nullopt), f("http_proxy", std::nullopt);
  orvid::testing::ScopedEnv g("NO_PROXY", std::nullopt), h("no_proxy", std::nullopt);
  // Settings read earlier are kept for up to 60 seconds and would hide the ones set below.
  ResetSystemProxyCacheForTesting();
  SystemProxySettings pac;
  pac.auto_config_url = "http://wpad.test/proxy.pac";
  ClientOptions o = ClientOpts();
  o.proxy = ProxyConfig::FromEnvironment();
  ASSERT_TRUE(o.proxy->use_system);
  o.dial = testfx::LoopbackDialer();  // every name, the proxy's too, to 127.0.0.1
  const std::string port = std::to_string(fx_->http);

  sysproxy::SetForTesting(pac, std::string("PROXY 127.0.0.1:1; DIRECT"));
  auto r = Client(o).Get(base::Context::Background(), "http://platform.test:" + port + "/echo");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  sysproxy::SetForTesting(pac, std::string("PROXY 127.0.0.1:1"));
  // Script answers are cached under scheme, host and port. The next request has the same three, so
  // without this reset it would get the earlier answer with its DIRECT.
  ResetSystemProxyCacheForTesting();
  auto only = Client(o).Get(base::Context::Background(), "http://platform.test:" + port + "/echo");
  ASSERT_FALSE(only) << "no route after the proxy";
  EXPECT_NE(only.error().text().find("proxyconnect tcp"), std::string::npos) << only.error().text();

  sysproxy::SetForTesting(pac, std::string("DIRECT"));
  sysproxy::SetAutoDelayForTesting(1500ms);
  ResetSystemProxyCacheForTesting();
  // The script takes 1500 ms and the request has 300 ms, so CachedAutoAnswer gives up at the
  // deadline. The route then falls back to direct, but a request with no time left must end as a
  // timeout.
  o.timeout = 300ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto slow = Client(o).Get(base::Context::Background(), "http://slow-script.test:" + port + "/echo");
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(base::kTimeout)) << slow.error().text();
  EXPECT_LT(took, 1000ms) << "the request waited for the script past its time";
  // Started about 300 ms ago, the 1500 ms run is over after this pause. Ending it first keeps its
  // late answer from landing in the cache after the final reset.
  std::this_thread::sleep_for(1500ms);  // the script run ends aside
  sysproxy::SetAutoDelayForTesting(0ms);
  sysproxy::SetForTesting({}, std::nullopt);
  ResetSystemProxyCacheForTesting();
}
#endif

TEST_F(HttpTest, TotalTimeoutAndCancellation) {
  ClientOptions o = ClientOpts();
  o.timeout = 300ms;
  Client c(o);
  // The error says which part of the exchange ran out of time.
  const struct {
    const char *path, *part;
  } cases[] = {
      {"/slow?ms=3000", "(Client.Timeout exceeded while awaiting headers)"},
      {"/trickle?n=1000000&ms=50", "(Client.Timeout exceeded while reading body)"},
  };
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.path);
    t0 = std::chrono::steady_clock::now();
    auto r = c.Get(base::Context::Background(), fx_->Http(c2.path));
    ASSERT_FALSE(r);
    // Well under the 3 seconds /slow would take, yet with room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(r.error().Is(base::kTimeout)) << r.error().text();
    EXPECT_NE(r.error().text().find(c2.part), std::string::npos) << r.error().text();
  }

  auto ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  t0 = std::chrono::steady_clock::now();
  // This client keeps the default limit of 30 seconds, so the early end can come only from the
  // cancellation, and the kind must be kCancelled rather than kTimeout.
  auto cr = Client(ClientOpts()).Get(ctx, fx_->Http("/slow?ms=3000"));
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(cr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(cr.error().Is(base::kCancelled)) << cr.error().text();
}

TEST_F(HttpTest, TlsChecksTheRequestedNameEvenOnAnotherAddress) {
  ClientOptions o = ClientOpts();
  o.dial = testfx::LoopbackDialer();  // as the fallback dialer does: TCP to a fixed address
  Client c(o);
  auto good = c.Get(base::Context::Background(), fx_->Https("/echo", "proxied.test"));
  ASSERT_TRUE(good) << good.error().text();
  std::string url = fx_->Https("/echo", "wrong.test");
  auto bad = c.Get(base::Context::Background(), url);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("Get \"" + url + "\": tls: failed to verify certificate")) << bad.error().text();
  // A chain from an unknown CA is refused, unless the CA file vouches for it.
  std::string other = "https://localhost:" + std::to_string(fx_->https_other) + "/echo";
  // The control for the CA file below: the same server is refused without it.
  auto untrusted = Client(ClientOpts()).Get(base::Context::Background(), other);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().text().find("tls: failed to verify certificate"), std::string::npos)
      << untrusted.error().text();
  ClientOptions f = ClientOpts();
  f.tls.ca_file = (fx_->dir / "other-ca.pem").string();
  auto with_file = Client(f).Get(base::Context::Background(), other);
  ASSERT_TRUE(with_file) << with_file.error().text();
  EXPECT_EQ(with_file->status, 200);
  // The CA file does not excuse a wrong name.
  f.dial = testfx::LoopbackDialer();
  auto wrong = Client(f).Get(base::Context::Background(), "https://wrong.test:" + std::to_string(fx_->https_other) + "/echo");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("tls: failed to verify certificate"), std::string::npos) << wrong.error().text();
}

TEST_F(HttpTest, TransportErrorsReadLikeGo) {
  Client c(ClientOpts());
  // Relies on nothing listening on port 1 of the local machine.
  auto r = c.Get(base::Context::Background(), "http://127.0.0.1:1/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Get \"http://127.0.0.1:1/x\": dial tcp 127.0.0.1:1: connect: connection refused");
  auto s = c.Get(base::Context::Background(), "ftp://127.0.0.1/x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
  Request bad;
  bad.url = fx_->Http("/echo");
  // Sent as it is, the line break would end this header and make "Injected: 1" a header of its
  // own, so Do must refuse the request.
  bad.headers.Set("X-Evil", "a\r\nInjected: 1");
  auto b = c.Do(base::Context::Background(), bad);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().text().find("invalid header field"), std::string::npos);
}

}  // namespace
}  // namespace orvid::net
