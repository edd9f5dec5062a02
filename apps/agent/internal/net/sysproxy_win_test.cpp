/*
 * Checks on a real Windows registry that the machine-wide WinHTTP proxy is read and then used for
 * an HTTPS request. A guard object writes the setting and restores it on leaving the test, the
 * fixture's proxy serves as target, and its log shows whether the request went through it. The
 * cached system settings must be dropped after the write, or the client could work from older
 * ones.
 */
#include <windows.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "internal/net/fixture_test.h"
#include "internal/net/http.h"
#include "internal/net/proxy.h"
#include "internal/net/sysproxy.h"
#include "testing/helpers.h"

namespace orvid::net {
namespace {

const wchar_t kKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// The WinHTTP default proxy as "netsh winhttp set proxy" stores it; the old
// value is put back at the end.
class WinHttpDefaultProxy {
 public:
  // Returns false when the key cannot be opened for writing or the value cannot be set. Call it
  // once per object: a second call would save the test's own value as the old one.
  bool Set(const std::string& proxy, const std::string& bypass) {
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_, nullptr) != ERROR_SUCCESS)
      return false;
    DWORD size = 0;
    // The first query asks only for the size, the second fills the buffer. had_ tells "no value
    // before" from "an empty value".
    if (RegQueryValueExW(key_, L"WinHttpSettings", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      old_.resize(size);
      RegQueryValueExW(key_, L"WinHttpSettings", nullptr, nullptr, reinterpret_cast<BYTE*>(old_.data()), &size);
      had_ = true;
    }
    std::string blob;
    auto dword = [&](DWORD v) { blob.append(reinterpret_cast<const char*>(&v), 4); };
    dword(0x18);  // header
    dword(0);     // change counter
    dword(2);     // named proxy
    // Each string follows its byte length, with no terminator. The bypass "*.bypassed.test" is
    // stored as 15 and its 15 bytes; with a 14-byte proxy the blob is 12 + 4 + 14 + 4 + 15 = 49
    // bytes.
    dword(static_cast<DWORD>(proxy.size()));
    blob += proxy;
    dword(static_cast<DWORD>(bypass.size()));
    blob += bypass;
    return RegSetValueExW(key_, L"WinHttpSettings", 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                          static_cast<DWORD>(blob.size())) == ERROR_SUCCESS;
  }
  // Runs on failed assertions and skips too, as both return from the test body. A null key_ means
  // nothing was opened, so nothing was changed.
  ~WinHttpDefaultProxy() {
    if (!key_) return;
    if (had_)
      RegSetValueExW(key_, L"WinHttpSettings", 0, REG_BINARY, reinterpret_cast<const BYTE*>(old_.data()),
                     static_cast<DWORD>(old_.size()));
    else
      RegDeleteValueW(key_, L"WinHttpSettings");
    RegCloseKey(key_);
  }

 private:
  HKEY key_ = nullptr;
  std::string old_;
  bool had_ = false;
};

// A service's proxy (the WinHTTP default) is used when the environment names none.
TEST(SysProxyWin, WinHttpDefaultCarriesTheCalls) {
  const auto& fx = testfx::Get();
  ASSERT_TRUE(fx.ok()) << fx.error;
  // Unset for the test only, as proxy variables of the machine running it would decide instead.
  orvid::testing::ScopedEnv a("HTTPS_PROXY", std::nullopt), b("HTTP_PROXY", std::nullopt), c("NO_PROXY", std::nullopt);
  std::string proxy = "127.0.0.1:" + std::to_string(fx.proxy);
  WinHttpDefaultProxy reg;
  if (!reg.Set(proxy, "*.bypassed.test")) GTEST_SKIP() << "the WinHTTP default needs an administrator";
  ResetSystemProxyCacheForTesting();
  SystemProxySettings s = sysproxy::Read();
  EXPECT_EQ(s.default_proxy, proxy);
  EXPECT_EQ(s.default_bypass, "*.bypassed.test");

  ClientOptions o;
  o.proxy = ProxyConfig::FromEnvironment();
  o.tls = testfx::TestTls();
  // proxied.test does not match the bypass pattern, so this call has to take the proxy.
  auto r = Client(o).Get(base::Context::Background(), fx.Https("/echo", "proxied.test"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  auto log = nlohmann::json::parse(testfx::Fetch(fx.Http("/proxylog")));
  ASSERT_FALSE(log.empty());
  // The status alone would not prove the route; a CONNECT with the target's name and port does.
  EXPECT_EQ(log.back().value("method", ""), "CONNECT");
  EXPECT_EQ(log.back().value("target", ""), "proxied.test:" + std::to_string(fx.https));
  // Later tests must read the settings afresh, not get this proxy from the cache.
  ResetSystemProxyCacheForTesting();
}

}  // namespace
}  // namespace orvid::net
