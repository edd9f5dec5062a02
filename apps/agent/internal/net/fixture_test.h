// Loopback servers for the tests (tests/net_fixture/server.py), started once
// per test process on first use and stopped at its end.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "internal/net/dial.h"
#include "internal/net/http.h"
#include "internal/net/websocket.h"

namespace orvid::net::testfx {

struct Servers {
  int http = 0, http2 = 0, https = 0, proxy = 0;
  int https_other = 0;    // certificate from a CA that only other-ca.pem vouches for
  int https13 = 0;        // TLS 1.3 only
  std::filesystem::path dir;
  std::string ca_file;  // PEM of the test CA
  std::string error;    // why the servers are not there
  bool ok() const { return error.empty(); }
  std::string Http(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http) + path; }
  std::string Http2(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http2) + path; }
  std::string Https(const std::string& path, const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(https) + path;
  }
};

// Starts the servers on first use (and trusts the test CA where the platform
// needs that). Check ok() with ASSERT.
const Servers& Get();

// Options that trust the test CA on every platform.
TlsOptions TestTls();
// Dials every host name to 127.0.0.1 (TLS still checks the requested name).
DialFunc LoopbackDialer();
// A GET through a fresh client, for the fixture's own bookkeeping pages.
std::string Fetch(const std::string& url);

// Per platform (fixture_posix_test.cpp / fixture_win_test.cpp).
bool SpawnDetached(const std::vector<std::string>& argv, std::string* err);
void ReapChildren();
std::string ToUnixPath(const std::filesystem::path& p);
bool TrustCA(const std::filesystem::path& pem, std::string* err);
void UntrustCA();
// Wine's Schannel speaks TLS 1.2 at most.
bool TlsClientLacks13();

}  // namespace orvid::net::testfx
