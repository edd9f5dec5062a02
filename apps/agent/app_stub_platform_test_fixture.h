// A platform on loopback that answers every request with one status and
// body, for the App tests that need a real answer.
#pragma once

#include <utility>  // before Asio (Boost 1.74 with GCC 12)

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/text.h"

namespace orvid::agent::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// Answers every request with one status and body (and any extra header
// lines, each ending in CRLF), one request per connection, and records what
// came.
class StubPlatform {
 public:
  // One parsed request. method and path stay empty when the request line has fewer than two
  // space-separated parts, and token stays empty when the header is absent.
  struct Seen {
    std::string method, path, token;
  };

  StubPlatform(int status, std::string body, std::string extra_headers = "")
      : status_(status), body_(std::move(body)), extra_headers_(std::move(extra_headers)) {
    // Port 0 lets the system pick a free port, so several stubs can run at once; the number chosen
    // is read back after the bind.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started in the constructor body and not in the initializer list, because mu_, seen_ and
    // on_request_ are declared after thread_ and must exist before Serve uses them.
    thread_ = std::thread([this] { Serve(); });
  }
  ~StubPlatform() {
    // Set before the wake-up connection, so that Serve sees it as soon as accept returns and
    // leaves without handling that connection.
    stop_ = true;
    // Wakes the blocking accept.
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Runs on the stub's thread once a request has come, before it is answered.
  void OnRequest(std::function<void(const std::string& path)> fn) {
    std::lock_guard lk(mu_);
    on_request_ = std::move(fn);
  }
  std::vector<Seen> seen() {
    // Returns a copy made under the lock, so a test can inspect it while the stub's thread goes on
    // recording.
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  // Handles one connection at a time, so a hook that blocks also holds up the requests behind it.
  void Serve() {
    while (!stop_) {
      tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec || stop_) break;
      Handle(sock);
    }
  }
  void Handle(tcp::socket& sock) {
    boost::system::error_code ec;
    asio::streambuf buf;
    const size_t head_len = asio::read_until(sock, buf, "\r\n\r\n", ec);
    if (ec) return;
    // read_until may take in more than the header, so data can already hold the start of the body
    // after head_len bytes.
    std::string data(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    const std::string head = data.substr(0, head_len);
    Seen s;
    size_t content_length = 0;
    std::vector<std::string> lines = base::Split(head, "\r\n");
    if (!lines.empty()) {
      std::vector<std::string> first = base::Split(lines[0], " ");
      if (first.size() >= 2) s.method = first[0], s.path = first[1];
    }
    for (size_t i = 1; i < lines.size(); ++i) {
      const size_t colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      const std::string name = base::ToLower(lines[i].substr(0, colon));
      const std::string value(base::TrimSpace(lines[i].substr(colon + 1)));
      if (name == "x-device-token") s.token = value;
      if (name == "content-length") content_length = std::stoul(value);
    }
    // With Content-Length 10 and 4 body bytes already in data, 6 more are read. The body is
    // drained because closing a socket with unread input can reset the connection before the
    // client has the reply.
    const size_t have = data.size() - head_len;
    if (content_length > have) {
      std::string rest(content_length - have, '\0');
      asio::read(sock, asio::buffer(rest), ec);
    }
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
      // The hook is copied under the lock and called outside it, so it may call seen() or
      // OnRequest() without a deadlock; the request is already recorded by then.
      hook = on_request_;
    }
    if (hook) hook(s.path);
    const std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                              " Status\r\n" + extra_headers_ + "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    asio::write(sock, asio::buffer(reply), ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

  const int status_;
  const std::string body_;
  const std::string extra_headers_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::function<void(const std::string&)> on_request_;
};

}  // namespace orvid::agent::testing
