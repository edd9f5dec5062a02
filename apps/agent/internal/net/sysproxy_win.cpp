// The proxy settings through WinHTTP. winhttp.dll is no KnownDLL: the
// executable delay-imports it, and the first call loads it from the system
// folder only (RestrictDllSearch).
#include <windows.h>
#include <winhttp.h>

#include <algorithm>

#include "internal/base/utf.h"
#include "internal/net/sysproxy.h"

namespace orvid::net::sysproxy {

namespace {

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
  {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    if (WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
      s.auto_detect = ie.fAutoDetect != FALSE;
      s.auto_config_url = Take(ie.lpszAutoConfigUrl);
      s.proxy = Take(ie.lpszProxy);
      s.bypass = Take(ie.lpszProxyBypass);
    }
  }
  {
    WINHTTP_PROXY_INFO info{};
    if (WinHttpGetDefaultProxyConfiguration(&info)) {
      std::string proxy = Take(info.lpszProxy), bypass = Take(info.lpszProxyBypass);
      if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        s.default_proxy = std::move(proxy);
        s.default_bypass = std::move(bypass);
      }
    }
  }
  return s;
}

std::optional<std::string> AutoProxyFor(const std::string& url, const std::string& auto_config_url, bool auto_detect,
                                        std::chrono::milliseconds timeout) {
  HINTERNET session = WinHttpOpen(L"orvid-agent", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return std::nullopt;
  // The script's download has no time limit of its own otherwise.
  const int ms = static_cast<int>(std::max<long long>(1, timeout.count()));
  WinHttpSetTimeouts(session, ms, ms, ms, ms);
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
  BOOL ok = WinHttpGetProxyForUrl(session, wurl.c_str(), &o, &info);
  if (!ok && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
    // The script server wants the user's credentials.
    o.fAutoLogonIfChallenged = TRUE;
    ok = WinHttpGetProxyForUrl(session, wurl.c_str(), &o, &info);
  }
  WinHttpCloseHandle(session);
  if (!ok) return std::nullopt;
  std::string proxy = Take(info.lpszProxy);
  Take(info.lpszProxyBypass);
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY) return std::string();
  return proxy;
}

}  // namespace orvid::net::sysproxy
