#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "internal/net/sock_os.h"

namespace orvid::net::os {

namespace {
std::string FormatAddr(const sockaddr* sa) {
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
}  // namespace

bool ParseNumeric(const std::string& host, const std::string& port, Addr* out) {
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

bool IPBytes(const std::string& host, std::string* out) {
  Addr a;
  if (!ParseNumeric(host, "0", &a)) return false;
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

base::Result<std::vector<std::string>> Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL)
      return base::FailKind(std::string(base::kNotFound), "no such host");
    if (rc == EAI_AGAIN) return base::Fail("temporary failure in name resolution");
    return base::Fail(gai_strerror(rc));
  }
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

Handle OpenSocket(int family, int* err) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    *err = errno;
    return kInvalid;
  }
  return fd;
}

int StartConnect(Handle h, const Addr& a) {
  int rc;
  do {
    rc = ::connect(static_cast<int>(h), reinterpret_cast<const sockaddr*>(a.storage), a.len);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return 0;
  if (errno == EINPROGRESS) return kInProgress;
  return errno;
}

int Poll(Handle h, bool for_write, int* err) {
  pollfd p{static_cast<int>(h), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  int rc = ::poll(&p, 1, 0);
  if (rc < 0) {
    if (errno == EINTR) return 0;
    *err = errno;
    return -1;
  }
  return rc > 0 ? 1 : 0;
}

namespace {

// An eventfd per direction beside the socket in one poll.
class PollWaiter final : public Waiter {
 public:
  explicit PollWaiter(int fd) : fd_(fd) {}
  ~PollWaiter() override {
    for (int w : wake_)
      if (w >= 0) ::close(w);
  }
  bool Open(int* err) {
    for (int& w : wake_) {
      w = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (w < 0) {
        *err = errno;
        return false;
      }
    }
    return true;
  }
  void Wake(bool for_write) override {
    uint64_t one = 1;
    ssize_t r;
    do {
      r = ::write(wake_[for_write], &one, sizeof one);
    } while (r < 0 && errno == EINTR);
  }
  void Clear(bool for_write) override {
    uint64_t v;
    ssize_t r;
    do {
      r = ::read(wake_[for_write], &v, sizeof v);
    } while (r < 0 && errno == EINTR);
  }
  int Wait(bool for_write, int timeout_ms, int* err) override {
    pollfd p[2] = {{fd_, static_cast<short>(for_write ? POLLOUT : POLLIN), 0}, {wake_[for_write], POLLIN, 0}};
    int rc = ::poll(p, 2, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) return 1;  // the caller looks again
      *err = errno;
      return -1;
    }
    return rc > 0 ? 1 : 0;
  }

 private:
  int fd_;
  int wake_[2] = {-1, -1};
};

}  // namespace

std::unique_ptr<Waiter> Waiter::Make(Handle h, int* err) {
  auto w = std::make_unique<PollWaiter>(static_cast<int>(h));
  if (!w->Open(err)) return nullptr;
  return w;
}

int ConnectResult(Handle h) {
  int e = 0;
  socklen_t len = sizeof e;
  if (getsockopt(static_cast<int>(h), SOL_SOCKET, SO_ERROR, &e, &len) != 0) return errno;
  return e;
}

long Recv(Handle h, void* buf, size_t n, int* err) {
  for (;;) {
    ssize_t r = ::recv(static_cast<int>(h), buf, n, 0);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    *err = errno;
    return -2;
  }
}

long Send(Handle h, const void* buf, size_t n, int* err) {
  for (;;) {
    ssize_t r = ::send(static_cast<int>(h), buf, n, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    *err = errno;
    return -2;
  }
}

void Shutdown(Handle h) { ::shutdown(static_cast<int>(h), SHUT_RDWR); }
void CloseSocket(Handle h) { ::close(static_cast<int>(h)); }

void SetKeepAlive(Handle h, int period_s) {
  int fd = static_cast<int>(h), on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period_s, sizeof period_s);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period_s, sizeof period_s);
}

void SetNoDelay(Handle h) {
  int on = 1;
  setsockopt(static_cast<int>(h), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::string PeerName(Handle h) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(static_cast<int>(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return FormatAddr(reinterpret_cast<sockaddr*>(&ss));
}

std::string LocalName(Handle h) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(static_cast<int>(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return FormatAddr(reinterpret_cast<sockaddr*>(&ss));
}

std::string ErrorText(int code) {
  switch (code) {
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset by peer";
    case ETIMEDOUT: return "i/o timeout";
    case ENETUNREACH: return "network is unreachable";
    case EHOSTUNREACH: return "no route to host";
    case EPIPE: return "broken pipe";
    case ECONNABORTED: return "software caused connection abort";
    case EADDRNOTAVAIL: return "cannot assign requested address";
    default: return ::strerror(code);
  }
}

bool IsRefusedOrUnreachable(int code) {
  return code == ECONNREFUSED || code == ENETUNREACH || code == EHOSTUNREACH;
}
bool IsReset(int code) { return code == ECONNRESET || code == EPIPE || code == ECONNABORTED || code == ENOTCONN; }

}  // namespace orvid::net::os
