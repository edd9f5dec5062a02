// The address code the two socket files share (parsing, resolving, the
// printed form): the same getaddrinfo and inet_ntop calls on Winsock and
// POSIX. Included by sock_win.cpp and sock_posix.cpp only, each after its own
// socket headers; what differs (Winsock's start, the resolver's error codes)
// stays in them. Internal to net.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/net/sock_os.h"

namespace orvid::net::os::common {

inline std::string FormatAddr(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "?";
}

inline bool ParseNumeric(const std::string& host, const std::string& port, Addr* out) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) return false;
  bool ok = res->ai_addrlen <= sizeof out->storage;
  if (ok) {
    std::memcpy(out->storage, res->ai_addr, res->ai_addrlen);
    out->len = static_cast<int>(res->ai_addrlen);
    out->family = res->ai_family;
  }
  freeaddrinfo(res);
  return ok;
}

inline bool IPBytes(const std::string& host, std::string* out) {
  Addr a;
  if (!common::ParseNumeric(host, "0", &a)) return false;
  if (a.family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(a.storage);
    out->assign(reinterpret_cast<const char*>(&in->sin_addr), 4);
    return true;
  }
  if (a.family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(a.storage);
    out->assign(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
    return true;
  }
  return false;
}

// Numeric results in resolver order, IPv4 first, each once; resolver_error
// turns getaddrinfo's own code into the error.
template <typename ResolverError>
base::Result<std::vector<std::string>> Resolve(const std::string& host, ResolverError resolver_error) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return std::unexpected(resolver_error(rc));
  std::vector<std::string> v4, v6;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (p->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
      v4.emplace_back(buf);
    } else if (p->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
      v6.emplace_back(buf);
    }
  }
  freeaddrinfo(res);
  std::vector<std::string> out;
  for (auto& a : v4)
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  for (auto& a : v6)
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  if (out.empty()) return base::FailKind(std::string(base::kNotFound), "no such host");
  return out;
}

}  // namespace orvid::net::os::common
