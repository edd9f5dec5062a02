/*
 * Gives the portable network layer its Winsock calls, working on a plain Handle that holds a
 * SOCKET. A connection runs in order: OpenSocket makes a nonblocking socket, StartConnect begins
 * the connect, a Waiter or Poll tells when it is writable, and ConnectResult gives the outcome.
 * Recv and Send then never wait; on "would block" the caller goes back to the Waiter. Error codes
 * stay raw Winsock numbers until ErrorText, IsRefusedOrUnreachable or IsReset sorts them.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "internal/net/sock_common.h"
#include "internal/net/sock_os.h"

namespace orvid::net::os {

namespace {
// Winsock must be started before other socket calls. The functions that can come first (parsing,
// resolving, opening) go through here; the rest take a Handle, which exists only after OpenSocket.
// call_once makes racing first callers wait until the start is done.
void EnsureStarted() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}

}  // namespace

bool ParseNumeric(const std::string& host, const std::string& port, Addr* out) {
  EnsureStarted();
  return common::ParseNumeric(host, port, out);
}

bool IPBytes(const std::string& host, std::string* out) {
  EnsureStarted();
  return common::IPBytes(host, out);
}

base::Result<std::vector<std::string>> Resolve(const std::string& host) {
  EnsureStarted();
  return common::Resolve(host, [](int rc) {
    // Only lasting answers get the kNotFound kind. A "try again" stays a plain error, so callers
    // can tell a missing name from a resolver that is failing for now.
    if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA || rc == WSANO_RECOVERY)
      return base::Error::Kind(std::string(base::kNotFound), "no such host");
    if (rc == WSATRY_AGAIN) return base::Error("temporary failure in name resolution");
    return base::Error("lookup error " + std::to_string(rc));
  });
}

Handle OpenSocket(int family, int* err) {
  EnsureStarted();
  // No inheritance: a child process holding a copy would keep the connection open after
  // closesocket here.
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    *err = WSAGetLastError();
    return kInvalid;
  }
  // StartConnect, Recv and Send rely on nonblocking mode; without it they would block and bypass
  // the Waiter's timeout and wake.
  u_long nb = 1;
  ioctlsocket(s, FIONBIO, &nb);
  return static_cast<Handle>(s);
}

// Returns 0 when connected at once, kInProgress when the result comes later through ConnectResult,
// else the Winsock error.
int StartConnect(Handle h, const Addr& a) {
  if (::connect(static_cast<SOCKET>(h), reinterpret_cast<const sockaddr*>(a.storage), a.len) == 0) return 0;
  int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK || e == WSAEINPROGRESS) return kInProgress;
  return e;
}

// select, not WSAPoll: WSAPoll does not report a failed connect on older Windows.
int Poll(Handle h, bool for_write, int* err) {
  SOCKET s = static_cast<SOCKET>(h);
  fd_set rw, ex;
  FD_ZERO(&rw);
  FD_ZERO(&ex);
  FD_SET(s, &rw);
  // Winsock reports a failed connect in the except set, not the write set, so without this a
  // refused connect would look pending.
  FD_SET(s, &ex);
  timeval tv{0, 0};
  int rc = for_write ? ::select(0, nullptr, &rw, &ex, &tv) : ::select(0, &rw, nullptr, &ex, &tv);
  if (rc == SOCKET_ERROR) {
    *err = WSAGetLastError();
    return -1;
  }
  // rc counts over both sets, so it is reduced to ready or not ready.
  return rc > 0 ? 1 : 0;
}

namespace {

// The socket's network events go to one event (WSAEventSelect, set once: a
// second call would clear what was recorded); a reader and a writer each wait
// on it and on a wake event of their own. The events are recorded once until
// the call that re-enables them (recv, send), so what one waiter collects for
// the other is kept for it, and it is woken.
class EventWaiter final : public Waiter {
 public:
  explicit EventWaiter(SOCKET s) : s_(s) {}
  ~EventWaiter() override {
    // No WSAEventSelect(s_, 0, 0) here: a late waker may hold this after the
    // socket closed, and its handle may be another socket's by then;
    // closesocket ends the tie.
    if (net_ != WSA_INVALID_EVENT) WSACloseEvent(net_);
    for (HANDLE w : wake_)
      if (w) CloseHandle(w);
  }
  // Stops at the first failure; handles already made stay in the members for the destructor to
  // close.
  bool Open(int* err) {
    net_ = WSACreateEvent();
    if (net_ == WSA_INVALID_EVENT) {
      *err = WSAGetLastError();
      return false;
    }
    for (HANDLE& w : wake_) {
      // Manual reset: a Wake that comes before the wait is kept until Clear.
      w = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (!w) {
        *err = static_cast<int>(GetLastError());
        return false;
      }
    }
    if (WSAEventSelect(s_, net_, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE) != 0) {
      *err = WSAGetLastError();
      return false;
    }
    return true;
  }
  // The bool is the index: 0 for the reader, 1 for the writer.
  void Wake(bool for_write) override { SetEvent(wake_[for_write]); }
  void Clear(bool for_write) override { ResetEvent(wake_[for_write]); }
  // Returns 1 to try the operation again, 0 on timeout, -1 with *err set. A 1 is no promise of
  // readiness: it also follows a Wake, or events that were all for the other direction. The wake
  // event is not reset here; until Clear, later waits return at once.
  int Wait(bool for_write, int timeout_ms, int* err) override {
    if (Take(for_write)) return 1;
    // A readiness whose event went elsewhere (or came before the socket was
    // tied) is still seen.
    if (int rc = Poll(static_cast<Handle>(s_), for_write, err); rc != 0) return rc;
    // net_ comes first because the lowest signalled index is reported: with both set, the network
    // events are still collected.
    HANDLE hs[2] = {net_, wake_[for_write]};
    DWORD r = WaitForMultipleObjects(2, hs, FALSE, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    if (r == WAIT_TIMEOUT) return 0;
    if (r == WAIT_FAILED) {
      *err = static_cast<int>(GetLastError());
      return -1;
    }
    if (r == WAIT_OBJECT_0) {
      if (!Collect(err)) return -1;
      // Uses up the events this return already reports, or the next Wait would return 1 for them
      // again.
      Take(for_write);
    }
    return 1;
  }

 private:
  // A finished connect counts as writable, so FD_CONNECT goes to the writer; a close concerns
  // both.
  static long Mask(bool for_write) { return for_write ? (FD_WRITE | FD_CONNECT | FD_CLOSE) : (FD_READ | FD_CLOSE); }

  // Consumes this direction's recorded events; a close stays for everyone.
  bool Take(bool for_write) {
    // With FD_READ | FD_CLOSE pending (1 + 32), the reader gets true and 32 remains, so later
    // calls in either direction still see the close.
    std::lock_guard lk(mu_);
    long mine = pending_ & Mask(for_write);
    pending_ &= ~(mine & ~FD_CLOSE);
    return mine != 0;
  }

  bool Collect(int* err) {
    WSANETWORKEVENTS ne{};
    // Enumerating clears the socket's record and resets net_, so the lock must cover the merge
    // too; otherwise the other waiter could find the events in neither place.
    std::lock_guard lk(mu_);
    if (WSAEnumNetworkEvents(s_, net_, &ne) != 0) {
      *err = WSAGetLastError();
      return false;
    }
    pending_ |= ne.lNetworkEvents;
    for (bool dir : {false, true})
      if (pending_ & Mask(dir)) SetEvent(wake_[dir]);
    return true;
  }

  SOCKET s_;
  WSAEVENT net_ = WSA_INVALID_EVENT;
  HANDLE wake_[2] = {nullptr, nullptr};
  std::mutex mu_;
  // FD_* bits collected but not yet taken; guarded by mu_.
  long pending_ = 0;
};

}  // namespace

std::unique_ptr<Waiter> Waiter::Make(Handle h, int* err) {
  auto w = std::make_unique<EventWaiter>(static_cast<SOCKET>(h));
  if (!w->Open(err)) return nullptr;
  return w;
}

// Reads the socket's pending error: 0 means the connect succeeded. A failing getsockopt gives its
// own code instead.
int ConnectResult(Handle h) {
  int e = 0;
  int len = sizeof e;
  if (getsockopt(static_cast<SOCKET>(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &len) != 0)
    return WSAGetLastError();
  return e;
}

// Returns the byte count, 0 when the peer has ended its side, -1 for "would block" with *err
// untouched, -2 with *err set. The length is capped to fit recv's int: a 3 GiB request asks for 1
// GiB.
long Recv(Handle h, void* buf, size_t n, int* err) {
  int r = ::recv(static_cast<SOCKET>(h), static_cast<char*>(buf), static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  if (r >= 0) return r;
  int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK) return -1;
  *err = e;
  return -2;
}

// Same result codes and cap as Recv. The count may be below n, and the caller must send the rest.
long Send(Handle h, const void* buf, size_t n, int* err) {
  int r = ::send(static_cast<SOCKET>(h), static_cast<const char*>(buf), static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  if (r >= 0) return r;
  int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK) return -1;
  *err = e;
  return -2;
}

// Ends both directions but keeps the handle, so its number cannot go to another socket until
// CloseSocket.
void Shutdown(Handle h) { ::shutdown(static_cast<SOCKET>(h), SD_BOTH); }
void CloseSocket(Handle h) { ::closesocket(static_cast<SOCKET>(h)); }

void SetKeepAlive(Handle h, int period_s) {
  SOCKET s = static_cast<SOCKET>(h);
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  // Windows takes milliseconds, for the idle time and for the gap between probes: a period of 15
  // gives 15000 for both.
  tcp_keepalive ka{1, static_cast<ULONG>(period_s) * 1000, static_cast<ULONG>(period_s) * 1000};
  DWORD ret = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &ret, nullptr, nullptr);
}

void SetNoDelay(Handle h) {
  BOOL on = TRUE;
  setsockopt(static_cast<SOCKET>(h), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// Gives "?" instead of an error, so it can go straight into a message.
std::string PeerName(Handle h) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getpeername(static_cast<SOCKET>(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return common::FormatAddr(reinterpret_cast<sockaddr*>(&ss));
}

std::string LocalName(Handle h) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getsockname(static_cast<SOCKET>(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return common::FormatAddr(reinterpret_cast<sockaddr*>(&ss));
}

std::string ErrorText(int code) {
  switch (code) {
    case WSAECONNREFUSED: return "connection refused";
    case WSAECONNRESET: return "connection reset by peer";
    case WSAETIMEDOUT: return "i/o timeout";
    case WSAENETUNREACH: return "network is unreachable";
    case WSAEHOSTUNREACH: return "no route to host";
    case WSAECONNABORTED: return "software caused connection abort";
    case WSAEADDRNOTAVAIL: return "cannot assign requested address";
    case WSAENOTCONN: return "socket is not connected";
    case WSAESHUTDOWN: return "use of closed network connection";
    default: return "winsock error " + std::to_string(code);
  }
}

bool IsRefusedOrUnreachable(int code) {
  return code == WSAECONNREFUSED || code == WSAENETUNREACH || code == WSAEHOSTUNREACH;
}
bool IsReset(int code) {
  return code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAENOTCONN || code == WSAESHUTDOWN;
}

}  // namespace orvid::net::os
