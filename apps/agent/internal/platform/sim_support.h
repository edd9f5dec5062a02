// Test support: the platform simulator that ctest starts for every test
// (tests/platform_sim/with_sim.py puts its address into ORVID_SIM_URL).
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/json_util.h"
#include "internal/base/task.h"
#include "internal/net/http.h"

namespace orvid::platform::testing {

class Sim {
 public:
  Sim() {
    const char* u = std::getenv("ORVID_SIM_URL");
    url_ = u ? u : "";
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(20);
    o.max_body = 64u << 20;
    o.proxy = net::ProxyConfig{};
    http_ = net::Client(o);
  }
  bool ok() const { return !url_.empty(); }
  const std::string& url() const { return url_; }
  std::string port() const { return url_.substr(url_.rfind(':') + 1); }

  nlohmann::json Call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    net::Request req;
    req.method = method;
    req.url = url_ + path;
    if (!body.is_null()) {
      req.body = base::DumpJSON(body);
      req.headers.Set("Content-Type", "application/json");
    }
    auto r = http_.Do(base::Context::Background(), req);
    if (!r) {
      ADD_FAILURE() << "sim " << method << " " << path << ": " << r.error().text();
      return nullptr;
    }
    if (r->status >= 300) ADD_FAILURE() << "sim " << method << " " << path << ": " << r->status << " " << r->body;
    auto j = base::ParseJSON(r->body);
    return j ? *j : nlohmann::json(nullptr);
  }

  void Reset() { Call("POST", "/_sim/reset", nlohmann::json::object()); }
  void Script(nlohmann::json item) { Call("POST", "/_sim/script", item); }
  nlohmann::json Requests(const std::string& path = "") {
    return Call("GET", path.empty() ? "/_sim/requests" : "/_sim/requests?path=" + path)["requests"];
  }
  int Connections() { return Call("GET", "/_sim/connections")["connections"].get<int>(); }
  nlohmann::json AddBinding(nlohmann::json fields = nlohmann::json::object()) {
    return Call("POST", "/_sim/bindings", fields);
  }
  nlohmann::json WsClients() { return Call("GET", "/_sim/ws/clients")["clients"]; }
  int WsSend(nlohmann::json payload) { return Call("POST", "/_sim/ws/send", payload)["sent"].get<int>(); }

 private:
  std::string url_;
  net::Client http_;
};

// A test against a freshly reset simulator.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sim.ok()) GTEST_FAIL() << "ORVID_SIM_URL is not set: run through ctest or tests/platform_sim/with_sim.py";
    sim.Reset();
  }
  Sim sim;
};

// Waits until the background tasks are back to n (the race and the reader must not linger).
inline bool TasksSettle(int n, std::chrono::milliseconds within = std::chrono::milliseconds(3000)) {
  return base::WaitTasks(n, within);
}

}  // namespace orvid::platform::testing
