// The immediate remote-support heartbeat against a platform on loopback that
// has revoked the device.
#include <utility>  // before Asio (Boost 1.74 with GCC 12)

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "app_test_fixture.h"
#include "internal/base/text.h"
#include "internal/platform/client.h"
#include "internal/rustdesk/testing.h"

namespace orvid::agent::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Answers every request with one status and body, one request per
// connection, and records what came.
class StubPlatform {
 public:
  struct Seen {
    std::string method, path, token;
  };

  StubPlatform(int status, std::string body) : status_(status), body_(std::move(body)) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Serve(); });
  }
  ~StubPlatform() {
    stop_ = true;
    // Wakes the blocking accept.
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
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
    const size_t have = data.size() - head_len;
    if (content_length > have) {
      std::string rest(content_length - have, '\0');
      asio::read(sock, asio::buffer(rest), ec);
    }
    {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
    }
    const std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                              " Status\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    asio::write(sock, asio::buffer(reply), ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

  const int status_;
  const std::string body_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

class RDReportTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    rustdesk::testing::ResetPackageState();
    rustdesk::cacheServerConfig(600s, rustdesk::DefaultServerConfig());
  }
  void TearDown() override {
    rustdesk::testing::ResetPackageState();
    AppTest::TearDown();
  }
  orvid::testing::ScopedEnv local_{"LOCALAPPDATA", base::PathU8(tmp_.path() / "local")};
};

TEST_F(RDReportTest, RevokedDeviceOnTheImmediateHeartbeatIsUnboundAtOnce) {
  StubPlatform platform(401, R"({"error":"unauthorized"})");
  base::Signal hb, ws;  // the loops as startHeartbeat leaves them
  {
    std::lock_guard lk(app_->mu);
    app_->client = std::make_shared<platform::Client>(platform::NewClient(platform.url()));
    app_->cfg.APIURL = platform.url();
    app_->cfg.DeviceID = "dev-1";
    app_->cfg.DeviceToken = "tok-1";
    app_->online = true;
    app_->quietStart = true;  // the pairing that follows opens no browser
    app_->stopHB = hb;
    app_->stopWS = ws;
  }
  ASSERT_TRUE(app_->saveConfig());

  app_->pushRustDeskHeartbeat();
  // Cleared by the call itself, not by a later tick.
  EXPECT_FALSE(app_->isDeviceBound());
  EXPECT_FALSE(app_->online);
  EXPECT_TRUE(hb.Wait(0ns)) << "the heartbeat loop was not stopped";
  EXPECT_TRUE(ws.Wait(0ns)) << "the WebSocket loop was not stopped";
  EXPECT_EQ(app_->userNotice, "Доступ отозван — подтвердите привязку в браузере.");
  auto again = Reopen();
  ASSERT_TRUE(again->readConfigFile(File()));
  EXPECT_FALSE(again->isDeviceBound()) << "agent.json still holds the revoked binding";

  // What else would talk to the platform now carries no revoked token.
  app_->pushRustDeskHeartbeat();
  app_->pullJobs(true);
  WaitTasks();
  app_->shutdown();
  int with_token = 0;
  for (const auto& s : platform.seen()) {
    if (s.token != "tok-1") continue;
    ++with_token;
    EXPECT_EQ(s.method + " " + s.path, "POST /api/agent/heartbeat");
  }
  EXPECT_EQ(with_token, 1);
  EXPECT_NE(Log().find("push RD heartbeat status=not_installed: heartbeat 401"), std::string::npos) << Log();
}

}  // namespace
}  // namespace orvid::agent::testing
