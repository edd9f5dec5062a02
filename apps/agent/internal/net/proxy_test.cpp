#include "internal/net/proxy.h"

#include <gtest/gtest.h>

#include "testing/helpers.h"

namespace orvid::net {
namespace {

TEST(Proxy, NoProxyRules) {
  struct Case {
    const char* no_proxy;
    const char* host;
    const char* port;
    bool use;
  } cases[] = {
      {"", "example.test", "443", true},
      {"*", "example.test", "443", false},
      {"example.test", "example.test", "443", false},
      {"example.test", "api.example.test", "443", false},      // a domain covers its sub-domains
      {"example.test", "badexample.test", "443", true},        // but not a name that merely ends alike
      {".example.test", "example.test", "443", true},          // a leading dot: sub-domains only
      {".example.test", "a.example.test", "443", false},
      {"*.example.test", "a.example.test", "443", false},
      {"example.test:8443", "example.test", "443", true},      // with a port: only that port
      {"example.test:8443", "example.test", "8443", false},
      {" other.test , EXAMPLE.test ", "Example.Test", "80", false},
      {"10.0.0.0/8", "10.1.2.3", "80", false},
      {"10.0.0.0/8", "11.1.2.3", "80", true},
      {"10.1.2.3", "10.1.2.3", "80", false},
      {"fd00::/8", "fd12::1", "80", false},
      {"", "localhost", "80", false},                          // loopback is never proxied
      {"", "127.0.0.1", "80", false},
      {"", "::1", "80", false},
  };
  for (auto& c : cases) {
    ProxyConfig pc;
    pc.no_proxy = c.no_proxy;
    EXPECT_EQ(pc.UseProxy(c.host, c.port), c.use) << "NO_PROXY=" << c.no_proxy << " host=" << c.host << ":" << c.port;
  }
}

TEST(Proxy, ChoiceBySchemeAndBadValues) {
  ProxyConfig pc;
  pc.http_proxy = "proxy.test:3128";  // no scheme: http
  pc.https_proxy = "http://user:pw@sproxy.test:8080";
  pc.no_proxy = "direct.test";
  auto pick = [&](const char* url) -> std::string {
    auto u = base::ParseURL(url);
    EXPECT_TRUE(u);
    auto p = pc.ProxyFor(*u);
    if (!p) return "ERR " + p.error().text();
    return *p ? (*p)->host + ":" + (*p)->port : "direct";
  };
  EXPECT_EQ(pick("http://a.test/x"), "proxy.test:3128");
  EXPECT_EQ(pick("ws://a.test/x"), "proxy.test:3128");
  EXPECT_EQ(pick("https://a.test/x"), "sproxy.test:8080");
  EXPECT_EQ(pick("wss://a.test/x"), "sproxy.test:8080");
  EXPECT_EQ(pick("https://direct.test/x"), "direct");
  EXPECT_EQ(pick("https://127.0.0.1:8443/x"), "direct");
  pc.https_proxy = "socks5://s.test:1080";
  EXPECT_EQ(pick("https://a.test/"), "ERR proxy scheme \"socks5\" is not supported (only http)");
  pc.https_proxy = "";
  EXPECT_EQ(pick("https://a.test/"), "direct");
}

TEST(Proxy, EnvironmentUpperCaseFirst) {
#ifdef _WIN32
  // Names are case-insensitive there: one variable.
  orvid::testing::ScopedEnv a("HTTPS_PROXY", "http://upper.test:1");
#else
  orvid::testing::ScopedEnv a("HTTPS_PROXY", "http://upper.test:1");
  orvid::testing::ScopedEnv b("https_proxy", "http://lower.test:2");
#endif
  orvid::testing::ScopedEnv c("HTTP_PROXY", std::nullopt);
  orvid::testing::ScopedEnv d("http_proxy", "http://lower.test:3");
  orvid::testing::ScopedEnv e("NO_PROXY", std::nullopt);
  orvid::testing::ScopedEnv f("no_proxy", "x.test");
  ProxyConfig pc = ProxyConfig::FromEnvironment();
  EXPECT_EQ(pc.https_proxy, "http://upper.test:1");
  EXPECT_EQ(pc.http_proxy, "http://lower.test:3");
  EXPECT_EQ(pc.no_proxy, "x.test");
}

}  // namespace
}  // namespace orvid::net
