/*
 * Checks how a proxy is picked for a request, from the exemption rules up to the full order of
 * environment first and Windows settings second. The early tests fill a ProxyConfig by hand or
 * from scoped environment variables, the Windows table passes settings and a canned script answer
 * straight to ProxyFromSystem, and the last test runs the path from FromEnvironment through
 * ProxyFor. That last one also replaces process-wide state (the clock, the system settings and the
 * cached answers) and resets it at its end for the tests that run later.
 */
#include "internal/net/proxy.h"

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/try_go.h"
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
  // Folds the two layers of the result into one string: a failed Result becomes "ERR" plus its
  // text, an empty optional "direct", and a URL its host and port.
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
  // The unsupported scheme must come back as an error, not as a silent direct connection that
  // would go around the configured proxy.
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
  // Where names ignore case this sets the same variable the line before cleared, so the clearing
  // has to come first.
  orvid::testing::ScopedEnv d("http_proxy", "http://lower.test:3");
  orvid::testing::ScopedEnv e("NO_PROXY", std::nullopt);
  orvid::testing::ScopedEnv f("no_proxy", "x.test");
  ProxyConfig pc = ProxyConfig::FromEnvironment();
  EXPECT_EQ(pc.https_proxy, "http://upper.test:1");
  EXPECT_EQ(pc.http_proxy, "http://lower.test:3");
  EXPECT_EQ(pc.no_proxy, "x.test");
}

TEST(Proxy, WindowsSettingsChoice) {
  SystemProxySettings fixed;
  fixed.proxy = "ieproxy.corp.test:8080";
  fixed.bypass = "<local>;*.intra.test;10.*;http://svc.test:8443";
  SystemProxySettings per_scheme;
  // One entry per scheme: an https target takes sp.test:82, while a ws target falls under http and
  // takes hp.test:81.
  per_scheme.proxy = "http=hp.test:81;https=sp.test:82;socks=sk.test:1080";
  SystemProxySettings pac;
  pac.auto_config_url = "http://wpad.corp.test/proxy.pac";
  pac.proxy = "ieproxy.corp.test:8080";  // used only when the script gives no answer
  SystemProxySettings service;
  service.default_proxy = "svcproxy.test:3128";
  service.default_bypass = "*.corp.test";
  SystemProxySettings none;
  struct Case {
    const SystemProxySettings* s;
    // What the fake script run returns; nullopt means there was no answer, which differs from an
    // answer that names no proxy.
    std::optional<std::string> auto_answer;
    const char* url;
    const char* want;
  } cases[] = {
      {&fixed, {}, "https://platform.example.test/api", "ieproxy.corp.test:8080"},
      {&fixed, {}, "wss://platform.example.test/ws", "ieproxy.corp.test:8080"},
      {&fixed, {}, "https://fileserver/x", "direct"},                  // <local>: a name without a dot
      {&fixed, {}, "https://a.intra.test/x", "direct"},
      {&fixed, {}, "https://10.2.3.4/x", "direct"},
      {&fixed, {}, "https://svc.test:8443/x", "direct"},                // entry with scheme and port
      {&fixed, {}, "https://svc.test/x", "ieproxy.corp.test:8080"},     // other port
      {&fixed, {}, "https://127.0.0.1:9/x", "direct"},
      {&per_scheme, {}, "https://a.test/", "sp.test:82"},
      {&per_scheme, {}, "ws://a.test/", "hp.test:81"},
      {&pac, std::string("PROXY pacproxy.test:3128; DIRECT"), "https://a.test/", "pacproxy.test:3128"},
      {&pac, std::string("SOCKS s.test:1080; PROXY p2.test:8000"), "https://a.test/", "p2.test:8000"},
      {&pac, std::string("DIRECT"), "https://a.test/", "direct"},
      {&pac, std::string(""), "https://a.test/", "direct"},            // WinHTTP: no proxy
      {&pac, std::string("winhttp.test:8888"), "https://a.test/", "winhttp.test:8888"},
      {&pac, std::nullopt, "https://a.test/", "ieproxy.corp.test:8080"},  // no script: the fixed proxy
      {&service, {}, "https://platform.example.test/", "svcproxy.test:3128"},
      {&service, {}, "https://x.corp.test/", "direct"},
      {&none, {}, "https://platform.example.test/", "direct"},
  };
  for (auto& c : cases) {
    auto u = base::ParseURL(c.url);
    ASSERT_TRUE(u);
    std::string asked;
    // Stands in for the script run and records the URL it was asked about, to check below that the
    // default port is spelled out.
    auto p = ProxyFromSystem(*c.s, *u, [&](const std::string& url) {
      asked = url;
      return c.auto_answer;
    });
    ASSERT_TRUE(p) << c.url << ": " << p.error().text();
    EXPECT_EQ(*p ? (*p)->host + ":" + (*p)->port : "direct", c.want) << c.url << " proxy=" << c.s->proxy;
    if (c.s == &pac && std::string(c.url) == "https://a.test/") EXPECT_EQ(asked, "https://a.test:443/");
  }
  SystemProxySettings bad;
  // An entry with a port but no host has to fail, as treating it as no proxy would hide the broken
  // setting.
  bad.proxy = "http=:80";
  auto u = base::ParseURL("http://a.test/");
  EXPECT_FALSE(ProxyFromSystem(bad, *u, [](const std::string&) { return std::optional<std::string>(); }));
}

#ifndef _WIN32
// The environment first; Windows only when it names no proxy, and its answer
// is kept for a minute on the monotonic clock.
TEST(Proxy, EnvironmentBeforeWindowsAndCachedAnswer) {
  base::FakeClock clock;
  base::SetClockForTesting(&clock);
  ResetSystemProxyCacheForTesting();
  // With both spellings of the proxy names unset, the choice passes to the Windows settings, while
  // NO_PROXY stays in force.
  orvid::testing::ScopedEnv a("HTTPS_PROXY", std::nullopt), b("https_proxy", std::nullopt);
  orvid::testing::ScopedEnv c("HTTP_PROXY", std::nullopt), d("http_proxy", std::nullopt);
  orvid::testing::ScopedEnv e("NO_PROXY", "skip.test"), f("no_proxy", std::nullopt);
  SystemProxySettings s;
  s.auto_detect = true;
  s.proxy = "ie.test:8080";
  sysproxy::SetForTesting(s, std::string("PROXY pac.test:3128"));
  // Reads the environment afresh on each call, so the variable set further down takes effect at
  // once.
  auto pick = [](const char* url) -> std::string {
    auto p = ProxyConfig::FromEnvironment().ProxyFor(*base::ParseURL(url));
    if (!p) return "ERR " + p.error().text();
    return *p ? (*p)->host + ":" + (*p)->port : "direct";
  };
  // No thread for the script run: the request goes on as without a script,
  // and the next one runs it.
  base::testing::FailThreadStarts("proxy script", 1);
  EXPECT_EQ(pick("https://a.test/"), "ie.test:8080");
  // Zero shows that the failed start never reached the script; the next pick gets pac.test, so the
  // fallback was not kept as the script's answer.
  EXPECT_EQ(sysproxy::AutoCallsForTesting(), 0);
  EXPECT_EQ(pick("https://a.test/"), "pac.test:3128");
  EXPECT_EQ(pick("https://skip.test/"), "direct");  // NO_PROXY still holds
  EXPECT_EQ(pick("https://a.test/"), "pac.test:3128");
  // The four picks so far share one read of the settings and one script run.
  EXPECT_EQ(sysproxy::ReadCallsForTesting(), 1);
  EXPECT_EQ(sysproxy::AutoCallsForTesting(), 1);
  clock.Set(base::Now() + std::chrono::hours(2));  // a wall clock jump does not age it
  EXPECT_EQ(pick("https://a.test/"), "pac.test:3128");
  EXPECT_EQ(sysproxy::ReadCallsForTesting(), 1);
  // Only now does the cached answer age out, 61 seconds being just past the minute; with
  // auto-detect off the choice then drops to the fixed proxy.
  clock.Advance(std::chrono::seconds(61));
  s.auto_detect = false;
  sysproxy::SetForTesting(s, std::nullopt);
  EXPECT_EQ(pick("https://a.test/"), "ie.test:8080");
  EXPECT_EQ(sysproxy::ReadCallsForTesting(), 1);
  {
    orvid::testing::ScopedEnv g("HTTPS_PROXY", "http://env.test:1");
    EXPECT_EQ(pick("https://a.test/"), "env.test:1");
    EXPECT_EQ(pick("http://a.test/"), "direct");  // the environment names a proxy: Windows is not asked
  }
  sysproxy::SetForTesting({}, std::nullopt);
  ResetSystemProxyCacheForTesting();
  // clock is a local object, so the global pointer to it must be withdrawn before the test
  // returns.
  base::SetClockForTesting(nullptr);
}
#endif

}  // namespace
}  // namespace orvid::net
