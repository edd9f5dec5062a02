// The proxy settings through WinHTTP. winhttp.dll is loaded by hand from
// System32 (it is not a KnownDLL: a static import would be searched for beside
// the exe first).
#include <windows.h>
#include <winhttp.h>

#include <mutex>

#include "internal/base/utf.h"
#include "internal/net/sysproxy.h"

namespace orvid::net::sysproxy {

namespace {

struct WinHttp {
  decltype(&WinHttpGetIEProxyConfigForCurrentUser) ie_config = nullptr;
  decltype(&WinHttpGetDefaultProxyConfiguration) default_config = nullptr;
  decltype(&WinHttpOpen) open = nullptr;
  decltype(&WinHttpGetProxyForUrl) proxy_for_url = nullptr;
  decltype(&WinHttpCloseHandle) close = nullptr;
};

const WinHttp& Api() {
  static WinHttp api;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE m = LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) return;
    auto get = [m](auto& fn, const char* name) { fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(reinterpret_cast<void*>(GetProcAddress(m, name))); };
    get(api.ie_config, "WinHttpGetIEProxyConfigForCurrentUser");
    get(api.default_config, "WinHttpGetDefaultProxyConfiguration");
    get(api.open, "WinHttpOpen");
    get(api.proxy_for_url, "WinHttpGetProxyForUrl");
    get(api.close, "WinHttpCloseHandle");
  });
  return api;
}

// Takes a WinHTTP-allocated string and frees it.
std::string Take(LPWSTR s) {
  if (!s) return {};
  std::string out = base::Narrow(s);
  GlobalFree(s);
  return out;
}

}  // namespace

SystemProxySettings Read() {
  SystemProxySettings s;
  const WinHttp& api = Api();
  if (api.ie_config) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    if (api.ie_config(&ie)) {
      s.auto_detect = ie.fAutoDetect != FALSE;
      s.auto_config_url = Take(ie.lpszAutoConfigUrl);
      s.proxy = Take(ie.lpszProxy);
      s.bypass = Take(ie.lpszProxyBypass);
    }
  }
  if (api.default_config) {
    WINHTTP_PROXY_INFO info{};
    if (api.default_config(&info)) {
      std::string proxy = Take(info.lpszProxy), bypass = Take(info.lpszProxyBypass);
      if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        s.default_proxy = std::move(proxy);
        s.default_bypass = std::move(bypass);
      }
    }
  }
  return s;
}

std::optional<std::string> AutoProxyFor(const std::string& url, const std::string& auto_config_url, bool auto_detect) {
  const WinHttp& api = Api();
  if (!api.open || !api.proxy_for_url || !api.close) return std::nullopt;
  HINTERNET session = api.open(L"orvid-agent", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return std::nullopt;
  std::wstring wurl = base::Widen(url), wpac = base::Widen(auto_config_url);
  WINHTTP_AUTOPROXY_OPTIONS o{};
  if (auto_detect) {
    o.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    o.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!wpac.empty()) {
    o.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    o.lpszAutoConfigUrl = wpac.c_str();
  }
  WINHTTP_PROXY_INFO info{};
  BOOL ok = api.proxy_for_url(session, wurl.c_str(), &o, &info);
  if (!ok && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
    // The script server wants the user's credentials.
    o.fAutoLogonIfChallenged = TRUE;
    ok = api.proxy_for_url(session, wurl.c_str(), &o, &info);
  }
  api.close(session);
  if (!ok) return std::nullopt;
  std::string proxy = Take(info.lpszProxy);
  Take(info.lpszProxyBypass);
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY) return std::string();
  return proxy;
}

}  // namespace orvid::net::sysproxy
