/*
 * Implements the socket calls on POSIX descriptors, with non-blocking TCP sockets and eventfd for
 * wake-ups. A caller opens a socket and starts the connect; when that is pending it waits for
 * writability and reads the outcome with ConnectResult. After that, Recv and Send return -1 when
 * they would block, and the caller waits through a Waiter before trying again.
 */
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

#include "internal/net/sock_common.h"
#include "internal/net/sock_os.h"

namespace orvid::net::os {

bool ParseNumeric(const std::string& host, const std::string& port, Addr* out) {
  return common::ParseNumeric(host, port, out);
}

bool IPBytes(const std::string& host, std::string* out) { return common::IPBytes(host, out); }

base::Result<std::vector<std::string>> Resolve(const std::string& host) {
  return common::Resolve(host, [](int rc) {
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL)
      return base::Error::Kind(std::string(base::kNotFound), "no such host");
    if (rc == EAI_AGAIN) return base::Error("temporary failure in name resolution");
    return base::Error(gai_strerror(rc));
  });
}

Handle OpenSocket(int family, int* err) {
  // Both flags are set in the same call, so there is no moment when the socket could block or leak
  // into a program started by another thread.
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
  // An error or hang-up also makes poll return above zero, so it counts as ready and the next Recv
  // or Send brings out the code.
  return rc > 0 ? 1 : 0;
}

namespace {

// An eventfd per direction beside the socket in one poll.
class PollWaiter final : public Waiter {
 public:
  // Borrows the socket: the destructor closes the two eventfds and leaves fd_ to its owner.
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
  // Adds one to the eventfd's counter, which stays readable until Clear, so a Wake that comes
  // before the Wait is not lost.
  void Wake(bool for_write) override {
    uint64_t one = 1;
    ssize_t r;
    do {
      r = ::write(wake_[for_write], &one, sizeof one);
    } while (r < 0 && errno == EINTR);
  }
  // One read sets the counter back to zero however many wakes have added up; with none pending it
  // fails at once, as the descriptor is non-blocking.
  void Clear(bool for_write) override {
    uint64_t v;
    ssize_t r;
    do {
      r = ::read(wake_[for_write], &v, sizeof v);
    } while (r < 0 && errno == EINTR);
  }
  // Does not consume the wake: until Clear is called, further waits in that direction return 1 at
  // once.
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

// Reading SO_ERROR also clears it, so a second call would report 0 for the same failed connect.
int ConnectResult(Handle h) {
  int e = 0;
  socklen_t len = sizeof e;
  if (getsockopt(static_cast<int>(h), SOL_SOCKET, SO_ERROR, &e, &len) != 0) return errno;
  return e;
}

long Recv(Handle h, void* buf, size_t n, int* err) {
  for (;;) {
    ssize_t r = ::recv(static_cast<int>(h), buf, n, 0);
    // Zero is passed on as a result: for a non-zero n it means the peer has finished sending.
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    *err = errno;
    return -2;
  }
}

long Send(Handle h, const void* buf, size_t n, int* err) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE, which by
    // default ends the process. The count may be less than n, so the caller has to send the rest.
    ssize_t r = ::send(static_cast<int>(h), buf, n, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    *err = errno;
    return -2;
  }
}

// Ends both directions but keeps the descriptor, so a thread waiting on it wakes up and the number
// is not reused before CloseSocket.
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
  return common::FormatAddr(reinterpret_cast<sockaddr*>(&ss));
}

std::string LocalName(Handle h) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(static_cast<int>(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return common::FormatAddr(reinterpret_cast<sockaddr*>(&ss));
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
// EPIPE and ENOTCONN count too, as a call made after the connection has gone can fail with these
// instead of ECONNRESET.
bool IsReset(int code) { return code == ECONNRESET || code == EPIPE || code == ECONNABORTED || code == ENOTCONN; }

}  // namespace orvid::net::os
