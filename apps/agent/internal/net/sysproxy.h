// The proxy Windows is configured with: Internet Options of the current user
// (fixed proxy, bypass list, auto-config script, auto-detect) and the WinHTTP
// default that a service gets. Plain data, so the choice made from it can be
// tested without Windows.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace orvid::net {

struct SystemProxySettings {
  // Internet Options (WinHttpGetIEProxyConfigForCurrentUser).
  bool auto_detect = false;
  std::string auto_config_url;
  std::string proxy;   // "host:port", or per scheme "http=host:port;https=host:port"
  std::string bypass;  // "<local>;*.corp.test;10.*"
  // WinHTTP default ("netsh winhttp set proxy"), what a service uses.
  std::string default_proxy;
  std::string default_bypass;
};

namespace sysproxy {

SystemProxySettings Read();

// The auto-config answer for url (auto-detect and/or script address): a WinHTTP
// proxy list, "" for a direct connection, nullopt when no script could be
// found or run within timeout. Slow (WPAD, script download): callers cache it.
std::optional<std::string> AutoProxyFor(const std::string& url, const std::string& auto_config_url, bool auto_detect,
                                        std::chrono::milliseconds timeout);

#ifndef _WIN32
// The native stand-in answers what the test set and counts the calls.
void SetForTesting(const SystemProxySettings& s, std::optional<std::string> auto_answer);
int ReadCallsForTesting();
int AutoCallsForTesting();
// The stand-in's answer comes this late, as a slow script server's would.
void SetAutoDelayForTesting(std::chrono::milliseconds d);
#endif

}  // namespace sysproxy
}  // namespace orvid::net
