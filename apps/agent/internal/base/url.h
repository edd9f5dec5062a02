// URL parsing and escaping after RFC 3986, matching Go's net/url behaviour.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace orvid::base {

struct URL {
  std::string scheme;    // lower-cased
  std::string opaque;    // "orvid:connect/x" -> opaque "connect/x"
  std::string user;      // decoded
  std::optional<std::string> password;  // decoded; nullopt when no ':' in userinfo
  std::string host;      // decoded, without port; IPv6 without brackets; case kept
  std::string port;      // digits or empty
  std::string path;      // decoded
  std::string raw_path;  // as written, empty when the default encoding of path matches
  std::string raw_query; // without '?'
  bool force_query = false;  // "?" present with empty query
  bool omit_host = false;    // "scheme:/path": no "//" written back
  std::string fragment;  // decoded
  std::string raw_fragment;  // as written, empty when the default encoding matches

  std::string String() const;
  // "host" or "[v6]" plus ":port" when set.
  std::string Authority() const;
  const std::string& Hostname() const { return host; }
  std::string PortOr(std::string_view def) const { return port.empty() ? std::string(def) : port; }
  // Path as it goes on the wire (raw_path when valid, else escaped path).
  std::string EscapedPath() const;
  // EscapedPath plus "?raw_query"; "/" when empty (request target).
  std::string RequestURI() const;
  bool IsAbs() const { return !scheme.empty(); }
};

// "443" for https and wss, "80" for anything else.
inline std::string DefaultPort(std::string_view scheme) {
  return scheme == "https" || scheme == "wss" ? "443" : "80";
}

// Absolute or relative reference. Errors: bad % escapes, bad or out-of-range
// port, control bytes, invalid host characters, a colon in the first segment
// of a relative path.
Result<URL> ParseURL(std::string_view raw);
// Resolves a reference (e.g. a redirect Location) against a base (RFC 3986 5.2).
URL ResolveReference(const URL& base, const URL& ref);
Result<URL> ResolveReference(const URL& base, std::string_view ref);

// One path segment: everything but unreserved and segment-safe sub-delims is
// escaped, including "/".
std::string PathEscape(std::string_view s);
// Decodes %XX ("+" stays). "%00" decodes to a NUL byte: callers that build
// file names or C strings must reject it themselves.
Result<std::string> PathUnescape(std::string_view s);
// Query component: blank as "+".
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

// Ordered multimap of query parameters.
class Query {
 public:
  using Pair = std::pair<std::string, std::string>;
  // First value for the key, empty when missing.
  std::string Get(std::string_view key) const;
  std::optional<std::string> Find(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value) { items_.emplace_back(std::move(key), std::move(value)); }
  // Replaces all values of key with one.
  void Set(std::string key, std::string value);
  void Del(std::string_view key);
  // "k=v&k2=v2" in insertion order, QueryEscape'd.
  std::string Encode() const;
  const std::vector<Pair>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<Pair> items_;
};

// Splits on '&' (';' is rejected like Go does); any bad escape fails the whole parse.
Result<Query> ParseQuery(std::string_view raw);

}  // namespace orvid::base
