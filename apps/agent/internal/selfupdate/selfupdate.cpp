/*
 * Gets the release manifest from the platform and works out how long a device waits before it
 * updates. FetchManifest trims the base address, checks its transport, downloads the body under a
 * size cap and hands it to ParseManifest, which checks types, fills in default addresses and makes
 * relative ones absolute. The rollout helpers are plain arithmetic on their arguments:
 * ParseRolloutWindowSec brings the manifest's raw seconds into a usable range, and RolloutDelay
 * picks a device's place in a window.
 */
#include "internal/selfupdate/selfupdate.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/net/http.h"
#include "internal/sys/crypto.h"

namespace orvid::selfupdate {

using nlohmann::json;

std::string Manifest::BinaryURL() const {
  if (!base::TrimSpace(FileURL).empty()) return FileURL;
  return DownloadURL;
}

std::string TrimBase(std::string_view api_base) {
  std::string_view b = base::TrimSpace(api_base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return std::string(b);
}

namespace {

bool IsLoopbackHost(std::string_view host) {
  if (base::EqualFold(host, "localhost") || host == "::1") return true;
  // The digits-and-dots test keeps out names that merely begin like a loopback address, such as
  // "127.0.0.1.evil.example".
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// A missing or null key is "", a value of another type is an error.
base::Status TakeString(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Fail(fmt::format("json: cannot unmarshal {} into Manifest.{} of type string",
                                                      it->type_name(), key));
  out = it->get<std::string>();
  return base::Ok();
}

}  // namespace

base::Status CheckTransport(std::string_view url) {
  auto u = base::ParseURL(base::TrimSpace(url));
  if (!u) return base::FailWrap("update address", u.error());
  if (u->scheme == "https" && !u->host.empty()) return base::Ok();
  if (u->scheme == "http" && IsLoopbackHost(u->host)) return base::Ok();
  return base::Fail(fmt::format("refusing update over {}: only https is trusted for the agent's own code",
                                base::Quote(u->scheme.empty() ? std::string(url) : u->scheme + "://" + u->host)));
}

base::Result<Manifest> ParseManifest(std::string_view body, const std::string& base) {
  json j;
  try {
    // parse throws on malformed text; the catch turns that into a failed Result, so callers see
    // errors in one form.
    j = json::parse(body);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  if (!j.is_object()) return base::Fail(fmt::format("json: cannot unmarshal {} into Manifest", j.type_name()));
  Manifest m;
  for (auto [key, field] : {std::pair{"version", &m.Version}, {"download_url", &m.DownloadURL},
                            {"file_url", &m.FileURL}, {"sha256", &m.SHA256}, {"notes", &m.Notes}}) {
    if (auto st = TakeString(j, key, *field); !st) return std::unexpected(st.error());
  }
  if (auto it = j.find("rollout_window_sec"); it != j.end() && !it->is_null()) {
    // A fraction such as 60.0 is refused too, because the library stores it as a float. An absent
    // or null key leaves the field at 0.
    if (!it->is_number_integer())
      return base::Fail(fmt::format("json: cannot unmarshal {} into Manifest.rollout_window_sec of type int",
                                    it->type_name()));
    m.RolloutWindowSec = it->get<std::int64_t>();
  }
  if (m.Version.empty()) return base::Fail("empty version in manifest");
  if (m.FileURL.empty()) m.FileURL = "/downloads/orvid-agent.exe";
  if (m.DownloadURL.empty()) m.DownloadURL = "/api/public/agent-download";
  // The defaults begin with a slash, so they get the base as well. A file_url of blanks is not
  // empty and stays as it is; BinaryURL then falls back to DownloadURL.
  for (std::string* u : {&m.FileURL, &m.DownloadURL}) {
    if (u->starts_with("/")) *u = base + *u;
  }
  return m;
}

base::Result<Manifest> FetchManifest(const net::Client& http, const std::string& api_base) {
  std::string b = TrimBase(api_base);
  if (b.empty()) return base::Fail("empty api base");
  std::string url = b + "/api/public/agent-manifest";
  if (auto st = CheckTransport(url); !st) return std::unexpected(st.error());
  // The shared client allows larger answers than a manifest ever is.
  constexpr size_t kMaxManifest = 1u << 20;
  std::string body;
  net::Request req;
  req.url = url;
  req.on_body = [&body](std::string_view chunk) -> base::Status {
    // Checked before appending, so body never grows past the cap, even for a moment.
    if (body.size() + chunk.size() > kMaxManifest)
      return base::FailKind(std::string(net::kBodyTooLarge),
                            "response body exceeds " + net::FormatByteSize(kMaxManifest) + " limit");
    body.append(chunk);
    return base::Ok();
  };
  auto r = http.Do(base::Context::Background().WithTimeout(std::chrono::seconds(15)), req);
  if (!r) return std::unexpected(r.error());
  if (r->status >= 300) return base::Fail(fmt::format("manifest {}: {}", r->status, base::TrimSpace(body)));
  return ParseManifest(body, b);
}

// Reads the first eight digest bytes as a big-endian number and takes it modulo the window's whole
// seconds. A device thus gets the same delay each time for the same window, from 0 up to one
// second less than the window.
std::chrono::seconds RolloutDelay(std::string_view device_id, std::chrono::nanoseconds window) {
  if (window <= std::chrono::nanoseconds::zero() || device_id.empty()) return std::chrono::seconds(0);
  std::string d = sys::Sha256(device_id);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(d[i]);
  auto s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(window).count());
  // A window under a second, such as 900 ms, truncates to 0, which would make the modulo below
  // divide by zero.
  if (s == 0) return std::chrono::seconds(0);
  return std::chrono::seconds(static_cast<std::int64_t>(v % s));
}

std::chrono::seconds ParseRolloutWindowSec(std::int64_t sec) {
  // This also covers 0, the value of a manifest without the key. So 59 gives an hour, 60 stays 60
  // and 86401 becomes 24 hours.
  if (sec <= 59) return std::chrono::hours(1);
  if (sec > 86'400) return std::chrono::hours(24);
  return std::chrono::seconds(sec);
}

}  // namespace orvid::selfupdate
