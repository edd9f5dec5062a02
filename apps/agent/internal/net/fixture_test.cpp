/*
 * Starts the fixture script once per process, on the first Get, and keeps its ports and directory
 * in one static State. Start and the script talk through files in a temporary directory:
 * ready.json brings the ports, error.txt a failure, and a file named stop asks it to end. Problems
 * are stored in Servers::error instead of thrown, so tests must check ok() first. Env undoes it
 * after the last test.
 */
#include "internal/net/fixture_test.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "testing/helpers.h"

namespace orvid::net::testfx {

namespace {

struct State {
  std::once_flag once;
  Servers s;
  std::unique_ptr<orvid::testing::TempDir> tmp;
  // Set as Start's last step, so TearDown calls UntrustCA only when TrustCA succeeded.
  bool trusted = false;
};
State& St() {
  static State st;
  return st;
}

void Start(State& st) {
  st.tmp = std::make_unique<orvid::testing::TempDir>();
  Servers& s = st.s;
  s.dir = st.tmp->path();
  std::string err;
  if (!SpawnDetached({"/usr/bin/python3", ORVID_NET_FIXTURE_SCRIPT, "--dir", ToUnixPath(s.dir), "--lifetime", "600"},
                     &err)) {
    s.error = "cannot start fixture: " + err;
    return;
  }
  auto ready = s.dir / "ready.json";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (!std::filesystem::exists(ready)) {
    // Looked at on every poll, so a script that reports a failure ends the wait at once with its
    // own text instead of after 40 s.
    if (std::filesystem::exists(s.dir / "error.txt")) {
      s.error = "fixture failed: " + orvid::testing::ReadAll(s.dir / "error.txt");
      return;
    }
    if (std::chrono::steady_clock::now() > until) {
      s.error = "fixture did not start in time";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  try {
    auto j = nlohmann::json::parse(orvid::testing::ReadAll(ready));
    s.http = j.at("http").get<int>();
    s.http2 = j.at("http2").get<int>();
    s.https = j.at("https").get<int>();
    s.proxy = j.at("proxy").get<int>();
    s.https_other = j.at("https_other").get<int>();
    s.https13 = j.at("https13").get<int>();
  } catch (const std::exception& e) {
    s.error = std::string("bad ready file: ") + e.what();
    return;
  }
  s.ca_file = (s.dir / "ca.pem").string();
  if (!TrustCA(s.dir / "ca.pem", &err)) {
    s.error = "cannot trust the test CA: " + err;
    return;
  }
  st.trusted = true;
}

class Env : public ::testing::Environment {
 public:
  void TearDown() override {
    State& st = St();
    // No directory means that no test called Get, so there is nothing to stop.
    if (!st.tmp) return;
    if (st.trusted) UntrustCA();
    // The order matters: the stop file must exist before ReapChildren waits for the exit, and the
    // directory holding it goes last.
    orvid::testing::WriteAll(st.tmp->path() / "stop", "");
    ReapChildren();
    st.tmp.reset();
  }
};
// GoogleTest takes ownership of the Env and deletes it.
[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new Env);

}  // namespace

const Servers& Get() {
  State& st = St();
  // Concurrent first callers wait here until Start is done. A failure recorded in error is not
  // retried; later calls see the same one.
  std::call_once(st.once, [&] { Start(st); });
  return st.s;
}

TlsOptions TestTls() {
  TlsOptions o;
#ifndef _WIN32
  o.ca_file = Get().ca_file;  // Windows trusts it through the Root store instead
#endif
  return o;
}

DialFunc LoopbackDialer() {
  return [](const base::Context& ctx, const std::string&, const std::string& port) {
    return Dial(ctx, "127.0.0.1", port);
  };
}

std::string Fetch(const std::string& url) {
  ClientOptions o;
  o.proxy = ProxyConfig{};
  o.tls = TestTls();
  auto r = Client(o).Get(base::Context::Background(), url);
  return r ? r->body : "ERROR " + r.error().text();
}

}  // namespace orvid::net::testfx
